"""Statistical runs the engine's GoogleTest suite does not have yet: MALA, HMC and NUTS on a
banana. The correlated-Gaussian runs live in that suite only. These belong there too, and
move when it takes them.

The seeds are fixed and the draws reproducible, so these tests are deterministic; the
tolerance (4.5 standard errors, with the ESS estimated from the chain) only decides how
large a bias they can see.
"""

import numpy as np
import pytest

import ludra
from conftest import assert_expectation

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


BANANA_RUNS = {
    "MALA": lambda: ludra.MALA(x0=[0.0, 0.0], n_burnin=500, n_samples=15000, seed=6, scale=0.6),
    "HMC": lambda: ludra.HMC(x0=[0.0, 0.0], n_burnin=200, n_samples=4000, seed=7, n_leap=7, scale=0.2),
    "NUTS": lambda: ludra.NUTS(x0=[0.0, 0.0], n_burnin=500, n_adapt=500, n_samples=4000, seed=8,
                               target_accept=0.8),
}


@pytest.mark.parametrize("label", BANANA_RUNS)
def test_banana_moments(label):
    sampler = BANANA_RUNS[label]()
    draws = sampler.sample(banana, banana_grad)
    for name, (values, expected) in banana_moments(draws).items():
        assert_expectation(values, expected, f"{label} {name}", min_ess=300)
