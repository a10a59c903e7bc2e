"""MALA, HMC and NUTS: the gradient callable, their own settings, and what a run carries over."""

import numpy as np
import pytest

import ludra
import reference
from conftest import GRADIENT_CLASS_NAMES, Recorder, engine_text, std_normal, std_normal_grad


def test_gradient_callable_is_required(gradient_cls):
    with pytest.raises(TypeError):
        gradient_cls(x0=[0.0]).sample(std_normal)


def test_gradient_comes_first_then_the_value_at_the_same_point(gradient_cls):
    recorder = Recorder()
    gradient_cls(x0=[0.3, -0.4], n_samples=15, n_burnin=5, scale=0.4).sample(recorder.value, recorder.grad)
    calls = recorder.calls
    grad_positions = [i for i, (kind, _, _) in enumerate(calls) if kind == "grad"]
    assert grad_positions
    for i in grad_positions:
        kind, x_value, value_copy = calls[i + 1]
        assert kind == "value"
        assert np.array_equal(calls[i][2], value_copy)
        assert x_value is not calls[i][1] and not np.shares_memory(x_value, calls[i][1])


# --- the gradient's result -----------------------------------------------------------------


def _state(sampler):
    return sampler.x0, sampler.n_accept, engine_text(sampler), sampler.scale


def _assert_failed_run_kept_state(sampler, before, n_samples, n_burnin):
    x0, n_accept, text, scale = before
    assert (sampler.n_samples, sampler.n_burnin) == (n_samples, n_burnin)
    assert np.array_equal(sampler.x0, x0) and sampler.n_accept == n_accept
    if not isinstance(sampler, ludra.NUTS):
        assert engine_text(sampler) == text and sampler.scale == scale


def _primed(cls):
    """An object after one successful run, so that x0 and n_accept hold values worth keeping."""
    sampler = cls(x0=[0.2, -0.1], n_samples=20, scale=0.5)
    sampler.sample(std_normal, std_normal_grad)
    assert sampler.n_accept > 0
    return sampler


@pytest.mark.parametrize("length", [1, 3])
def test_gradient_of_the_wrong_length_names_both_lengths(gradient_cls, length):
    sampler = _primed(gradient_cls)
    before = _state(sampler)
    with pytest.raises(ValueError) as excinfo:
        sampler.sample(std_normal, lambda x: np.zeros(length), x0=[1.0, 1.0], n_samples=9, n_burnin=2)
    message = str(excinfo.value)
    assert f"length {length}" in message and "length 2" in message
    _assert_failed_run_kept_state(sampler, before, 9, 2)


@pytest.mark.parametrize(
    "bad_gradient",
    [lambda x: "down", lambda x: np.zeros((2, 2)), lambda x: None],
    ids=["str", "matrix", "None result"],
)
def test_gradient_that_does_not_convert_is_a_runtime_error(gradient_cls, bad_gradient):
    sampler = _primed(gradient_cls)
    before = _state(sampler)
    with pytest.raises(RuntimeError):
        sampler.sample(std_normal, bad_gradient, x0=[1.0, 1.0], n_samples=9, n_burnin=2)
    _assert_failed_run_kept_state(sampler, before, 9, 2)


def test_gradient_given_as_none_fails_when_first_needed(gradient_cls):
    sampler = _primed(gradient_cls)
    before = _state(sampler)
    recorder = Recorder()
    with pytest.raises(RuntimeError):
        sampler.sample(recorder.value, None, x0=[1.0, 1.0], n_samples=9, n_burnin=2)
    assert recorder.calls  # the plain calls before the first gradient did happen
    _assert_failed_run_kept_state(sampler, before, 9, 2)


@pytest.mark.parametrize("fail_at", [0, 12])
def test_exception_from_the_gradient_reaches_the_caller_unchanged(gradient_cls, fail_at):
    sampler = _primed(gradient_cls)
    before = _state(sampler)
    error = LookupError("from the gradient")
    gradient_calls = Recorder(fail_at=fail_at, error=error)
    with pytest.raises(LookupError) as excinfo:
        sampler.sample(std_normal, gradient_calls.grad, x0=[1.0, 1.0], n_samples=9, n_burnin=2)
    assert excinfo.value is error and len(gradient_calls.calls) == fail_at + 1
    _assert_failed_run_kept_state(sampler, before, 9, 2)


class _TaggedArray(np.ndarray):
    pass


def _read_only(g):
    g.flags.writeable = False
    return g


# Plain 1-D float64 arrays are read directly and everything else by the general conversion; the
# cases on the edge of the direct read (other byte order, other strides, subclasses) must give
# the same draws.
@pytest.mark.parametrize(
    "shape_gradient",
    [
        lambda g: g.reshape(-1, 1),
        lambda g: np.asfortranarray(g.reshape(-1, 1)),
        lambda g: g.tolist(),
        lambda g: tuple(g),
        lambda g: g.astype(">f8"),
        lambda g: np.repeat(g, 3)[::3],
        lambda g: g[::-1].copy()[::-1],
        lambda g: g.view(_TaggedArray),
        _read_only,
    ],
    ids=["column", "fortran-column", "list", "tuple", "big-endian", "strided", "reversed", "subclass", "read-only"],
)
def test_gradient_may_be_any_vector_like_value(gradient_cls, shape_gradient):
    settings = dict(x0=[0.5, -0.5], n_samples=20, scale=0.5, seed=9)
    plain = gradient_cls(**settings).sample(std_normal, std_normal_grad)
    reshaped = gradient_cls(**settings).sample(std_normal, lambda x: shape_gradient(-x))
    assert np.array_equal(plain, reshaped)


