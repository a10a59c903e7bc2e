"""The run of a compiled target in this process: every chain at once on native threads.

The chains run in one engine call each, with the GIL released; this thread only polls their
counters for the progress bar and waits for Ctrl-C, which stops every chain after its current
iteration. No chunks are needed: the draws are those of any other split of the run.
"""

from __future__ import annotations

from ludra_chains import _engine
from ludra_chains._chunk import ChunkOutput, open_chain

# How often the progress bar and Ctrl-C are looked at.
POLL_SECONDS = 0.1


def run_on_threads(records, target, total: int, bar, threads: int):
    """Runs every chain to `total` iterations on `threads` native threads, or until a stop,
    showing them on `bar` (the runner's Progress, closed here).

    Returns (records, error, interrupted): the chain records advanced, the first error, and
    whether Ctrl-C stopped the run. The runner makes its run record of these.
    """
    records = list(records)
    chains = []
    for record in records:
        try:
            chains.append(open_chain(record.chain_id, record.state, target))
        except Exception as exc:
            bar.close()
            return records, exc, False
    n_iter = [max(0, total - r.n_done) for r in records]
    shown = [0] * len(records)
    shown_divergences = [0] * len(records)

    def show() -> None:
        for k, (done, divergent) in enumerate(zip(run.done(), run.divergences())):
            if done > shown[k]:
                bar.advance_counts(records[k].n_done + shown[k], done - shown[k], divergent - shown_divergences[k],
                                  chain=k)
                shown[k], shown_divergences[k] = done, divergent
        bar.tick()

    interrupted = False
    try:
        run = _engine.ThreadedRun(chains, target, n_iter, threads)
        try:
            while not run.wait(POLL_SECONDS):
                show()
        except KeyboardInterrupt:
            interrupted = True
            run.stop()
        # A second Ctrl-C while the threads finish their current iteration changes nothing.
        while True:
            try:
                if run.wait(POLL_SECONDS):
                    break
            except KeyboardInterrupt:
                run.stop()
        show()
        results = run.results()
    finally:
        bar.close()

    error = None
    for k, (rows, failure) in enumerate(results):
        output = ChunkOutput(records[k].chain_id, chains[k].to_bytes(), rows, failure, False)
        if failure is not None:
            failure.__dict__.pop("ludra_partial", None)  # its rows are `rows` already
            error = error or failure
        records[k] = records[k].committed(output)
    return records, error, interrupted
