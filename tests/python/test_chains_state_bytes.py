"""Chain bytes from anywhere: Chain.from_bytes and unpickling accept exactly what to_bytes writes.

Each crafted state below rewrites one field of real bytes, at offsets walked from the documented
format (src/mcmc/chain/serialize.cpp), and must be refused with a ValueError that names the field,
never a crash or a hang; every state a run writes is accepted."""

import pickle
import struct

import numpy as np
import pytest

from ludra_chains import _engine

COV = np.array([[1.0, 0.3, 0.0], [0.3, 2.0, -0.2], [0.0, -0.2, 0.5]])
PREC = np.linalg.inv(COV)


def gaussian(x):
    g = -PREC @ x
    return 0.5 * x @ g, g


# --- the format ------------------------------------------------------------------------------

SCALARS = [("warmup", "Q"), ("metric", "i"), ("adaptation", "i"), ("target_accept", "d"), ("max_tree_depth", "I"),
           ("max_energy_error", "d"), ("initial_step_size", "d")]
ESTIMATORS = ["draws_estimator", "older_draws", "older_grads", "newer_draws", "newer_grads"]


def layout(b):
    """Field name -> (start, stop) of its bytes, size headers included, walked from the format."""
    spans, pos = {}, 0

    def take(name, n):
        nonlocal pos
        spans[name] = (pos, pos + n)
        pos += n

    def scalar(name, fmt):
        take(name, struct.calcsize("<" + fmt))

    def vec(name):
        (n,) = struct.unpack_from("<q", b, pos)
        take(name, 8 + 8 * n)

    def mat(name):
        rows, cols = struct.unpack_from("<qq", b, pos)
        take(name, 16 + 8 * rows * cols)

    take("magic", 8)
    scalar("version", "I")
    for name, fmt in SCALARS:
        scalar(name, fmt)
    vec("lower_bounds")
    vec("upper_bounds")
    vec("q")
    scalar("lp", "d")
    vec("grad")
    (n_text,) = struct.unpack_from("<Q", b, pos)
    take("engine", 8 + n_text)
    scalar("iteration", "Q")
    scalar("step_size", "d")
    scalar("n_grad_evals", "Q")
    vec("inv_metric_diag")
    mat("inv_metric_dense")
    mat("inv_metric_chol")
    mat("lowrank_basis")
    vec("lowrank_eigenvalues")
    mat("recent_draws")
    mat("recent_grads")
    scalar("recent_count", "Q")
    for name in ("mu", "h", "log_epsilon_bar"):
        scalar("dual_averaging." + name, "d")
    for name in ("dual_averaging_count", "init_buffer", "term_buffer", "window_size", "window_end"):
        scalar(name, "Q")
    scalar("adapt_metric", "B")
    for name in ESTIMATORS:
        start = pos
        scalar(name + ".n", "Q")
        vec(name + ".mean")
        vec(name + ".m2_diag")
        mat(name + ".m2_dense")
        spans[name] = (start, pos)
    scalar("skipped_metric_updates", "Q")
    assert pos == len(b)
    return spans


def vec(values):
    values = np.asarray(values, dtype=float).ravel()
    return struct.pack("<q", values.size) + values.tobytes()


def mat(m):
    m = np.asarray(m, dtype=float) if np.size(m) else np.zeros((0, 0))
    return struct.pack("<qq", *m.shape) + m.tobytes(order="F")


def read(b, name, fmt):
    return struct.unpack_from("<" + fmt, b, layout(b)[name][0])[0]


def put(b, name, new):
    start, stop = layout(b)[name]
    return b[:start] + new + b[stop:]


def set_scalar(name, fmt, value):
    return lambda b: put(b, name, struct.pack("<" + fmt, value))


def rewrite(name, fn):
    return lambda b: put(b, name, fn(b))


def engine_text(words, position):
    text = " ".join(str(w) for w in words) + " " + str(position)
    return struct.pack("<Q", len(text)) + text.encode()


def to_dense_form(name):
    return lambda b: put(put(b, name + ".m2_diag", vec([])), name + ".m2_dense", mat(np.eye(3)))


def to_diag_form(name):
    return lambda b: put(put(b, name + ".m2_dense", mat([])), name + ".m2_diag", vec(np.ones(3)))


def metric_entry(i, value):
    def change(b):
        start = layout(b)["inv_metric_diag"][0] + 8 + 8 * i
        return b[:start] + struct.pack("<d", value) + b[start + 8:]
    return change


