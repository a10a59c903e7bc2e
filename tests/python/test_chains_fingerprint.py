"""A regression fingerprint of the production chain: hashes of the draws, statistics and state
bytes over metrics, adaptations, bounds, warm-up, NaN-returning and throwing targets, executors
and splits of a run.

The expected hashes below are NOT an independent derivation: they were recorded from the engine
as it stood before its structure was reworked (chain record split by role, one table of
statistics, one settings record, one box transform). That is the point of this file: any change
meant to leave every draw as it was must leave these hashes as they are. A deliberate numeric
change updates them in the same commit and says why. The state hashes also follow the state's
byte format: a change of the format (its version) updates STATE only.

Every split of a run, and every executor, must give the same hashes (checked here too).
"""

import ctypes
import hashlib

import numpy as np
import pytest

import ludra_chains
from ludra_chains import _engine

pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

# A correlated Gaussian with uneven scales (so the dense and low-rank metrics have something to
# learn) and a skew in its first coordinate (so trees vary in depth).
COV = np.array([[1.0, 0.9, 0.0, 0.3], [0.9, 1.0, 0.2, 0.0], [0.0, 0.2, 4.0, 0.0], [0.3, 0.0, 0.0, 0.01]])
PREC = np.linalg.inv(COV)
X0 = np.array([0.3, -0.2, 0.5, 0.05])


def gaussian(x):
    g = -PREC @ x
    with np.errstate(over="ignore"):  # cosh overflows to inf far out in warm-up: the term is then 0
        skew = 0.1 / np.cosh(x[0]) ** 2
    return 0.5 * float(x @ g) + 0.1 * float(np.tanh(x[0])), g + np.array([skew, 0, 0, 0])


def with_hole(x):
    """NaN outside x[0] < 1.2: the chain must treat it as outside the support."""
    if x[0] > 1.2:
        return float("nan"), np.zeros(4)
    return gaussian(x)


def positive(x):
    """A density on x[0] > 0, x[1] < 1, 0 < x[2] < 3 (x[3] free): a gamma, a mirrored gamma, a beta."""
    with np.errstate(divide="ignore", invalid="ignore"):  # a point may sit a rounding step off a bound
        y = 1.0 - x[1]
        u = x[2] / 3.0
        lp = 2.0 * np.log(x[0]) - x[0] + 1.5 * np.log(y) - y + np.log(u) + 2.0 * np.log1p(-u) - 0.5 * x[3] ** 2
        grad = np.array([2.0 / x[0] - 1.0, -1.5 / y + 1.0, (1.0 / u - 2.0 / (1.0 - u)) / 3.0, -x[3]])
    return float(lp), grad


BOUNDS = np.array([[0.0, np.inf], [-np.inf, 1.0], [0.0, 3.0], [-np.inf, np.inf]])
X0_BOUNDED = np.array([1.5, 0.0, 1.0, 0.0])


class ThrowsOnce:
    """The target, except that call number `at` raises."""

    def __init__(self, inner, at):
        self.inner, self.at, self.calls = inner, at, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.at:
            raise RuntimeError("planned failure")
        return self.inner(x)


def rows_hash(parts):
    h = hashlib.sha256()
    for name in sorted(parts[0]):
        column = np.concatenate([part[name] for part in parts])
        h.update(name.encode() + str(column.dtype).encode() + np.ascontiguousarray(column).tobytes())
    return h.hexdigest()[:16]


def state_hash(state):
    return hashlib.sha256(state).hexdigest()[:16]


# name: (target, x0, settings)
CASES = {
    "unit": (gaussian, X0, dict(metric="unit")),
    "diag": (gaussian, X0, dict(metric="diag")),
    "diag_stan": (gaussian, X0, dict(metric="diag", adaptation="stan_windows")),
    "dense": (gaussian, X0, dict(metric="dense")),
    "lowrank": (gaussian, X0, dict(metric="lowrank")),
    "lowrank_stan": (gaussian, X0, dict(metric="lowrank", adaptation="stan_windows")),
    "bounded": (positive, X0_BOUNDED, dict(metric="lowrank", lower=BOUNDS[:, 0], upper=BOUNDS[:, 1])),
    "bounded_dense": (positive, X0_BOUNDED, dict(metric="dense", lower=BOUNDS[:, 0], upper=BOUNDS[:, 1])),
    "nan_region": (with_hole, X0, dict(metric="lowrank", max_tree_depth=6)),
}
WARMUP, TOTAL = 150, 190
SPLITS = (1, 12, 47, 60, 70)  # adds up to TOTAL, crossing window ends and the warm-up's end

