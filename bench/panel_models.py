"""The panel of real models: PyMC models written from the literature, with data simulated from
fixed seeds or read from shared/validation-data.

Each builder returns a fresh ``pm.Model``; ``PANEL`` maps the model's name to its builder.

- ``radon_nc`` / ``radon_c``: varying intercept and varying slope with a group-level predictor
  (Gelman & Hill, ARM ch. 12-13, the radon model), 85 groups, 895 observations, simulated;
  non-centred and centred. Data through ``pm.Data``, group effects as Deterministics.
- ``glmm_crossed``: a logistic GLMM with crossed random effects (subjects x items, as in
  Baayen, Davidson & Bates 2008), non-centred, simulated.
- ``horseshoe``: sparse linear regression with the regularised horseshoe (Piironen & Vehtari
  2017, their recommended non-centred form and slab), simulated.
- ``stochvol``: stochastic volatility (Kim, Shephard & Chib 1998): an AR(1) log-volatility of
  300 latent states, centred, simulated.
- ``gp_latent``: a latent Gaussian process (exponentiated quadratic, Rasmussen & Williams
  ch. 2) under a Poisson likelihood, its length scale, amplitude and mean unknown; 40 points,
  simulated; non-centred through ``pm.gp.Latent``.
- ``gp_pois_regr``: posteriordb's gp_pois_regr, the same model on its 11 counts (written inline).
- ``eight_schools``: non-centred eight schools (Rubin 1981; Gelman et al., BDA ch. 5).
- ``kidiq``: posteriordb's kidscore_momiq regression on shared/validation-data/kidiq.json.
"""

import json
from pathlib import Path

import numpy as np

VALIDATION_DATA = Path(__file__).resolve().parents[2] / "shared" / "validation-data"
if not VALIDATION_DATA.exists():  # a worktree of /work/wt sits one level deeper than /work/main
    VALIDATION_DATA = Path("/work/shared/validation-data")

EIGHT_SCHOOLS_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
EIGHT_SCHOOLS_SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])

# posteriordb's gp_pois_regr data set.
GP_POIS_X = np.arange(-10.0, 11.0, 2.0)
GP_POIS_K = np.array([40, 37, 29, 12, 4, 3, 9, 19, 77, 82, 33])


def radon_data(seed=85):
    """85 counties of very unequal sizes (as Minnesota's: a few large, many with 1-5 houses),
    895 houses, a floor indicator per house and a log-uranium level per county."""
    rng = np.random.default_rng(seed)
    groups, n = 85, 895
    weights = rng.lognormal(0.0, 1.2, size=groups)
    sizes = 1 + rng.multinomial(n - groups, weights / weights.sum())
    county = np.repeat(np.arange(groups), sizes)
    floor = rng.binomial(1, 0.2, size=n).astype(float)
    uranium = rng.normal(0.0, 0.35, size=groups)
    a = 1.5 + 0.7 * uranium + 0.3 * rng.normal(size=groups)
    b = -0.65 + 0.25 * rng.normal(size=groups)
    y = a[county] + b[county] * floor + 0.75 * rng.normal(size=n)
    return county, floor, uranium, y


def radon(centred):
    import pymc as pm

    county, floor, uranium, y = radon_data()
    coords = {"county": np.arange(85), "obs": np.arange(len(y))}
    with pm.Model(coords=coords) as model:
        county_idx = pm.Data("county_idx", county, dims="obs")
        floor_x = pm.Data("floor", floor, dims="obs")
        u = pm.Data("uranium", uranium, dims="county")
        g0 = pm.Normal("g0", 0.0, 5.0)
        g1 = pm.Normal("g1", 0.0, 5.0)
        mu_b = pm.Normal("mu_b", 0.0, 5.0)
        sigma_a = pm.HalfNormal("sigma_a", 1.0)
        sigma_b = pm.HalfNormal("sigma_b", 1.0)
        if centred:
            a = pm.Normal("a", g0 + g1 * u, sigma_a, dims="county")
            b = pm.Normal("b", mu_b, sigma_b, dims="county")
        else:
            z_a = pm.Normal("z_a", 0.0, 1.0, dims="county")
            z_b = pm.Normal("z_b", 0.0, 1.0, dims="county")
            a = pm.Deterministic("a", g0 + g1 * u + sigma_a * z_a, dims="county")
            b = pm.Deterministic("b", mu_b + sigma_b * z_b, dims="county")
        sigma_y = pm.Exponential("sigma_y", 1.0)
        theta = pm.Deterministic("theta", a[county_idx] + b[county_idx] * floor_x, dims="obs")
        pm.Normal("y", theta, sigma_y, observed=y, dims="obs")
    return model


