"""The progress display: one line per chain in a terminal (phase, draws, divergences, step size,
tree size) or in a notebook (one text output updated in place), or one bar over all chains when
they do not fit or the output is neither.

The runner feeds it the rows of each chunk it commits (`advance`), or bare counts where only
those are known (`advance_counts`, the native threads), each with the chain's index.
"""

from __future__ import annotations

import shutil
import sys
import time
from typing import Sequence

import numpy as np

# Lines kept free below the chains' lines, for the prompt and a warning.
SPARE_LINES = 2
# Each line is kept this narrow, so that an 80-column terminal shows it whole.
MAX_COLUMNS = 80


def _phase(done: int, warmup: int, total: int, started: bool = True) -> str:
    if not started and done < total:
        return "waiting"
    if done >= total:
        return "done"
    return "warm-up" if done < warmup else "sampling"


def per_chain_lines_fit(n_chains: int) -> bool:
    """Whether a line per chain fits: the output is a terminal with room for every chain."""
    stream = sys.stderr
    if not (hasattr(stream, "isatty") and stream.isatty()):
        return False
    return n_chains + SPARE_LINES <= shutil.get_terminal_size().lines


def _chain_description(label: str, done: int, warmup: int, total: int, width: int, started: bool,
                       divergences: int, step_size: float | None, tree_size: int | None) -> str:
    """`chain 3 sampling  420/1000 div 2   step 0.41  tree 7   `: a chain's line before its bar."""
    phase = _phase(done, warmup, total, started)
    if done < warmup:  # warm-up, or waiting for it
        count, of = done, warmup
    else:
        count, of = done - warmup, total - warmup
    step = "-" if step_size is None else f"{step_size:.2g}"
    tree = "-" if tree_size is None else str(tree_size)
    return f"{label} {phase:<8} {count:>{width}}/{of:<{width}} div {divergences:<3} step {step:<5} tree {tree:<4}"


class _ChainLine:
    """One chain's line: `chain 3 sampling  420/1000 div 2   step 0.41  tree 7    |#####   | 00:03`.
    Until the chain's first iteration comes in it is `waiting`, without a clock (its place kept
    blank, so the line keeps its width); the clock starts with the chain."""

    RUNNING = "{desc} |{bar}| {elapsed}"
    WAITING = "{desc} |{bar}|      "

    def __init__(self, index: int, n_chains: int, warmup: int, total: int, done: int, divergences: int):
        self._label = f"chain {index:>{len(str(n_chains - 1))}}"
        self._warmup, self._total = warmup, total
        self._width = len(str(max(warmup, total - warmup)))
        self.divergences = divergences
        self.step_size: float | None = None
        self.tree_size: int | None = None
        self._started = False
        from tqdm import tqdm as terminal_tqdm  # tqdm loads asyncio: not at import

        self._bar = terminal_tqdm(total=total, initial=done, position=index, leave=True, file=sys.stderr,
                                  ncols=min(shutil.get_terminal_size().columns, MAX_COLUMNS),
                                  bar_format=self.WAITING)
        self._describe()

    def start(self) -> None:
        """The chain runs: its clock starts now."""
        if not self._started:
            self._started = True
            self._bar.bar_format = self.RUNNING
            # tqdm's close() draws nothing for a bar whose last print is older than its start.
            self._bar.start_t = self._bar.last_print_t = self._bar._time()

    def _describe(self) -> None:
        self._bar.set_description_str(
            _chain_description(self._label, self._bar.n, self._warmup, self._total, self._width, self._started,
                               self.divergences, self.step_size, self.tree_size), refresh=False)

    def update(self, n_rows: int) -> None:
        if n_rows:
            self.start()
        self._bar.n += n_rows
        self._describe()
        self._bar.refresh()

    def refresh(self) -> None:
        self._bar.refresh()

    def close(self) -> None:
        self._describe()
        self._bar.close()