def scaled(name, factor):
    def change(b):
        start, stop = layout(b)[name]
        rows, cols = struct.unpack_from("<qq", b, start)
        m = np.frombuffer(b[start + 16:stop]).reshape(cols, rows).T
        return mat(factor * m)
    return rewrite(name, change)


# --- the chains ------------------------------------------------------------------------------

X0 = np.array([0.5, -0.3, 0.2])


# Warm-up 300: Stan's windows end at 99, 149 and 249; a draws-and-gradients chain's (no initial
# buffer, terminal buffer 45) at 24, 74 and 254. After 200 iterations the latter's window is 100
# long, its older estimators hold 175 draws (25..199) and its newer ones 125 (75..199).
def advanced(metric, adaptation=None, n=200, **change):
    kw = dict(seed=3, chain_id=1, warmup=300, metric=metric) | change
    if adaptation:
        kw["adaptation"] = adaptation
    chain = _engine.Chain(gaussian, X0, **kw)
    chain.advance(gaussian, n)
    return chain.to_bytes()


@pytest.fixture(scope="module")
def states():
    return {
        "diag": advanced("diag"),  # draws and gradients: all five estimators in diagonal form
        "diag windows": advanced("diag", "stan_windows"),
        "dense": advanced("dense"),
        "unit": advanced("unit"),
        "lowrank": advanced("lowrank"),
    }


INDEFINITE = np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
ASYMMETRIC = np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])

