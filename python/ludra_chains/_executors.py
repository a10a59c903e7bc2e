"""Where chunks run: this process, a pool of worker processes, a user's Executor or a Dask cluster.

Every kind is driven through the concurrent.futures interface. What differs is how lost workers
are replaced, how a lost cluster is noticed, and how workers are stopped on Ctrl-C.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import signal
import sys
import time
from typing import Any, Callable

from ludra_chains._chunk import ChunkOutput, ChunkTask, PackedTarget, run_chunk

ExecutorSpec = Any  # None | "processes" | concurrent.futures.Executor | distributed.Client

# Idle worker processes of "processes" wait this long for the next run (a resume, say), then exit.
POOL_IDLE_SECONDS = 30.0
# A Dask client that has not reached its scheduler for this long ends the run, with the draws so
# far kept for a resume; a closed client ends it at once. (distributed itself gives up
# reconnecting after its own connect timeout, 30 s by default, and closes the client.)
DASK_LOST_SECONDS = 45.0


def _distributed() -> Any:
    """The distributed package if it is loaded: a Client cannot exist before it is imported."""
    return sys.modules.get("distributed")


def is_dask_client(executor: Any) -> bool:
    distributed = _distributed()
    return distributed is not None and isinstance(executor, distributed.Client)


def check_executor(executor: ExecutorSpec) -> None:
    if executor is None or executor == "processes":
        return
    if isinstance(executor, cf.Executor):
        broken = getattr(executor, "_broken", False)  # set by CPython's pools once a worker died
        if broken:
            raise RuntimeError(f"the executor {type(executor).__name__} is broken ({broken}): a pool that lost a "
                               "worker stays broken. Pass a new one, as in result.resume(executor=new_pool).")
        return
    if is_dask_client(executor):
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


def pool_size(n_chains: int, workers: int | None = None) -> int:
    """The worker processes of executor="processes": one per chain, at most `workers` (cores)."""
    return max(1, min(n_chains, workers or usable_cpus()))


def process_pool(size: int) -> cf.Executor:
    """loky's reusable pool: the same warm workers run after run (and sample() after sample()),
    a new pool when one broke. loky's workers do not run the main script again."""
    import loky  # a tenth of the package's import time, needed only by executor="processes"

    return loky.get_reusable_executor(max_workers=size, timeout=POOL_IDLE_SECONDS, initializer=_ignore_sigint)


def start_numba_workers(size: int) -> cf.Executor:
    """Starts the pool of `size` workers now, each importing numba in the background, so that a
    numba target sent to them later finds them ready: called before a model compiles in this
    process, whose time the workers' start then overlaps. Returns the pool."""
    pool = process_pool(size)
    for _ in range(size):
        pool.submit(_import_numba)
    return pool


def _import_numba() -> None:
    # Most of a worker's start for a numba target; _numba_code.load does the rest in milliseconds.
    from ludra_chains._numba_code import runtime_context

    runtime_context()