def in_notebook() -> bool:
    """Whether this runs in a Jupyter kernel (asked only of an IPython already loaded)."""
    ipython = sys.modules.get("IPython")
    try:
        shell = ipython.get_ipython() if ipython is not None else None
    except Exception:  # noqa: BLE001 - no shell to ask
        return False
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


class _NotebookBoard:
    """In a notebook, every chain's line as one text output updated in place through IPython's
    display handle: no widgets needed, nothing printed twice, and the saved notebook keeps the
    last state drawn (a widget's saved text is its first)."""

    REDRAW_SECONDS = 0.25
    BAR_WIDTH = 20

    def __init__(self) -> None:
        self.chains: list[_NotebookChain] = []
        self._handle = None
        self._drawn_at = 0.0

    def draw(self, now: bool = False) -> None:
        from IPython.display import Pretty, display

        if not now and time.monotonic() - self._drawn_at < self.REDRAW_SECONDS:
            return
        text = Pretty("\n".join(chain.text() for chain in self.chains))
        if self._handle is None:
            self._handle = display(text, display_id=True)
        else:
            self._handle.update(text)
        self._drawn_at = time.monotonic()


class _NotebookChain:
    """One chain's line on a _NotebookBoard, with the interface of _ChainLine."""

    def __init__(self, board: _NotebookBoard, index: int, n_chains: int, warmup: int, total: int, done: int,
                 divergences: int):
        self._board = board
        self._label = f"chain {index:>{len(str(n_chains - 1))}}"
        self._warmup, self._total = warmup, total
        self._width = len(str(max(warmup, total - warmup)))
        self.n = done
        self.divergences = divergences
        self.step_size: float | None = None
        self.tree_size: int | None = None
        self._started_at: float | None = None
        board.chains.append(self)

    def start(self) -> None:
        if self._started_at is None:
            self._started_at = time.monotonic()

    def text(self) -> str:
        started = self._started_at is not None
        description = _chain_description(self._label, self.n, self._warmup, self._total, self._width, started,
                                         self.divergences, self.step_size, self.tree_size)
        filled = self.BAR * self.n // max(self._total, 1)
        bar = "#" * filled + " " * (self.BAR - filled)
        if not started:
            return f"{description} |{bar}|"
        seconds = int(time.monotonic() - self._started_at)
        return f"{description} |{bar}| {seconds // 60:02d}:{seconds % 60:02d}"

    BAR = _NotebookBoard.BAR_WIDTH

    def update(self, n_rows: int) -> None:
        if n_rows:
            self.start()
        self.n += n_rows
        self._board.draw()

    def refresh(self) -> None:
        self._board.draw()

    def close(self) -> None:
        self._board.draw(now=True)