# Recorded from the engine before its restructuring (see the module's docstring); the cases that
# adapt from draws and gradients (diag, lowrank, bounded, nan_region, SAMPLE_ROWS) recorded again
# when its final phase became 25% of the warm-up with a fresh step-size adaptation: a deliberate
# change of their draws (the others kept theirs).
ROWS = {
    "unit": "c6d3c4d6d04f2571", "diag": "e00d9878159eead0", "diag_stan": "47d2cd06c7d251a1",
    "dense": "cfed48085648b122", "lowrank": "a7290606776baf2e", "lowrank_stan": "a7290606776baf2e",
    "bounded": "15e575be16a9be92", "bounded_dense": "92fec965ddd16660", "nan_region": "a43834b4cdf61e9f",
}
# State format 5 (a count of skipped metric updates; the lowrank ring let go after the last
# window): the same draws (ROWS), other bytes.
STATE = {
    "unit": "83cd5c173e95375c", "diag": "74328eb1c3118ed5", "diag_stan": "d314f25bfc586160",
    "dense": "c00ec790a382f4bd", "lowrank": "fc61272722a700c4", "lowrank_stan": "e56fe7440e0445bb",
    "bounded": "e2cbd457b690d117", "bounded_dense": "1dd81195cf81c974", "nan_region": "6ba379a2761b095b",
}


def new_chain(name):
    target, x0, settings = CASES[name]
    return _engine.Chain(target, x0, seed=7, chain_id=3, warmup=WARMUP, **settings)


@pytest.mark.parametrize("name", sorted(CASES))
def test_engine_chain_fingerprint_whole_and_split(name):
    target = CASES[name][0]
    chain = new_chain(name)
    whole = chain.advance(target, TOTAL)
    assert (rows_hash([whole]), state_hash(chain.to_bytes())) == (ROWS[name], STATE[name])

    # The same run in chunks, each reopened from its bytes, and with a throwing call in between
    # that must leave the chain where it was.
    chain = new_chain(name)
    parts = []
    for i, n in enumerate(SPLITS):
        if i == 2:
            rows, error = chain.run(ThrowsOnce(target, 40), n)  # the rows before the failure, and it
            assert isinstance(error, RuntimeError) and "planned failure" in str(error)
            parts.append(rows)
            n -= len(rows["lp"])
        chain = _engine.Chain.from_bytes(chain.to_bytes(), 3)
        parts.append(chain.advance(target, n))
    assert chain.iteration == TOTAL
    assert (rows_hash(parts), state_hash(chain.to_bytes())) == (ROWS[name], STATE[name])


# Through sample(): the jittered, bounded starts of several chains, on every executor.
SAMPLE = dict(x0=X0_BOUNDED, bounds=BOUNDS, chains=3, warmup=WARMUP, draws=TOTAL - WARMUP, seed=11, progress=False)
SAMPLE_ROWS = "e92d1f99f6b130bc"

LOGP_GRAD = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_int64, ctypes.POINTER(ctypes.c_double),
                             ctypes.POINTER(ctypes.c_double), ctypes.c_void_p)


@LOGP_GRAD
def compiled_positive(n, x, grad, user_data):
    lp, g = positive(np.ctypeslib.as_array(x, shape=(n,)).copy())
    for i in range(n):
        grad[i] = g[i]
    return lp


def result_hash(result):
    warmup, sampling = result.warmup_stats, result.stats
    return rows_hash([{"draws": np.concatenate([result.warmup_draws[k], result.draws[k]]),
                       **{name: np.concatenate([warmup[name][k], sampling[name][k]]) for name in sampling}}
                      for k in range(result.draws.shape[0])])


@pytest.mark.parametrize("how", ["in_process", "processes", "threads", "resumed_after_throw"])
def test_sample_fingerprint_over_executors(how):
    if how == "in_process":
        result = ludra_chains.sample(positive, **SAMPLE)
    elif how == "processes":
        result = ludra_chains.sample(positive, executor="processes", cores=2, **SAMPLE)
    elif how == "threads":
        result = ludra_chains.sample(compiled_positive, cores=2, **SAMPLE)
    else:
        with pytest.raises(RuntimeError, match="planned failure") as raised:
            ludra_chains.sample(ThrowsOnce(positive, 900), **SAMPLE)
        result = raised.value.partial_result.resume(progress=False)
    assert result_hash(result) == SAMPLE_ROWS
