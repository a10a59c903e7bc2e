"""The chunk driver: chunks of every chain out to a Runner (this process, a pool, a cluster),
their outputs yielded to the run loop as they finish.

A chunk lost with its worker is sent again from the same state, so it gives the same bits; the
loop never sees it. Within this process the live engine chain of a committed chunk is handed to
the chain's next chunk, so its state is not read back from bytes (and checked) every chunk; in
the loop's own thread it is not written as bytes either until the run ends (the run loop's
with_state_bytes).
"""

from __future__ import annotations

import concurrent.futures as cf
import time
from typing import Any, Iterator, Sequence

from ludra_chains._chunk import ChunkOutput, ChunkTask, LiveChain, RunError
from ludra_chains._executors import ClusterLost, Runner, result_or_lost
from ludra_chains._remote import TravellingError, defining_file

# A chunk lost with its worker this many times in a row ends the run.
MAX_LOSSES = 5
# How long a wait for finished chunks lasts before the loop may redraw the bar.
POLL_SECONDS = 0.2


class ChunkDriver:
    def __init__(self, runner: Runner, target: Any, total: int, seconds: float, n_chains: int):
        self._total = total
        self._seconds = seconds
        self._runner = runner
        self._send_error: ClusterLost | None = None
        try:
            self._runner.send_target(target)
        except ClusterLost as exc:  # no worker to send it to: the run ends as a lost cluster's does
            self._send_error = exc
        except BaseException:
            self._runner.close([], stopped=True)
            raise
        self._target_file = defining_file(target)
        self._pending: dict[cf.Future, int] = {}  # chunk in flight -> its chain's index
        self._tasks: dict[int, ChunkTask] = {}  # the task of each chain's chunk in flight
        self._losses = [0] * n_chains
        self._live: dict[int, tuple[Any, LiveChain]] = {}  # index -> (committed state, the live chain it is)

    def events(self, records: Sequence[Any]) -> Iterator[ChunkOutput | RunError | None]:
        """Outputs of chunks until every chain reaches the total; None when nothing new came
        within a poll (the loop redraws). `records` are the loop's, each chain's latest commit."""
        if self._send_error is not None:
            yield RunError(self._send_error)
            return
        while True:
            cluster_error = self._runner.cluster_error()
            if cluster_error is not None:
                yield RunError(cluster_error)
            yield from self._submit_idle(records)
            if all(r.n_done >= self._total for r in records) and not self._pending:
                return
            if not self._pending:  # every chunk ran in this process and is collected, or the cluster is away
                if not self._runner.connected():
                    time.sleep(POLL_SECONDS)
                    yield None
                continue
            finished, _ = cf.wait(self._pending, timeout=POLL_SECONDS, return_when=cf.FIRST_COMPLETED)
            yield from self._collect(finished)
            yield None

    def drain(self, deadline: float) -> Iterator[ChunkOutput | RunError | None]:
        """After a stop: the outputs of chunks in flight that finish before `deadline`."""
        while self._pending and time.monotonic() < deadline and self._runner.cluster_error() is None:
            finished, _ = cf.wait(self._pending, timeout=POLL_SECONDS, return_when=cf.FIRST_COMPLETED)
            yield from self._collect(finished)

    def close(self, stopped: bool) -> None:
        self._runner.close(list(self._pending), stopped=stopped)

    def _submit_idle(self, records: Sequence[Any]) -> Iterator[ChunkOutput | RunError]:
        """Sends the next chunk of every chain that needs one and has none out; a chunk that ran
        at submission (in this process) is yielded at once, before the next chain runs."""
        if not self._runner.connected():
            return
        busy = set(self._pending.values())
        for index, record in enumerate(records):
            if index in busy or record.n_done >= self._total:
                continue
            task = ChunkTask(record.chain_id, self._state_to_send(index, record.state), self._total - record.n_done,
                             self._seconds, live_state=self._runner.in_this_thread)
            try:
                future = self._submit(index, task)
            except cf.BrokenExecutor as exc:  # a user's pool that lost a worker stays broken
                error = RuntimeError(
                    f"the executor broke ({exc}); resume the result kept in this error's `partial_result` with "
                    "a working one: partial_result.resume(executor=...)."
                )
                error.__cause__ = exc
                yield RunError(error)
                return
            if future.done():
                yield from self._collect({future})

    def _submit(self, index: int, task: ChunkTask) -> cf.Future:
        future = self._runner.submit(task)
        self._pending[future] = index
        self._tasks[index] = task
        return future

    def _state_to_send(self, index: int, state: Any) -> Any:
        """The live chain instead of the bytes it wrote, where the chunk runs in this process."""
        live = self._live.pop(index, None)
        if live is not None and live[0] is state and self._runner.in_process:
            return live[1]
        return state

    def _collect(self, futures: set[cf.Future]) -> Iterator[ChunkOutput]:
        """The outputs of finished chunks; a chunk lost with its worker is sent again."""
        for future in futures:
            index = self._pending.pop(future)
            output = result_or_lost(future)
            if output is None:
                yield from self._lost(index)
                continue
            self._losses[index] = 0
            if isinstance(output.error, TravellingError):
                output.error = output.error.unpack(self._target_file)
            if output.chain is not None:
                self._live[index] = (output.state, output.chain)
                output.chain = None
            yield output

    def _lost(self, index: int) -> Iterator[ChunkOutput]:
        task = self._tasks[index]
        if not self._runner.connected():  # sent again once the client is back, or the run ends
            return
        self._runner.recover()
        self._losses[index] += 1
        if self._losses[index] >= MAX_LOSSES:
            yield ChunkOutput(task.chain_id, None, error=RuntimeError(
                f"chain {task.chain_id} lost its worker {MAX_LOSSES} times in a row; "
                "check the cluster, then resume the result kept in this error's `partial_result`."
            ))
