"""No silent wrong result and no lost run: arrays in another byte order, warm-ups on extreme
scales whose estimates overflow, saves cut short, files whose parts disagree, and a compiled
target given back to load()."""

import ctypes
import dataclasses
import errno
import io
import json
import os
import subprocess
import tracemalloc
import zipfile

import numpy as np
import pytest

import ludra_chains
from ludra_chains import CompiledTarget, _engine, _io

pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

SWAPPED = ">f8" if np.little_endian else "<f8"


def std_normal(x):
    return -0.5 * float(x @ x), -x


# --- byte order -------------------------------------------------------------------------------

def swapped(a):
    return np.asarray(a, dtype=float).astype(SWAPPED)


# Each entry point given an array in the other byte order, beside the same values in native
# order: the draws must be the same bits. (Copied raw, a swapped gradient gave variances of
# 0.06-0.2 for 1.)
BYTE_ORDER_CASES = {
    "fused target's gradient": (dict(target=lambda x: (-0.5 * float(x @ x), swapped(-x))), dict(target=std_normal)),
    "pair's gradient": (dict(target=(lambda x: -0.5 * float(x @ x), lambda x: swapped(-x))), dict(target=std_normal)),
    "gradient of a strided view": (dict(target=lambda x: (-0.5 * float(x @ x), swapped(np.repeat(-x, 2))[::2])),
                                   dict(target=std_normal)),
    "x0": (dict(x0=swapped([0.3, 0.3, 0.3])), {}),
    "start points": (dict(x0=swapped([[0.3, 0.1, 0.3], [0.2, 0.3, -0.3]]), jitter=0.0),
                     dict(x0=np.array([[0.3, 0.1, 0.3], [0.2, 0.3, -0.3]]), jitter=0.0)),
    "bounds": (dict(bounds=swapped([[-5, 5], [0.0, np.inf], [-np.inf, 4]])),
               dict(bounds=np.array([[-5, 5], [0.0, np.inf], [-np.inf, 4]]))),
}


@pytest.mark.parametrize("case", BYTE_ORDER_CASES, ids=list(BYTE_ORDER_CASES))
def test_an_array_in_the_other_byte_order_gives_the_native_draws(case):
    given, native = BYTE_ORDER_CASES[case]
    run = dict(target=std_normal, x0=np.full(3, 0.3), chains=2, warmup=60, draws=40, seed=3, progress=False)
    got = ludra_chains.sample(**(run | given))
    want = ludra_chains.sample(**(run | native))
    np.testing.assert_array_equal(got.draws, want.draws)


def test_the_issue_reproducer_samples_unit_variances():
    target = lambda x: (-0.5 * float(x @ x), (-x).astype(SWAPPED))  # noqa: E731
    result = ludra_chains.sample(target, np.full(3, 0.3), chains=2, warmup=200, draws=1000, seed=3, progress=False)
    # 2000 draws of a unit variance: the variance's standard error is about 0.03 at this ESS.
    np.testing.assert_allclose(result.draws.reshape(-1, 3).var(axis=0), 1.0, atol=0.25)


def test_the_engine_converts_swapped_starts_and_bounds():
    native = _engine.Chain(std_normal, np.array([0.2, 0.1]), seed=1, chain_id=0, warmup=20,
                           lower=np.array([-1.0, -2.0]), upper=np.array([1.0, 3.0]))
    other = _engine.Chain(std_normal, swapped([0.2, 0.1]), seed=1, chain_id=0, warmup=20,
                          lower=swapped([-1.0, -2.0]), upper=swapped([1.0, 3.0]))
    np.testing.assert_array_equal(other.advance(std_normal, 30)["draws"], native.advance(std_normal, 30)["draws"])


# --- warm-up on extreme scales ----------------------------------------------------------------

