"""The same bits wherever and however the chains run: executors, worker counts, chunk splits,
resumes, pickles, lost workers and Ctrl-C. The reference is each chain run in one engine call."""

import concurrent.futures as cf
import contextlib
import json
import logging
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import cloudpickle
import numpy as np
import pytest

import ludra_chains
from ludra_chains import _engine

# Short runs checking bits and executors: their quality warnings are due, and tested in
# test_chains_diagnostics.
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

# Worker processes and Dask workers cannot import this test module; its targets travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

SCALES = np.array([1.0, 0.5, 2.0, 0.1])
X0 = np.array([[0.1, 0.2, -0.3, 0.0], [1.0, -1.0, 0.5, 0.05], [-0.5, 0.0, 0.0, 0.1]])
RUN = dict(chains=3, warmup=120, draws=80, seed=21, metric="diag")


def target(x):
    # A skewed, non-Gaussian density, so that trees vary in depth and divergences can occur.
    z = x / SCALES
    logp = -0.5 * float(z @ z) - 0.3 * float(np.sum(np.logaddexp(0.0, 2.0 * z[:2])))
    grad = -z / SCALES
    grad[:2] -= 0.3 * (1.0 + np.tanh(z[:2])) / SCALES[:2]
    return logp, grad


def one_engine_call_per_chain(run=RUN, draws=None):
    """Each chain of RUN advanced in a single engine call, from the same start points."""
    total = run["warmup"] + (run["draws"] if draws is None else draws)
    rows = []
    for k in range(run["chains"]):
        chain = _engine.Chain(target, X0[k], seed=run["seed"], chain_id=k, warmup=run["warmup"], metric=run["metric"])
        rows.append(chain.advance(target, total))
    return rows


@pytest.fixture(scope="module")
def reference():
    return one_engine_call_per_chain()


def assert_same_run(result, rows, warmup=RUN["warmup"]):
    for k, expected in enumerate(rows):
        np.testing.assert_array_equal(result.warmup_draws[k], expected["draws"][:warmup])
        np.testing.assert_array_equal(result.draws[k], expected["draws"][warmup:])
        for name, values in result.stats.items():
            if name != "reached_max_treedepth":  # derived from tree_depth in Python
                np.testing.assert_array_equal(values[k], expected[name][warmup:], err_msg=name)


def sample(executor=None, **change):
    return ludra_chains.sample(target, X0, executor=executor, progress=False, **(RUN | change))


