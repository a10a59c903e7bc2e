"""Compiled targets: a C function behind ctypes, a shared library's symbol, a raw address, a
scipy.LowLevelCallable or a numba cfunc gives exactly the draws of the same function called from
Python, on any number of threads and executors; wrong signatures are refused before any call;
Ctrl-C stops the threads and the run resumes exactly; the data the function reads stays alive."""

import concurrent.futures as cf
import ctypes
import gc
import json
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import ludra_chains
from conftest import interrupted_run
from ludra_chains import CompiledTarget
from test_chains_executors import dask_client, deadline  # noqa: F401 - the cluster fixture, shared

# Short runs checking bits and executors: their quality warnings are due, and tested in
# test_chains_diagnostics.
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

SCALES = np.array([1.0, 0.5, 2.0, 0.1])
X0 = np.array([[0.1, 0.2, -0.3, 0.0], [1.0, -1.0, 0.5, 0.05], [-0.5, 0.0, 0.0, 0.1]])
RUN = dict(chains=3, warmup=120, draws=80, seed=21)

C_SOURCE = r"""
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

static long long calls = 0;
static long delay_ns = 0;
static long long interrupt_at = 0;

long long call_count(void) { return __atomic_load_n(&calls, __ATOMIC_RELAXED); }
void set_delay_ns(long ns) { delay_ns = ns; }
/* At that call, Ctrl-C reaches this process group as a terminal sends it: a known point of the run. */
void set_interrupt_at(long long call) { interrupt_at = call; }

/* A skewed density scaled by user_data (one scale per coordinate), so trees vary in depth. */
double skewed(int64_t n, const double* x, double* grad, void* user_data)
{
    const double* scales = (const double*)user_data;
    if (__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED) == interrupt_at) kill(0, SIGINT);
    if (delay_ns > 0) {
        struct timespec pause = {0, delay_ns};
        nanosleep(&pause, 0);
    }
    double logp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double z = x[i] / scales[i];
        logp -= 0.5 * z * z;
        grad[i] = -z / scales[i];
    }
    for (int64_t i = 0; i < 2 && i < n; ++i) {
        double z = x[i] / scales[i];
        logp -= 0.3 * log1p(exp(2.0 * z));
        grad[i] -= 0.3 * (1.0 + tanh(z)) / scales[i];
    }
    return logp;
}

/* Improper: the engine's step-size search fails on it. */
double flat(int64_t n, const double* x, double* grad, void* user_data)
{
    for (int64_t i = 0; i < n; ++i) grad[i] = 0.0;
    return 0.0;
}

/* Outside x0 > 1.5 the value is NaN; where x1 > 1 the gradient is. */
double holes(int64_t n, const double* x, double* grad, void* user_data)
{
    double logp = skewed(n, x, grad, user_data);
    if (x[1] > 1.0) grad[0] = NAN;
    return x[0] > 1.5 ? NAN : logp;
}
"""


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    directory = tmp_path_factory.mktemp("compiled")
    source, path = directory / "targets.c", directory / "libtargets.so"
    source.write_text(C_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(path), str(source), "-lm"], check=True)
    return str(path)


def c_function(library, name="skewed"):
    function = getattr(ctypes.CDLL(library), name)
    function.restype = ctypes.c_double
    function.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                         ctypes.c_void_p]
    return function


def calls(library):
    count = ctypes.CDLL(library).call_count
    count.restype = ctypes.c_longlong
    return count()


def sample(target, **change):
    return ludra_chains.sample(target, X0, progress=False, **(RUN | change))


def assert_same_draws(result, expected):
    np.testing.assert_array_equal(result.warmup_draws, expected.warmup_draws)
    np.testing.assert_array_equal(result.draws, expected.draws)
    for name, values in result.stats.items():
        np.testing.assert_array_equal(values, expected.stats[name], err_msg=name)


def python_path(compiled):
    """The same compiled function called from Python, one call per point."""
    return sample(lambda x: compiled(x))


@pytest.fixture(scope="module", params=["skewed", "holes"])
def reference(request, library):
    target = CompiledTarget.from_library(library, request.param, user_data=SCALES.copy())
    return request.param, python_path(target)


def compiled_forms(library, name):
    """The one C function in every form a compiled target takes, with its user data."""
    scales = SCALES.copy()
    function = c_function(library, name)
    address = ctypes.cast(function, ctypes.c_void_p).value
    forms = {
        "ctypes pointer": CompiledTarget(function, user_data=scales),
        "library symbol": CompiledTarget.from_library(library, name, user_data=scales),
        "raw address": CompiledTarget(address, signature="double (int64_t, const double*, double*, void*)",
                                      user_data=scales.ctypes.data, owner=(function, scales)),
    }
    try:
        import scipy
    except ImportError:
        return forms
    forms["LowLevelCallable"] = scipy.LowLevelCallable(function, ctypes.c_void_p(scales.ctypes.data))
    return forms