C_SOURCE = r"""
#include <stdint.h>
/* A normal with one scale per coordinate (user_data): the issue's densities of extreme scales. */
double scaled_normal(int64_t n, const double* x, double* grad, void* user_data)
{
    const double* s = (const double*)user_data;
    double logp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double z = x[i] / s[i];
        logp -= 0.5 * z * z;
        grad[i] = -z / s[i];
    }
    return logp;
}

double unit_normal(int64_t n, const double* x, double* grad, void* user_data)
{
    double logp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        logp -= 0.5 * x[i] * x[i];
        grad[i] = -x[i];
    }
    return logp;
}
"""


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    directory = tmp_path_factory.mktemp("compiled")
    source, path = directory / "targets.c", directory / "libscaled.so"
    source.write_text(C_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(path), str(source)], check=True)
    return str(path)


class ScaledNormal:
    """The same density in Python: picklable, so it travels to worker processes."""

    def __init__(self, scales):
        self.scales = np.asarray(scales, dtype=float)

    def __call__(self, x):
        with np.errstate(over="ignore"):  # far out, the log density is -inf: outside the support
            z = x / self.scales
            return -0.5 * float(z @ z), -z / self.scales


# The issue's reproducers: a coordinate whose scale makes the gradient's squares overflow. On
# native threads these finished, elsewhere the next chunk refused the state warm-up wrote. (Its
# runs had warm-ups of 300 and trees of depth 10; shorter ones overflow alike, in a second.)
EXTREME = {
    "diag, scale 1e-80": (np.array([1e-80, 1.0, 1.0]), np.array([3e-81, 0.3, 0.3]), "diag", 120, 20),
    "lowrank, scale 1e-160": (np.array([1e-160, 1.0, 1.0, 1.0]), np.array([3e-161, 0.3, 0.3, 0.3]), "lowrank", 120, 20),
}


def extreme_run(case, target, executor, **more):
    scales, x0, metric, warmup, draws = EXTREME[case]
    return ludra_chains.sample(target, x0, chains=2, warmup=warmup, draws=draws, seed=3, metric=metric,
                               max_tree_depth=6, executor=executor, progress=False, **more)


@pytest.fixture(scope="module", params=list(EXTREME))
def extreme(request, library):
    """(case, {executor: result}) on each executor: the density in Python in this process and
    on worker processes, and compiled on native threads beside the same function called from
    Python (NumPy's dot product rounds otherwise than the C loop)."""
    case = request.param
    scales = EXTREME[case][0]
    compiled = CompiledTarget.from_library(library, "scaled_normal", user_data=scales.copy())
    results = {
        "this process": extreme_run(case, ScaledNormal(scales), None),
        "processes": extreme_run(case, ScaledNormal(scales), "processes", cores=2),
        "compiled, called from Python": extreme_run(case, lambda x: compiled(x), None),
        "native threads": extreme_run(case, compiled, None, cores=2),
    }
    return case, results


def test_a_warm_up_on_extreme_scales_finishes_alike_on_every_executor(extreme):
    case, results = extreme
    for name, result in results.items():
        assert result.complete and np.all(np.isfinite(result.draws)), name
        assert np.all(result.skipped_metric_updates > 0), name  # the overflowing draws were left out
    for one, other in [("processes", "this process"), ("native threads", "compiled, called from Python")]:
        np.testing.assert_array_equal(results[one].draws, results[other].draws, err_msg=one)
        np.testing.assert_array_equal(results[one].skipped_metric_updates, results[other].skipped_metric_updates)


def test_every_state_an_extreme_warm_up_writes_is_accepted(extreme):
    case, _ = extreme
    scales, x0, metric, warmup, _ = EXTREME[case]
    target = ScaledNormal(scales)
    chain = _engine.Chain(target, x0, seed=3, chain_id=0, warmup=warmup, metric=metric, max_tree_depth=6)
    for _ in range(warmup + 5):
        chain = _engine.Chain.from_bytes(chain.to_bytes(), 0)
        chain.advance(target, 1)