def glmm_crossed(seed=7):
    import pymc as pm

    rng = np.random.default_rng(seed)
    subjects, items = 40, 25
    s, i = np.meshgrid(np.arange(subjects), np.arange(items), indexing="ij")
    keep = rng.uniform(size=s.shape) < 0.7  # an unbalanced design: 70% of the pairs observed
    s, i = s[keep], i[keep]
    x = rng.normal(size=s.size)
    u, v = 0.8 * rng.normal(size=subjects), 0.5 * rng.normal(size=items)
    eta = -0.3 + 0.9 * x + u[s] + v[i]
    y = rng.binomial(1, 1.0 / (1.0 + np.exp(-eta)))
    with pm.Model(coords={"subject": np.arange(subjects), "item": np.arange(items)}) as model:
        beta0 = pm.Normal("beta0", 0.0, 2.5)
        beta1 = pm.Normal("beta1", 0.0, 2.5)
        sigma_u = pm.HalfNormal("sigma_u", 1.0)
        sigma_v = pm.HalfNormal("sigma_v", 1.0)
        z_u = pm.Normal("z_u", 0.0, 1.0, dims="subject")
        z_v = pm.Normal("z_v", 0.0, 1.0, dims="item")
        eta = beta0 + beta1 * x + sigma_u * z_u[s] + sigma_v * z_v[i]
        pm.Bernoulli("y", logit_p=eta, observed=y)
    return model


def horseshoe(seed=11):
    import pymc as pm
    import pytensor.tensor as pt

    rng = np.random.default_rng(seed)
    n, dim, nonzero = 100, 50, 5
    x = rng.normal(size=(n, dim))
    beta_true = np.zeros(dim)
    beta_true[:nonzero] = rng.choice([-1.0, 1.0], nonzero) * rng.uniform(1.5, 3.0, nonzero)
    y = x @ beta_true + rng.normal(size=n)
    # Piironen & Vehtari: tau0 = p0 / (D - p0) * sigma / sqrt(n), slab scale 2, slab df 4.
    tau0 = nonzero / (dim - nonzero) / np.sqrt(n)
    slab_scale, slab_df = 2.0, 4.0
    with pm.Model() as model:
        sigma = pm.HalfNormal("sigma", 2.0)
        alpha = pm.Normal("alpha", 0.0, 5.0)
        tau = pm.HalfStudentT("tau", nu=1, sigma=tau0 * sigma)
        lam = pm.HalfStudentT("lambda", nu=1, sigma=1.0, shape=dim)
        c2 = pm.InverseGamma("c2", slab_df / 2, slab_df * slab_scale**2 / 2)
        lam_tilde = pt.sqrt(c2 * lam**2 / (c2 + tau**2 * lam**2))
        z = pm.Normal("z", 0.0, 1.0, shape=dim)
        beta = pm.Deterministic("beta", z * tau * lam_tilde)
        pm.Normal("y", alpha + pt.dot(x, beta), sigma, observed=y)
    return model


