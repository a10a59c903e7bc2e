"""The run loop: chunks of every chain out to a Runner, rows back, until done, stopped or failed."""

from __future__ import annotations

import concurrent.futures as cf
import time
from dataclasses import dataclass, replace
from typing import Any

import numpy as np

from ludra_chains._chunk import ChunkOutput, ChunkTask, NewChain
from ludra_chains._compiled import is_compiled
from ludra_chains._executors import Runner, result_or_lost, usable_cpus
from ludra_chains._progress import Progress
from ludra_chains._remote import TravellingError, defining_file
from ludra_chains._threads import run_on_threads

# A chunk takes about this long, so the bar moves and checkpoints are taken about this often.
CHUNK_SECONDS = 0.25
# How long in-flight chunks may finish after a stop before their workers are stopped.
STOP_GRACE_SECONDS = 3.0
# A chunk lost with its worker this many times in a row ends the run.
MAX_LOSSES = 5


@dataclass(frozen=True)
class ChainRecord:
    """Everything the main process keeps of one chain; replaced whole, never edited."""

    chain_id: int
    state: bytes | NewChain
    parts: tuple[dict[str, np.ndarray], ...]
    n_done: int

    def committed(self, output: ChunkOutput) -> ChainRecord:
        return replace(
            self,
            state=self.state if output.state is None else output.state,
            parts=self.parts + (output.rows,) if output.n_rows else self.parts,
            n_done=self.n_done + output.n_rows,
        )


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
    if executor is None and is_compiled(target):
        bar = _progress_bar(records, total, warmup, progress)
        return RunOutcome(*run_on_threads(records, target, total, bar, cores or usable_cpus()))
    records = list(records)
    runner = Runner(executor, len(records), workers=cores)
    try:
        runner.send_target(target)
    except BaseException:
        runner.close([], stopped=True)
        raise
    bar = _progress_bar(records, total, warmup, progress)
    target_file = defining_file(target)
    pending: dict[cf.Future, int] = {}
    losses = [0] * len(records)
    error: BaseException | None = None
    interrupted = False

    def collect(futures: set[cf.Future]) -> None:
        """Commits finished chunks; a chunk lost with its worker leaves its chain to rerun it."""
        nonlocal error, interrupted
        for future in futures:
            index = pending.pop(future)
            output = result_or_lost(future)
            if output is None:
                if not runner.connected():  # rerun once the client is back, or the run ends
                    continue
                runner.recover()
                losses[index] += 1
                if losses[index] >= MAX_LOSSES and error is None:
                    error = RuntimeError(
                        f"chain {records[index].chain_id} lost its worker {MAX_LOSSES} times in a row; "
                        "check the cluster, then resume the result kept in this error's `partial_result`."
                    )
                continue
            losses[index] = 0
            done_before = records[index].n_done
            records[index] = records[index].committed(output)
            if output.n_rows:
                bar.advance(done_before, output.rows, chain=index)
            if output.error is not None and error is None:
                error = output.error.unpack(target_file) if isinstance(output.error, TravellingError) else output.error
            interrupted = interrupted or output.interrupted

    def submit_idle() -> None:
        """Sends the next chunk of every chain that needs one and has none out."""
        nonlocal error
        if not runner.connected():
            return
        busy = set(pending.values())
        for index, record in enumerate(records):
            if index in busy or record.n_done >= total or error is not None or interrupted:
                continue
            task = ChunkTask(record.chain_id, record.state, total - record.n_done, seconds)
            try:
                future = runner.submit(task)
            except cf.BrokenExecutor as exc:  # a user's pool that lost a worker stays broken
                error = RuntimeError(
                    f"the executor broke ({exc}); resume the result kept in this error's `partial_result` with "
                    "a working one: partial_result.resume(executor=...)."
                )
                error.__cause__ = exc
                return
            pending[future] = index
            if future.done():  # run in this process already: show it before the next chain runs
                collect({future})
                bar.tick()

    try:
        try:
            while True:
                error = error or runner.cluster_error()
                submit_idle()
                if error is not None or interrupted or all(r.n_done >= total for r in records):
                    break
                if not pending:  # every chunk ran in this process and is collected, or the cluster is away
                    if not runner.connected():
                        time.sleep(0.2)
                    continue
                finished, _ = cf.wait(pending, timeout=0.2, return_when=cf.FIRST_COMPLETED)
                collect(finished)
                bar.tick()
                error = error or runner.cluster_error()
                if error is not None or interrupted:
                    break
        except KeyboardInterrupt:
            interrupted = True
        # Stopped: let running chunks finish briefly, so their rows are kept; a second Ctrl-C
        # or the grace period ends that.
        try:
            deadline = time.monotonic() + STOP_GRACE_SECONDS
            while pending and time.monotonic() < deadline and runner.cluster_error() is None:
                finished, _ = cf.wait(pending, timeout=0.2, return_when=cf.FIRST_COMPLETED)
                collect(finished)
        except KeyboardInterrupt:
            interrupted = True
    finally:
        runner.close(list(pending), stopped=error is not None or interrupted)
        bar.close()
    return RunOutcome(records, error, interrupted)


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

