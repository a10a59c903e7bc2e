"""Where chunks run: this process, an own process pool, a user's Executor or a Dask cluster.

Every kind is driven through the concurrent.futures interface. What differs is what happens when
workers are lost and how the workers are stopped on Ctrl-C.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import signal
from typing import Any, Callable

from ludra_chains._chunk import ChunkOutput, ChunkTask, PackedTarget, run_chunk

ExecutorSpec = Any  # None | "processes" | concurrent.futures.Executor | distributed.Client


def is_dask_client(executor: Any) -> bool:
    return type(executor).__module__.split(".")[0] == "distributed" and hasattr(executor, "get_executor")


def check_executor(executor: ExecutorSpec) -> None:
    if executor is None or executor == "processes":
        return
    if isinstance(executor, cf.Executor) or is_dask_client(executor):
        return
    raise TypeError(
        f"executor must be None, \"processes\", a concurrent.futures.Executor or a dask.distributed.Client, "
        f"got {executor!r}."
    )


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


class InlineExecutor(cf.Executor):
    """Runs each chunk at submission, in this process: chains take turns chunk by chunk."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future:
        future: cf.Future = cf.Future()
        future.set_running_or_notify_cancel()
        future.set_result(fn(*args, **kwargs))
        return future


def _ignore_sigint() -> None:
    # Ctrl-C at a terminal reaches the whole process group; the parent alone decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class Runner:
    """Submits chunk tasks and replaces lost workers where it owns them."""

    def __init__(self, executor: ExecutorSpec, n_chains: int, workers: int | None = None):
        self.spec = executor
        self._n_chains = n_chains
        self._workers = workers  # own pool's size; None: the CPU count
        self._own_pool: cf.ProcessPoolExecutor | None = None
        if executor is None:
            self._executor: cf.Executor = InlineExecutor()
        elif executor == "processes":
            self._executor = self._new_pool()
        elif is_dask_client(executor):
            # pure=False: two chunks with equal inputs are still two runs to do.
            self._executor = executor.get_executor(pure=False)
        else:
            self._executor = executor

    def _new_pool(self) -> cf.ProcessPoolExecutor:
        workers = max(1, min(self._n_chains, self._workers or usable_cpus()))
        self._own_pool = cf.ProcessPoolExecutor(
            max_workers=workers, mp_context=multiprocessing.get_context("spawn"), initializer=_ignore_sigint
        )
        return self._own_pool

    def send_target(self, target: Any) -> Any:
        """The target as chunks receive it: itself in this process (threads included), as bytes
        elsewhere. A Dask cluster gets it once, on every worker, rather than with each chunk."""
        if self.spec is None or isinstance(self.spec, cf.ThreadPoolExecutor):
            return target
        packed = PackedTarget.pack(target)
        if is_dask_client(self.spec):
            return self.spec.scatter(packed, broadcast=True, hash=False)
        return packed

    def submit(self, task: ChunkTask, target: Any) -> cf.Future:
        try:
            return self._executor.submit(run_chunk, task, target)
        except cf.BrokenExecutor:
            self.replace_broken()
            return self._executor.submit(run_chunk, task, target)

    def replace_broken(self) -> None:
        """A worker died and took its pool with it: carry on with a fresh pool of our own.

        Only a broken process pool needs this; Dask moves lost tasks by itself and its futures
        are simply resubmitted. A user's broken pool is left to the user.
        """
        if not getattr(self._executor, "_broken", False):
            return
        if self._own_pool is not None:
            self._stop_pool(self._own_pool)
        self._executor = self._new_pool()

    @staticmethod
    def _stop_pool(pool: cf.ProcessPoolExecutor) -> None:
        processes = list(getattr(pool, "_processes", {}).values())
        pool.shutdown(wait=False, cancel_futures=True)
        for process in processes:
            if process.is_alive():
                process.terminate()
        for process in processes:
            process.join(timeout=5)
            if process.is_alive():
                process.kill()
                process.join()

    def close(self, futures: list[cf.Future]) -> None:
        """Cancels what has not started; stops own worker processes, none left behind."""
        for future in futures:
            future.cancel()
        if self._own_pool is not None:
            self._stop_pool(self._own_pool)
            self._own_pool = None
        elif is_dask_client(self.spec):
            self._executor.shutdown(wait=False)


def result_or_lost(future: cf.Future) -> ChunkOutput | None:
    """The chunk's output, or None when the infrastructure lost it (dead worker, broken pool)."""
    try:
        return future.result()
    except cf.CancelledError:
        return None
    except cf.BrokenExecutor:
        return None
    except Exception as exc:  # noqa: BLE001 - every other failure here is the cluster's, not the target's
        if type(exc).__name__ == "KilledWorker" or isinstance(exc, (OSError, EOFError)):
            return None
        raise
