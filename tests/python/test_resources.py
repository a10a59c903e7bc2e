"""Repeated sampling must not leak: neither references to the callables nor memory."""

import gc
import sys

import numpy as np
import pytest

import ludra
from conftest import CLASS_NAMES, run, std_normal, std_normal_grad


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_callables_are_not_kept_after_sample(name):
    def log_density(x):
        return std_normal(x)

    def grad_log_density(x):
        return std_normal_grad(x)

    sampler = getattr(ludra, name)(x0=np.zeros(3), n_samples=50)
    before = (sys.getrefcount(log_density), sys.getrefcount(grad_log_density))
    for _ in range(20):
        run(sampler, log_density, grad_log_density)
    # Also after a failed run, which leaves the engine by exception.
    with pytest.raises(ValueError):
        run(sampler, log_density, grad_log_density, n_samples=0)
    assert (sys.getrefcount(log_density), sys.getrefcount(grad_log_density)) == before


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_memory_stays_flat_over_many_runs(name):
    sampler = getattr(ludra, name)(x0=np.zeros(10), n_samples=2000, seed=5)
    if name == "HMC":
        sampler.n_leap = 2  # the default 32 steps cost 30 s here and show no more

    def one_round():
        for _ in range(10):
            draws = run(sampler, std_normal)
            del draws
        gc.collect()

    one_round()  # warm-up: allocator pools and lazily created objects
    baseline = resident_bytes()
    for _ in range(5):
        one_round()
    # 50 runs of 2000 x 10 draws return 8 MB of arrays in all; a leak of the draws matrix or
    # of a per-call vector would show here, ordinary allocator noise stays far below.
    assert resident_bytes() - baseline < 4 * 2**20
