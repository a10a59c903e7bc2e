"""Behaviour every sampler class shares: construction, properties, `sample` and its failures."""

import numpy as np
import pytest

import ludra
import reference
from conftest import CLASS_NAMES, Recorder, engine_text, run, std_normal, std_normal_grad

NO_START = "No starting point supplied."
NO_SAMPLES = "Number of samples n_samples needs to be larger equal 1."

COMMON_DEFAULTS = dict(x0=None, n_burnin=0, n_samples=1000, seed=42, scale=1.0, n_accept=0)
DEFAULTS = {
    "RWMH": COMMON_DEFAULTS,
    "MALA": dict(COMMON_DEFAULTS, n_threads=1),
    "HMC": dict(COMMON_DEFAULTS, n_threads=1, n_leap=32),
    "NUTS": dict(
        COMMON_DEFAULTS,
        n_threads=1,
        n_adapt=0,
        target_accept=0.651,
        max_tree_depth=10,
        gamma=0.05,
        t0=10.0,
        kappa=0.75,
    ),
}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_defaults_and_their_python_types(name):
    sampler = getattr(ludra, name)()
    for prop, expected in DEFAULTS[name].items():
        value = getattr(sampler, prop)
        assert value == expected and type(value) is type(expected), prop
    precond = sampler.precond
    assert precond.shape == (0, 0) and precond.dtype == np.float64
    assert engine_text(sampler) == reference.MT19937_64(42).text()


PRECOND = [[2.0, 0.5], [0.5, 3.0]]
# Positional arguments in declared order, and what each property reads back afterwards.
CONSTRUCTOR_CASES = {
    "RWMH": ([[1.0, 2.0], 3, 4, 5, 0.5, PRECOND], dict(n_burnin=3, n_samples=4, seed=5, scale=0.5)),
    "MALA": ([[1.0, 2.0], 3, 4, 5, 0.5, PRECOND], dict(n_burnin=3, n_samples=4, seed=5, scale=0.5)),
    "HMC": ([[1.0, 2.0], 3, 4, 5, 6, 0.5, PRECOND], dict(n_burnin=3, n_samples=4, seed=5, n_leap=6, scale=0.5)),
    "NUTS": (
        [[1.0, 2.0], 3, 4, 6, 5, 0.7, 7, 0.1, 12, 0.8, 0.5, PRECOND],
        dict(n_burnin=3, n_samples=4, n_adapt=6, seed=5, target_accept=0.7, max_tree_depth=7, gamma=0.1,
             t0=12.0, kappa=0.8, scale=0.5),
    ),
}
KEYWORDS = {
    "RWMH": ["x0", "n_burnin", "n_samples", "seed", "scale", "precond"],
    "MALA": ["x0", "n_burnin", "n_samples", "seed", "scale", "precond"],
    "HMC": ["x0", "n_burnin", "n_samples", "seed", "n_leap", "scale", "precond"],
    "NUTS": ["x0", "n_burnin", "n_samples", "n_adapt", "seed", "target_accept", "max_tree_depth", "gamma", "t0",
             "kappa", "scale", "precond"],
}


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("by_keyword", [False, True])
def test_constructor_arguments_land_in_their_properties(name, by_keyword):
    args, expected = CONSTRUCTOR_CASES[name]
    cls = getattr(ludra, name)
    sampler = cls(**dict(zip(KEYWORDS[name], args))) if by_keyword else cls(*args)
    for prop, value in expected.items():
        assert getattr(sampler, prop) == value and type(getattr(sampler, prop)) is type(value), prop
    np.testing.assert_array_equal(sampler.x0, [1.0, 2.0])
    np.testing.assert_array_equal(sampler.precond, PRECOND)
    assert sampler.n_accept == 0


SETTER_CASES = [
    (name, prop, value)
    for name in CLASS_NAMES
    for prop, value in [("scale", 0.25), ("n_burnin", 7), ("n_samples", 9), ("n_samples", 0)]
] + [
    ("MALA", "n_threads", 8), ("HMC", "n_threads", 8), ("NUTS", "n_threads", 8),
    ("MALA", "n_threads", -3), ("HMC", "n_leap", 5), ("HMC", "n_leap", 0),
    ("NUTS", "n_adapt", 50), ("NUTS", "target_accept", 0.8), ("NUTS", "gamma", 0.2), ("NUTS", "t0", 10.5),
    ("NUTS", "kappa", 0.6), ("NUTS", "max_tree_depth", 4), ("NUTS", "max_tree_depth", 2**64 - 1),
]


