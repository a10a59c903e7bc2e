"""Pickled state: the tuple layouts, the engine text, copies, and restoring from bad tuples."""

import copy
import io
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import ludra
import reference
from conftest import CLASS_NAMES, engine_text, run, std_normal, std_normal_grad

PRECOND = [[2.0, 0.5], [0.5, 3.0]]
X0 = [1.0, 2.0]
# A constructed object and the state tuple it must give, engine text left out.
LAYOUTS = {
    "RWMH": (dict(x0=X0, n_burnin=3, n_samples=4, seed=5, scale=0.5, precond=PRECOND),
             [5, X0, 3, 4, 0.5, PRECOND, 0]),
    "MALA": (dict(x0=X0, n_burnin=3, n_samples=4, seed=5, scale=0.5, precond=PRECOND),
             [5, X0, 3, 4, 0.5, PRECOND, 0]),
    "HMC": (dict(x0=X0, n_burnin=3, n_samples=4, seed=5, n_leap=6, scale=0.5, precond=PRECOND),
            [5, X0, 3, 4, 6, 0.5, PRECOND, 0]),
    "NUTS": (dict(x0=X0, n_burnin=3, n_samples=4, n_adapt=6, seed=5, target_accept=0.7, max_tree_depth=7,
                  gamma=0.1, t0=12, kappa=0.8, scale=0.5, precond=PRECOND),
             [5, X0, 3, 4, 6, 0.7, 0.5, 0.1, 12.0, 0.8, PRECOND, 0, 7]),
}
STATE_LENGTH = {"RWMH": 8, "MALA": 8, "HMC": 9, "NUTS": 14}
WORD = r"(0|[1-9][0-9]*)"
ENGINE_TEXT = re.compile(rf"{WORD}( {WORD}){{312}}")


def assert_states_equal(left, right):
    assert len(left) == len(right)
    for a, b in zip(left, right):
        if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
            assert isinstance(a, np.ndarray) and isinstance(b, np.ndarray)
            assert a.shape == b.shape and np.array_equal(a, b)
        else:
            assert type(a) is type(b) and a == b


def restore(cls, state):
    sampler = cls.__new__(cls)
    sampler.__setstate__(state)
    return sampler


def after_a_run(name, **kwargs):
    sampler = getattr(ludra, name)(x0=[0.3, -0.3], n_samples=15, scale=0.5, seed=21, **kwargs)
    run(sampler, std_normal)
    return sampler


# --- layout --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_state_layout(name):
    kwargs, expected = LAYOUTS[name]
    state = getattr(ludra, name)(**kwargs).__getstate__()
    assert type(state) is tuple and len(state) == STATE_LENGTH[name]
    assert state[0] == reference.MT19937_64(5).text()
    for index, (value, want) in enumerate(zip(state[1:], expected), start=1):
        if isinstance(want, list):
            assert type(value) is np.ndarray and value.dtype == np.float64, index
            assert value.shape == np.shape(want) and np.array_equal(value, want), index
        else:
            assert type(value) is type(want) and value == want, index


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_state_of_a_new_object_has_no_point_and_an_empty_preconditioner(name):
    state = getattr(ludra, name)().__getstate__()
    assert state[2] is None
    precond_index = {"RWMH": 6, "MALA": 6, "HMC": 7, "NUTS": 11}[name]
    assert state[precond_index].shape == (0, 0)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_state_arrays_are_copies_and_reading_state_changes_nothing(name):
    sampler = after_a_run(name, precond=PRECOND)
    first = sampler.__getstate__()
    for element in first:
        if isinstance(element, np.ndarray):
            element[...] = -9.0
    second = sampler.__getstate__()
    assert not np.any(second[2] == -9.0)
    assert_states_equal(second, after_a_run(name, precond=PRECOND).__getstate__())


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_state_carries_the_last_acceptance_count_and_point(name):
    sampler = after_a_run(name)
    state = sampler.__getstate__()
    n_accept_index = {"RWMH": 7, "MALA": 7, "HMC": 8, "NUTS": 12}[name]
    assert sampler.n_accept > 0 and state[n_accept_index] == sampler.n_accept
    assert np.array_equal(state[2], sampler.x0)


