"""Argument checks shared by sample() and SampleResult: counts, and sizes that can be stored."""

from __future__ import annotations

import math
import numbers
import os
from typing import Any, Mapping

import numpy as np

import ludra_chains._engine as _engine

# The largest index NumPy and the engine's row counts can hold.
MAX_INDEX = 2**63 - 1
# The engine's integer fields: seeds and iteration counts are unsigned 64-bit, the tree depth 32-bit.
MAX_UINT64 = 2**64 - 1
MAX_UINT32 = 2**32 - 1
# Per stored iteration of a chain: the statistics beside the d coordinates (8 bytes each at most).
STAT_COLUMNS = len(_engine.STAT_COLUMNS) + 1  # and reached_max_treedepth
# Per chain, copies of its state held at once: the engine's chain, its bytes, the result's record
# of them and a copy kept for a rollback.
STATE_COPIES = 4


def check_count(value: Any, name: str, minimum: int = 0, maximum: int = MAX_INDEX) -> int:
    """An integer in [minimum, maximum], or a ValueError naming the field."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < minimum:
        raise ValueError(f"{name} must be an integer of at least {minimum}, got {value!r}.")
    if value > maximum:
        limit = maximum + 1
        limit_text = f"2**{limit.bit_length() - 1}" if limit & maximum == 0 else str(limit)
        raise ValueError(f"{name} must be below {limit_text}, got {value!r}.")
    return int(value)


def machine_memory() -> int:
    """Bytes of physical memory, or MAX_INDEX where the system does not say."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return MAX_INDEX


def check_storable(chains: int, warmup: int, draws: int, dim: int, metric: str) -> None:
    """Refuses a run whose output could never be stored, before any target call: iteration
    counts beyond the index range are a ValueError naming the fields; rows and chain states that
    need more bytes than the machine has are a MemoryError giving the size."""
    iterations = warmup + draws
    if iterations > MAX_INDEX:
        raise ValueError(f"warmup + draws = {iterations} iterations per chain exceed the index range "
                         f"({MAX_INDEX}); ask for fewer.")
    values = chains * iterations * (dim + STAT_COLUMNS)
    if values > MAX_INDEX:
        raise ValueError(f"chains x (warmup + draws) x (d + {STAT_COLUMNS}) = {chains} x {iterations} x "
                         f"{dim + STAT_COLUMNS} values exceed the index range ({MAX_INDEX}); ask for fewer chains "
                         "or draws.")
    needed = 8 * values + chains * STATE_COPIES * _engine.state_bytes_bound(dim, metric=metric)
    available = machine_memory()
    if needed > available:
        raise MemoryError(f"chains={chains}, warmup={warmup}, draws={draws} with d={dim} need {needed} bytes "
                          f"({needed / 2**30:.3g} GiB) for the draws, statistics and chain states, but this machine "
                          f"has {available} bytes of memory; ask for fewer chains or draws.")



def variable_names(names: Any, dim: int) -> tuple[tuple[str, tuple[int, ...]], ...] | None:
    """None; d names of scalar variables; or a mapping name -> shape whose sizes add up to d."""
    if names is None:
        return None
    if isinstance(names, Mapping):
        pairs = []
        for name, shape in names.items():
            shape_tuple = (shape,) if isinstance(shape, numbers.Integral) else tuple(shape)
            if (not isinstance(name, str)
                    or not all(isinstance(s, numbers.Integral) and not isinstance(s, bool) and s >= 1
                               for s in shape_tuple)):
                raise ValueError(f"names maps variable names to shapes of positive sizes, got {name!r}: {shape!r}.")
            pairs.append((name, tuple(int(s) for s in shape_tuple)))
    else:
        if isinstance(names, str) or not all(isinstance(n, str) for n in names):
            raise TypeError("names must be a sequence of strings, or a mapping of names to shapes.")
        pairs = [(name, ()) for name in names]
    total = sum(math.prod(shape) for _, shape in pairs)  # Python integers: no overflow
    if total != dim:
        raise ValueError(f"names describe {total} coordinates, but the target has {dim}.")
    if len({name for name, _ in pairs}) != len(pairs):
        raise ValueError("names must be distinct.")
    return tuple(pairs)


def check_coords_dims(coords: Any, dims: Any, shapes: Mapping[str, tuple[int, ...]]
                      ) -> tuple[dict[str, list[Any]] | None, dict[str, list[str]] | None]:
    """coords {dimension: values} and dims {variable: [dimension per axis]}, as ArviZ's from_dict
    takes them, checked against the variables' shapes (draw axes excluded)."""
    if coords is not None and not isinstance(coords, Mapping):
        raise TypeError(f"coords must be a mapping of dimension names to coordinate values, got {type(coords).__name__}.")
    if dims is not None and not isinstance(dims, Mapping):
        raise TypeError(f"dims must be a mapping of variable names to lists of dimension names, got {type(dims).__name__}.")
    for name, values in (coords or {}).items():
        if np.ndim(values) != 1:
            raise ValueError(f"coords[{name!r}] must be a 1-D sequence of coordinate values, got {values!r}.")
    checked_coords = None if coords is None else {str(k): np.asarray(v).tolist() for k, v in coords.items()}
    checked_dims = None if dims is None else {}
    lengths: dict[str, tuple[int, str]] = {}
    for variable, names in (dims or {}).items():
        if variable not in shapes:
            raise ValueError(f"dims names the variable {variable!r}, which is not among the variables "
                             f"{sorted(shapes)}.")
        if isinstance(names, str):
            names = [names]
        names = list(names)
        shape = shapes[variable]
        if len(names) > len(shape):
            raise ValueError(f"dims gives {variable!r} {len(names)} dimension names, but it has {len(shape)} axes "
                             f"(shape {shape}).")
        for axis, dimension in enumerate(names):
            length = shape[axis]
            if checked_coords is not None and dimension in checked_coords and len(checked_coords[dimension]) != length:
                raise ValueError(f"coords[{dimension!r}] has {len(checked_coords[dimension])} values, but axis {axis} "
                                 f"of {variable!r} has length {length}.")
            if dimension in lengths and lengths[dimension][0] != length:
                raise ValueError(f"the dimension {dimension!r} has length {lengths[dimension][0]} in "
                                 f"{lengths[dimension][1]!r} but {length} in {variable!r}.")
            lengths[dimension] = (length, variable)
        checked_dims[variable] = names
    unused = sorted(set(checked_coords or {}) - set(lengths) - {"chain", "draw"})
    if unused:
        raise ValueError(f"coords {unused} name no dimension of any variable: give them in dims, as in "
                         f"dims={{'theta': [{unused[0]!r}]}}.")
    return checked_coords, checked_dims