@pytest.mark.parametrize("name, prop, value", SETTER_CASES)
def test_setter_stores_the_value_and_touches_nothing_else(name, prop, value):
    sampler = getattr(ludra, name)()
    before = {p: getattr(sampler, p) for p in DEFAULTS[name] if p not in (prop, "x0")}
    setattr(sampler, prop, value)
    assert getattr(sampler, prop) == value and type(getattr(sampler, prop)) is type(value)
    assert {p: getattr(sampler, p) for p in before} == before


def test_array_setters_store_copies(sampler_cls):
    sampler = sampler_cls()
    point = np.array([1.0, 2.0])
    precond = np.array(PRECOND)
    sampler.x0 = point
    sampler.precond = precond
    point[:] = 0.0
    precond[:] = 0.0
    np.testing.assert_array_equal(sampler.x0, [1.0, 2.0])
    np.testing.assert_array_equal(sampler.precond, PRECOND)


def test_getters_return_copies(sampler_cls):
    sampler = sampler_cls(x0=np.array([1.0, 2.0]), precond=PRECOND)
    sampler.x0[:] = 7.0
    sampler.precond[:] = 7.0
    np.testing.assert_array_equal(sampler.x0, [1.0, 2.0])
    np.testing.assert_array_equal(sampler.precond, PRECOND)


def test_x0_accepts_a_list_and_a_column(sampler_cls):
    assert sampler_cls(x0=[0, 1]).x0.tolist() == [0.0, 1.0]
    column = sampler_cls(x0=np.array([[3.0], [4.0]])).x0
    assert column.shape == (2,) and column.dtype == np.float64


@pytest.mark.parametrize(
    "name, prop",
    [(name, prop) for name in CLASS_NAMES for prop in ("n_burnin", "n_samples")]
    + [("HMC", "n_leap"), ("NUTS", "n_adapt")],
)
def test_count_setters_refuse_negative_values_and_keep_the_old_one(name, prop):
    sampler = getattr(ludra, name)()
    before = getattr(sampler, prop)
    with pytest.raises(ValueError):
        setattr(sampler, prop, -1)
    assert getattr(sampler, prop) == before


@pytest.mark.parametrize(
    "name, prop, value",
    [(name, prop, value) for name in CLASS_NAMES for prop in ("n_burnin", "n_samples") for value in (2**31, 2.0)]
    + [("HMC", "n_leap", 2**31), ("NUTS", "n_adapt", 2**31), ("MALA", "n_threads", 2**31),
       ("NUTS", "max_tree_depth", -1), ("NUTS", "max_tree_depth", 2**64), ("RWMH", "seed", -1),
       ("NUTS", "seed", 2**64), ("RWMH", "x0", None), ("MALA", "precond", None), ("RWMH", "scale", "1.0")],
)
def test_setters_reject_values_that_do_not_convert(name, prop, value):
    sampler = getattr(ludra, name)()
    before = getattr(sampler, prop)
    with pytest.raises(TypeError):
        setattr(sampler, prop, value)
    after = getattr(sampler, prop)
    assert (after is None and before is None) or np.array_equal(after, before)


def test_constructor_accepts_the_extremes_of_unsigned_arguments(sampler_cls):
    sampler = sampler_cls(seed=2**64 - 1, n_burnin=2**64 - 1, n_samples=0)
    assert (sampler.seed, sampler.n_burnin, sampler.n_samples) == (2**64 - 1, 2**64 - 1, 0)


@pytest.mark.parametrize(
    "bad",
    [dict(n_samples=10.0), dict(n_burnin=-1), dict(x0=np.zeros((2, 2))), dict(log_density=3),
     dict(log_density=None)],
    ids=["float count", "negative count", "2-D start", "number as callable", "None as callable"],
)
def test_sample_rejects_arguments_that_do_not_convert_and_changes_nothing(sampler_cls, bad):
    sampler = sampler_cls(x0=[0.0, 0.0])
    recorder = Recorder()
    kwargs = dict(log_density=recorder.value, n_samples=5)
    kwargs.update(bad)
    if sampler_cls is not ludra.RWMH:
        kwargs["grad_log_density"] = recorder.grad
    with pytest.raises(TypeError):
        sampler.sample(**kwargs)
    assert sampler.n_samples == 1000 and recorder.calls == []


def test_n_accept_is_read_only(sampler_cls):
    sampler = sampler_cls()
    with pytest.raises(AttributeError):
        sampler.n_accept = 3
    assert sampler.n_accept == 0


