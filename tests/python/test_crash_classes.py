"""Inputs that once crashed the interpreter or left an object undefined, and the messages of
failed conversions.

Every crash reproducer runs in a child process, so a regression fails its test instead of
killing pytest. The child prints one JSON record of what each step raised.
"""

import textwrap

import numpy as np
import pytest

import ludra
from conftest import CHILD_OUTCOME, CLASS_NAMES, TOUCH_PICKLING_AND_COPYING, Recorder, child_record, run, std_normal

CHILD_PRELUDE = """
import copy, json, pickle, sys
import numpy as np
import ludra

calls = []

def f(x):
    calls.append("value")
    return -0.5 * float(x @ x)

def g(x):
    calls.append("grad")
    return -x

def run(sampler, **kwargs):
    if isinstance(sampler, ludra.RWMH):
        return sampler.sample(f, **kwargs)
    return sampler.sample(f, g, **kwargs)
""" + CHILD_OUTCOME


def in_child(name, body):
    """Runs `body` with `cls` bound to ludra.<name>; returns the JSON record it stores in `result`."""
    return child_record(CHILD_PRELUDE + f"cls = ludra.{name}\n", body)


# --- A: pickle protocols 0 and 1 -------------------------------------------------------------


@pytest.mark.parametrize("protocol", [0, 1])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_pickle_protocol_restores_the_protocol_2_state(name, protocol):
    result = in_child(name, f"""
        sampler = cls(x0=[0.3, -0.2], n_samples=7, seed=9, precond=[[2.0, 0.1], [0.1, 1.0]])
        run(sampler)
        restored = pickle.loads(pickle.dumps(sampler, protocol={protocol}))
        reference = pickle.loads(pickle.dumps(sampler, protocol=2))
        result = dict(same_type=type(restored) is cls,
                      state=repr(restored.__getstate__()) == repr(reference.__getstate__()),
                      draws=run(restored).tolist() == run(reference).tolist())
    """)
    assert result == dict(same_type=True, state=True, draws=True)


# --- B: instances whose object was never built ------------------------------------------------

NOT_INITIALISED = "{} object is not initialised; construct it or restore it with __setstate__"
SETTABLE = dict(x0=[1.0], n_burnin=1, n_samples=1, scale=0.5, precond=[[1.0]], seed=1, n_threads=1, n_leap=1,
                n_adapt=1, target_accept=0.5, max_tree_depth=3, gamma=0.1, t0=5.0, kappa=0.5)

# Touches every property and method of `u`, directly and through the class.
TOUCH_EVERYTHING = """
properties = [n for n, v in vars(cls).items() if isinstance(v, property)]
steps = {}
for prop in properties:
    steps["get " + prop] = outcome(lambda: getattr(u, prop))
    steps["class get " + prop] = outcome(lambda: vars(cls)[prop].__get__(u))
    if prop != "n_accept":
        steps["set " + prop] = outcome(lambda: setattr(u, prop, settable[prop]))
steps["sample"] = outcome(lambda: run(u, x0=[0.5]))
steps["class sample"] = outcome(lambda: cls.sample(u, f, g, [0.5]))
steps["__getstate__"] = outcome(u.__getstate__)
steps["__reduce_ex__"] = outcome(lambda: u.__reduce_ex__(2))
""" + TOUCH_PICKLING_AND_COPYING

HOW_LEFT_UNINITIALISED = {
    "__new__ alone": "u = cls.__new__(cls)",
    "failed __setstate__": """
        u = cls.__new__(cls)
        bad = list(cls().__getstate__())
        bad[3] = 1.5
        failed = outcome(lambda: u.__setstate__(tuple(bad)))
        assert failed[0] == "RuntimeError", failed
    """,
    "short state": """
        u = cls.__new__(cls)
        failed = outcome(lambda: u.__setstate__(cls().__getstate__()[:3]))
        assert failed[0] == "IndexError", failed
    """,
}


