"""One chunk of one chain: the unit of work that travels to an executor.

A chunk starts from exact chain state (or from a start point for a new chain), runs for about
`seconds` of wall time and returns the new state with the rows it produced. Its result depends
only on its inputs, never on where or when it runs, so a chunk lost with its worker is simply
run again elsewhere and gives the same bits. A chunk in the run loop's own thread hands its
chain on live instead: its state is written as bytes only at the run's end.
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


@dataclass(eq=False)
class LiveChain:
    """An engine chain kept in this process from chunk to chunk, with the rows of its latest
    chunk: the engine appends each stretch's rows to the journal's list as it advances the
    chain, so the chain's iteration is always the journal's start plus its rows, wherever a
    Ctrl-C lands."""

    chain: Any  # the engine Chain
    journal: tuple[int, list[dict[str, np.ndarray]]] | None = None  # (iteration at the chunk's start, its rows)


@dataclass(frozen=True, eq=False)
class LiveState:
    """A chain's state as its live chain at `iteration`, written as bytes only when the run ends
    (state_bytes): a chunk in the run loop's own thread, so nothing advances the chain after."""

    live: LiveChain
    iteration: int


@dataclass(frozen=True)
class ChunkTask:
    chain_id: int
    state: bytes | NewChain | LiveChain  # LiveChain: handed on within this process
    n_iter: int
    seconds: float
    live_state: bool = False  # the output's state a LiveState rather than bytes (the loop's own thread)


@dataclass
class ChunkOutput:
    """What a chunk gives back: the chain's new state with its rows, and how it ended. A driver
    yields these to the run loop, which commits them; errors travel here as values."""

    chain_id: int
    state: bytes | LiveState | None  # None: the chain keeps the state it had (it could not start)
    rows: dict[str, np.ndarray] = field(default_factory=dict)
    error: BaseException | TravellingError | None = None  # packed when the chunk ran in another process
    interrupted: bool = False
    chain: LiveChain | None = None  # the live chain whose state `state` is, when the chunk ran in this process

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


def open_chain(chain_id: int, state: bytes | NewChain, target: Any) -> Any:
    """The engine chain of a saved state (checked in full) or a new one; a failure names its chain."""
    try:
        if not isinstance(state, NewChain):
            return _engine.Chain.from_bytes(state, chain_id)
        return _engine.Chain(target, state.x0, seed=state.seed, chain_id=chain_id, **state.settings)
    except Exception as exc:
        exc.add_note(f"raised while {'starting' if isinstance(state, NewChain) else 'restoring'} chain {chain_id}")
        raise


def state_bytes(state: bytes | NewChain | LiveState) -> bytes | NewChain:
    """A state as a result keeps it: a live chain's written as bytes."""
    if not isinstance(state, LiveState):
        return state
    if state.live.chain.iteration != state.iteration:
        raise RuntimeError(f"chain {state.live.chain.chain_id} went on past the state asked for (iteration "
                           f"{state.live.chain.iteration}, not {state.iteration}); this is a bug of ludra_chains.")
    return state.live.chain.to_bytes()


def run_chunk(task: ChunkTask, target: Any) -> ChunkOutput:
    """Advances one chain for at most task.n_iter iterations and about task.seconds of time.

    `target` is the target itself in this process, a PackedTarget in other processes; in this
    process the output also carries the live chain, for the next chunk to continue without
    reading its bytes again. With task.live_state its state is that live chain, not bytes.

    Errors of the target come back as data in the output, with the rows completed before them;
    from another process packed with their traceback, as a TravellingError.
    A Ctrl-C in this process ends the chunk early; the engine keeps the rows of each stretch it
    runs in the chain's journal before Python runs again, so state and rows always agree.
    """
    here = not isinstance(target, PackedTarget)
    travelling = (lambda exc: exc) if here else TravellingError.pack
    target = unpack_target(target)
    if isinstance(task.state, LiveChain):
        live = task.state
    else:
        try:
            live = LiveChain(open_chain(task.chain_id, task.state, target))
        except Exception as exc:  # the run ends with this error, keeping what it has
            kept = None if isinstance(task.state, NewChain) else task.state
            return ChunkOutput(task.chain_id, kept, error=travelling(exc))
    chain = live.chain
    first_iteration = chain.iteration
    parts: list[dict[str, np.ndarray]] = []
    live.journal = (first_iteration, parts)

    error: BaseException | None = None
    interrupted = False
    try:
        done = 0
        step = 1
        started = time.perf_counter()
        while done < task.n_iter and error is None:
            n_now = min(step, task.n_iter - done)
            _, error = chain.run(target, n_now, parts)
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
    if isinstance(error, KeyboardInterrupt):  # Ctrl-C within the target
        interrupted, error = True, None
    elif error is not None:
        error = travelling(error)
    state = LiveState(live, chain.iteration) if task.live_state else chain.to_bytes()
    return ChunkOutput(task.chain_id, state, rows, error, interrupted, live if here else None)