# (chain, what is rewritten, the field the error must name)
CRAFTED = [
    *[("diag", to_dense_form(name), name) for name in ESTIMATORS],
    ("diag windows", to_dense_form("draws_estimator"), "draws_estimator"),
    ("dense", to_diag_form("draws_estimator"), "draws_estimator"),
    ("dense", to_dense_form("older_grads"), "older_grads"),
    ("diag", set_scalar("metric", "i", 2), "inv_metric_diag"),  # diag relabelled dense
    ("diag", set_scalar("metric", "i", 0), "inv_metric_diag"),  # diag relabelled unit
    ("dense", set_scalar("metric", "i", 1), "inv_metric_dense"),  # dense relabelled diag
    ("diag", set_scalar("metric", "i", 7), "metric"),
    ("diag", set_scalar("adaptation", "i", -1), "adaptation"),
    ("diag", metric_entry(1, -0.5), "inv_metric_diag"),
    ("diag", metric_entry(0, 0.0), "inv_metric_diag"),
    ("diag", metric_entry(2, float("nan")), "inv_metric_diag"),
    ("diag", metric_entry(2, float("inf")), "inv_metric_diag"),
    ("dense", rewrite("inv_metric_dense", lambda b: mat(INDEFINITE)), "inv_metric_dense"),
    ("dense", rewrite("inv_metric_dense", lambda b: mat(ASYMMETRIC)), "inv_metric_dense"),
    ("dense", rewrite("inv_metric_dense", lambda b: mat(np.full((3, 3), np.nan))), "inv_metric_dense"),
    ("dense", scaled("inv_metric_chol", 2.0), "inv_metric_chol"),
    ("dense", scaled("inv_metric_chol", -1.0), "inv_metric_chol"),
    ("dense", rewrite("inv_metric_chol", lambda b: mat(np.eye(2))), "inv_metric_chol"),
    ("diag", rewrite("engine", lambda b: engine_text([0] * 312, 312)), "engine"),
    ("diag", rewrite("engine", lambda b: engine_text([2**31 - 1] + [0] * 311, 0)), "engine"),  # zero but ignored bits
    ("diag", rewrite("engine", lambda b: engine_text([1] * 312, 313)), "engine"),
    ("diag", rewrite("engine", lambda b: engine_text([1] * 311, 312)), "engine"),
    ("diag", rewrite("engine", lambda b: engine_text(["-1"] + [1] * 311, 312)), "engine"),
    ("diag", rewrite("engine", lambda b: engine_text([2**64] + [1] * 311, 312)), "engine"),
    ("diag", rewrite("engine", lambda b: struct.pack("<Q", 5) + b"hello"), "engine"),
    ("diag", set_scalar("iteration", "Q", 10**6), "n_grad_evals"),
    ("diag", set_scalar("n_grad_evals", "Q", 0), "n_grad_evals"),
    ("diag", set_scalar("dual_averaging_count", "Q", 201), "dual_averaging_count"),
    ("diag", set_scalar("init_buffer", "Q", 76), "init_buffer"),
    ("diag", set_scalar("term_buffer", "Q", 0), "term_buffer"),
    ("diag", set_scalar("window_size", "Q", 50), "window_size"),
    ("diag", set_scalar("window_end", "Q", 10**9), "window_end"),
    ("diag", set_scalar("adapt_metric", "B", 0), "adapt_metric"),
    ("diag", set_scalar("adapt_metric", "B", 2), "adapt_metric"),
    ("diag", set_scalar("older_grads.n", "Q", 3), "older_grads"),
    ("diag", lambda b: set_scalar("newer_grads.n", "Q", 190)(set_scalar("newer_draws.n", "Q", 190)(b)), "newer_draws"),
    ("diag", set_scalar("older_draws.n", "Q", 10**6), "older_draws"),
    ("diag", set_scalar("draws_estimator.n", "Q", 4), "draws_estimator"),
    ("unit", set_scalar("older_draws.n", "Q", 4), "older_draws"),
    ("diag", set_scalar("max_tree_depth", "I", 0), "max_tree_depth"),
    ("diag", set_scalar("target_accept", "d", 1.5), "target_accept"),
    ("diag", set_scalar("initial_step_size", "d", -1.0), "initial_step_size"),
    ("diag", set_scalar("step_size", "d", float("nan")), "step_size"),
    ("diag", set_scalar("lp", "d", float("nan")), "lp"),
    ("diag", rewrite("grad", lambda b: vec([0.0, np.inf, 0.0])), "grad"),
    ("diag", rewrite("q", lambda b: vec([0.0, 0.0])), "grad"),  # 2 coordinates, a gradient of 3
    ("diag", rewrite("q", lambda b: vec([])), "q"),
    ("diag", rewrite("lower_bounds", lambda b: vec([0.0, 0.0, 0.0])), "upper_bounds"),
    ("diag", lambda b: put(put(b, "lower_bounds", vec([1.0, -9, -9])), "upper_bounds", vec([0.0, 9, 9])),
     "lower_bounds"),
    ("diag", rewrite("inv_metric_diag", lambda b: vec(np.ones(4))), "inv_metric_diag"),
    ("diag", rewrite("older_draws.mean", lambda b: vec(np.ones(2))), "older_draws"),
    ("diag", rewrite("newer_grads.m2_diag", lambda b: vec([1.0, np.nan, 1.0])), "newer_grads"),
    ("diag", rewrite("older_draws.mean", lambda b: struct.pack("<q", 2**62)), "older_draws"),  # huge size
    ("diag", lambda b: b + b"\0", "skipped_metric_updates"),  # extended
    ("diag", set_scalar("skipped_metric_updates", "Q", 401), "skipped_metric_updates"),  # 2 per warm-up iteration at most
    ("diag", rewrite("lowrank_eigenvalues", lambda b: vec([2.0])), "lowrank_basis"),  # only lowrank has one
    ("lowrank", rewrite("lowrank_basis", lambda b: mat(np.ones((2, 1)))), "lowrank_basis"),
    ("lowrank", rewrite("recent_draws", lambda b: mat(np.ones((3, 5)))), "recent_draws"),
    ("lowrank", metric_entry(1, -0.5), "inv_metric_diag"),
]


def case_id(case):
    chain, change, field = case
    return f"{chain}-{field}-{CRAFTED.index(case)}"


@pytest.mark.parametrize("case", CRAFTED, ids=case_id)
def test_a_crafted_state_is_a_value_error_naming_its_field(states, case):
    chain, change, field = case
    evil = change(states[chain])
    with pytest.raises(ValueError, match=rf"field {field}\b"):
        _engine.Chain.from_bytes(evil, 1)


def test_truncated_bytes_name_the_field_they_end_in(states):
    for chain, good in states.items():
        for name, (start, stop) in layout(good).items():
            if name in ESTIMATORS or name in ("magic", "version") or stop - start < 2:
                continue
            cut = (start + stop) // 2
            owner = name.split(".")[0] if name.split(".")[0] in ESTIMATORS else name
            with pytest.raises(ValueError, match=rf"field {owner}\b.*truncated"):
                _engine.Chain.from_bytes(good[:cut], 1)


