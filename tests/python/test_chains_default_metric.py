"""The default metric on a hierarchical model: no divergences where the diagonal gives none.

The model is the non-centred varying-intercept, varying-slope regression (85 groups of very
unequal sizes, 895 observations, a group-level predictor) on which the former lowrank default
diverged while the diagonal did not; compiled with numba so that 4 chains x (1000 + 1000) take
about a second."""

import math
import warnings

import numpy as np
import pytest

numba = pytest.importorskip("numba")
from numba import types  # noqa: E402

import ludra_chains  # noqa: E402

GROUPS, N = 85, 895


def radon_like_data(seed=85):
    rng = np.random.default_rng(seed)
    weights = rng.lognormal(0.0, 1.2, size=GROUPS)
    sizes = 1 + rng.multinomial(N - GROUPS, weights / weights.sum())
    county = np.repeat(np.arange(GROUPS), sizes)
    floor = rng.binomial(1, 0.2, size=N).astype(float)
    uranium = rng.normal(0.0, 0.35, size=GROUPS)
    a = 1.5 + 0.7 * uranium + 0.3 * rng.normal(size=GROUPS)
    b = -0.65 + 0.25 * rng.normal(size=GROUPS)
    y = a[county] + b[county] * floor + 0.75 * rng.normal(size=N)
    return county, floor, uranium, y


def non_centred_varying_slopes():
    """x = (g0, g1, mu_b, log sigma_a, log sigma_b, log sigma_y, z_a[85], z_b[85]); a_j = g0 + g1 u_j +
    sigma_a z_a,j, b_j = mu_b + sigma_b z_b,j, y_i ~ N(a_c + b_c floor_i, sigma_y); N(0, 5) on g0, g1,
    mu_b, HalfNormal(1) on sigma_a and sigma_b, Exponential(1) on sigma_y, each with its log-Jacobian."""
    county, floor, uranium, y = radon_like_data()
    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)

    @numba.cfunc(signature)
    def logp_grad(dim, q, g, unused):
        g0, g1, mu_b = q[0], q[1], q[2]
        if abs(q[3]) > 30 or abs(q[4]) > 30 or abs(q[5]) > 30:
            return -math.inf
        sa, sb, sy = math.exp(q[3]), math.exp(q[4]), math.exp(q[5])
        lp = -0.5 * (g0 * g0 + g1 * g1 + mu_b * mu_b) / 25 - 0.5 * sa * sa + q[3] - 0.5 * sb * sb + q[4] - sy + q[5]
        for k in range(dim):
            g[k] = 0.0
        for j in range(GROUPS):
            lp -= 0.5 * (q[6 + j] ** 2 + q[6 + GROUPS + j] ** 2)
        rr = 0.0
        for i in range(N):
            j = county[i]
            r = y[i] - (g0 + g1 * uranium[j] + sa * q[6 + j]) - (mu_b + sb * q[6 + GROUPS + j]) * floor[i]
            w = r / (sy * sy)
            rr += r * w
            g[6 + j] += w  # d logp / d a_j, for now
            g[6 + GROUPS + j] += w * floor[i]  # d logp / d b_j, for now
        lp -= 0.5 * rr + N * q[5]
        da_sum = da_u = da_z = db_sum = db_z = 0.0
        for j in range(GROUPS):
            da, db = g[6 + j], g[6 + GROUPS + j]
            da_sum += da
            da_u += da * uranium[j]
            da_z += da * q[6 + j]
            db_sum += db
            db_z += db * q[6 + GROUPS + j]
            g[6 + j] = sa * da - q[6 + j]
            g[6 + GROUPS + j] = sb * db - q[6 + GROUPS + j]
        g[0], g[1], g[2] = da_sum - g0 / 25, da_u - g1 / 25, db_sum - mu_b / 25
        g[3], g[4], g[5] = sa * da_z - sa * sa + 1, sb * db_z - sb * sb + 1, rr - N - sy + 1
        return lp

    return ludra_chains.CompiledTarget(logp_grad), 6 + 2 * GROUPS


def test_the_gradient_is_the_log_density_s():
    target, dim = non_centred_varying_slopes()
    x = np.random.default_rng(0).normal(size=dim) * 0.3
    step = 1e-6
    numeric = [(target(x + step * e)[0] - target(x - step * e)[0]) / (2 * step) for e in np.eye(dim)]
    np.testing.assert_allclose(target(x)[1], numeric, rtol=1e-5, atol=1e-4)


def test_default_metric_gives_no_divergences_where_diag_gives_none():
    """The defaults (diag adapted from draws and gradients, a warm-up of 300) against the
    diagonal with Stan's windows."""
    target, dim = non_centred_varying_slopes()
    for seed in (1, 4):  # the former lowrank default diverged at seed 4
        counts = {}
        for label, settings in (("default", {}), ("diag", {"adaptation": "stan_windows"})):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ludra_chains.SamplingWarning)
                result = ludra_chains.sample(target, np.zeros(dim), chains=4, seed=seed, progress=False, **settings)
            counts[label] = int(np.count_nonzero(result.stats["diverging"]))
        assert counts == {"default": 0, "diag": 0}, (seed, counts)