@contextlib.contextmanager
def deadline(seconds):
    """Fails the test, rather than hanging it, when a cluster does not answer in time."""

    def expire(signum, frame):
        raise TimeoutError(f"no answer within {seconds} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with deadline(60):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=":0", silence_logs=logging.CRITICAL)
        client = distributed.Client(cluster, timeout=30)
    yield client
    with deadline(60):
        client.close()
        cluster.close()


@pytest.mark.parametrize("chunk_seconds", [0.0, 0.25])
def test_chunked_run_in_this_process_equals_one_engine_call(monkeypatch, reference, chunk_seconds):
    # 0.0: every chunk is a single iteration, and chains take turns after each.
    monkeypatch.setattr("ludra_chains._sample.CHUNK_SECONDS", chunk_seconds)
    assert_same_run(sample(), reference)


@pytest.mark.parametrize("pool", [False, True], ids=["this thread", "thread pool"])
def test_chunks_in_this_process_continue_the_live_chain_without_reading_its_bytes(monkeypatch, pool):
    # Dense chains in single-iteration chunks: reading the state back from bytes would check it
    # in full (two O(d^3) factorisations) before every iteration. The result's step sizes and
    # metrics read each chain's bytes once, however often they are asked for.
    monkeypatch.setattr("ludra_chains._sample.CHUNK_SECONDS", 0.0)
    run = RUN | {"metric": "dense"}
    executor = cf.ThreadPoolExecutor(2) if pool else None
    before = _engine._restores_from_bytes()
    try:
        result = sample(executor, metric="dense", warn=False)
    finally:
        if executor is not None:
            executor.shutdown()
    assert _engine._restores_from_bytes() == before
    assert_same_run(result, one_engine_call_per_chain(run))
    for _ in range(2):
        assert result.step_size.shape == (run["chains"],) and len(result.metric) == run["chains"]
    assert _engine._restores_from_bytes() == before + run["chains"]


@pytest.mark.parametrize("where", ["ludra_chains._chunk.concatenate_rows", "ludra_chains._chunked.result_or_lost"],
                         ids=["after the engine ran a chunk", "before the loop commits it"])
def test_ctrl_c_between_a_chunk_and_its_commit_keeps_its_rows_and_resumes_exactly(monkeypatch, reference, where):
    # In this thread a chain's state stays its live chain until the run ends. Ctrl-C lands at the
    # 40th chunk of one iteration (chain 0's 14th), once the engine has advanced the chain and
    # before the loop commits the chunk: the result's state and rows must still agree.
    monkeypatch.setattr("ludra_chains._sample.CHUNK_SECONDS", 0.0)
    module, name = where.rsplit(".", 1)
    original = getattr(sys.modules[module], name)
    calls = 0

    def interrupted_at_the_40th(*args):
        nonlocal calls
        calls += 1
        if calls == 40:
            raise KeyboardInterrupt
        return original(*args)

    monkeypatch.setattr(where, interrupted_at_the_40th)
    with pytest.warns(RuntimeWarning, match="interrupted"):
        part = sample()
    monkeypatch.undo()
    np.testing.assert_array_equal(part.iterations, [14, 13, 13])
    assert_same_run(pickle.loads(pickle.dumps(part)).resume(progress=False), reference)


@pytest.mark.parametrize(
    "make_executor",
    [
        pytest.param(lambda: "processes", id="processes"),
        pytest.param(lambda: cf.ThreadPoolExecutor(2), id="thread pool"),
        pytest.param(lambda: cf.ProcessPoolExecutor(1), id="one worker process"),
    ],
)
def test_executors_give_the_same_bits(reference, make_executor):
    executor = make_executor()
    try:
        assert_same_run(sample(executor), reference)
    finally:
        if isinstance(executor, cf.Executor):
            executor.shutdown()


def test_dask_cluster_gives_the_same_bits_and_resumes(dask_client, reference):
    with deadline(60):
        result = sample(dask_client, draws=30)
        more = result.resume(draws=50, progress=False)
    assert_same_run(more, reference)


@pytest.mark.parametrize("steps", [[80], [0, 80], [30, 0, 50], [1, 1, 78]])
def test_resumed_runs_equal_one_run(reference, steps):
    result = sample(draws=steps[0])
    for extra in steps[1:]:
        result = pickle.loads(pickle.dumps(result)).resume(draws=extra, progress=False)
    assert result.complete
    assert_same_run(result, reference)


class KillsItsWorker:
    """The target, killing its own process at its `at`-th call; once, as a marker file records."""

    def __init__(self, marker, at):
        self.marker, self.at, self.calls = marker, at, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.at and not os.path.exists(self.marker):
            with open(self.marker, "w") as f:
                f.write(str(os.getpid()))
            os.kill(os.getpid(), signal.SIGKILL)
        return target(x)


def test_killed_worker_process_is_replaced_and_the_draws_are_the_same(tmp_path, reference):
    marker = tmp_path / "killed"
    result = ludra_chains.sample(KillsItsWorker(str(marker), 700), X0, executor="processes", progress=False, **RUN)
    assert marker.exists()
    # The kill struck mid-run: the killed process sampled a few chunks before it died.
    assert_same_run(result, reference)


def test_killed_dask_worker_is_survived_with_the_same_draws(dask_client, tmp_path, reference):
    marker = tmp_path / "killed"
    with deadline(60):
        result = ludra_chains.sample(KillsItsWorker(str(marker), 700), X0, executor=dask_client, progress=False,
                                     **RUN)
    assert marker.exists()
    assert_same_run(result, reference)


def test_users_pool_that_breaks_ends_the_run_and_its_draws_resume_exactly(tmp_path, reference):
    pool = cf.ProcessPoolExecutor(1)
    try:
        with pytest.raises(RuntimeError, match="the executor broke") as info:
            ludra_chains.sample(KillsItsWorker(str(tmp_path / "killed"), 700), X0, executor=pool, progress=False,
                                **RUN)
    finally:
        pool.shutdown()
    assert isinstance(info.value.__cause__, cf.BrokenExecutor)
    with pytest.raises(RuntimeError, match="is broken .*Pass a new one"):  # resume() would reuse the broken pool
        info.value.partial_result.resume(progress=False)
    assert_same_run(info.value.partial_result.resume(executor="processes", progress=False), reference)


def test_error_in_a_worker_process_keeps_its_type_and_notes():
    def fails(x):
        if x[0] > 0.5:
            raise ZeroDivisionError("deliberate")
        return target(x)

    with pytest.raises(ZeroDivisionError, match="deliberate") as info:
        ludra_chains.sample(fails, X0[:1] * 0, chains=1, warmup=200, draws=10, seed=3, executor="processes",
                            progress=False)
    assert "raised in chain 0 at iteration" in " ".join(info.value.__notes__)
    assert isinstance(info.value.partial_result, ludra_chains.SampleResult)


def test_target_that_cannot_travel_is_a_type_error_and_leaves_no_pool():
    import threading

    lock = threading.Lock()

    def locked(x):
        with lock:
            return target(x)

    before = set(multiprocessing.active_children())
    with pytest.raises(TypeError, match="cannot be sent to worker processes"):
        ludra_chains.sample(locked, X0, executor="processes", progress=False, **RUN)
    assert set(multiprocessing.active_children()) <= before


CTRL_C_SCRIPT = textwrap.dedent(
    """
    import json, os, pickle, signal, sys, time, warnings
    import numpy as np
    import ludra_chains

    # Ctrl-C raises KeyboardInterrupt here whatever this process inherited: a shell without job
    # control, nohup or a CI runner starts it with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    executor = None if sys.argv[1] == "none" else sys.argv[1]
    pid_dir, out, at = sys.argv[2], sys.argv[3], int(sys.argv[5])
    X0 = np.array(json.loads(sys.argv[4]))


    class PressesCtrlC:
        # The target; at its `at`-th call in a process it sends Ctrl-C to the process group, as
        # a terminal does: once, in the first process to get there.

        def __init__(self):
            self.pid, self.calls = None, 0

        def __call__(self, x):
            if self.pid != os.getpid():  # a worker's copy, or this process after pickling
                self.pid, self.calls = os.getpid(), 0
                open(os.path.join(pid_dir, str(os.getpid())), "w").close()
            self.calls += 1
            if self.calls == at:
                try:
                    os.close(os.open(os.path.join(pid_dir, "pressed"), os.O_CREAT | os.O_EXCL))
                except FileExistsError:
                    pass
                else:
                    os.killpg(0, signal.SIGINT)
            # Slow only here, so that no chunk ends the run; the test resumes it at full speed.
            time.sleep(float(os.environ.get("LUDRA_TEST_SLEEP", "0")))
            from test_chains_executors import target
            return target(x)


    if __name__ == "__main__":  # worker processes are spawned and import this file
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = ludra_chains.sample(PressesCtrlC(), X0, chains=3, warmup=120, draws=80, seed=21, metric="diag",
                                         executor=executor, progress=True)
        with open(out, "wb") as f:
            pickle.dump(result, f)
        print(json.dumps({"interrupted": result.interrupted, "warned": [str(w.message) for w in caught]}))
    """
)


def process_is_gone(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "\nState:\tZ" in f.read()
    except FileNotFoundError:
        return True


def run_script(args, env=None):
    """Runs a script in a session of its own (its Ctrl-C reaches it and its workers alone), with
    SIGINT at its default whatever this test run inherited; returns (exit code, stdout, stderr)."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        stdout, stderr = process.communicate(timeout=300)  # against a hang only
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    return process.returncode, stdout, stderr


@pytest.mark.parametrize("executor", ["none", "processes"])
def test_ctrl_c_stops_every_chain_keeps_the_draws_and_resumes_exactly(tmp_path, reference, executor):
    script = tmp_path / "ctrl_c.py"
    script.write_text(CTRL_C_SCRIPT)
    pid_dir = tmp_path / "pids"
    pid_dir.mkdir()
    env = os.environ | {"LUDRA_TEST_SLEEP": "0.002", "PYTHONPATH": os.path.dirname(__file__)}
    # Ctrl-C at the 300th call in one process, some 40 iterations into a chain: the chunks out
    # then (about 0.25 s of work each) cannot complete the run.
    args = [sys.executable, str(script), executor, str(pid_dir), str(tmp_path / "result.pkl"),
            json.dumps(X0.tolist()), "300"]
    code, stdout, stderr = run_script(args, env)
    assert code == 0, stderr
    report = json.loads(stdout.strip().splitlines()[-1])
    assert report["interrupted"] and any("interrupted" in w for w in report["warned"])
    assert (pid_dir / "pressed").exists()
    pids = [int(name) for name in os.listdir(pid_dir) if name.isdigit()]
    assert all(process_is_gone(pid) for pid in pids)

    with open(tmp_path / "result.pkl", "rb") as f:
        partial = pickle.load(f)
    assert not partial.complete and partial.iterations.sum() > 0
    assert_same_run(partial.resume(progress=False), reference)


def slow_target(x):
    time.sleep(0.0005)
    return target(x)


@pytest.mark.parametrize("where", ["processes", "dask"])
def test_progress_moves_at_least_once_a_second(monkeypatch, request, where):
    from ludra_chains import _run

    arrivals = []

    class Recording(_run.Progress):
        def advance(self, *args, **kwargs):
            arrivals.append(time.monotonic())
            super().advance(*args, **kwargs)

    monkeypatch.setattr(_run, "Progress", Recording)
    executor = request.getfixturevalue("dask_client") if where == "dask" else where
    with deadline(60):
        ludra_chains.sample(slow_target, X0, executor=executor, progress=True, **(RUN | {"draws": 300}))
    gaps = np.diff(arrivals[len(X0):])  # after every chain's first chunk: workers are up
    assert len(gaps) > 5 and gaps.max() < 1.0, gaps