def test_seed_setter_reseeds_like_the_constructor(sampler_cls):
    reseeded = sampler_cls(x0=[0.3, -0.2], n_samples=40, seed=1)
    reseeded.seed = 7
    built = sampler_cls(x0=[0.3, -0.2], n_samples=40, seed=7)
    assert reseeded.seed == 7
    assert engine_text(reseeded) == engine_text(built)
    assert np.array_equal(run(reseeded, std_normal), run(built, std_normal))


# --- sample: starting point, overrides, result -------------------------------------------


def test_no_starting_point_raises_before_anything_changes(sampler_cls):
    sampler = sampler_cls()
    recorder = Recorder()
    with pytest.raises(ValueError) as excinfo:
        run(sampler, recorder.value, recorder.grad, n_samples=5, n_burnin=3)
    assert str(excinfo.value) == NO_START
    assert (sampler.n_samples, sampler.n_burnin, sampler.x0) == (1000, 0, None)
    assert recorder.calls == []


def test_zero_samples_given_in_the_call_is_refused_but_stored(sampler_cls):
    sampler = sampler_cls(x0=[1.0, 2.0])
    recorder = Recorder()
    text = engine_text(sampler)
    with pytest.raises(ValueError) as excinfo:
        run(sampler, recorder.value, recorder.grad, n_samples=0, n_burnin=7)
    assert str(excinfo.value) == NO_SAMPLES
    assert (sampler.n_samples, sampler.n_burnin) == (0, 7)
    np.testing.assert_array_equal(sampler.x0, [1.0, 2.0])
    assert recorder.calls == [] and engine_text(sampler) == text


@pytest.mark.parametrize("how", ["constructor", "setter"])
def test_zero_samples_stored_earlier_is_refused(sampler_cls, how):
    sampler = sampler_cls(x0=[1.0], n_samples=0) if how == "constructor" else sampler_cls(x0=[1.0])
    if how == "setter":
        sampler.n_samples = 0
    with pytest.raises(ValueError, match=NO_SAMPLES):
        run(sampler, std_normal)


def test_result_shape_overrides_and_current_point(sampler_cls):
    sampler = sampler_cls(x0=[9.0, 9.0], scale=0.5)
    draws = run(sampler, std_normal, x0=[0.0, 0.0], n_samples=5, n_burnin=3)
    assert draws.shape == (5, 2) and draws.dtype == np.float64
    assert (sampler.n_samples, sampler.n_burnin) == (5, 3)
    assert np.array_equal(sampler.x0, draws[-1])
    draws[:] = 123.0  # the current point is not a view of the result
    assert not np.any(sampler.x0 == 123.0)


def test_sample_arguments_by_position(sampler_cls):
    sampler = sampler_cls()
    args = [std_normal, None if sampler_cls is ludra.RWMH else std_normal_grad, [0.5, 0.5], 5, 3]
    if sampler_cls is ludra.NUTS:
        args.append(20)
    assert sampler.sample(*args).shape == (5, 2)
    assert (sampler.n_samples, sampler.n_burnin) == (5, 3)
    if sampler_cls is ludra.NUTS:
        assert sampler.n_adapt == 20


def test_call_without_x0_continues_from_the_last_draw(sampler_cls):
    sampler = sampler_cls(x0=[0.5, -0.5], n_samples=10, scale=0.5)
    first = run(sampler, std_normal)
    recorder = Recorder()
    run(sampler, recorder.value, recorder.grad)
    # Whatever else happens first, the starting point is the first point any callable sees.
    assert np.array_equal(recorder.calls[0][2], first[-1])


def test_callable_receives_a_fresh_one_dimensional_float_array(sampler_cls):
    recorder = Recorder()
    run(sampler_cls(x0=np.array([[1], [2], [3]]), n_samples=3, scale=0.3), recorder.value, recorder.grad)
    arrays = [x for _, x, _ in recorder.calls]
    assert arrays
    assert all(isinstance(x, np.ndarray) and x.shape == (3,) and x.dtype == np.float64 for x in arrays)
    assert len({id(x) for x in arrays}) == len(arrays)


def test_changing_the_array_given_to_a_callable_does_not_reach_the_chain(sampler_cls):
    def spoil(fn):
        def wrapped(x):
            result = np.array(fn(x), copy=True) if fn is std_normal_grad else fn(x)
            x[:] = 1e6
            return result

        return wrapped

    settings = dict(x0=[0.5, -1.0], n_samples=30, scale=0.4, seed=11)
    plain = run(sampler_cls(**settings), std_normal)
    spoiled = run(sampler_cls(**settings), spoil(std_normal), spoil(std_normal_grad))
    assert np.array_equal(plain, spoiled)