def stochvol(seed=3):
    import pymc as pm
    import pytensor.tensor as pt

    rng = np.random.default_rng(seed)
    steps, mu_true, phi_true, sigma_true = 300, -1.0, 0.95, 0.25
    h = np.empty(steps)
    h[0] = mu_true + sigma_true / np.sqrt(1 - phi_true**2) * rng.normal()
    for t in range(1, steps):
        h[t] = mu_true + phi_true * (h[t - 1] - mu_true) + sigma_true * rng.normal()
    returns = np.exp(h / 2) * rng.normal(size=steps)
    with pm.Model() as model:
        mu = pm.Normal("mu", 0.0, 10.0)
        phi_raw = pm.Beta("phi_raw", 20.0, 1.5)  # phi = 2 phi_raw - 1, Kim, Shephard & Chib's prior
        phi = pm.Deterministic("phi", 2.0 * phi_raw - 1.0)
        sigma = pm.HalfNormal("sigma", 0.5)
        h = pm.Flat("h", shape=steps)
        stationary_sd = sigma / pt.sqrt(1.0 - phi**2)
        pm.Potential("h_first", pm.logp(pm.Normal.dist(mu, stationary_sd), h[0]))
        pm.Potential("h_rest", pm.logp(pm.Normal.dist(mu + phi * (h[:-1] - mu), sigma), h[1:]).sum())
        pm.Normal("returns", 0.0, pt.exp(h / 2.0), observed=returns)
    return model


def gp_latent(seed=5):
    import pymc as pm

    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 10.0, 40)
    f = 1.0 + np.sin(x) + 0.5 * np.cos(2.3 * x)
    counts = rng.poisson(np.exp(f))
    with pm.Model() as model:
        ell = pm.InverseGamma("ell", 5.0, 5.0)
        eta = pm.HalfNormal("eta", 2.0)
        mean = pm.Normal("mean", 0.0, 2.0)
        gp = pm.gp.Latent(mean_func=pm.gp.mean.Constant(mean), cov_func=eta**2 * pm.gp.cov.ExpQuad(1, ell))
        latent = gp.prior("f", X=x[:, None])
        pm.Poisson("counts", pm.math.exp(latent), observed=counts)
    return model


def gp_pois_regr():
    import pymc as pm
    import pytensor.tensor as pt

    x = GP_POIS_X
    with pm.Model() as model:
        rho = pm.Gamma("rho", 25.0, 4.0)
        alpha = pm.HalfNormal("alpha", 2.0)
        f_tilde = pm.Normal("f_tilde", 0.0, 1.0, shape=x.size)
        cov = alpha**2 * pt.exp(-0.5 * (x[:, None] - x[None, :]) ** 2 / rho**2) + 1e-10 * np.eye(x.size)
        f = pm.Deterministic("f", pt.dot(pt.linalg.cholesky(cov), f_tilde))
        pm.Poisson("k", pt.exp(f), observed=GP_POIS_K)
    return model


def eight_schools():
    import pymc as pm

    with pm.Model(coords={"school": np.arange(8)}) as model:
        mu = pm.Normal("mu", 0.0, 5.0)
        tau = pm.HalfCauchy("tau", 5.0)
        theta_tilde = pm.Normal("theta_tilde", 0.0, 1.0, dims="school")
        pm.Deterministic("theta", mu + tau * theta_tilde, dims="school")
        pm.Normal("y", mu + tau * theta_tilde, EIGHT_SCHOOLS_SIGMA, observed=EIGHT_SCHOOLS_Y, dims="school")
    return model


def kidiq():
    import pymc as pm

    data = json.loads((VALIDATION_DATA / "kidiq.json").read_text())
    kid_score, mom_iq = np.asarray(data["kid_score"], float), np.asarray(data["mom_iq"], float)
    with pm.Model() as model:
        alpha = pm.Normal("alpha", 0.0, 100.0)
        beta = pm.Normal("beta", 0.0, 100.0)
        sigma = pm.HalfCauchy("sigma", 2.5)
        pm.Normal("kid_score", alpha + beta * mom_iq, sigma, observed=kid_score)
    return model


PANEL = {
    "radon_nc": lambda: radon(centred=False),
    "radon_c": lambda: radon(centred=True),
    "glmm_crossed": glmm_crossed,
    "horseshoe": horseshoe,
    "stochvol": stochvol,
    "gp_latent": gp_latent,
    "eight_schools": eight_schools,
    "kidiq": kidiq,
}
# Checked by the default-metric study as well as the panel.
EXTRA = {"gp_pois_regr": gp_pois_regr}