def break_state(result, k):
    """The result with chain k's state bytes damaged: the engine refuses it at the next chunk."""
    records = list(result._records)
    state = bytearray(records[k].state)
    state[-9] ^= 0xFF  # the estimators' last value
    records[k] = dataclasses.replace(records[k], state=bytes(state))
    result._records = records
    return result


@pytest.mark.parametrize("executor", [None, "processes", "threads"])
def test_a_state_refused_mid_run_ends_it_with_its_partial_result(library, executor):
    scales = np.ones(3)
    target = (CompiledTarget.from_library(library, "scaled_normal", user_data=scales) if executor == "threads"
              else ScaledNormal(scales))
    run_executor = None if executor == "threads" else executor
    result = ludra_chains.sample(target, np.full(3, 0.3), chains=2, warmup=50, draws=30, seed=4,
                                 executor=run_executor, progress=False)
    with pytest.raises(ValueError, match="corrupt or crafted") as caught:
        break_state(result, 1).resume(draws=20, executor=run_executor)
    partial = caught.value.partial_result
    assert partial.iterations[1] == 80
    assert "chain 1" in "".join(getattr(caught.value, "__notes__", []))


# --- atomic saves -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def two_results():
    run = dict(chains=2, warmup=40, draws=30, progress=False)
    return (ludra_chains.sample(std_normal, np.zeros(3), seed=1, **run),
            ludra_chains.sample(std_normal, np.zeros(3), seed=2, **run))


class StopSaving(BaseException):
    pass


@pytest.mark.parametrize("failure", [KeyboardInterrupt(), OSError(errno.ENOSPC, "No space left on device")],
                         ids=["Ctrl-C", "full disk"])
