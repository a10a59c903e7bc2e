"""One chunk of one chain: the unit of work that travels to an executor.

A chunk starts from exact chain state (or from a start point for a new chain), runs for about
`seconds` of wall time and returns the new state with the rows it produced. Its result depends
only on its inputs, never on where or when it runs, so a chunk lost with its worker is simply
run again elsewhere and gives the same bits.
"""

from __future__ import annotations

import hashlib
import time
from dataclasses import dataclass, field
from typing import Any

import cloudpickle
import numpy as np

import ludra_chains._engine as _engine
from ludra_chains._remote import TravellingError

STAT_NAMES = tuple(name for name, _, _ in _engine.STAT_COLUMNS)  # the engine's per-draw statistics
ROW_NAMES = ("draws",) + STAT_NAMES


@dataclass(frozen=True)
class PackedTarget:
    """A target as bytes, with a key under which workers keep it unpickled between chunks."""

    blob: bytes
    key: str

    @classmethod
    def pack(cls, target: Any) -> PackedTarget:
        try:
            blob = cloudpickle.dumps(target)
        except Exception as exc:
            raise TypeError(
                f"the target cannot be sent to worker processes: cloudpickle failed with {exc!r}. "
                "Use executor=None, or a target whose closure holds only picklable objects."
            ) from exc
        return cls(blob, hashlib.sha256(blob).hexdigest())


@dataclass(frozen=True)
class NewChain:
    """What a chain is created from: its start point and its settings."""

    x0: np.ndarray
    seed: int
    settings: dict[str, Any]


@dataclass(frozen=True)
class ChunkTask:
    chain_id: int
    state: bytes | NewChain | Any  # Any: a live engine Chain, handed on within this process
    n_iter: int
    seconds: float


@dataclass
class ChunkOutput:
    """What a chunk gives back: the chain's new state with its rows, and how it ended. A driver
    yields these to the run loop, which commits them; errors travel here as values."""

    chain_id: int
    state: bytes | None  # None: the chain keeps the state it had (it could not start, or the chunk was dropped)
    rows: dict[str, np.ndarray] = field(default_factory=dict)
    error: BaseException | TravellingError | None = None  # packed when the chunk ran in another process
    interrupted: bool = False
    chain: Any = None  # the live engine Chain whose bytes `state` are, when the chunk ran in this process

    @property
    def n_rows(self) -> int:
        return len(self.rows["lp"]) if self.rows else 0


@dataclass(frozen=True)
class Progressed:
    """Counts of a chunk still running (a chain on a native thread), for the progress bar only:
    its iterations so far, the divergent sampling ones among them, and the step size and tree
    size of the last one."""

    chain_id: int
    done: int
    divergences: int
    step_size: float | None = None  # of its last iteration, when known
    tree_size: int | None = None


@dataclass(frozen=True)
class RunError:
    """An error of the run rather than of one chain's chunk: a broken pool, a lost cluster."""

    error: BaseException


# Unpickled targets, by key. A worker runs chunk after chunk of the same few targets.
_TARGET_CACHE: dict[str, Any] = {}
_TARGET_CACHE_SIZE = 4


def unpack_target(target: Any) -> Any:
    if not isinstance(target, PackedTarget):
        return target
    if target.key not in _TARGET_CACHE:
        while len(_TARGET_CACHE) >= _TARGET_CACHE_SIZE:
            _TARGET_CACHE.pop(next(iter(_TARGET_CACHE)))
        _TARGET_CACHE[target.key] = cloudpickle.loads(target.blob)
    return _TARGET_CACHE[target.key]


def concatenate_rows(parts: list[dict[str, np.ndarray]], dim: int) -> dict[str, np.ndarray]:
    if not parts:
        return {"draws": np.empty((0, dim))} | {name: np.empty(0, dtype) for name, dtype, _ in _engine.STAT_COLUMNS}
    if len(parts) == 1:
        return parts[0]
    return {name: np.concatenate([part[name] for part in parts]) for name in ROW_NAMES}


def open_chain(chain_id: int, state: Any, target: Any) -> Any:
    """The engine chain of a saved state (checked in full), a live one as it is, or a new one; a
    failure names its chain."""
    if isinstance(state, _engine.Chain):
        return state
    try:
        if not isinstance(state, NewChain):
            return _engine.Chain.from_bytes(state, chain_id)
        return _engine.Chain(target, state.x0, seed=state.seed, chain_id=chain_id, **state.settings)
    except Exception as exc:
        exc.add_note(f"raised while {'starting' if isinstance(state, NewChain) else 'restoring'} chain {chain_id}")
        raise


def run_chunk(task: ChunkTask, target: Any) -> ChunkOutput:
    """Advances one chain for at most task.n_iter iterations and about task.seconds of time.

    `target` is the target itself in this process, a PackedTarget in other processes; in this
    process the output also carries the live chain, for the next chunk to continue without
    reading its bytes again.

    Errors of the target come back as data in the output, with the rows completed before them;
    from another process packed with their traceback, as a TravellingError.
    A Ctrl-C in this process ends the chunk early; should it land between the engine's return
    and the bookkeeping here, the chunk is dropped whole, so that state and rows always agree.
    """
    here = not isinstance(target, PackedTarget)
    travelling = (lambda exc: exc) if here else TravellingError.pack
    target = unpack_target(target)
    try:
        chain = open_chain(task.chain_id, task.state, target)
    except Exception as exc:  # the run ends with this error, keeping what it has
        kept = None if isinstance(task.state, NewChain) else task.state
        return ChunkOutput(task.chain_id, kept, error=travelling(exc))
    first_iteration = chain.iteration

    parts: list[dict[str, np.ndarray]] = []
    error: BaseException | None = None
    interrupted = False
    try:
        done = 0
        step = 1
        started = time.perf_counter()
        while done < task.n_iter and error is None:
            n_now = min(step, task.n_iter - done)
            rows, error = chain.run(target, n_now)
            parts.append(rows)
            done += n_now
            elapsed = time.perf_counter() - started
            if elapsed >= task.seconds:
                break
            # Grow the step towards the time left, at most doubling, so that one slow stretch
            # of iterations cannot overrun the budget by much.
            per_iter = elapsed / done
            step = max(1, min(2 * done, int((task.seconds - elapsed) / per_iter) if per_iter > 0 else 2 * done))
    except KeyboardInterrupt:
        interrupted = True

    rows = concatenate_rows(parts, chain.dim)
    if chain.iteration - first_iteration != len(rows["lp"]):
        return ChunkOutput(task.chain_id, None, concatenate_rows([], chain.dim), interrupted=True)
    if isinstance(error, KeyboardInterrupt):  # Ctrl-C within the target
        interrupted, error = True, None
    elif error is not None:
        error = travelling(error)
    return ChunkOutput(task.chain_id, chain.to_bytes(), rows, error, interrupted, chain if here else None)