@pytest.mark.parametrize("bytes_, message", [
    (lambda b: b"LUDNUTS1" + b[12:], "chain state format version 1; this ludra reads 4 to 5"),
    (lambda b: b[:8] + struct.pack("<I", 2) + b[12:], "chain state format version 2; this ludra reads 4 to 5"),
    # 3 has 4's layout, but its runs drew other random numbers.
    (lambda b: b[:8] + struct.pack("<I", 3) + b[12:-8],
     r"chain state format version 3; this ludra reads 4 to 5 \(older ludras drew other random numbers.*\): "
     "resume the run with the ludra that wrote it, or start it afresh"),
    (lambda b: b[:8] + struct.pack("<I", 6) + b[12:], "chain state format version 6; this ludra reads 4 to 5: resume"),
    (lambda b: b[:8] + struct.pack("<I", 0) + b[12:], "chain state format version 0; this ludra reads 4 to 5"),
    (lambda b: b"NOTCHAIN" + b[8:], "not a ludra chain state"),
    (lambda b: b[:10], "field version"),
    (lambda b: b"", "not a ludra chain state"),
])
def test_other_versions_and_other_bytes_are_refused_clearly(states, bytes_, message):
    with pytest.raises(ValueError, match=message):
        _engine.Chain.from_bytes(bytes_(states["diag"]), 1)


def test_the_issue_reproducer_is_a_value_error(states):
    # A 3-d diag chain (here after 200 iterations): the 2nd of 5 trailing estimators rewritten to dense form.
    b = states["diag"]
    est = 8 + 32 + 32 + 16
    s = len(b) - 8 - 5 * est + est  # before the trailing skipped_metric_updates
    evil = b[:s] + struct.pack("<Q", 50) + b[s + 8:s + 40] + struct.pack("<q", 0) + struct.pack("<qq", 3, 3) \
        + struct.pack("<9d", *np.eye(3).ravel()) + b[s + est:]
    with pytest.raises(ValueError, match="field older_draws"):
        _engine.Chain.from_bytes(evil, 1).advance(gaussian, 1)


@pytest.mark.parametrize("metric", ["diag", "lowrank"])
def test_a_state_of_format_4_is_read_and_continues_as_its_own_run(states, metric):
    # 4 is 5 without the trailing count of skipped metric updates; both draw the same numbers.
    five = states[metric]
    four = five[:8] + struct.pack("<I", 4) + five[12:-8]
    chain = _engine.Chain.from_bytes(four, 1)
    assert chain.skipped_metric_updates == 0
    assert np.array_equal(chain.advance(gaussian, 150)["draws"],
                          _engine.Chain.from_bytes(five, 1).advance(gaussian, 150)["draws"])


def test_unpickling_validates_as_from_bytes_does(states):
    chain = _engine.Chain.from_bytes(states["diag"], 1)
    good = chain.to_bytes()
    evil = metric_entry(1, -0.5)(good)
    payload = pickle.dumps(chain, protocol=pickle.HIGHEST_PROTOCOL)
    assert payload.count(good) == 1
    with pytest.raises(ValueError, match="field inv_metric_diag"):
        pickle.loads(payload.replace(good, evil))


# The state carries the random engine whose ziggurat normals and uniforms drive the chain: a
# round trip at every iteration must give the uninterrupted run's draws bit for bit.
@pytest.mark.parametrize("metric, adaptation, bounded", [
    ("unit", None, False), ("diag", None, False), ("diag", "stan_windows", True), ("dense", None, True),
    ("lowrank", None, False),
])
def test_every_state_a_run_writes_is_accepted_and_continues_exactly(metric, adaptation, bounded):
    kw = dict(lower=np.array([-5.0, -np.inf, -3.0]), upper=np.array([5.0, 4.0, np.inf])) if bounded else {}
    if adaptation:
        kw["adaptation"] = adaptation
    whole = _engine.Chain(gaussian, X0, seed=8, chain_id=0, warmup=160, metric=metric, **kw)
    expected = whole.advance(gaussian, 180)["draws"]
    chain = _engine.Chain(gaussian, X0, seed=8, chain_id=0, warmup=160, metric=metric, **kw)
    rows = []
    bound = _engine.state_bytes_bound(3, metric=metric, **kw)
    for _ in range(180):  # through every window end and past warm-up
        b = chain.to_bytes()
        # The engine's bound on a state's size follows its layout: no more than the random
        # engine's text (up to 21 characters a word) and a lowrank correction's full rank apart.
        assert len(b) <= bound <= len(b) + 21 * 312 + 8 * 3 * 3
        chain = _engine.Chain.from_bytes(b, 0)
        assert chain.to_bytes() == b
        rows.append(chain.advance(gaussian, 1)["draws"])
    assert np.array_equal(np.concatenate(rows), expected)