def test_an_interrupted_save_leaves_the_earlier_file_whole(tmp_path, two_results, monkeypatch, failure):
    first, second = two_results
    path = tmp_path / "run.npz"
    first.save(path)
    saved = path.read_bytes()

    savez = np.savez

    def savez_then_fail(file, **arrays):
        # Half of the new file is written, then the interrupt arrives.
        buffer = io.BytesIO()
        savez(buffer, **arrays)
        file.write(buffer.getvalue()[: len(buffer.getvalue()) // 2])
        raise failure

    monkeypatch.setattr(_io.np, "savez", savez_then_fail)
    with pytest.raises(type(failure)):
        second.save(path)
    monkeypatch.undo()
    assert path.read_bytes() == saved
    assert os.listdir(tmp_path) == ["run.npz"]  # no temporary file left behind
    np.testing.assert_array_equal(ludra_chains.load(path).draws, first.draws)
    second.save(path)
    np.testing.assert_array_equal(ludra_chains.load(path).draws, second.draws)


def test_a_new_save_has_the_permissions_open_gives(tmp_path, two_results):
    path = tmp_path / "run.npz"
    two_results[0].save(path)
    umask = os.umask(0o022)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


# --- files whose parts disagree ---------------------------------------------------------------

@pytest.fixture(scope="module")
def saved(tmp_path_factory, two_results):
    """The members of a good file (two chains, and a second run's states), as name -> array."""
    path = tmp_path_factory.mktemp("files") / "good.npz"
    two_results[0].save(path)
    other = tmp_path_factory.mktemp("files") / "other.npz"
    two_results[1].save(other)
    with np.load(path) as data, np.load(other) as data_other:
        members = {name: data[name] for name in data.files}
        members["other/state"] = data_other["chain0/state"]
    return members


def meta_of(members):
    return json.loads(str(members["meta"]))


def with_meta(change):
    def edit(members):
        meta = meta_of(members)
        change(meta)
        return members | {"meta": np.array(json.dumps(meta))}
    return edit


def with_arrays(**new):
    def edit(members):
        return members | {name.replace("__", "/"): value(members) for name, value in new.items()}
    return edit


def set_in(path, value):
    def change(meta):
        *keys, last = path
        target = meta
        for key in keys:
            target = target[key]
        target[last] = value
    return change


def huge_member(name, descr, shape):
    """A member whose header claims `shape` and which holds a few bytes."""
    def write(zip_file):
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, {"descr": descr, "fortran_order": False, "shape": shape})
        zip_file.writestr(name + ".npy", header.getvalue() + bytes(64))  # the header begins with the magic
    write.member = name
    return write


def with_group(group, name, value):
    """A model's variable or data array saved as a group member, named in the metadata."""
    def edit(members):
        meta = meta_of(members)
        meta.setdefault("groups", {}).setdefault(group, []).append(name)
        return members | {"meta": np.array(json.dumps(meta)), f"groups/{group}/{name}": value}
    return edit


# (what is done to the good file, the field the refusal names)
INCONSISTENT = [
    (with_meta(set_in(["chains", 0, "n_done"], 60)), r"chains\[0\]\.rows\.draws"),  # n_done below the rows
    (with_meta(set_in(["chains", 0, "n_done"], -5)), r"chains\[0\]\.n_done"),
    (with_arrays(chain0__state=lambda m: m["chain1/state"], chain1__state=lambda m: m["chain0/state"]),
     r"chains\[0\]\.state"),  # swapped states
    (with_arrays(chain0__state=lambda m: m["other/state"]), r"chains\[0\]\.state"),  # another run's state
    (with_arrays(chain1__rows__lp=lambda m: m["chain1/rows/lp"][:-5]), r"chains\[1\]\.rows\.lp"),  # lp cut short
    (with_meta(set_in(["settings", "dim"], 2)), r"chains\[0\]\.rows\.draws"),  # 2 with 3-wide arrays
    (with_meta(set_in(["settings", "draws"], -10)), r"settings\.draws"),
    (with_meta(set_in(["settings", "draws"], 10)), r"chains\[0\]\.n_done"),  # rows beyond what was asked
    (with_meta(set_in(["chains", 0, "chain_id"], "x" * 30000)), r"chains\[0\]\.chain_id"),
    (with_meta(set_in(["chains", 1, "chain_id"], 0)), r"chains\[1\]\.chain_id"),
    (with_meta(set_in(["settings", "chains"], 3)), r"settings\.chains"),
    (with_meta(set_in(["settings", "target_accept"], 1.5)), r"settings\.target_accept"),
    (with_meta(set_in(["settings", "max_tree_depth"], 0)), r"settings\.max_tree_depth"),
    (with_meta(set_in(["settings", "metric"], "dense")), r"chains\[0\]\.state"),  # the states' metric is lowrank
    (with_meta(set_in(["settings", "metric"], "fancy")), r"settings\.metric"),
    (with_meta(lambda meta: [set_in(["settings", key], 50)(meta) for key in ("warmup", "draws")]),
     r"chains\[0\]\.state"),  # a warm-up of 50, where the states' is 40
    (with_meta(set_in(["settings", "names"], [["a", [2]]])), r"settings\.names"),
    (with_meta(set_in(["settings", "colour"], 1)), r"settings\.colour"),
    (with_meta(set_in(["executor", ], "dask")), r"executor"),
    (with_meta(set_in(["sampling_time", ], -1.0)), r"sampling_time"),
    (with_meta(set_in(["chains", 0, "rows"], ["lp"])), r"chains\[0\]\.rows"),
    (with_arrays(chain0__rows__lp=lambda m: m["chain0/rows/lp"].astype(np.int64)), r"chains\[0\]\.rows\.lp"),
    (with_arrays(chain0__rows__draws=lambda m: m["chain0/rows/draws"].T.copy()), r"chains\[0\]\.rows\.draws"),
    (with_arrays(chain1__state=lambda m: m["chain1/state"][:-3]), r"chains\[1\]\.state"),
    (with_arrays(chain1__state=lambda m: m["chain1/state"].reshape(1, -1)), r"chains\[1\]\.state"),
    (with_arrays(meta=lambda m: np.array("{not json")), r"meta"),
    (with_arrays(meta=lambda m: np.arange(3)), r"meta"),
    # a model's groups (2 chains of 30 draws after 40 of warm-up)
    (with_group("posterior", "mu", np.zeros((2, 29, 3))), r"groups\.posterior\.mu"),
    (with_group("warmup_posterior", "mu", np.zeros((3, 40))), r"groups\.warmup_posterior\.mu"),
    (with_meta(set_in(["groups"], {"posterior": ["mu"]})), r"groups\.posterior\.mu"),  # no such member
    (with_meta(set_in(["groups"], ["mu"])), r"groups"),
    (with_group("observed_data", "y", np.zeros(2, dtype="V3")), r"groups\.observed_data\.y"),
]


def write_members(path, members, extra=None):
    """The members as an .npz file; extra(zip_file) writes the member extra.member instead."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zip_file:
        for name, value in members.items():
            if name.startswith("other/") or (extra is not None and name == extra.member):
                continue
            buffer = io.BytesIO()
            np.lib.format.write_array(buffer, np.asanyarray(value), allow_pickle=False)
            zip_file.writestr(name + ".npy", buffer.getvalue())
        if extra is not None:
            extra(zip_file)


@pytest.mark.parametrize("case", INCONSISTENT, ids=[f"{i}-{field}" for i, (_, field) in enumerate(INCONSISTENT)])
def test_a_file_whose_parts_disagree_is_refused_naming_the_field(tmp_path, saved, case):
    edit, field = case
    path = tmp_path / "bad.npz"
    write_members(path, edit(saved))
    with pytest.raises(ValueError, match=rf"field {field}\b") as caught:
        ludra_chains.load(path)
    assert "\n" not in str(caught.value) and len(str(caught.value)) < 500


def test_the_good_file_loads_and_another_byte_order_reads_alike(tmp_path, saved, two_results):
    path = tmp_path / "good.npz"
    write_members(path, saved)
    np.testing.assert_array_equal(ludra_chains.load(path).draws, two_results[0].draws)
    swapped_rows = {name: (value.astype(value.dtype.newbyteorder()) if "/rows/" in name else value)
                    for name, value in saved.items()}
    write_members(path, swapped_rows)
    loaded = ludra_chains.load(path)
    np.testing.assert_array_equal(loaded.draws, two_results[0].draws)
    assert loaded.draws.dtype.isnative


@pytest.mark.parametrize("edit, extra, refusal", [
    (None, huge_member("chain0/rows/draws", "<f8", (200_000_000, 3)),
     r"field chains\[0\]\.rows\.draws has shape \(200000000, 3\)"),
    # a model variable of the right chains and draws, but 10^13 values each
    (with_meta(set_in(["groups"], {"posterior": ["mu"]})), huge_member("groups/posterior/mu", "<f8", (2, 30, 10**13)),
     r"field groups promise 4800000000000000 bytes"),
], ids=["rows", "groups"])
def test_an_array_larger_than_the_metadata_says_is_refused_from_its_header(tmp_path, saved, edit, extra, refusal):
    path = tmp_path / "bomb.npz"
    write_members(path, saved if edit is None else edit(saved), extra=extra)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=refusal):
            ludra_chains.load(path)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 20 * 2**20


# --- load(path, target) with a compiled target ------------------------------------------------

def test_a_compiled_run_loaded_with_its_function_resumes(tmp_path, library):
    # The bare ctypes function, as a numba cfunc is given: load() wraps it as sample() does.
    target = getattr(ctypes.CDLL(library), "unit_normal")
    target.restype = ctypes.c_double
    target.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                       ctypes.c_void_p]
    run = dict(chains=2, warmup=40, seed=5, progress=False)
    result = ludra_chains.sample(target, np.zeros(2), draws=20, **run)
    result.save(tmp_path / "run.npz")
    resumed = ludra_chains.load(tmp_path / "run.npz", target).resume(draws=10)
    np.testing.assert_array_equal(resumed.draws, ludra_chains.sample(target, np.zeros(2), draws=30, **run).draws)
