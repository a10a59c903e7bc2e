"""Pure-Python re-computation of ludra's random source and of two of its samplers.

Written from the published algorithms (MT19937-64; the GNU C++ library's canonical uniform,
uniform_real_distribution and polar normal; random-walk Metropolis; MALA) so that the
compiled draws can be checked bit for bit against an independent implementation.
"""

import math

MASK64 = (1 << 64) - 1
NN = 312
MM = 156
MATRIX_A = 0xB5026F5AA96619E9
UPPER_MASK = MASK64 ^ ((1 << 31) - 1)  # most significant 33 bits
LOWER_MASK = (1 << 31) - 1  # least significant 31 bits
TWO64 = float(2**64)
ONE_BELOW = math.nextafter(1.0, 0.0)
TINY = math.nextafter(0.0, 1.0)


class MT19937_64:
    """MT19937-64 with the standard library's one-integer seeding."""

    def __init__(self, seed=5489):
        mt = [0] * NN
        mt[0] = seed & MASK64
        for i in range(1, NN):
            prev = mt[i - 1]
            mt[i] = (6364136223846793005 * (prev ^ (prev >> 62)) + i) & MASK64
        self.mt = mt
        self.pos = NN
        self.n_draws = 0

    def _twist(self):
        mt = self.mt
        for i in range(NN):
            x = (mt[i] & UPPER_MASK) | (mt[(i + 1) % NN] & LOWER_MASK)
            x_a = x >> 1
            if x & 1:
                x_a ^= MATRIX_A
            mt[i] = mt[(i + MM) % NN] ^ x_a
        self.pos = 0

    def __call__(self):
        if self.pos >= NN:
            self._twist()
        y = self.mt[self.pos]
        self.pos += 1
        self.n_draws += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK64

    def text(self):
        """The engine's stream form: 312 words, then the position, single spaces."""
        return " ".join(str(w) for w in self.mt) + " " + str(self.pos)


def canonical(engine):
    """One 53-bit canonical value on [0, 1) from one 64-bit output."""
    u = float(engine()) / TWO64
    return ONE_BELOW if u >= 1.0 else u


def uniform(a, b, engine):
    """A fresh uniform_real_distribution(a, b) drawing one value."""
    return canonical(engine) * (b - a) + a


def runif(engine):
    """Uniform on [nextafter(0, 1), 1)."""
    return uniform(TINY, 1.0, engine)


def rnorm(engine):
    """One value from a fresh polar-method normal_distribution(0, 1); the partner is dropped."""
    while True:
        x = 2.0 * canonical(engine) - 1.0
        y = 2.0 * canonical(engine) - 1.0
        r2 = x * x + y * y
        if not (r2 > 1.0 or r2 == 0.0):
            break
    mult = math.sqrt(-2.0 * math.log(r2) / r2)
    return (y * mult) * 1.0 + 0.0


def rnorm_vec(n, engine):
    return [rnorm(engine) for _ in range(n)]


def _finite_or_neginf(value):
    return value if math.isfinite(value) else -math.inf


def _engine(seed_or_engine):
    if isinstance(seed_or_engine, MT19937_64):
        return seed_or_engine
    return MT19937_64(seed_or_engine)


def rwmh_identity(log_density, x0, n_burnin, n_keep, scale, seed):
    """Random-walk Metropolis with identity proposal covariance.

    `seed` is a seed or an engine to continue. Returns (draws, n_accept, points) where points
    lists every evaluated point in call order.
    """
    import numpy as np

    engine = _engine(seed)
    points = []

    def kernel(x):
        points.append(list(x))
        return float(log_density(np.array(x, dtype=np.float64)))

    prev = [float(v) for v in x0]
    prev_lp = kernel(prev)
    draws = []
    n_accept = 0
    for draw_ind in range(n_burnin + n_keep):
        z_vec = rnorm_vec(len(prev), engine)
        new = [p + scale * z for p, z in zip(prev, z_vec)]
        prop_lp = _finite_or_neginf(kernel(new))
        diff = prop_lp - prev_lp
        comp_val = diff if diff < 0.0 else 0.0
        u = runif(engine)
        if math.exp(comp_val) > u:
            prev, prev_lp = new, prop_lp
            if draw_ind >= n_burnin:
                n_accept += 1
        if draw_ind >= n_burnin:
            draws.append(list(prev))
    return np.array(draws), n_accept, points


