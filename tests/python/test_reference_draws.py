"""Draws checked bit for bit against the pure-Python re-computation in reference.py."""

import math

import numpy as np
import pytest

import ludra
import reference
from conftest import engine_text


def test_reference_engine_matches_the_published_mt19937_64_output():
    # The 10000th output of the default-seeded 64-bit Mersenne Twister, as the C++ standard states.
    engine = reference.MT19937_64()
    for _ in range(9999):
        engine()
    assert engine() == 9981545732273789042


@pytest.mark.parametrize("seed", [0, 1, 42, 5489, 2**63, 2**64 - 1])
def test_seeded_engine_text(seed):
    assert engine_text(ludra.RWMH(seed=seed)) == reference.MT19937_64(seed).text()
    reseeded = ludra.NUTS()
    reseeded.seed = seed
    assert engine_text(reseeded) == reference.MT19937_64(seed).text()


def correlated(x):
    # Not the proposal's shape on purpose: a mix of acceptances and rejections.
    return -0.5 * (x[0] * x[0] - 1.2 * x[0] * x[1] + x[1] * x[1]) / 0.64


@pytest.mark.parametrize(
    "seed, scale, n_burnin, n_samples, x0",
    [(42, 1.0, 0, 200, [0.0, 0.0]), (7, 0.8, 50, 300, [0.5, -1.0]), (2**64 - 1, 2.7, 3, 150, [4.0, -3.0])],
)
def test_rwmh_draws_match_the_reference(seed, scale, n_burnin, n_samples, x0):
    sampler = ludra.RWMH(seed=seed, scale=scale)
    points = []

    def log_density(x):
        points.append(x.tolist())
        return correlated(x)

    draws = sampler.sample(log_density, x0=x0, n_samples=n_samples, n_burnin=n_burnin)
    expected, n_accept, expected_points = reference.rwmh_identity(correlated, x0, n_burnin, n_samples, scale, seed)
    assert np.array_equal(draws, expected)
    assert sampler.n_accept == n_accept and 0 < n_accept < n_samples
    assert points == expected_points


@pytest.mark.parametrize("n_drawn", [5, 400])
def test_rwmh_restored_mid_stream_continues_from_that_position(n_drawn):
    # 400 outputs cross a buffer regeneration: the position then lies inside the second buffer.
    engine = reference.MT19937_64(99)
    for _ in range(n_drawn):
        engine()
    state = list(ludra.RWMH().__getstate__())
    state[0] = engine.text()
    sampler = ludra.RWMH.__new__(ludra.RWMH)
    sampler.__setstate__(tuple(state))
    assert engine_text(sampler) == engine.text()

    draws = sampler.sample(correlated, x0=[0.2, 0.1], n_samples=60, n_burnin=0)

    expected, _, _ = reference.rwmh_identity(correlated, [0.2, 0.1], 0, 60, 1.0, engine)
    assert np.array_equal(draws, expected)


def quartic(x):
    return -0.25 * x[0] ** 4 + 0.5 * x[0]


def quartic_grad(x):
    return np.array([-x[0] ** 3 + 0.5])


@pytest.mark.parametrize("seed, step, n_burnin, x0", [(3, 0.75, 20, 1.3), (42, 0.5, 0, -1.0)])
def test_mala_one_dimensional_draws_match_the_reference(seed, step, n_burnin, x0):
    sampler = ludra.MALA(seed=seed, scale=step)
    draws = sampler.sample(quartic, quartic_grad, x0=[x0], n_samples=300, n_burnin=n_burnin)
    expected, n_accept = reference.mala_1d(quartic, quartic_grad, x0, n_burnin, 300, step, seed)
    assert np.array_equal(draws, expected)
    assert sampler.n_accept == n_accept and 0 < n_accept < 300


@pytest.mark.parametrize("seed, n_leap, step, n_burnin", [(5, 4, 0.3, 10), (11, 1, 0.9, 0), (2, 7, 0.45, 3)])
def test_hmc_one_dimensional_draws_match_the_reference(seed, n_leap, step, n_burnin):
    sampler = ludra.HMC(seed=seed, n_leap=n_leap, scale=step)
    draws = sampler.sample(quartic, quartic_grad, x0=[0.4], n_samples=300, n_burnin=n_burnin)
    expected, n_accept = reference.hmc_1d(quartic, quartic_grad, 0.4, n_burnin, 300, n_leap, step, seed)
    assert np.array_equal(draws, expected)
    assert sampler.n_accept == n_accept and 0 < n_accept < 300


def test_reference_mala_step_from_the_worked_example():
    # Standard normal, step 1, from 1 with normal draw -0.5: mean 0.5, proposal 0, and
    # comp_val = 0.5 - 0.375 = 0.125.
    def mean(x):
        return x + (1.0 * -x) / 2.0

    proposal = mean(1.0) + 1.0 * -0.5
    adjustment = reference._dnorm_1d(1.0, mean(proposal), 1.0) - reference._dnorm_1d(proposal, mean(1.0), 1.0)
    assert proposal == 0.0
    assert math.isclose((-0.0 - -0.5) + adjustment, 0.125, abs_tol=1e-15)
