"""What is particular to RWMH: no gradient, no thread count, and its Metropolis edge cases."""

import math
import signal

import numpy as np
import pytest

import ludra
from conftest import Recorder, engine_text, std_normal


def test_has_no_thread_count():
    with pytest.raises(AttributeError):
        ludra.RWMH().n_threads


@pytest.mark.parametrize("n_burnin, n_samples", [(0, 1), (4, 6)])
def test_gradient_is_never_called_and_the_target_once_per_iteration_plus_one(n_burnin, n_samples):
    recorder = Recorder(grad=None)
    draws = ludra.RWMH(x0=[0.1, 0.2]).sample(recorder.value, recorder.grad, n_samples=n_samples,
                                               n_burnin=n_burnin)
    assert draws.shape == (n_samples, 2)
    assert recorder.kinds() == ["value"] * (n_burnin + n_samples + 1)
    assert np.array_equal(recorder.calls[0][2], [0.1, 0.2])


def test_same_start_gives_the_same_draws_and_leaves_the_engine_alone():
    sampler = ludra.RWMH(x0=[0.0, 0.0], n_samples=50, seed=5)
    text = engine_text(sampler)
    first = sampler.sample(std_normal, x0=[1.0, 1.0])
    accepted = sampler.n_accept
    second = sampler.sample(std_normal, x0=[1.0, 1.0])
    assert np.array_equal(first, second) and sampler.n_accept == accepted
    assert engine_text(sampler) == text


def test_continued_chain_reuses_the_random_numbers():
    # On a flat target every proposal is accepted, so each run adds the same increments.
    sampler = ludra.RWMH(x0=[0.0, 0.0], n_samples=20, scale=0.5)
    first = sampler.sample(lambda x: 0.0)
    second = sampler.sample(lambda x: 0.0)
    np.testing.assert_allclose(second - first[-1], first, rtol=0, atol=1e-12)
    assert sampler.n_accept == 20


def test_signal_stops_a_run_whose_target_runs_no_python_code():
    # math.fsum is C code: only the run's own signal check can let the handler raise.
    sampler = ludra.RWMH(x0=[0.0])
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            sampler.sample(math.fsum, n_samples=2 * 10**6)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Had the run finished before the handler ran, it would have stored its results.
    assert sampler.n_accept == 0 and sampler.x0.tolist() == [0.0]
