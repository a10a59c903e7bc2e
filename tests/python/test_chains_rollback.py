"""A target that raises at any of its calls in any iteration, the calls of the warm-up's step size
searches included, leaves the chain exactly as it was before that iteration (its bytes), and the
chain then continues as if nothing had happened: the reference is the same chain run without
the failure."""

import numpy as np
import pytest

from ludra_chains import _engine

SCALES = np.array([1.0, 0.3, 3.0])


def target(x):
    z = x / SCALES
    return -0.5 * float(z @ z) - 0.1 * float(x[0] ** 4), -z / SCALES - 0.4 * np.array([x[0] ** 3, 0.0, 0.0])


class Counting:
    def __init__(self, fail_at=None):
        self.calls, self.fail_at = 0, fail_at

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("planned failure")
        return target(x)


WARMUP = 70  # the start's search, the first draws-and-gradients estimate's, and window ends


# Each case with whether its warm-up searches a step size after the start's: the unit metric adapts
# only its step size; a metric's window end or first draws-and-gradients estimate searches again.
@pytest.mark.parametrize("settings, searches_again", [
    (dict(metric="unit"), False),
    (dict(metric="diag", adaptation="stan_windows"), True),
    (dict(metric="diag", adaptation="draws_and_gradients"), True),
    (dict(metric="dense"), True),
    (dict(metric="lowrank"), True),
], ids=lambda s: "-".join(s.values()) if isinstance(s, dict) else "")
def test_a_throw_at_any_call_leaves_the_chain_as_before_and_resume_is_exact(settings, searches_again):
    chain = _engine.Chain(target, np.array([0.5, -0.2, 1.0]), seed=5, chain_id=1, warmup=WARMUP, max_tree_depth=4,
                          **settings)
    states, rows = [chain.to_bytes()], []
    for _ in range(WARMUP + 2):
        rows.append(chain.advance(target, 1))
        states.append(chain.to_bytes())

    searching = []  # iterations whose adaptation calls the target beyond the transition's steps
    for it in range(WARMUP + 2):
        counting = Counting()
        _engine.Chain.from_bytes(states[it], 1).advance(counting, 1)
        if counting.calls > rows[it]["n_steps"][0]:
            searching.append(it)
        for fail_at in range(1, counting.calls + 1):
            chain = _engine.Chain.from_bytes(states[it], 1)
            with pytest.raises(RuntimeError, match="planned failure"):
                chain.advance(Counting(fail_at), 1)
            assert chain.to_bytes() == states[it], f"iteration {it}, call {fail_at}"
            again = chain.advance(target, 1)
            assert chain.to_bytes() == states[it + 1], f"iteration {it}, call {fail_at}"
            for name, column in rows[it].items():
                assert np.array_equal(again[name], column), (it, fail_at, name)
    # The throws reached the step size's searches: the start's, and the later ones the case makes;
    # sampling iterations search nothing.
    assert searching[0] == 0 and (len(searching) > 1) == searches_again and searching[-1] < WARMUP, searching
