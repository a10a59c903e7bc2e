"""What a Python target returns that the engine cannot read: the message names the target, what
it returned and what to return instead, and an error raised by the user's own code while its
value converts (in __float__ or __array__) arrives as itself."""

import numpy as np
import pytest

import ludra_chains
from ludra_chains import _engine

X0 = np.array([0.5, -0.25])


class MyErr(Exception):
    pass


class RaisesOnArray:
    """A gradient-like object whose conversion to an array fails in the user's code."""

    def __array__(self, dtype=None, copy=None):
        raise MyErr("boom in __array__")


class RaisesOnFloat:
    """A log-density-like object whose conversion to float fails in the user's code."""

    def __float__(self):
        raise MyErr("boom in __float__")


def fused(logp, grad):
    """A fused target `model` returning (logp(x), grad(x)) built from the two given functions."""

    def model(x):
        return logp(x), grad(x)

    return model


def lp(x):
    return -0.5 * float(x @ x)


def gr(x):
    return -x


# (id, target, expected exception type, fragments of str(error) and its notes)
CASES = [
    ("gradient is a str", fused(lp, lambda x: "ab"), TypeError,
     ["the target fused.<locals>.model returned a gradient that is not an array: str 'ab'",
      "return a 1-D float array of length 2 as the second element of (logp, grad)"]),
    ("gradient is None", fused(lp, lambda x: None), TypeError, ["gradient that is not an array: None"]),
    ("gradient __array__ raises", fused(lp, lambda x: RaisesOnArray()), MyErr,
     ["boom in __array__", "RaisesOnArray", "the target fused.<locals>.model returned a gradient"]),
    ("pair: gradient __array__ raises", (lp, lambda x: RaisesOnArray()), MyErr,
     ["boom in __array__", "the gradient callable <lambda> returned"]),
    ("gradient is complex", fused(lp, lambda x: -x + 0j), TypeError,
     ["returned a complex gradient (numpy.ndarray of shape (2,) and dtype complex128)"]),
    ("log density __float__ raises", fused(lambda x: RaisesOnFloat(), gr), MyErr,
     ["boom in __float__", "returned a log density that is not a float"]),
    ("log density of shape (1,)", fused(lambda x: np.array([lp(x)]), gr), TypeError,
     ["the target fused.<locals>.model returned a log density of shape (1,); return a float (for example "
      "`float(lp)` or `lp.item()`) as the first element of (logp, grad)."]),
    ("log density of shape (1, 1)", fused(lambda x: np.array([[lp(x)]]), gr), TypeError,
     ["returned a log density of shape (1, 1); return a float (for example `float(lp)`"]),
    ("log density of shape (3,)", fused(lambda x: np.zeros(3), lambda x: np.zeros((2, 2))), TypeError,
     ["returned a log density of shape (3,); return a float as the first element of (logp, grad)."]),
    ("log density is complex", fused(lambda x: complex(lp(x)), gr), TypeError,
     ["returned a complex log density (complex); return a real float as the first element"]),
    ("log density is numpy.complex64", fused(lambda x: np.complex64(lp(x)), gr), TypeError,
     ["complex log density (numpy.complex64)"]),
    ("log density is a complex 0-d array", fused(lambda x: np.array(lp(x), dtype=complex), gr), TypeError,
     ["complex log density (numpy.ndarray of shape () and dtype complex128)"]),
    ("log density is None", fused(lambda x: None, gr), TypeError,
     ["returned a log density that is not a float: None; return a float as the first element of (logp, grad)."]),
    ("log density is a str", fused(lambda x: "1.0", gr), TypeError, ["not a float: str '1.0'"]),
    ("pair swapped", fused(gr, lp), TypeError,
     ["the target fused.<locals>.model returned its pair swapped: the first element is numpy.ndarray of shape "
      "(2,) and the second float", "return (logp, grad), the log density first."]),
    ("callables swapped", (gr, lp), TypeError,
     ["the log density callable gr returned a log density of shape (2,); return a float; if the callables were "
      "passed as (grad, logp), pass (logp, grad)."]),
    ("pair: log density of shape (1,)", (lambda x: np.array([lp(x)]), gr), TypeError,
     ["the log density callable <lambda> returned a log density of shape (1,); return a float (for example "
      "`float(lp)` or `lp.item()`)."]),
]


def message_of(error):
    return " ".join([str(error), *getattr(error, "__notes__", [])])


@pytest.mark.parametrize("target, error_type, fragments", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_unreadable_return_names_the_target_and_keeps_the_users_error(target, error_type, fragments):
    with pytest.raises(Exception) as info:
        _engine.Chain(target, X0, seed=1, chain_id=0)
    assert type(info.value) is error_type
    message = message_of(info.value)
    assert "Internal error" not in message
    for fragment in fragments:
        assert fragment in message


def test_unreadable_return_mid_run_reaches_the_user_through_sample():
    """A gradient that turns bad after the start: the user's error type and the run's context."""
    calls = []

    def model(x):
        calls.append(1)
        return lp(x), (RaisesOnArray() if len(calls) > 50 else gr(x))

    with pytest.raises(MyErr, match="boom in __array__") as info:
        ludra_chains.sample(model, X0, chains=1, warmup=20, draws=20, seed=1, progress=False)
    notes = " ".join(info.value.__notes__)
    assert "the target test_unreadable_return_mid_run_reaches_the_user_through_sample.<locals>.model" in notes
    assert "chain 0 at iteration" in notes


def test_readable_returns_off_the_fast_path_give_the_same_draws():
    """The checked path reads every accepted form as the fast path reads a float and a float64 vector."""

    def as_given(x):
        return lp(x), gr(x)

    forms = {
        "0-d array and list": lambda x: (np.array(lp(x)), list(gr(x))),
        "0-d array and a strided gradient":
            lambda x: (np.array(lp(x)), np.stack([gr(x), gr(x)], axis=1)[:, 0]),
        "tuple gradient in a list pair": lambda x: [lp(x), tuple(gr(x))],
    }
    reference = _engine.Chain(as_given, X0, seed=2, chain_id=0, warmup=10).advance(as_given, 20)["draws"]
    for name, form in forms.items():
        draws = _engine.Chain(form, X0, seed=2, chain_id=0, warmup=10).advance(form, 20)["draws"]
        assert draws.tolist() == reference.tolist(), name