@pytest.mark.parametrize("how", HOW_LEFT_UNINITIALISED)
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_uninitialised_instance_refuses_every_method_and_property_then_restores(name, how):
    result = in_child(name, textwrap.dedent(HOW_LEFT_UNINITIALISED[how]) + f"""
settable = {SETTABLE!r}
{TOUCH_EVERYTHING}
original = cls(x0=[0.25, 0.5], n_samples=6, seed=4)
u.__setstate__(original.__getstate__())
result = dict(steps=steps, calls=len(calls) == 0,
              restored=run(u).tolist() == run(original).tolist())
""")
    refused = ["RuntimeError", NOT_INITIALISED.format(name)]
    assert {step: refused for step in result["steps"]} | {"repr": ["ok", ""]} == result["steps"]
    assert result["calls"] and result["restored"]


# --- C, D, E: starts and counts refused before any callback -----------------------------------

EMPTY_START = ["ValueError", "x0 must have at least one element"]
TOO_MANY = ["ValueError", "n_samples must be at most 9223372036854775807, got {}."]
WRAPS = ["ValueError", "n_burnin + n_samples must be at most 18446744073709551615, got {} + {}."]

REFUSED_RUNS = [
    # (id, constructor keywords, sample keywords, expected [type, message])
    ("empty list as x0", dict(x0=[]), {}, EMPTY_START),
    ("empty array as x0", {}, dict(x0="np.zeros(0)"), EMPTY_START),
    ("0 x 1 array as x0", {}, dict(x0="np.zeros((0, 1))"), EMPTY_START),
    ("empty array in the constructor", dict(x0="np.zeros(0)"), {}, EMPTY_START),
    ("n_samples 2^63", {}, dict(n_samples=2**63), [TOO_MANY[0], TOO_MANY[1].format(2**63)]),
    ("n_samples 2^64 - 1 set earlier", dict(n_samples=2**64 - 1), {},
     [TOO_MANY[0], TOO_MANY[1].format(2**64 - 1)]),
    ("n_burnin 2^64 - 1 with 3 samples", dict(n_burnin=2**64 - 1, n_samples=3), {},
     [WRAPS[0], WRAPS[1].format(2**64 - 1, 3)]),
    ("n_burnin 2^63 + 2^63 - 1 samples", {}, dict(n_burnin=2**63 + 1, n_samples=2**63 - 1),
     [WRAPS[0], WRAPS[1].format(2**63 + 1, 2**63 - 1)]),
]


def _keywords(kwargs):
    # Values given as strings are expressions for the child.
    return ", ".join(f"{k}={v if isinstance(v, str) else repr(v)}" for k, v in kwargs.items())


@pytest.mark.parametrize("label, ctor, call, expected", REFUSED_RUNS, ids=[case[0] for case in REFUSED_RUNS])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_start_and_counts_that_cannot_run_are_refused_before_any_callback(name, label, ctor, call, expected):
    call = dict(call)
    if "x0" not in ctor and "x0" not in call:
        call["x0"] = "[0.5, -0.5]"
    result = in_child(name, f"""
        sampler = cls(seed=3, {_keywords(ctor)})
        before = repr((sampler.__getstate__()[0], sampler.x0, sampler.n_accept))
        raised = outcome(lambda: run(sampler, {_keywords(call)}))
        # Only the count overrides of the call may have changed.
        unchanged = repr((sampler.__getstate__()[0], sampler.x0, sampler.n_accept)) == before
        result = dict(raised=raised, calls=calls, unchanged=unchanged)
    """)
    assert result == dict(raised=expected, calls=[], unchanged=True)


def test_nuts_refuses_an_empty_start_before_its_first_random_draw():
    # NUTS draws from the object's own engine, so a late refusal would show in the state.
    result = in_child("NUTS", """
        sampler = cls(x0=np.zeros(0))
        text = sampler.__getstate__()[0]
        raised = outcome(lambda: run(sampler))
        result = dict(raised=raised, engine_unchanged=sampler.__getstate__()[0] == text)
    """)
    assert result == dict(raised=EMPTY_START, engine_unchanged=True)


