"""The run loop: every chain's chunk outputs committed as a driver yields them, with the progress
bar, until the run is done, stopped (Ctrl-C) or failed.

Two drivers feed it: the chunk driver (_chunked.py: chunks out to this process, a pool or a
cluster) and the thread driver (_threads.py: a compiled target's chains on native threads).
Both yield ChunkOutputs, whose errors are values; the loop alone commits, shows progress and
decides when the run stops.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

import ludra_chains._engine as _engine
from ludra_chains._chunk import ChunkOutput, LiveState, NewChain, Progressed, RunError, concatenate_rows, state_bytes
from ludra_chains._chunked import ChunkDriver
from ludra_chains._compiled import is_compiled
from ludra_chains._executors import Runner, usable_cpus
from ludra_chains._progress import Progress
from ludra_chains._threads import ThreadDriver

# A chunk takes about this long, so the bar moves and checkpoints are taken about this often.
CHUNK_SECONDS = 0.25
# How long in-flight chunks may finish after a stop before their workers are stopped.
STOP_GRACE_SECONDS = 3.0


@dataclass(frozen=True)
class RunSettings:
    """What a run was asked for; a resume keeps all of it but the number of draws."""

    chains: int
    warmup: int
    draws: int  # the requested number of draws per chain, resumes included
    seed: int
    dim: int
    names: tuple[tuple[str, tuple[int, ...]], ...] | None  # variables and their shapes, in order
    chunk_seconds: float = CHUNK_SECONDS
    cores: int | None = None  # threads of a compiled target in this process, or "processes" workers
    target_accept: float = _engine.DEFAULT_SETTINGS["target_accept"]
    max_tree_depth: int = _engine.DEFAULT_SETTINGS["max_tree_depth"]
    metric: str = _engine.DEFAULT_SETTINGS["metric"]
    coords: dict[str, list[Any]] | None = None  # as ArviZ's from_dict takes them
    dims: dict[str, list[str]] | None = None
    warn: bool = True  # diagnostics as SamplingWarnings after each run


@dataclass(frozen=True)
class ChainRecord:
    """Everything the main process keeps of one chain; replaced whole, never edited."""

    chain_id: int
    state: bytes | NewChain | LiveState  # LiveState only within a run (run_chains gives bytes)
    parts: tuple[dict[str, np.ndarray], ...]
    n_done: int
    # Within a run: arrays of the run's full length that parts views, filled chunk by chunk.
    storage: dict[str, np.ndarray] | None = field(default=None, repr=False, compare=False)

    def committed(self, output: ChunkOutput, total: int) -> ChainRecord:
        """The record with the output's state and rows. The rows are copied into `storage`, made
        for `total` iterations at this run's first commit (the earlier rows copied in once), so
        that a run holds its draws once: not once in chunks and again when they are joined."""
        state = self.state if output.state is None else output.state
        if not output.n_rows:
            return replace(self, state=state)
        end = self.n_done + output.n_rows
        storage = self.storage
        if storage is None or len(storage["lp"]) < end:
            earlier = concatenate_rows(list(self.parts), output.rows["draws"].shape[1])
            storage = {name: np.empty((max(total, end),) + rows.shape[1:], rows.dtype)
                       for name, rows in output.rows.items()}
            for name, rows in earlier.items():
                storage[name][:self.n_done] = rows
        for name, rows in output.rows.items():
            storage[name][self.n_done:end] = rows
        return replace(self, state=state, parts=({name: rows[:end] for name, rows in storage.items()},),
                       n_done=end, storage=storage)


@dataclass
class RunOutcome:
    records: list[ChainRecord]
    error: BaseException | None
    interrupted: bool


def run_chains(
    records: list[ChainRecord],
    target: Any,
    total: int,
    warmup: int,
    executor: Any,
    progress: bool,
    seconds: float = CHUNK_SECONDS,
    cores: int | None = None,
) -> RunOutcome:
    """Runs every chain to `total` iterations (warm-up included) or until a stop. A compiled
    target in this process runs on `cores` native threads (default: the usable CPUs); with
    executor="processes", `cores` is the number of worker processes."""
    # Storage of its own for this run: another run from the same records (a second resume)
    # must not write into the rows these records show.
    records = [replace(record, storage=None) for record in records]
    if executor is None and is_compiled(target):
        driver: ChunkDriver | ThreadDriver = ThreadDriver(target, total, cores or usable_cpus())
    else:
        driver = ChunkDriver(Runner(executor, len(records), workers=cores), target, total, seconds, len(records))
    bar = _progress_bar(records, total, warmup, progress)
    index_of = {record.chain_id: k for k, record in enumerate(records)}
    shown = [(0, 0)] * len(records)  # (iterations, divergences) of a running chunk already on the bar
    error: BaseException | None = None
    interrupted = False

    def take(event: ChunkOutput | Progressed | RunError | None) -> None:
        """Commits a chunk's output and shows it; notes the error or stop it brings."""
        nonlocal error, interrupted
        if event is None:
            bar.tick()
        elif isinstance(event, RunError):
            error = error or event.error
        elif isinstance(event, Progressed):
            k = index_of[event.chain_id]
            done, divergences = shown[k]
            bar.show_step(k, event.step_size, event.tree_size)
            if event.done > done:
                bar.advance_counts(records[k].n_done + done, event.done - done, event.divergences - divergences,
                                   chain=k)
                shown[k] = (event.done, event.divergences)
        else:
            k = index_of[event.chain_id]
            done_before = records[k].n_done
            records[k] = records[k].committed(event, total)
            if isinstance(event.state, LiveState):
                event.state.live.journal = None  # its rows are committed: the journal lets them go
            skip, _ = shown[k]
            shown[k] = (0, 0)
            if event.n_rows > skip:
                bar.advance(done_before + skip, {name: rows[skip:] for name, rows in event.rows.items()}, chain=k)
            if event.error is not None:
                error = error or event.error
            interrupted = interrupted or event.interrupted

    try:
        events = driver.events(records)
        try:
            for event in events:
                take(event)
                if error is not None or interrupted:
                    break
        except KeyboardInterrupt:
            interrupted = True
        finally:
            events.close()
        # Stopped or done: chunks still running may finish briefly, so their rows are kept; a
        # second Ctrl-C or the grace period ends that.
        try:
            for event in driver.drain(time.monotonic() + STOP_GRACE_SECONDS):
                take(event)
        except KeyboardInterrupt:
            interrupted = True
    finally:
        driver.close(stopped=error is not None or interrupted)
        bar.close()
    records = [with_state_bytes(record, total) for record in records]
    return RunOutcome([replace(record, storage=None) for record in records], error, interrupted)


