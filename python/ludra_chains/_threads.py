"""The thread driver: a compiled target's chains in this process, all at once on native threads.

The chains run in one engine call each, with the GIL released; this driver polls their counters
for the run loop's progress bar and yields each chain's output once the threads end. A stop ends
every chain after its current iteration. No chunks are needed: the draws are those of any other
split of the run.
"""

from __future__ import annotations

from typing import Any, Iterator, Sequence

import ludra_chains._engine as _engine
from ludra_chains._chunk import ChunkOutput, Progressed, open_chain

# How often the counters and Ctrl-C are looked at.
POLL_SECONDS = 0.1


class ThreadDriver:
    def __init__(self, target: Any, total: int, threads: int):
        self._target = target
        self._total = total
        self._threads = threads
        self._run: Any = None
        self._chains: list[Any] = []
        self._ids: list[int] = []
        self._left: list[ChunkOutput] = []  # outputs of ended threads not yet yielded

    def events(self, records: Sequence[Any]) -> Iterator[ChunkOutput | Progressed | None]:
        """Progress while the threads run, then every chain's output; a chain that cannot be
        opened ends the run before any starts."""
        self._ids = [r.chain_id for r in records]
        for record in records:
            try:
                self._chains.append(open_chain(record.chain_id, record.state, self._target))
            except Exception as exc:  # noqa: BLE001 - the loop raises it
                yield ChunkOutput(record.chain_id, None, error=exc)
                return
        self._run = _engine.ThreadedRun(self._chains, self._target,
                                        [max(0, self._total - r.n_done) for r in records], self._threads)
        while not self._run.wait(POLL_SECONDS):
            yield from self._progress()
            yield None
        self._ended()
        yield from self._outputs()

    def drain(self, deadline: float) -> Iterator[ChunkOutput | Progressed]:
        """After a stop: every chain's output once its thread ends (after its current
        iteration, whatever the deadline; a second Ctrl-C changes nothing)."""
        if self._run is not None:
            self._run.stop()
            while True:
                try:
                    if self._run.wait(POLL_SECONDS):
                        break
                except KeyboardInterrupt:
                    self._run.stop()
            self._ended()
        yield from self._outputs()

    def close(self, stopped: bool) -> None:
        if self._run is not None:
            self._run.stop()
            while not self._run.wait(POLL_SECONDS):
                pass

    def _progress(self) -> Iterator[Progressed]:
        for chain_id, done, divergences, last in zip(self._ids, self._run.done(), self._run.divergences(),
                                                     self._run.last_steps()):
            yield Progressed(chain_id, done, divergences, *(last or (None, None)))

    def _ended(self) -> None:
        """Each chain's rows and state, its error as a value, kept until yielded."""
        run, self._run = self._run, None
        self._left = [ChunkOutput(chain_id, chain.to_bytes(), rows, error)
                      for chain_id, chain, (rows, error) in zip(self._ids, self._chains, run.results())]

    def _outputs(self) -> Iterator[ChunkOutput]:
        while self._left:
            yield self._left.pop(0)