# --- engine text ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_engine_text_format(name):
    seeded = engine_text(getattr(ludra, name)(seed=123))
    assert ENGINE_TEXT.fullmatch(seeded)
    words = [int(w) for w in seeded.split(" ")]
    assert len(words) == 313 and words[-1] == 312 and max(words) < 2**64

    after = engine_text(after_a_run(name))
    assert ENGINE_TEXT.fullmatch(after)
    position = int(after.split(" ")[-1])
    if name == "NUTS":
        assert position < 312  # the run drew from the object's own engine
    else:
        assert after == engine_text(getattr(ludra, name)(seed=21))


@pytest.mark.parametrize(
    "transform",
    [lambda t: t.replace(" ", "\n"), lambda t: "  \t" + t.replace(" ", " \t ") + "\n", lambda t: t + "   "],
    ids=["newlines", "mixed whitespace", "trailing spaces"],
)
def test_engine_text_may_use_any_whitespace(transform):
    state = list(after_a_run("NUTS").__getstate__())
    text = state[0]
    state[0] = transform(text)
    assert engine_text(restore(ludra.NUTS, tuple(state))) == text


def _with_engine_text(text, name="RWMH"):
    state = list(getattr(ludra, name)().__getstate__())
    state[0] = text
    return tuple(state)


def test_engine_text_extremes_are_accepted():
    words = reference.MT19937_64(3).text().split(" ")
    words[0] = str(2**64 - 1)
    words[-1] = "0"
    text = " ".join(words)
    assert engine_text(restore(ludra.RWMH, _with_engine_text(text))) == text


def _mutated_text(change):
    words = reference.MT19937_64(3).text().split(" ")
    return change(words)


@pytest.mark.parametrize(
    "text",
    [
        _mutated_text(lambda w: " ".join(["-1"] + w[1:])),
        _mutated_text(lambda w: " ".join(["+5"] + w[1:])),
        _mutated_text(lambda w: " ".join([str(2**64)] + w[1:])),
        _mutated_text(lambda w: " ".join(w[:-1] + ["313"])),
        _mutated_text(lambda w: " ".join(w[:-1])),
        _mutated_text(lambda w: " ".join(w + ["0"])),
        _mutated_text(lambda w: " ".join(w[:5] + ["12x"] + w[6:])),
        _mutated_text(lambda w: " ".join(w[:5] + ["1.5"] + w[6:])),
        _mutated_text(lambda w: ",".join(w)),
        "",
    ],
    ids=["minus sign", "plus sign", "word of 2^64", "position 313", "312 integers", "314 integers",
         "letter", "decimal point", "commas", "empty"],
)
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_malformed_engine_text_is_refused(name, text):
    sampler = getattr(ludra, name).__new__(getattr(ludra, name))
    with pytest.raises(ValueError):
        sampler.__setstate__(_with_engine_text(text, name))


# --- round trips -----------------------------------------------------------------------------