def test_largest_storable_count_is_a_memory_error_not_a_crash():
    result = in_child("RWMH", """
        result = dict(raised=outcome(lambda: run(cls(x0=[0.0]), n_samples=2**63 - 1))[0], calls=calls)
    """)
    assert result == dict(raised="MemoryError", calls=[])


# --- Conversion messages ----------------------------------------------------------------------

LOG_DENSITY_RESULTS = [
    (lambda x: np.zeros(1), "numpy.ndarray of shape (1,)"),
    (lambda x: -0.5 * x * x, "numpy.ndarray of shape (2,)"),  # a forgotten sum
    (lambda x: None, "None"),
    (lambda x: (std_normal(x), -x), "tuple of length 2"),
    (lambda x: "-1.5", "str '-1.5'"),
    (lambda x: [1.0, 2.0], "list of length 2"),
]


@pytest.mark.parametrize("result, described", LOG_DENSITY_RESULTS, ids=[case[1] for case in LOG_DENSITY_RESULTS])
def test_log_density_result_that_does_not_convert_is_described(sampler_cls, result, described):
    with pytest.raises(RuntimeError) as excinfo:
        run(sampler_cls(x0=[0.0, 0.0]), result, n_samples=3)
    assert str(excinfo.value) == f"log_density must return a float; it returned {described}."


GRADIENT_RESULTS = [
    (lambda x: np.zeros((2, 2)), "numpy.ndarray of shape (2, 2)"),
    (lambda x: np.zeros((1, 2)), "numpy.ndarray of shape (1, 2)"),
    (lambda x: "down", "str 'down'"),
    (lambda x: None, "None"),
    (lambda x: np.array(["a", "b"]), "numpy.ndarray of shape (2,) and dtype <U1"),
]


@pytest.mark.parametrize("result, described", GRADIENT_RESULTS, ids=[case[1] for case in GRADIENT_RESULTS])
def test_gradient_result_that_does_not_convert_is_described(gradient_cls, result, described):
    with pytest.raises(RuntimeError) as excinfo:
        gradient_cls(x0=[0.0, 0.0]).sample(std_normal, result, n_samples=3)
    assert str(excinfo.value) == (
        "grad_log_density must return a vector of floats as long as the point (1-D, or 2-D with one column); "
        f"it returned {described}."
    )


COUNT = "an int from 0 to 18446744073709551615"
VECTOR = "a vector of floats (1-D, or 2-D with one column)"
CONSTRUCTOR_ARGUMENTS = [
    # (keywords, argument named, what it must be, how the value is described)
    (dict(n_samples=10.0), "n_samples", COUNT, "float 10.0"),
    (dict(n_burnin=-1), "n_burnin", COUNT, "int -1"),
    (dict(seed=-1), "seed", COUNT, "int -1"),
    (dict(seed=2**64), "seed", COUNT, "int 18446744073709551616"),
    (dict(n_samples=2**64), "n_samples", COUNT, "int 18446744073709551616"),
    (dict(x0=[[1.0, 2.0], [3.0, 4.0]]), "x0", VECTOR + " or None", "list of length 2"),
    (dict(x0=np.zeros((2, 2))), "x0", VECTOR + " or None", "numpy.ndarray of shape (2, 2)"),
    (dict(scale="big"), "scale", "a float", "str 'big'"),
    (dict(precond="eye"), "precond", "a 2-D array of floats or None", "str 'eye'"),
    (dict(n_burnin=3, n_samples=2.5, scale="x"), "n_samples", COUNT, "float 2.5"),  # the first that fails
]


@pytest.mark.parametrize("kwargs, argument, expected, described", CONSTRUCTOR_ARGUMENTS,
                         ids=[case[1] + " " + case[3] for case in CONSTRUCTOR_ARGUMENTS])