def with_state_bytes(record: ChainRecord, total: int) -> ChainRecord:
    """The record with its state as bytes, written once at the run's end rather than at every
    chunk. A live chain past its record (a Ctrl-C landed between the engine's return and the
    commit) has the rows it made since in its journal: they are committed first."""
    if not isinstance(record.state, LiveState):
        return record
    live = record.state.live
    if live.chain.iteration != record.n_done and live.journal is not None:
        start, parts = live.journal
        if start != record.n_done:
            raise RuntimeError(f"chain {record.chain_id}'s journal starts at iteration {start}, its record ends at "
                               f"{record.n_done}; this is a bug of ludra_chains.")
        record = record.committed(ChunkOutput(record.chain_id, LiveState(live, live.chain.iteration),
                                              concatenate_rows(parts, live.chain.dim), interrupted=True), total)
    live.journal = None
    return replace(record, state=state_bytes(record.state))


def _progress_bar(records: list[ChainRecord], total: int, warmup: int, progress: bool) -> Progress:
    return Progress(len(records), warmup, total - warmup, [r.n_done for r in records],
                    [divergences_so_far([r], warmup) for r in records], progress)


def divergences_so_far(records: list[ChainRecord], warmup: int) -> int:
    """Divergent sampling iterations that the records hold already."""
    return sum(int(np.count_nonzero(part["diverging"][max(0, warmup - start) :]))
               for record in records for part, start in _part_starts(record))


def _part_starts(record: ChainRecord):
    start = 0
    for part in record.parts:
        yield part, start
        start += len(part["lp"])

