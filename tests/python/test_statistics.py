"""Each sampler recovers known moments, within a tolerance set by its own Monte-Carlo error.

The seeds are fixed and the draws reproducible, so these tests are deterministic; the
tolerance (4.5 standard errors, with the ESS estimated from the chain) only decides how
large a bias they can see.
"""

import numpy as np
import pytest

import ludra
from conftest import assert_expectation

# Correlated Gaussian: standard deviations 1 and 2, correlation 0.8.
MEAN = np.array([1.0, -2.0])
COV = np.array([[1.0, 1.6], [1.6, 4.0]])
PRECISION = np.linalg.inv(COV)
P00, P01, P11 = PRECISION[0, 0], PRECISION[0, 1], PRECISION[1, 1]


def gaussian(x):
    d0 = x[0] - 1.0
    d1 = x[1] + 2.0
    return -0.5 * (P00 * d0 * d0 + 2.0 * P01 * d0 * d1 + P11 * d1 * d1)


def gaussian_grad(x):
    d0 = x[0] - 1.0
    d1 = x[1] + 2.0
    return [-(P00 * d0 + P01 * d1), -(P01 * d0 + P11 * d1)]


def gaussian_moments(draws):
    centred = draws - MEAN
    return {
        "mean x1": (draws[:, 0], 1.0),
        "mean x2": (draws[:, 1], -2.0),
        "var x1": (centred[:, 0] ** 2, 1.0),
        "var x2": (centred[:, 1] ** 2, 4.0),
        "cov x1 x2": (centred[:, 0] * centred[:, 1], 1.6),
    }


# Banana: x1 ~ N(0, 1) and x2 | x1 ~ N(B (x1^2 - 1), 1). Then E x2 = 0, Var x2 = 1 + 2 B^2 and
# E[x1^2 x2] = B (E x1^4 - E x1^2) = 2 B, while x1 and x2 are uncorrelated.
B = 0.3


def banana(x):
    r = x[1] - B * (x[0] * x[0] - 1.0)
    return -0.5 * x[0] * x[0] - 0.5 * r * r


def banana_grad(x):
    r = x[1] - B * (x[0] * x[0] - 1.0)
    return [-x[0] + 2.0 * B * x[0] * r, -r]


def banana_moments(draws):
    x1, x2 = draws[:, 0], draws[:, 1]
    return {
        "mean x1": (x1, 0.0),
        "mean x2": (x2, 0.0),
        "E x1^2": (x1**2, 1.0),
        "E x2^2": (x2**2, 1.0 + 2.0 * B * B),
        "E x1 x2": (x1 * x2, 0.0),
        "E x1^2 x2": (x1**2 * x2, 2.0 * B),
    }


GAUSSIAN_RUNS = {
    "RWMH": lambda: ludra.RWMH(x0=MEAN, n_burnin=500, n_samples=40000, seed=1, scale=1.7, precond=COV),
    "MALA": lambda: ludra.MALA(x0=MEAN, n_burnin=500, n_samples=20000, seed=2, scale=1.0, precond=COV),
    "HMC": lambda: ludra.HMC(x0=MEAN, n_burnin=200, n_samples=5000, seed=3, n_leap=10, scale=0.2),
    "HMC with mass matrix": lambda: ludra.HMC(x0=MEAN, n_burnin=200, n_samples=5000, seed=3, n_leap=5,
                                              scale=0.35, precond=PRECISION),
    "NUTS": lambda: ludra.NUTS(x0=MEAN, n_burnin=500, n_adapt=500, n_samples=5000, seed=4),
    "NUTS with mass matrix": lambda: ludra.NUTS(x0=MEAN, n_burnin=500, n_adapt=500, n_samples=5000, seed=5,
                                                precond=PRECISION),
}

BANANA_RUNS = {
    "MALA": lambda: ludra.MALA(x0=[0.0, 0.0], n_burnin=500, n_samples=15000, seed=6, scale=0.6),
    "HMC": lambda: ludra.HMC(x0=[0.0, 0.0], n_burnin=200, n_samples=4000, seed=7, n_leap=7, scale=0.2),
    "NUTS": lambda: ludra.NUTS(x0=[0.0, 0.0], n_burnin=500, n_adapt=500, n_samples=4000, seed=8,
                               target_accept=0.8),
}


def _sample(sampler, log_density, grad):
    if isinstance(sampler, ludra.RWMH):
        return sampler.sample(log_density)
    return sampler.sample(log_density, grad)


@pytest.mark.parametrize("label", GAUSSIAN_RUNS)
def test_correlated_gaussian_mean_and_covariance(label):
    sampler = GAUSSIAN_RUNS[label]()
    draws = _sample(sampler, gaussian, gaussian_grad)
    for name, (values, expected) in gaussian_moments(draws).items():
        assert_expectation(values, expected, f"{label} {name}", min_ess=500)


@pytest.mark.parametrize("label", BANANA_RUNS)
def test_banana_moments(label):
    sampler = BANANA_RUNS[label]()
    draws = _sample(sampler, banana, banana_grad)
    for name, (values, expected) in banana_moments(draws).items():
        assert_expectation(values, expected, f"{label} {name}", min_ess=300)