@pytest.mark.parametrize("form", ["ctypes pointer", "library symbol", "raw address", "LowLevelCallable"])
@pytest.mark.parametrize("cores", [1, 2, 5])
def test_every_form_and_thread_count_gives_the_draws_of_the_python_path(library, reference, form, cores):
    name, expected = reference
    forms = compiled_forms(library, name)
    if form not in forms:
        pytest.skip("scipy is not installed")
    assert_same_draws(sample(forms[form], cores=cores), expected)


@pytest.mark.parametrize(
    "user_data",
    [SCALES.tobytes(), bytearray(SCALES.tobytes()), (ctypes.c_double * 4)(*SCALES), memoryview(SCALES.copy())],
    ids=["bytes", "bytearray", "ctypes array", "memoryview"],
)
def test_user_data_reaches_the_function_from_any_buffer(library, reference, user_data):
    name, expected = reference
    assert_same_draws(sample(CompiledTarget.from_library(library, name, user_data=user_data), cores=2), expected)


@pytest.mark.parametrize(
    "make_executor",
    [
        pytest.param(lambda: "processes", id="processes"),
        pytest.param(lambda: cf.ThreadPoolExecutor(2), id="thread pool"),
    ],
)
def test_executors_and_resumes_give_the_same_draws(library, reference, make_executor):
    name, expected = reference
    executor = make_executor()
    try:
        target = CompiledTarget.from_library(library, name, user_data=SCALES.copy())
        part = sample(target, draws=30, executor=executor)
        resumed = pickle.loads(pickle.dumps(part)).resume(draws=50, executor=executor, progress=False)
    finally:
        if isinstance(executor, cf.Executor):
            executor.shutdown()
    assert_same_draws(resumed, expected)


def test_dask_workers_run_compiled_chains_with_the_same_draws(library, reference, request):
    client = request.getfixturevalue("dask_client")
    name, expected = reference
    with deadline(60):
        result = sample(CompiledTarget.from_library(library, name, user_data=SCALES.copy()), executor=client)
    assert_same_draws(result, expected)


def test_raw_addresses_do_not_travel_to_other_processes(library):
    function = c_function(library)
    scales = SCALES.copy()
    by_address = CompiledTarget(ctypes.cast(function, ctypes.c_void_p).value,
                                signature="double f(int64_t n, const double *x, double *g, void *data)",
                                user_data=scales)
    raw_data = CompiledTarget(function, user_data=scales.ctypes.data)
    for target in (by_address, raw_data):
        with pytest.raises(TypeError, match="raw address, which means nothing in another process"):
            sample(target, executor="processes")
    # In this process the same targets run, and a result made from them still resumes.
    assert sample(raw_data, draws=10).resume(draws=10, progress=False).complete


@pytest.mark.parametrize(
    "signature",
    [
        "double (int64_t, const double *, double *, void *)",
        "double logp_grad(int64_t n, const double* x, double* grad, void* user_data)",
        "double(long, double const*, double*, double*)",
        "double (long long, double *, double *, struct data *)",
    ],
)
def test_equivalent_signatures_are_accepted(library, signature):
    function = c_function(library)
    CompiledTarget(ctypes.cast(function, ctypes.c_void_p).value, signature=signature, owner=function)


def wrong_ctypes(restype=ctypes.c_double, argtypes="default"):
    def make(library):
        function = c_function(library)
        function.restype = restype
        if argtypes != "default":
            function.argtypes = argtypes
        return function

    return make


P = ctypes.POINTER(ctypes.c_double)


@pytest.mark.parametrize(
    "make, message",
    [
        (wrong_ctypes(restype=ctypes.c_float), "must have the signature"),
        (wrong_ctypes(argtypes=None), "needs its argtypes and restype"),
        (wrong_ctypes(argtypes=[ctypes.c_int32, P, P, ctypes.c_void_p]), "must have the signature"),
        (wrong_ctypes(argtypes=[ctypes.c_int64, P, P]), "must have the signature"),
        (wrong_ctypes(argtypes=[ctypes.c_int64, ctypes.POINTER(ctypes.c_float), P, ctypes.c_void_p]),
         "must have the signature"),
        (lambda lib: CompiledTarget(ctypes.cast(c_function(lib), ctypes.c_void_p).value), "needs its signature"),
        (lambda lib: CompiledTarget(ctypes.cast(c_function(lib), ctypes.c_void_p).value,
                                    signature="double (int, double*, double*, void*)"), "must have the signature"),
        (lambda lib: CompiledTarget(ctypes.cast(c_function(lib), ctypes.c_void_p).value,
                                    signature="double (int64_t, double*, const double*, void*)"),
         "must have the signature"),
        (lambda lib: CompiledTarget(ctypes.cast(c_function(lib), ctypes.c_void_p).value,
                                    signature="float (int64_t, double*, double*, void*)"), "must have the signature"),
        (lambda lib: CompiledTarget(0, signature="double (int64_t, double*, double*, void*)"), "null pointer"),
        (lambda lib: CompiledTarget(c_function(lib), user_data=SCALES[::2]), "contiguous"),
    ],
    ids=["float return", "no argtypes", "int32 n", "three arguments", "float x", "address alone", "int n",
         "const grad", "float return string", "null address", "strided user data"],
)
def test_wrong_signatures_are_refused_before_any_call(library, make, message):
    before = calls(library)
    with pytest.raises((TypeError, ValueError), match=message):
        sample(make(library))
    assert calls(library) == before


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(cores=0), "cores must be an integer of at least 1"),
        (dict(cores=2, executor=cf.ThreadPoolExecutor(1)), "cores applies to executor=None"),
    ],
)
def test_cores_is_checked(library, change, message):
    with pytest.raises(ValueError, match=message):
        sample(CompiledTarget.from_library(library, "skewed", user_data=SCALES.copy()), **change)