def test_constructor_type_error_names_the_argument(sampler_cls, kwargs, argument, expected, described):
    with pytest.raises(TypeError) as excinfo:
        sampler_cls(**kwargs)
    assert str(excinfo.value) == f"{sampler_cls.__name__}(): {argument} must be {expected}; got {described}."


@pytest.mark.parametrize(
    "kwargs, argument, expected, described",
    [(dict(t0=10.5), "t0", COUNT, "float 10.5"), (dict(max_tree_depth=-1), "max_tree_depth", COUNT, "int -1"),
     (dict(n_adapt=-1), "n_adapt", COUNT, "int -1"), (dict(gamma="x"), "gamma", "a float", "str 'x'"),
     (dict(target_accept=None), "target_accept", "a float", "None")],
)
def test_nuts_constructor_type_error_names_its_own_arguments(kwargs, argument, expected, described):
    with pytest.raises(TypeError, match=rf"^NUTS\(\): {argument} must be {expected}; got {described}\.$"):
        ludra.NUTS(**kwargs)


INT32 = "an int from -2147483648 to 2147483647"
SETTERS = [
    ("RWMH", "x0", None, VECTOR, "None"),
    ("MALA", "n_samples", 2.0, INT32, "float 2.0"),
    ("HMC", "n_leap", 2**31, INT32, "int 2147483648"),
    ("NUTS", "max_tree_depth", -1, COUNT, "int -1"),
    ("NUTS", "gamma", "0.1", "a float", "str '0.1'"),
    ("MALA", "precond", None, "a 2-D array of floats", "None"),
    ("RWMH", "seed", -1, COUNT, "int -1"),
]


@pytest.mark.parametrize("name, prop, value, expected, described", SETTERS, ids=[s[0] + "." + s[1] for s in SETTERS])
def test_setter_type_error_names_the_property(name, prop, value, expected, described):
    with pytest.raises(TypeError) as excinfo:
        setattr(getattr(ludra, name)(), prop, value)
    assert str(excinfo.value) == f"{prop} must be {expected}; got {described}."


SAMPLE_ARGUMENTS = [
    (dict(log_density=3), "log_density", "a callable", "int 3"),
    (dict(n_samples=10.0), "n_samples", COUNT + " or None", "float 10.0"),
    (dict(x0=[[1.0, 2.0], [3.0, 4.0]]), "x0", VECTOR + " or None", "list of length 2"),
    (dict(grad_log_density=1.0), "grad_log_density", "a callable or None", "float 1.0"),
]


@pytest.mark.parametrize("bad, argument, expected, described", SAMPLE_ARGUMENTS, ids=[s[1] for s in SAMPLE_ARGUMENTS])
def test_sample_type_error_names_the_argument_and_calls_nothing(sampler_cls, bad, argument, expected, described):
    recorder = Recorder()
    kwargs = dict(log_density=recorder.value, grad_log_density=recorder.grad, x0=[0.0, 0.0], n_samples=5)
    kwargs.update(bad)
    with pytest.raises(TypeError) as excinfo:
        sampler_cls().sample(**kwargs)
    assert str(excinfo.value) == f"sample(): {argument} must be {expected}; got {described}."
    assert recorder.calls == []


@pytest.mark.parametrize(
    "index, value, message",
    [(3, 1.5, "RWMH state element 3 (n_burnin) must be {}; got float 1.5.".format(COUNT)),
     (0, 12, "RWMH state element 0 (engine) must be a str; got int 12."),
     (2, np.zeros((2, 2)), f"RWMH state element 2 (x0) must be {VECTOR} or None; got numpy.ndarray of shape (2, 2).")],
)
def test_restored_element_that_does_not_convert_is_named(index, value, message):
    state = list(ludra.RWMH().__getstate__())
    state[index] = value
    with pytest.raises(RuntimeError) as excinfo:
        ludra.RWMH.__new__(ludra.RWMH).__setstate__(tuple(state))
    assert str(excinfo.value) == message