class Runner:
    """Submits chunk tasks, replaces lost workers where it owns them, and notices a lost cluster."""

    def __init__(self, executor: ExecutorSpec, n_chains: int, workers: int | None = None):
        self.spec = executor
        self._dask = is_dask_client(executor)
        self._pool_size = pool_size(n_chains, workers)
        self._packed: PackedTarget | None = None
        self._sent: Any = None  # the target as chunks receive it
        self._unreachable_since: float | None = None
        self._workerless_since: float | None = None
        self._workers_checked_at = -1.0
        self._dask_futures: dict[cf.Future, Any] = {}  # running chunks' Dask futures, to cancel at the end
        # Chunks run in this process: the target (and a live chain) goes to them as itself.
        self.in_process = executor is None or isinstance(executor, cf.ThreadPoolExecutor)
        # Chunks run at submission in the run loop's thread, so none outlives the run.
        self.in_this_thread = executor is None
        self._executor: cf.Executor | None
        if executor is None:
            self._executor = InlineExecutor()
        elif executor == "processes":
            self._executor = None  # started at the first chunk, once the target has been packed
        elif self._dask:
            self._executor = None  # chunks go through client.submit, each seen through _dask_view
        else:
            self._executor = executor

    def _pool(self) -> cf.Executor:
        return process_pool(self._pool_size)

    def send_target(self, target: Any) -> None:
        """Keeps the target as chunks receive it: itself in this process (threads included), as
        bytes elsewhere. A Dask cluster gets it once, on every worker, rather than with each chunk."""
        if self.in_process:
            self._sent = target
            return
        self._packed = PackedTarget.pack(target)
        if not self._dask:
            self._sent = self._packed
            return
        try:
            self._sent = self._scatter()
        except (TimeoutError, OSError, ValueError) as exc:  # "No valid workers found", or no scheduler
            raise ClusterLost(self._lost_message(f"the target could not be sent to any worker: {exc}")) from exc

    def _scatter(self) -> Any:
        return self.spec.scatter(self._packed, broadcast=True, hash=False, timeout=DASK_LOST_SECONDS)

    def submit(self, task: ChunkTask) -> cf.Future:
        if self._dask:
            # pure=False: two chunks with equal inputs are still two runs to do.
            dask_future = self.spec.submit(run_chunk, task, self._sent, pure=False)
            future = _dask_view(dask_future)
            self._dask_futures[future] = dask_future
            # Dropped once done: a Dask future held keeps its result in the cluster's memory.
            future.add_done_callback(lambda done: self._dask_futures.pop(done, None))
            return future
        if self.spec != "processes":
            return self._executor.submit(run_chunk, task, self._sent)
        self._executor = self._pool()
        try:
            return self._executor.submit(run_chunk, task, self._sent)
        except cf.BrokenExecutor:  # broke since we got it: the next one is new
            self._executor = self._pool()
            return self._executor.submit(run_chunk, task, self._sent)

    def recover(self) -> None:
        """After a chunk was lost with its worker: scatter the target again when its copies died
        with their workers, or send it with each chunk from now on if that fails. (Our own
        broken pool is replaced at the next submit; Dask moves lost tasks by itself; a user's
        broken pool ends the run.)"""
        if not self._dask or self._sent is self._packed or not self.connected():
            return
        if self._sent.status != "finished":
            try:
                if not self.spec.scheduler_info(n_workers=0).get("n_workers", 1):
                    raise TimeoutError("no worker to scatter to")  # scatter would wait DASK_LOST_SECONDS
                self._sent = self._scatter()
            except Exception:  # noqa: BLE001 - workers still dying or not back: send it with each task
                self._sent = self._packed

    def connected(self) -> bool:
        """False while a Dask client is away from its scheduler: chunks then wait, and what is
        lost meanwhile is not the workers' fault."""
        return not self._dask or self.spec.status == "running"

    def cluster_error(self) -> RuntimeError | None:
        """The error that ends the run when a Dask client is closed or has not reached its
        scheduler for DASK_LOST_SECONDS; None while it is fine."""
        if not self._dask:
            return None
        status = self.spec.status
        if status == "running":
            self._unreachable_since = None
            return self._no_workers_error()
        now = time.monotonic()
        if self._unreachable_since is None:
            self._unreachable_since = now
        if status not in ("closing", "closed") and now - self._unreachable_since < DASK_LOST_SECONDS:
            return None
        return ClusterLost(self._lost_message(f"the Dask client was closed or lost its scheduler (client status: "
                                              f"{status!r})"))

    def _no_workers_error(self) -> ClusterLost | None:
        """The error that ends the run once the cluster has had no worker for DASK_LOST_SECONDS:
        chunks would wait for one forever."""
        now = time.monotonic()
        if now - self._workers_checked_at < 1.0:
            return None
        self._workers_checked_at = now
        try:
            n_workers = self.spec.scheduler_info(n_workers=0).get("n_workers", 1)
        except Exception:  # noqa: BLE001 - the scheduler is away: cluster_error's own clock runs
            return None
        if n_workers:
            self._workerless_since = None
            return None
        if self._workerless_since is None:
            self._workerless_since = now
        if now - self._workerless_since < DASK_LOST_SECONDS:
            return None
        return ClusterLost(self._lost_message(f"the Dask cluster has had no worker for {DASK_LOST_SECONDS:.0f} s"))

    @staticmethod
    def _lost_message(what: str) -> str:
        return (f"{what}. The draws so far are kept in this error's `partial_result`: connect a new client (or "
                "start workers) and call `partial_result.resume(executor=client)`.")

    def close(self, futures: list[cf.Future], stopped: bool) -> None:
        """Cancels what has not started. `stopped` (Ctrl-C or an error): our own worker processes
        are killed, none left running; after a complete run they stay for the next one."""
        for future in futures:
            future.cancel()
        if self.spec == "processes" and self._executor is not None and (stopped or futures):
            self._executor.shutdown(wait=True, kill_workers=True)
        elif self._dask and self.spec.status == "running":
            self.spec.cancel([self._dask_futures[f] for f in futures if f in self._dask_futures])


class ClusterLost(RuntimeError):
    """The Dask cluster is gone (client closed, scheduler or every worker lost): the run ends
    with its draws so far."""


def _dask_view(dask_future: Any) -> cf.Future:
    """A concurrent.futures view of a Dask future that always ends: with its result, its error,
    or cancelled when the task or its result is lost. Dask's own executor view never ended when
    a finished chunk's result died with its worker and its rerun was cancelled for want of the
    scattered target lost with it: the run waited forever."""
    view: cf.Future = cf.Future()
    view.set_running_or_notify_cancel()

    def settle(done: Any) -> None:
        try:
            if done.status == "finished":
                view.set_result(done.result(timeout=DASK_LOST_SECONDS))
            elif done.status == "error":
                view.set_exception(done.exception(timeout=DASK_LOST_SECONDS))
            else:  # cancelled or lost: the chunk is run again from its chain's state
                view.set_exception(cf.CancelledError(f"Dask task {done.key} ended {done.status}"))
        except Exception as exc:  # noqa: BLE001 - finished or failed, then lost before it was gathered
            view.set_exception(cf.CancelledError(f"the outcome of Dask task {done.key} was lost: {exc!r}"))

    dask_future.add_done_callback(settle)
    return view


def result_or_lost(future: cf.Future) -> ChunkOutput | None:
    """The chunk's output, or None when the infrastructure lost it (dead worker, broken pool)."""
    try:
        return future.result()
    except (cf.CancelledError, cf.BrokenExecutor, OSError, EOFError):
        return None
    except Exception as exc:  # noqa: BLE001 - every other failure here is the cluster's, not the target's
        distributed = _distributed()
        if distributed is not None and isinstance(exc, distributed.KilledWorker):
            return None
        raise