def test_refused_low_level_callable_signature(library):
    scipy = pytest.importorskip("scipy")
    function = c_function(library)
    function.restype = ctypes.c_float  # scipy reads the signature from ctypes: "float (long, ...)"
    with pytest.raises(TypeError, match="must have the signature"):
        sample(scipy.LowLevelCallable(function, ctypes.c_void_p(SCALES.ctypes.data)))


def test_the_data_lives_as_long_as_the_target_and_its_result(library):
    scales = SCALES.copy()
    alive = weakref.ref(scales)
    target = CompiledTarget(c_function(library), user_data=scales)
    with pytest.raises(ValueError, match="cannot resize"):
        scales.resize(8, refcheck=False)  # the target's hold on the memory stops it moving
    del scales
    result = sample(target, draws=10)
    del target
    gc.collect()
    assert alive() is not None
    assert result.resume(draws=10, progress=False).complete
    del result
    gc.collect()
    assert alive() is None


def test_a_bad_start_is_refused_as_for_python_targets(library):
    target = CompiledTarget.from_library(library, "holes", user_data=SCALES.copy())
    for form in (target, lambda x: target(x)):
        with pytest.raises(ValueError, match="log density at the starting point is nan"):
            ludra_chains.sample(form, np.array([2.0, 0.0, 0.0, 0.0]), chains=1, progress=False)


def test_an_engine_failure_on_a_thread_is_raised_as_for_python_targets(library):
    target = CompiledTarget.from_library(library, "flat")
    for form in (target, lambda x: target(x)):
        with pytest.raises(RuntimeError, match="grew past 1e7") as info:
            sample(form, cores=2)
        assert any("raised in chain" in note for note in info.value.__notes__)
        partial = info.value.partial_result
        assert isinstance(partial, ludra_chains.SampleResult) and not partial.complete


def test_numba_cfunc_gives_the_draws_of_its_python_path_on_threads_and_processes():
    numba = pytest.importorskip("numba")
    from numba import types

    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)

    @numba.cfunc(signature)
    def skewed(n, x, grad, user_data):  # the C function `skewed` in numba
        scales = numba.carray(user_data, (n,), dtype=np.float64)
        logp = 0.0
        for i in range(n):
            z = x[i] / scales[i]
            logp -= 0.5 * z * z
            grad[i] = -z / scales[i]
            if i < 2:
                logp -= 0.3 * np.log1p(np.exp(2.0 * z))
                grad[i] -= 0.3 * (1.0 + np.tanh(z)) / scales[i]
        return logp

    target = CompiledTarget(skewed, user_data=SCALES.copy())
    expected = python_path(target)
    assert_same_draws(sample(target, cores=2), expected)
    assert_same_draws(sample(target, executor="processes", cores=2), expected)
    # A cfunc given bare reaches the function through a null user_data; its signature is checked.
    @numba.cfunc(types.float32(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                               types.voidptr))
    def wrong(n, x, grad, user_data):
        return 0.0

    with pytest.raises(TypeError, match="numba signature"):
        sample(wrong)


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import ctypes, json, pickle, sys, warnings
    import numpy as np
    import ludra_chains

    library, out = sys.argv[1], sys.argv[2]
    X0, SCALES = (np.array(json.loads(a)) for a in sys.argv[3:5])
    own = ctypes.CDLL(library)  # this process only: the resume runs uninterrupted and at full speed
    own.set_delay_ns(2000000)  # the run outlasts the interrupt by seconds, so Ctrl-C finds it running
    own.set_interrupt_at(400)
    target = ludra_chains.CompiledTarget.from_library(library, "skewed", user_data=SCALES)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        print("sampling", flush=True)
        result = ludra_chains.sample(target, X0, chains=3, warmup=120, draws=80, seed=21, cores=2)
    with open(out, "wb") as f:
        pickle.dump(result, f)
    print(json.dumps({"interrupted": result.interrupted, "warned": [str(w.message) for w in caught]}))
    """
)


def test_ctrl_c_stops_the_threads_keeps_the_draws_and_resumes_exactly(tmp_path, library, reference):
    name, expected = reference
    if name != "skewed":
        pytest.skip("one target is enough")
    script = tmp_path / "ctrl_c.py"
    script.write_text(CTRL_C_SCRIPT)
    args = [sys.executable, str(script), library, str(tmp_path / "result.pkl"), json.dumps(X0.tolist()),
            json.dumps(SCALES.tolist())]
    interrupted_run(args)
    with open(tmp_path / "result.pkl", "rb") as f:
        partial = pickle.load(f)
    assert not partial.complete and partial.iterations.sum() > 0
    assert_same_draws(partial.resume(progress=False), expected)
