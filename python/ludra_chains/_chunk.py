"""One chunk of one chain: the unit of work that travels to an executor.

A chunk starts from exact chain state (or from a start point for a new chain), runs for about
`seconds` of wall time and returns the new state with the rows it produced. Its result depends
only on its inputs, never on where or when it runs, so a chunk lost with its worker is simply
run again elsewhere and gives the same bits.
"""

from __future__ import annotations

import hashlib
import pickle
import time
from dataclasses import dataclass, field
from typing import Any

import cloudpickle
import numpy as np

from ludra_chains import _engine

STAT_NAMES = ("lp", "step_size", "tree_depth", "n_steps", "diverging", "energy", "acceptance_rate", "energy_error")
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
    state: bytes | NewChain
    n_iter: int
    seconds: float


@dataclass
class ChunkOutput:
    chain_id: int
    state: bytes | None  # None only when the chain could not even be created
    rows: dict[str, np.ndarray] = field(default_factory=dict)
    error: BaseException | None = None
    interrupted: bool = False

    @property
    def n_rows(self) -> int:
        return len(self.rows["lp"]) if self.rows else 0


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
        empty = {name: np.empty(0) for name in STAT_NAMES}
        empty["diverging"] = np.empty(0, dtype=bool)
        empty["draws"] = np.empty((0, dim))
        return empty
    if len(parts) == 1:
        return parts[0]
    return {name: np.concatenate([part[name] for part in parts]) for name in ROW_NAMES}


def open_chain(chain_id: int, state: Any, target: Any) -> Any:
    """The engine chain of a saved state, or a new one; a failed start names its chain."""
    if not isinstance(state, NewChain):
        return _engine.Chain.from_bytes(state, chain_id)
    try:
        return _engine.Chain(target, state.x0, seed=state.seed, chain_id=chain_id, **state.settings)
    except Exception as exc:
        exc.add_note(f"raised while starting chain {chain_id}")
        raise


def _travels(error: BaseException) -> BaseException:
    """The error itself if it survives pickling, else a RuntimeError that tells what it was."""
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        stand_in = RuntimeError(f"{type(error).__name__}: {error}")
        for note in getattr(error, "__notes__", []):
            stand_in.add_note(note)
        return stand_in


def run_chunk(task: ChunkTask, target: Any) -> ChunkOutput:
    """Advances one chain for at most task.n_iter iterations and about task.seconds of time.

    `target` is the target itself in this process, a PackedTarget in other processes.

    Errors of the target come back as data in the output, with the rows completed before them.
    A Ctrl-C in this process ends the chunk early; should it land between the engine's return
    and the bookkeeping here, the chunk is dropped whole, so that state and rows always agree.
    """
    target = unpack_target(target)
    if isinstance(task.state, NewChain):
        try:
            chain = open_chain(task.chain_id, task.state, target)
        except Exception as exc:
            return ChunkOutput(task.chain_id, None, error=_travels(exc))
    else:
        chain = open_chain(task.chain_id, task.state, target)
    first_iteration = chain.iteration

    parts: list[dict[str, np.ndarray]] = []
    error: BaseException | None = None
    interrupted = False
    try:
        done = 0
        step = 1
        started = time.perf_counter()
        while done < task.n_iter:
            n_now = min(step, task.n_iter - done)
            parts.append(chain.advance(target, n_now))
            done += n_now
            elapsed = time.perf_counter() - started
            if elapsed >= task.seconds:
                break
            # Grow the step towards the time left, at most doubling, so that one slow stretch
            # of iterations cannot overrun the budget by much.
            per_iter = elapsed / done
            step = max(1, min(2 * done, int((task.seconds - elapsed) / per_iter) if per_iter > 0 else 2 * done))
    except (Exception, KeyboardInterrupt) as exc:
        partial = exc.__dict__.pop("ludra_partial", None)
        if partial is not None:
            parts.append(partial)
        interrupted = isinstance(exc, KeyboardInterrupt)
        error = None if interrupted else _travels(exc)

    rows = concatenate_rows(parts, chain.dim)
    if chain.iteration - first_iteration != len(rows["lp"]):
        if isinstance(task.state, NewChain):
            return ChunkOutput(task.chain_id, None, interrupted=True)
        return ChunkOutput(task.chain_id, task.state, concatenate_rows([], chain.dim), interrupted=True)
    return ChunkOutput(task.chain_id, chain.to_bytes(), rows, error, interrupted)