class Progress:
    def __init__(self, n_chains: int, warmup: int, draws: int, done: list[int], divergences: int | Sequence[int],
                 enabled: bool):
        """done: iterations each chain has already; divergences: divergent sampling iterations
        already held per chain. Given only as their total, the chains share one bar, and the
        calls need not say which chain they count."""
        self._warmup = warmup
        self._total = warmup + draws
        self._lines: list[_ChainLine | _NotebookChain] = []
        self._bar = None
        if enabled and not isinstance(divergences, int) and in_notebook():
            board = _NotebookBoard()
            self._lines = [_NotebookChain(board, k, n_chains, warmup, self._total, done[k], divergences[k])
                           for k in range(n_chains)]
            board.draw(now=True)
            return
        if enabled and not isinstance(divergences, int) and per_chain_lines_fit(n_chains):
            self._lines = [_ChainLine(k, n_chains, warmup, self._total, done[k], divergences[k])
                           for k in range(n_chains)]
            return
        self._divergences = divergences if isinstance(divergences, int) else sum(divergences)
        self._warmup_total = n_chains * warmup
        self._warmup_done = sum(min(n, warmup) for n in done)
        self._draws_done = sum(n - min(n, warmup) for n in done)
        from tqdm.std import tqdm  # text in a notebook too: no widget, no warning without ipywidgets

        self._bar = tqdm(
            desc=self._total_phase(),
            postfix=f"div {self._divergences}",
            total=n_chains * self._total,
            initial=sum(done),
            disable=not enabled,
            unit="it",
            dynamic_ncols=True,
            bar_format="{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}{postfix}]",
        )
        self._show_total()

    def _total_phase(self) -> str:
        if self._warmup_done == self._warmup_total:
            return "sampling"
        if self._draws_done == 0:
            return "warm-up"
        return "warm-up+sampling"  # some chains sample while others still warm up

    def _show_total(self) -> None:
        self._bar.set_description_str(self._total_phase(), refresh=False)
        self._bar.set_postfix_str(f"div {self._divergences}", refresh=False)

    def advance(self, done_before: int, rows: dict[str, np.ndarray], chain: int | None = None) -> None:
        """Counts the rows that one chunk added to a chain that had done_before iterations."""
        n_rows = len(rows["lp"])
        n_warmup = max(0, min(done_before + n_rows, self._warmup) - done_before)
        if self._lines and n_rows:
            self._lines[chain].step_size = float(rows["step_size"][-1])
            self._lines[chain].tree_size = int(rows["n_steps"][-1])
        self.advance_counts(done_before, n_rows, int(np.count_nonzero(rows["diverging"][n_warmup:])), chain)

    def show_step(self, chain: int, step_size: float | None, tree_size: int | None) -> None:
        """The step size and tree size of a running chain's last iteration, shown at its next redraw."""
        if self._lines and step_size is not None:
            line = self._lines[chain]
            line.step_size, line.tree_size = step_size, tree_size
            line.start()

    def advance_counts(self, done_before: int, n_rows: int, n_divergent: int, chain: int | None = None) -> None:
        """Counts n_rows new iterations, n_divergent of them divergent sampling ones, of chain
        `chain`, which had done_before iterations."""
        if self._lines:
            self._lines[chain].divergences += n_divergent
            self._lines[chain].update(n_rows)
            return
        n_warmup = max(0, min(done_before + n_rows, self._warmup) - done_before)
        self._warmup_done += n_warmup
        self._draws_done += n_rows - n_warmup
        self._divergences += n_divergent
        self._show_total()
        self._bar.update(n_rows)

    def tick(self) -> None:
        """Redraws, so the elapsed time moves even while no chunk arrives."""
        for line in self._lines:
            line.refresh()
        if self._bar is not None:
            self._bar.refresh()

    def close(self) -> None:
        for line in self._lines:
            line.close()
        if self._bar is not None:
            self._bar.close()


# The checks after a run appear as a phase of their own only when they last longer than this.
CHECKS_DELAY_SECONDS = 0.5


class _ChecksPhase:
    """`checks    R-hat, ESS  |#####     | 4096/10000 elements`, shown once the checks have run
    for CHECKS_DELAY_SECONDS, so that a quick check prints nothing."""

    def __init__(self, enabled: bool):
        self._enabled = enabled
        self._bar = None

    def update_to(self, done: int, total: int) -> None:
        if not self._enabled:
            return
        if self._bar is None:
            from tqdm.std import tqdm  # text in a notebook too: no widget, no warning without ipywidgets

            # In a terminal as wide as the chains' lines above it.
            terminal = hasattr(sys.stderr, "isatty") and sys.stderr.isatty()
            width = {"ncols": min(shutil.get_terminal_size().columns, MAX_COLUMNS)} if terminal else {"dynamic_ncols": True}
            self._bar = tqdm(total=total, desc="checks R-hat, ESS", unit="element", delay=CHECKS_DELAY_SECONDS,
                             file=sys.stderr, **width,
                             bar_format="{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} elements [{elapsed}]")
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def checks_progress(enabled: bool) -> _ChecksPhase:
    """The progress phase of the checks after a run."""
    return _ChecksPhase(enabled)