COPIERS = {
    "pickle": lambda obj: pickle.loads(pickle.dumps(obj)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_copy_keeps_the_state_and_samples_the_same(name, copier):
    original = after_a_run(name, precond=PRECOND)
    duplicate = copier(original)
    assert type(duplicate) is type(original) and duplicate is not original
    assert_states_equal(duplicate.__getstate__(), original.__getstate__())
    assert np.array_equal(run(duplicate, std_normal), run(original, std_normal))
    assert_states_equal(duplicate.__getstate__(), original.__getstate__())
    duplicate.scale = 0.125  # independent objects
    assert original.scale != 0.125


@pytest.mark.parametrize("name", ["MALA", "HMC", "NUTS"])
def test_copy_resets_the_thread_count(name):
    sampler = getattr(ludra, name)()
    sampler.n_threads = 4
    assert copy.copy(sampler).n_threads == 1
    assert pickle.loads(pickle.dumps(sampler)).n_threads == 1


def test_new_rwmh_round_trip():
    original = ludra.RWMH()
    restored = pickle.loads(pickle.dumps(original))
    assert restored.x0 is None and restored.precond.shape == (0, 0) and restored.seed == 42
    a = [0.5, -0.5]
    assert np.array_equal(restored.sample(std_normal, x0=a), original.sample(std_normal, x0=a))


def test_nuts_keeps_max_tree_depth():
    assert copy.deepcopy(ludra.NUTS(max_tree_depth=5)).max_tree_depth == 5
    state = ludra.NUTS(max_tree_depth=5).__getstate__()
    assert state[13] == 5
    assert restore(ludra.NUTS, state[:13]).max_tree_depth == 10  # states written before it was stored


NUTS_CHILD = """
import pickle, sys
import numpy as np
sampler = pickle.loads(sys.stdin.buffer.read())
draws = sampler.sample(lambda x: -0.5 * float(x @ x), lambda x: -x)
np.save(sys.stdout.buffer, draws)
sys.stdout.buffer.write(pickle.dumps(sampler.__getstate__()))
"""


def test_nuts_chain_continues_bit_for_bit_in_a_fresh_process():
    sampler = ludra.NUTS(x0=[0.3, -0.3], n_samples=40, n_burnin=10, n_adapt=30, seed=17, max_tree_depth=6)
    sampler.sample(std_normal, std_normal_grad)
    payload = pickle.dumps(sampler)

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(ludra.__file__)] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    child = subprocess.run([sys.executable, "-c", NUTS_CHILD], input=payload, capture_output=True, env=env,
                           check=True, timeout=120)
    expected = sampler.sample(std_normal, std_normal_grad)

    stream = io.BytesIO(child.stdout)
    assert np.array_equal(np.load(stream), expected)
    assert_states_equal(pickle.loads(stream.read()), sampler.__getstate__())


# --- restoring from hand-made tuples ----------------------------------------------------------


def test_restored_seed_is_stored_without_reseeding():
    state = list(ludra.RWMH(seed=5).__getstate__())
    state[1] = 99
    restored = restore(ludra.RWMH, tuple(state))
    assert restored.seed == 99
    assert engine_text(restored) == reference.MT19937_64(5).text()
    a = [0.1, 0.2]
    assert np.array_equal(restored.sample(std_normal, x0=a), ludra.RWMH(seed=5).sample(std_normal, x0=a))
    restored.seed = 99
    assert engine_text(restored) == reference.MT19937_64(99).text()


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_longer_tuples_are_accepted(name):
    original = after_a_run(name)
    state = original.__getstate__()
    restored = restore(getattr(ludra, name), state + ("future", 1, None))
    assert_states_equal(restored.__getstate__(), state)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_short_tuple_is_an_index_error_and_installs_nothing(name):
    cls = getattr(ludra, name)
    layout_length = 13 if name == "NUTS" else STATE_LENGTH[name]
    good = cls(seed=8).__getstate__()
    sampler = cls.__new__(cls)
    with pytest.raises(IndexError):
        sampler.__setstate__(cls(seed=3).__getstate__()[: layout_length - 1])
    # Nothing was installed: a later restore still takes effect.
    sampler.__setstate__(good)
    assert sampler.seed == 8


def test_state_must_be_a_tuple():
    with pytest.raises(TypeError):
        restore(ludra.RWMH, list(ludra.RWMH().__getstate__()))


# index -> bad value, per class
BAD_ELEMENTS = [
    ("RWMH", 1, -1), ("RWMH", 2, np.zeros((2, 2))), ("RWMH", 3, 1.5), ("RWMH", 4, "4"), ("RWMH", 5, "0.5"),
    ("RWMH", 6, "eye"), ("RWMH", 7, -3), ("RWMH", 0, 12),
    ("MALA", 3, 2.0), ("MALA", 5, None), ("MALA", 7, 1.0),
    ("HMC", 5, -6), ("HMC", 6, "s"), ("HMC", 8, 0.5),
    ("NUTS", 5, 6.0), ("NUTS", 6, "t"), ("NUTS", 9, None), ("NUTS", 12, -1), ("NUTS", 13, -1), ("NUTS", 13, 5.0),
]


@pytest.mark.parametrize("name, index, value", BAD_ELEMENTS)
def test_element_of_the_wrong_type_is_a_runtime_error(name, index, value):
    cls = getattr(ludra, name)
    state = list(cls().__getstate__())
    state[index] = value
    with pytest.raises(RuntimeError):
        restore(cls, tuple(state))


def test_restored_leap_count_must_fit_32_bits():
    state = list(ludra.HMC().__getstate__())
    state[5] = 2**32
    with pytest.raises(ValueError):
        restore(ludra.HMC, tuple(state))
