"""The extension classes of ludra_chains._engine as Python objects: every pickle protocol gives
what protocol 2 gives, an instance made by __new__ alone refuses every method and property, and
__setstate__ on a live chain replaces its state or raises.

Anything that once crashed the interpreter runs in a child process, so a regression fails its
test instead of killing pytest. The child prints one JSON record of what each step did.
"""

import inspect
import pickle
import textwrap

import numpy as np
import pytest

import ludra_chains
from conftest import CHILD_OUTCOME, TOUCH_PICKLING_AND_COPYING, child_record
from ludra_chains import _engine

CHILD_PRELUDE = """
import copy, ctypes, json, pickle, sys
import numpy as np
from ludra_chains import _engine

def target(x):
    return -0.5 * float(x @ x), -x

# A compiled target for ThreadedRun: a ctypes callback, which takes the GIL itself.
SIGNATURE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_int64, ctypes.POINTER(ctypes.c_double),
                             ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)

def _normal(n, x, grad, user_data):
    logp = 0.0
    for i in range(n):
        grad[i] = -x[i]
        logp -= 0.5 * x[i] * x[i]
    return logp

class Compiled:
    function = SIGNATURE(_normal)
    def _ludra_addresses(self):
        return ctypes.cast(self.function, ctypes.c_void_p).value, 0

def new_chain(seed=3):
    return _engine.Chain(target, np.array([0.3, -0.2]), seed=seed, chain_id=1, warmup=10, metric="dense")

def finished_run():
    run = _engine.ThreadedRun([new_chain()], Compiled(), [4], 1)
    while not run.wait(1.0):
        pass
    return run

""" + CHILD_OUTCOME


def in_child(body):
    """Runs `body` after the prelude; returns the JSON record it stores in `result`."""
    return child_record(CHILD_PRELUDE, body)


# --- Every pickle protocol as protocol 2 --------------------------------------------------------

NO_PICKLE = ["TypeError", "a ThreadedRun holds running threads and cannot be pickled or copied; pickle its "
             "chains once results() has been read."]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", ["Chain", "ThreadedRun"])
def test_every_pickle_protocol_does_what_protocol_2_does(name, protocol):
    result = in_child(f"""
        if "{name}" == "Chain":
            chain = new_chain()
            chain.advance(target, 15)
            restored = pickle.loads(pickle.dumps(chain, protocol={protocol}))
            reference = pickle.loads(pickle.dumps(chain, protocol=2))
            result = dict(same_type=type(restored) is _engine.Chain, chain_id=restored.chain_id,
                          state=restored.to_bytes() == chain.to_bytes())
            draws = [c.advance(target, 5)["draws"].tolist() for c in (restored, reference)]
            result["draws"] = draws[0] == draws[1]
        else:
            run = finished_run()
            result = dict(dumps=outcome(lambda: pickle.dumps(run, protocol={protocol})),
                          copy=outcome(lambda: copy.copy(run)))
    """)
    if name == "Chain":
        assert result == dict(same_type=True, chain_id=1, state=True, draws=True)
    else:
        assert result == dict(dumps=NO_PICKLE, copy=NO_PICKLE)


# --- Instances whose object was never built -----------------------------------------------------

# Touches every property and method of `u`, directly and through pickling and copying.
TOUCH_EVERYTHING = """
steps = {}
for attribute, value in vars(cls).items():
    if isinstance(value, property):
        steps["get " + attribute] = outcome(lambda: getattr(u, attribute))
for method, args in METHODS.items():
    steps[method] = outcome(lambda: getattr(u, method)(*args))
""" + TOUCH_PICKLING_AND_COPYING

UNINITIALISED = {
    "Chain": dict(
        methods="dict(advance=(target, 1), run=(target, 1), to_bytes=(), __getstate__=(), __reduce_ex__=(2,))",
        message="Chain object is not initialised; construct it or restore it with __setstate__",
    ),
    "ThreadedRun": dict(
        methods="dict(wait=(0.0,), stop=(), done=(), divergences=(), last_steps=(), results=(), __getstate__=(), "
                "__reduce_ex__=(2,))",
        message="ThreadedRun object is not initialised; construct it",
    ),
}


