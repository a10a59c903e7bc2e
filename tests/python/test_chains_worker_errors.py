"""Errors from other processes as the user sees them: their own type with the target's lines in
the traceback, a named stand-in where the class cannot travel; and a script that samples with
processes, with or without an `if __name__ == "__main__":` guard, which its workers do not run."""

import concurrent.futures as cf
import json
import multiprocessing
import subprocess
import sys
import textwrap
import traceback

import cloudpickle
import numpy as np
import pytest

import ludra_chains
from test_chains_executors import dask_client, deadline, target  # noqa: F401 - the cluster fixture, shared

# Worker processes and Dask workers cannot import this test module; its targets travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def look_up(x):
    return {"known": 1.0}["missing" if x[0] > 0.5 else "known"]


def fails_after_a_while(x):
    look_up(x)
    return target(x)


@pytest.mark.parametrize("where", ["processes", "user's process pool", "dask"])
def test_worker_error_arrives_as_itself_with_the_target_lines(request, where):
    if where == "dask":
        executor = request.getfixturevalue("dask_client")
    elif where == "processes":
        executor = "processes"
    else:
        # Spawned, not forked: other tests may have started JAX's threads in this process.
        executor = cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn"))
    try:
        with deadline(120), pytest.raises(KeyError, match="missing") as info:
            ludra_chains.sample(fails_after_a_while, np.zeros(4), chains=1, warmup=200, draws=10, seed=3,
                                executor=executor, progress=False)
    finally:
        if isinstance(executor, cf.Executor):
            executor.shutdown()
    frames = traceback.extract_tb(info.value.__traceback__)
    assert [(f.filename, f.name) for f in frames[-2:]] == [(__file__, "fails_after_a_while"), (__file__, "look_up")]
    assert frames[-1].line == 'return {"known": 1.0}["missing" if x[0] > 0.5 else "known"]'
    assert "raised in chain 0 at iteration" in " ".join(info.value.__notes__)
    assert isinstance(info.value.partial_result, ludra_chains.SampleResult)


ERRORS_SCRIPT = textwrap.dedent(
    """
    import json, sys, threading, traceback
    import numpy as np
    import ludra_chains


    class DefinedInTheScript(Exception):
        pass


    class HoldsALock(Exception):
        def __init__(self, message):
            super().__init__(message)
            self.lock = threading.Lock()  # cannot be pickled


    def raising(kind):
        def target(x):
            if x[0] > 0.5:
                raise kind("boom")
            return -0.5 * float(x @ x), -x
        return target


    if __name__ == "__main__":
        report = {}
        for kind in (DefinedInTheScript, HoldsALock):
            try:
                ludra_chains.sample(raising(kind), np.zeros(2), chains=1, warmup=200, draws=10, seed=3,
                                    executor="processes", progress=False)
            except kind as exc:
                report[kind.__name__] = {"as": "itself", "last frame": traceback.extract_tb(exc.__traceback__)[-1].line}
            except ludra_chains.RemoteError as exc:
                report[kind.__name__] = {"as": "RemoteError", "type_name": exc.type_name, "message": str(exc),
                                         "remote_traceback": exc.remote_traceback, "notes": exc.__notes__,
                                         "partial": isinstance(exc.partial_result, ludra_chains.SampleResult)}
        print(json.dumps(report))
    """
)


def run_script(tmp_path, source):
    script = tmp_path / "script.py"
    script.write_text(source)
    return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, cwd=tmp_path)


def test_error_class_of_the_script_arrives_as_itself_and_one_that_cannot_travel_is_named(tmp_path):
    finished = run_script(tmp_path, ERRORS_SCRIPT)
    assert finished.returncode == 0, finished.stderr
    report = json.loads(finished.stdout.strip().splitlines()[-1])
    assert report["DefinedInTheScript"] == {"as": "itself", "last frame": 'raise kind("boom")'}
    stand_in = report["HoldsALock"]
    assert stand_in["as"] == "RemoteError" and stand_in["partial"]
    assert stand_in["type_name"] == "__main__.HoldsALock"
    assert stand_in["message"].startswith("__main__.HoldsALock: boom [raised in a worker process")
    assert "cannot pickle '_thread.lock' object" in stand_in["message"]
    assert "in target" in stand_in["remote_traceback"] and "HoldsALock: boom" in stand_in["remote_traceback"]
    assert any(note.startswith("raised in chain 0 at iteration") for note in stand_in["notes"])


SAMPLES_WITH_PROCESSES = """
import numpy as np
import ludra_chains


def target(x):
    return -0.5 * float(x @ x), -x


def run():
    return ludra_chains.sample(target, np.zeros(2), chains=2, warmup=50, draws=50, seed=1, executor="processes",
                               progress=False)

"""


@pytest.mark.parametrize(
    "entry",
    [
        pytest.param("result = run()\n", id="at the top level"),
        pytest.param("if len(__name__) > 0:\n    result = run()\n", id="under another condition"),
    ],
)
def test_script_without_main_guard_samples_with_processes_and_its_workers_do_not_run_it(tmp_path, entry):
    """The pool's workers start without running the script: its top level (which would sample
    again, and print again) runs once, in the process that was started."""
    source = 'print("TOP LEVEL RAN", flush=True)\n' + SAMPLES_WITH_PROCESSES + entry
    finished = run_script(tmp_path, source + "print(result.iterations.tolist())\n")
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.splitlines() == ["TOP LEVEL RAN", "[100, 100]"], finished.stdout


@pytest.mark.parametrize(
    "entry",
    [
        'if __name__ == "__main__":\n    result = run()\n',
        'if "__main__" == __name__ and True:\n    result = run()\n',
    ],
)
def test_guarded_script_samples_with_processes(tmp_path, entry):
    finished = run_script(tmp_path, SAMPLES_WITH_PROCESSES + entry + "    print(result.iterations.tolist())\n")
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "[100, 100]"