# --- failures inside a run ---------------------------------------------------------------


class TargetError(Exception):
    pass


@pytest.mark.parametrize("fail_at", [0, 17])
def test_exception_from_the_log_density_reaches_the_caller_unchanged(sampler_cls, fail_at):
    sampler = sampler_cls(x0=[0.2, 0.1], n_samples=25, scale=0.6)
    run(sampler, std_normal)
    x0_before, n_accept_before, text_before = sampler.x0, sampler.n_accept, engine_text(sampler)
    assert n_accept_before > 0

    error = TargetError("from the target")
    recorder = Recorder(fail_at=fail_at, error=error)
    values_only = Recorder(fail_at=None)  # lets the gradient answer without counting towards fail_at
    with pytest.raises(TargetError) as excinfo:
        run(sampler, recorder.value, values_only.grad, x0=[3.0, 3.0], n_samples=40, n_burnin=4)
    assert excinfo.value is error
    assert len(recorder.calls) == fail_at + 1  # the run stopped at once
    assert (sampler.n_samples, sampler.n_burnin) == (40, 4)
    assert np.array_equal(sampler.x0, x0_before) and sampler.n_accept == n_accept_before
    if sampler_cls is not ludra.NUTS:
        assert engine_text(sampler) == text_before


def test_keyboard_interrupt_from_a_callable_stops_the_run(sampler_cls):
    n_calls = 0

    def log_density(x):
        nonlocal n_calls
        n_calls += 1
        if n_calls == 6:
            raise KeyboardInterrupt
        # Fails the test rather than letting a run that ignored the interrupt go on for long.
        assert n_calls < 6, "the run went on after KeyboardInterrupt"
        return std_normal(x)

    with pytest.raises(KeyboardInterrupt):
        run(sampler_cls(x0=[0.0]), log_density, n_samples=10**7)
    assert n_calls == 6


@pytest.mark.parametrize("bad_value", ["-1.5", None, [1.0, 2.0]], ids=["str", "None", "list"])
def test_log_density_result_that_is_not_a_float_is_a_runtime_error(sampler_cls, bad_value):
    sampler = sampler_cls(x0=[0.0, 0.0])
    with pytest.raises(RuntimeError):
        run(sampler, lambda x: bad_value, n_samples=3)
    assert np.array_equal(sampler.x0, [0.0, 0.0]) and sampler.n_accept == 0
    assert sampler.n_samples == 3


@pytest.mark.parametrize("value", [np.float32(-0.5), -1, np.int64(-2)], ids=["float32", "int", "int64"])
def test_log_density_may_return_any_real_number(sampler_cls, value):
    # The first call (at the start) answers with the odd type; the rest keep a proper target.
    answers = [value]

    def log_density(x):
        return answers.pop() if answers else std_normal(x)

    recorder = Recorder(log_density=log_density)
    draws = run(sampler_cls(x0=[0.0]), recorder.value, recorder.grad, n_samples=3)
    assert draws.shape == (3, 1) and recorder.kinds()[0] == "value" and not answers


# --- preconditioner ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "precond, fragment",
    [([[1.0, 2.0], [3.0, 4.0]], "not symmetric"),
     ([[2.0, 0.5 + 1e-10], [0.5, 3.0]], "not symmetric"),
     ([[1.0, 2.0], [2.0, 1.0]], "not positive definite"),
     ([[1.0, 0.0], [0.0, 0.0]], "not positive definite"),
     ([[1.0, 0.0, 0.0, 1.0]], "1 x 4")],
    ids=["asymmetric", "asymmetric beyond rounding", "indefinite", "singular", "row of n*n"],
)
def test_unusable_preconditioner_is_refused_before_any_callback_or_draw(sampler_cls, precond, fragment):
    sampler = sampler_cls(x0=[0.0, 0.0], precond=precond)
    recorder = Recorder()
    text = engine_text(sampler)
    with pytest.raises(ValueError, match=fragment):
        run(sampler, recorder.value, recorder.grad, n_samples=3, n_burnin=2)
    assert recorder.calls == [] and engine_text(sampler) == text
    assert (sampler.n_samples, sampler.n_burnin, sampler.n_accept) == (3, 2, 0)
    np.testing.assert_array_equal(sampler.x0, [0.0, 0.0])