@pytest.mark.parametrize("name", UNINITIALISED)
def test_uninitialised_instance_refuses_every_method_and_property(name):
    case = UNINITIALISED[name]
    result = in_child(f"""
        cls = _engine.{name}
        u = cls.__new__(cls)
        METHODS = {case["methods"]}
        {textwrap.indent(TOUCH_EVERYTHING, " " * 8).strip()}
        result = dict(steps=steps, touched=sorted(METHODS) + sorted(
            n for n, v in vars(cls).items() if isinstance(v, property)))
    """)
    # Every public method of the class is in the table, so a new one cannot be missed.
    public = {n for n in vars(getattr(_engine, name)) if not n.startswith("_") and n != "from_bytes"}
    assert public <= set(result["touched"])
    refused = ["RuntimeError", case["message"]]
    assert result["steps"] == {step: refused for step in result["steps"]} | {"repr": ["ok", ""]}


def test_threaded_run_refuses_an_uninitialised_chain():
    result = in_child("""
        u = _engine.Chain.__new__(_engine.Chain)
        result = outcome(lambda: _engine.ThreadedRun([new_chain(), u], Compiled(), [2, 2], 1))
    """)
    assert result == ["RuntimeError", "Chain object is not initialised; construct it or restore it with __setstate__"]


# --- __setstate__ replaces the state or raises --------------------------------------------------


def gaussian(x):
    return -0.5 * float(x @ x), -x


def make_chain(seed):
    chain = _engine.Chain(gaussian, np.array([0.3, -0.2]), seed=seed, chain_id=seed, warmup=10)
    chain.advance(gaussian, 12)
    return chain


def test_setstate_on_a_live_chain_replaces_its_state():
    live, other = make_chain(1), make_chain(2)
    live.__setstate__(other.__getstate__())
    assert (live.to_bytes(), live.chain_id) == (other.to_bytes(), 2)
    assert live.advance(gaussian, 5)["draws"].tolist() == other.advance(gaussian, 5)["draws"].tolist()


@pytest.mark.parametrize(
    "state, error",
    [
        ((b"garbage", 9), ValueError),
        ((b"garbage",), ValueError),
        (("text", 9), ValueError),
        ((None, 9), ValueError),
    ],
)
def test_bad_setstate_on_a_live_chain_raises_and_changes_nothing(state, error):
    live = make_chain(1)
    before = live.to_bytes()
    with pytest.raises(error):
        live.__setstate__(state)
    assert (live.to_bytes(), live.chain_id) == (before, 1)


def test_setstate_restores_an_uninitialised_chain():
    original = make_chain(4)
    chain = _engine.Chain.__new__(_engine.Chain)
    chain.__setstate__(original.__getstate__())
    assert (chain.to_bytes(), chain.chain_id) == (original.to_bytes(), 4)


def test_a_chain_without_settings_takes_the_engine_defaults_that_sample_shows():
    """One settings record: a bare Chain is the chain of DEFAULT_SETTINGS, which sample() shows as
    its defaults; its rows are the engine's table of statistics, with their dtypes."""
    defaults = _engine.DEFAULT_SETTINGS
    bare = _engine.Chain(gaussian, np.array([0.3, -0.2]), seed=4, chain_id=1)
    given = _engine.Chain(gaussian, np.array([0.3, -0.2]), seed=4, chain_id=1, **defaults)
    assert bare.to_bytes() == given.to_bytes()
    shown = inspect.signature(ludra_chains.sample).parameters
    for name in ("warmup", "metric", "target_accept", "max_tree_depth", "max_energy_error", "initial_step_size"):
        assert shown[name].default == defaults[name], name
    rows = bare.advance(gaussian, 3)
    assert [(name, rows[name].dtype) for name in rows] == [("draws", np.dtype("f8"))] + [
        (name, np.dtype(dtype)) for name, dtype, _ in _engine.STAT_COLUMNS]
    with pytest.raises(TypeError, match="unexpected keyword argument 'metrc'"):
        _engine.Chain(gaussian, np.array([0.3, -0.2]), seed=4, chain_id=1, metrc="diag")