class _FloatWithOwnConversion(float):
    def __float__(self):
        return 0.0


@pytest.mark.parametrize(
    "shape_value",
    [np.float64, np.array, lambda v: np.array([v])[0], _FloatWithOwnConversion],
    ids=["numpy-float64", "0-d-array", "array-element", "float-subclass"],
)
def test_log_density_may_be_any_float_like_value(gradient_cls, shape_value):
    settings = dict(x0=[0.5, -0.5], n_samples=20, scale=0.5, seed=9)
    plain = gradient_cls(**settings).sample(std_normal, std_normal_grad)
    reshaped = gradient_cls(**settings).sample(lambda x: shape_value(std_normal(x)), std_normal_grad)
    assert np.array_equal(plain, reshaped)


# --- what a run carries over -------------------------------------------------------------


@pytest.mark.parametrize("name", ["MALA", "HMC"])
def test_mala_and_hmc_repeat_their_random_numbers(name):
    sampler = getattr(ludra, name)(n_samples=30, scale=0.5)
    text = engine_text(sampler)
    first = sampler.sample(std_normal, std_normal_grad, x0=[1.0, 0.0])
    second = sampler.sample(std_normal, std_normal_grad, x0=[1.0, 0.0])
    assert np.array_equal(first, second)
    assert engine_text(sampler) == text and sampler.scale == 0.5


def test_nuts_continues_its_random_stream():
    sampler = ludra.NUTS(n_samples=30, scale=0.5)
    texts = [engine_text(sampler)]
    first = sampler.sample(std_normal, std_normal_grad, x0=[1.0, 0.0])
    texts.append(engine_text(sampler))
    second = sampler.sample(std_normal, std_normal_grad, x0=[1.0, 0.0])
    texts.append(engine_text(sampler))
    assert not np.array_equal(first, second)
    assert len(set(texts)) == 3


def test_nuts_without_adaptation_leaves_unit_step_size():
    # The searched step size serves the first iteration only; afterwards exp(0) is used.
    sampler = ludra.NUTS(x0=[0.5, 0.5], n_samples=10, scale=0.3)
    sampler.sample(std_normal, std_normal_grad)
    assert sampler.scale == 1.0


def test_nuts_adapting_to_the_end_leaves_a_tuned_step_size():
    sampler = ludra.NUTS(x0=[0.5, 0.5], n_samples=10, n_adapt=10, scale=0.3)
    sampler.sample(std_normal, std_normal_grad)
    assert sampler.scale not in (0.3, 1.0) and 0.0 < sampler.scale < 10.0


def test_nuts_sample_stores_n_adapt():
    sampler = ludra.NUTS(x0=[0.0])
    sampler.sample(std_normal, std_normal_grad, n_samples=5, n_adapt=20)
    assert (sampler.n_adapt, sampler.n_samples) == (20, 5)


@pytest.mark.parametrize("name", GRADIENT_CLASS_NAMES)
@pytest.mark.parametrize("n_threads", [8, -2])
def test_thread_count_changes_no_draw(name, n_threads):
    cls = getattr(ludra, name)
    settings = dict(x0=[0.5, -0.5], n_samples=20, scale=0.5)
    plain = cls(**settings).sample(std_normal, std_normal_grad)
    threaded = cls(**settings)
    threaded.n_threads = n_threads
    assert np.array_equal(threaded.sample(std_normal, std_normal_grad), plain)
    assert threaded.n_threads == n_threads


# --- HMC and NUTS settings ---------------------------------------------------------------


def test_hmc_leap_count_must_fit_32_bits():
    with pytest.raises(ValueError):
        ludra.HMC(n_leap=2**32)
    assert ludra.HMC(n_leap=2**32 - 1).n_leap == 2**32 - 1
    with pytest.raises(TypeError):
        ludra.HMC().n_leap = 2**32


# --- an interrupted NUTS run ---------------------------------------------------------------


def test_nuts_interrupted_at_once_keeps_the_draws_it_made():
    # Before its first callback the run has drawn the initial momentum: one normal for d = 1.
    sampler = ludra.NUTS(seed=2024, scale=0.25)
    recorder = Recorder(fail_at=0)
    with pytest.raises(RuntimeError):
        sampler.sample(recorder.value, recorder.grad, x0=[0.8], n_samples=4)
    engine = reference.MT19937_64(2024)
    reference.rnorm(engine)
    assert engine_text(sampler) == engine.text()
    assert sampler.scale == 0.25 and sampler.x0 is None and sampler.n_samples == 4


def test_nuts_interrupted_after_the_step_size_search_keeps_the_searched_step_size():
    engine = reference.MT19937_64(7)
    momentum = reference.rnorm(engine)
    step, n_trials = reference.nuts_initial_step_size_1d(std_normal, std_normal_grad, 0.8, momentum, 0.25)
    assert n_trials > 1  # the search did change the step size

    # The search's calls: the start, then per trial two gradient points and the new point.
    fail_at = 1 + 5 * n_trials
    sampler = ludra.NUTS(seed=7, scale=0.25)
    recorder = Recorder(fail_at=fail_at)
    with pytest.raises(RuntimeError):
        sampler.sample(recorder.value, recorder.grad, x0=[0.8], n_samples=4)
    kind, _, point = recorder.calls[-1]
    assert kind == "value" and point.tolist() == [0.8]
    assert sampler.scale == step
    assert engine_text(sampler) == engine.text()