LOG_2PI = 1.8378770664093456


def _dnorm_1d(x, mean, var):
    """Log density of N(mean, var) at x, evaluated as the multivariate formula does for d = 1."""
    cons_term = -0.5 * 1.0 * LOG_2PI
    x_cent = x - mean
    quad_term = x_cent * (x_cent / var)
    log_det = 2.0 * math.log(math.sqrt(var))
    return cons_term - 0.5 * (log_det + quad_term)


def mala_1d(log_density, grad_log_density, x0, n_burnin, n_keep, step, seed):
    """One-dimensional MALA with unit preconditioner. Returns (draws, n_accept)."""
    import numpy as np

    engine = _engine(seed)

    def value(x):
        return float(log_density(np.array([x])))

    def grad(x):
        return float(np.asarray(grad_log_density(np.array([x])))[0])

    step_sq = step * step

    def mean_fn(x):
        return x + (step_sq * grad(x)) / 2.0

    prev = float(x0)
    prev_lp = value(prev)
    draws = []
    n_accept = 0
    for draw_ind in range(n_burnin + n_keep):
        z = rnorm(engine)
        new = mean_fn(prev) + (step * 1.0) * z
        prop_lp = _finite_or_neginf(value(new))
        prop_mean = mean_fn(new)
        prev_mean = mean_fn(prev)
        adjustment = _dnorm_1d(prev, prop_mean, step_sq) - _dnorm_1d(new, prev_mean, step_sq)
        comp_val = (prop_lp - prev_lp) + adjustment
        u = runif(engine)
        if comp_val > math.log(u):
            prev, prev_lp = new, prop_lp
            if draw_ind >= n_burnin:
                n_accept += 1
        if draw_ind >= n_burnin:
            draws.append([prev])
    return np.array(draws), n_accept


LN2 = 0.6931471805599453


def nuts_initial_step_size_1d(log_density, grad_log_density, x0, p0, step):
    """The NUTS step-size search for d = 1 with unit mass: returns (step size, number of trials)."""
    import numpy as np

    def potential(x):
        value = -float(log_density(np.array([x])))
        return value if math.isfinite(value) else math.inf

    def grad(x):
        return float(np.asarray(grad_log_density(np.array([x])))[0])

    def kinetic(p):
        return (p * (1.0 * p)) / 2.0

    def leap_frog(eps, x, p):
        p = p + (eps * grad(x)) / 2.0
        x = x + (eps * 1.0) * p
        p = p + (eps * grad(x)) / 2.0
        return x, p

    log_step = math.log(step)
    start_energy = potential(x0) + kinetic(p0)
    x, p = leap_frog(math.exp(log_step), x0, p0)
    diff = start_energy - (potential(x) + kinetic(p))
    n_trials = 1
    while diff > -LN2:
        log_step += LN2
        x, p = leap_frog(math.exp(log_step), x, p)
        diff = start_energy - (potential(x) + kinetic(p))
        n_trials += 1
    return math.exp(log_step), n_trials


def hmc_1d(log_density, grad_log_density, x0, n_burnin, n_keep, n_leap, step, seed):
    """One-dimensional HMC with unit mass. Returns (draws, n_accept)."""
    import numpy as np

    engine = _engine(seed)

    def potential(x):
        return -float(log_density(np.array([x])))

    def grad(x):
        return float(np.asarray(grad_log_density(np.array([x])))[0])

    def kinetic(p):
        return (p * (1.0 * p)) / 2.0

    prev = float(x0)
    prev_u = potential(prev)
    draws = []
    n_accept = 0
    for draw_ind in range(n_burnin + n_keep):
        p = 1.0 * rnorm(engine)
        prev_k = kinetic(p)
        x = prev
        for _ in range(n_leap):
            p = p + (step * grad(x)) / 2.0
            x = x + (step * 1.0) * p
            p = p + (step * grad(x)) / 2.0
        prop_u = potential(x)
        if not math.isfinite(prop_u):
            prop_u = math.inf
        comp_val = (prev_u + prev_k) - (prop_u + kinetic(p))
        u = runif(engine)
        if comp_val > math.log(u):
            prev, prev_u = x, prop_u
            if draw_ind >= n_burnin:
                n_accept += 1
        if draw_ind >= n_burnin:
            draws.append([prev])
    return np.array(draws), n_accept
