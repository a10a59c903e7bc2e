"""The progress display as a person sees it: a line per chain in a real 80x24 terminal (tmux),
one total bar when the chains do not fit or the output is not a terminal."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

import ludra_chains

SCRIPT = textwrap.dedent(
    """
    import time, warnings
    import numpy as np
    import ludra_chains

    warnings.simplefilter("ignore")

    def slow(x):  # a few seconds per run, so the screen can be read while it runs
        time.sleep(0.0002)
        return -0.5 * float(x @ x), -x

    ludra_chains.sample(slow, np.zeros(3), chains=4, warmup=400, draws=400, seed=1)
    print("FIRST DONE", flush=True)
    # 40 chains do not fit in 24 lines: one bar over all of them.
    ludra_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), chains=40, warmup=20, draws=20, seed=1)
    print("SECOND DONE", flush=True)
    time.sleep(120)
    """
)

CHAIN_LINE = re.compile(
    r"^chain (\d) (warm-up|sampling|done) +(\d+)/(\d+) +div (\d+) +step (\S+) +tree (\S+) +\|.*\| \d\d:\d\d$")


def screens_of(tmp_path, source, end):
    """The screens of an 80x24 tmux terminal running `source`, every 0.2 s until `end` shows."""
    script = tmp_path / "run.py"
    script.write_text(source)
    session = f"ludra-progress-{uuid.uuid4().hex[:8]}"
    env = {"PYTHONPATH": os.pathsep.join(sys.path)}
    # The shell keeps the pane open after the script ends (a capture after its exit found no session
    # and failed), and keeps a traceback on the screen.
    command = shlex.join(["env", *(f"{k}={v}" for k, v in env.items()), sys.executable, str(script)])
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "80", "-y", "24",
                    "sh", "-c", f"{command}; sleep 120"], check=True)
    screens = []
    try:
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], check=True, capture_output=True,
                                    text=True).stdout
            screens.append(screen)
            if end in screen:
                break
            time.sleep(0.2)
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], check=False)
    return screens


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_a_line_per_chain_in_an_80_column_terminal_then_one_bar_when_they_do_not_fit(tmp_path):
    screens = screens_of(tmp_path, SCRIPT, "SECOND DONE")
    final = screens[-1].splitlines()
    assert "SECOND DONE" in screens[-1], screens[-1]

    # Every chain's line, whole within 80 columns, its label following its phase.
    chain_lines = [CHAIN_LINE.match(line) for line in final[:4]]
    assert all(chain_lines), final[:4]
    assert [int(m[1]) for m in chain_lines] == [0, 1, 2, 3]
    assert all(m[2] == "done" and m[3] == m[4] == "400" and m[5] == "0" for m in chain_lines), final[:4]
    assert all(float(m[6]) > 0 and int(m[7]) >= 1 for m in chain_lines)
    assert all(len(line) <= 80 for screen in screens for line in screen.splitlines())
    seen = {m[2] for screen in screens for line in screen.splitlines() if (m := CHAIN_LINE.match(line))}
    assert seen == {"warm-up", "sampling", "done"}
    for screen in screens:  # a chain counts its warm-up to 400, then its draws from 0 to 400
        for m in filter(None, map(CHAIN_LINE.match, screen.splitlines())):
            assert int(m[3]) <= int(m[4]) == 400

    # 40 chains in 24 lines: one bar over all chains.
    assert final[4] == "FIRST DONE"
    assert re.match(r"^sampling: 100%\|.*\| 1600/1600 \[\d\d:\d\d<\d\d:\d\d, div \d+\]$", final[5]), final[5]
    assert final[6] == "SECOND DONE"


def test_output_that_is_no_terminal_gets_one_total_bar(capsys):
    ludra_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), chains=2, warmup=20, draws=30, seed=1,
                        warn=False)
    err = capsys.readouterr().err
    assert "chain 0" not in err
    assert re.search(r"sampling: 100%\|.*\| 100/100 \[\d\d:\d\d<\d\d:\d\d, div \d+\]", err), err


COMPILED_SCRIPT = textwrap.dedent(
    """
    import warnings
    import numba
    import numpy as np
    from numba import types
    import ludra_chains

    warnings.simplefilter("ignore")
    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)

    @numba.cfunc(signature)
    def slow(n, x_ptr, grad_ptr, user_data):  # a standard normal, slowed so the screen can be read
        # About 2 ms a call, 2 s a chain on a quiet core: long enough that a screen caught every
        # 0.2 s shows chain 0 running even when a busy machine delays the captures by seconds.
        x, grad = numba.carray(x_ptr, (n,)), numba.carray(grad_ptr, (n,))
        busy = 0.0
        for k in range(200000):
            busy += np.sin(k * 1e-9)
        value = 0.0
        for i in range(n):
            value -= 0.5 * x[i] * x[i]
            grad[i] = -x[i]
        return value + 0.0 * busy

    ludra_chains.sample(slow, np.zeros(3), chains=3, cores=1, warmup=150, draws=150, seed=1)
    print("DONE", flush=True)
    """
)

WAITING_LINE = re.compile(r"^chain (\d) waiting +0/150 +div 0 +step - +tree - +\|\s*\|$")


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_a_compiled_target_shows_its_step_and_tree_and_chains_without_a_thread_wait(tmp_path):
    pytest.importorskip("numba")
    screens = screens_of(tmp_path, COMPILED_SCRIPT, "DONE")
    final = screens[-1].splitlines()
    assert final[3] == "DONE", screens[-1]
    chain_lines = [CHAIN_LINE.match(line) for line in final[:3]]
    assert all(m and m[2] == "done" for m in chain_lines), final[:3]
    # One thread: chain 0 runs, showing its step and tree as it goes, while 1 and 2 wait, with no clock.
    running = [(m, screen) for screen in screens for m in map(CHAIN_LINE.match, screen.splitlines()[:3])
               if m and m[1] == "0" and m[2] in ("warm-up", "sampling")]
    assert running and all(float(m[6]) > 0 and int(m[7]) >= 1 for m, _ in running[1:]), running[:2]
    assert any(all(WAITING_LINE.match(line) for line in screen.splitlines()[1:3]) for _, screen in running)
    assert all(len(line) <= 80 for screen in screens for line in screen.splitlines())


def test_a_notebook_keeps_each_chains_final_line_and_shows_no_warning(tmp_path):
    """Run headless as Jupyter runs it: the saved cell holds one output, updated in place to each
    chain's final line; nothing on stderr (no widget warning, no text printed twice)."""
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    notebook = nbformat.v4.new_notebook()
    notebook.cells = [nbformat.v4.new_code_cell(
        "import numpy as np, ludra_chains\n"
        "result = ludra_chains.sample(lambda x: (-0.5 * float(x @ x), -x), np.zeros(2), chains=2, warmup=50, "
        "draws=50, seed=1, warn=False)")]
    nbclient.NotebookClient(notebook, timeout=300, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = notebook.cells[0].outputs
    assert [output["output_type"] for output in outputs] == ["display_data"], [o.get("text") for o in outputs]
    lines = outputs[0]["data"]["text/plain"].splitlines()
    assert len(lines) == 2
    for k, line in enumerate(lines):
        match = CHAIN_LINE.match(line)
        assert match and match[1] == str(k) and match[2] == "done" and match[3] == match[4] == "50", line
