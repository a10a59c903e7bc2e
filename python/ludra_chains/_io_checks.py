"""Checks that a saved result's parts agree, before load() returns it.

A file can be damaged, cut short, or put together by hand; loading it must not give a silent
wrong result. The checks run in two stages, so that memory stays bounded by what the metadata
promises: each array's shape and dtype are read from its .npy header (a few hundred bytes) and
compared with the metadata before the array itself is read; then each chain's state is checked
against its rows (iterations, dimension, last draw) and the run's settings. A refusal is one
ValueError naming the field.
"""

from __future__ import annotations

import math
import numbers
import zipfile
from typing import Any

import numpy as np

import ludra_chains._engine as _engine
from ludra_chains._checks import MAX_UINT32, MAX_UINT64, check_storable, machine_memory, variable_names
from ludra_chains._run import RunSettings

# The engine's rows and their dtypes (the kind and size; either byte order reads).
ROW_DTYPES = {"draws": "f8"} | {name: dtype for name, dtype, _ in _engine.STAT_COLUMNS}
# The keys of a never-started chain's settings, as sample() passes them to the engine (the bounds
# are saved as arrays of their own).
NEW_CHAIN_SETTINGS = set(_engine.DEFAULT_SETTINGS) - {"lower", "upper"}
DEFAULT_METRIC = _engine.DEFAULT_SETTINGS["metric"]
# The metadata is a JSON text; a file whose text is larger than this is not one save() wrote.
MAX_META_CHARACTERS = 1 << 28


class FileRefused(ValueError):
    """A saved file whose parts do not agree."""


def shown(value: Any) -> str:
    """A value of the file in a message: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def refuse(path: Any, field: str, why: str) -> FileRefused:
    """The refusal, one line of bounded length whatever the file holds."""
    field, why = (" ".join(text.split()) for text in (field, why))
    field = field if len(field) <= 80 else field[:77] + "..."
    why = why if len(why) <= 300 else why[:297] + "..."
    return FileRefused(f"{path}: field {field} {why}; this is not a file that SampleResult.save wrote "
                       "(damaged or edited), so it is not loaded.")


def array_header(data: np.lib.npyio.NpzFile, key: str) -> tuple[tuple[int, ...], np.dtype]:
    """The shape and dtype of one member of an .npz file, from its header alone."""
    with data.zip.open(key + ".npy") as member:
        version = np.lib.format.read_magic(member)
        if version == (1, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(member)
        elif version == (2, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(member)
        else:
            raise ValueError(f"npy format version {version}")
    return tuple(shape), np.dtype(dtype)


class FileCheck:
    """The checks of one file, each naming its field on refusal."""

    def __init__(self, path: Any, data: np.lib.npyio.NpzFile):
        self.path = path
        self.data = data

    def fail(self, field: str, why: str) -> FileRefused:
        return refuse(self.path, field, why)

    def header(self, key: str, field: str) -> tuple[tuple[int, ...], np.dtype]:
        if key not in self.data:
            raise self.fail(field, "is missing")
        try:
            return array_header(self.data, key)
        except (ValueError, zipfile.BadZipFile, OSError, EOFError) as exc:
            raise self.fail(field, f"has an unreadable array header ({exc})") from None

    def array(self, key: str, field: str, shape: tuple[int, ...], dtype: str) -> np.ndarray:
        """The array under `key`, read only once its header shows the shape and dtype wanted;
        in this machine's byte order."""
        got_shape, got_dtype = self.header(key, field)
        # Empty rows were saved as float64 whatever their column (before this check existed).
        empty = 0 in got_shape and got_dtype.kind in "biuf"
        if not empty and (got_dtype.hasobject or (got_dtype.kind, got_dtype.itemsize) != (np.dtype(dtype).kind, np.dtype(dtype).itemsize)):
            raise self.fail(field, f"holds {got_dtype}, not {np.dtype(dtype)}")
        if got_shape != shape:
            raise self.fail(field, f"has shape {got_shape}, but the metadata says {shape}")
        values = self.native(key, field)
        return values.astype(dtype) if empty else values

    def native(self, key: str, field: str) -> np.ndarray:
        """The array under `key` (its header already checked), in this machine's byte order."""
        try:
            values = self.data[key]
        except (ValueError, zipfile.BadZipFile, OSError, EOFError) as exc:
            raise self.fail(field, f"cannot be read ({exc})") from None
        return values if values.dtype.isnative else values.astype(values.dtype.newbyteorder("="))

    def groups(self, groups: Any, chains: int, draws: dict[str, int]) -> dict[str, dict[str, np.ndarray]]:
        """A model target's saved groups ({group: [variable names]} in the metadata), every
        header read before any array: the variables of a group in `draws` (the posteriors) are
        shaped (chains, its draws, ...), and all the groups together fit in this machine's memory."""
        if not isinstance(groups, dict) or not all(
                isinstance(names, list) and all(isinstance(name, str) for name in names) for names in groups.values()):
            raise self.fail("groups", f"is {shown(groups)}, not a mapping of group names to lists of variable names")
        keys: dict[str, dict[str, tuple[str, str]]] = {}
        total = 0
        for group, names in groups.items():
            for name in names:
                key, field = f"groups/{group}/{name}", f"groups.{group}.{name}"
                shape, dtype = self.header(key, field)
                if dtype.hasobject or dtype.kind not in "biufcUSMm":
                    raise self.fail(field, f"holds {dtype}, not numbers or text")
                if group in draws and shape[:2] != (chains, draws[group]):
                    raise self.fail(field, f"has shape {shape}, but the run has {chains} chains of {draws[group]} "
                                           f"{group} draws")
                total += math.prod(shape) * dtype.itemsize
                keys.setdefault(group, {})[name] = (key, field)
        if total > machine_memory():
            raise self.fail("groups", f"promise {total} bytes of arrays, more than this machine's memory")
        return {group: {name: self.native(key, field) for name, (key, field) in named.items()}
                for group, named in keys.items()}

    def meta_text(self) -> str:
        shape, dtype = self.header("meta", "meta")
        if shape != () or dtype.kind != "U" or dtype.itemsize > 4 * MAX_META_CHARACTERS:
            raise self.fail("meta", f"is {dtype} of shape {shape}, not the run's description as one text")
        return str(self.data["meta"])

    # --- values of the metadata -----------------------------------------------------------

    def integer(self, value: Any, field: str, minimum: int = 0, maximum: int = MAX_UINT64) -> int:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not minimum <= value <= maximum:
            raise self.fail(field, f"is {shown(value)}, not an integer in [{minimum}, {maximum}]")
        return int(value)

    def number(self, value: Any, field: str, low: float, high: float, low_included: bool = False) -> float:
        """A finite number between low and high, low excluded unless low_included."""
        if (isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value)
                or not (low <= value if low_included else low < value) or not value < high):
            raise self.fail(field, f"is {shown(value)}, not a number in {'[' if low_included else '('}{low}, {high})")
        return float(value)

    def settings(self, settings: Any, n_chains: int) -> dict[str, Any]:
        """The run's settings, as RunSettings takes them, with every value in its range."""
        if not isinstance(settings, dict):
            raise self.fail("settings", "is not a mapping")
        fields = set(RunSettings.__dataclass_fields__)
        for key in settings:
            if key not in fields:
                raise self.fail(f"settings.{key}", "is not a setting of a run")
        for key in ("chains", "warmup", "draws", "seed", "dim", "names"):
            if key not in settings:
                raise self.fail(f"settings.{key}", "is missing")
        out = dict(settings)
        out["chains"] = self.integer(settings["chains"], "settings.chains", 1)
        if out["chains"] != n_chains:
            raise self.fail("settings.chains", f"is {out['chains']}, but the file holds {n_chains} chains")
        for key in ("warmup", "draws", "seed"):
            out[key] = self.integer(settings[key], f"settings.{key}")
        out["dim"] = self.integer(settings["dim"], "settings.dim", 1)
        names = settings["names"]
        if names is not None:
            try:
                pairs = {name: tuple(shape) for name, shape in names}
                out["names"] = variable_names(pairs, out["dim"])
                if len(pairs) != len(names):
                    raise ValueError("names must be distinct.")
            except (TypeError, ValueError) as exc:
                raise self.fail("settings.names", f"do not describe the run's {out['dim']} coordinates ({exc})")
        if "chunk_seconds" in settings:
            out["chunk_seconds"] = self.number(settings["chunk_seconds"], "settings.chunk_seconds", 0.0, math.inf,
                                                 low_included=True)
        if settings.get("cores") is not None:
            out["cores"] = self.integer(settings["cores"], "settings.cores", 1, MAX_UINT32)
        if "target_accept" in settings:
            out["target_accept"] = self.number(settings["target_accept"], "settings.target_accept", -math.inf, math.inf)
        if "max_tree_depth" in settings:
            out["max_tree_depth"] = self.integer(settings["max_tree_depth"], "settings.max_tree_depth", 0, MAX_UINT32)
        if "metric" in settings and not isinstance(settings["metric"], str):
            raise self.fail("settings.metric", f"is {shown(settings['metric'])}, not a name")
        for key in ("target_accept", "max_tree_depth", "metric"):
            if key in settings:
                try:
                    _engine.check_settings(out["dim"], **{key: out[key]})  # the engine's ranges and names
                except ValueError as exc:
                    raise self.fail(f"settings.{key}", f"is {shown(out[key])}: {str(exc).rstrip('.')}") from None
        for key in ("coords", "dims"):
            if settings.get(key) is not None and not isinstance(settings[key], dict):
                raise self.fail(f"settings.{key}", "is not a mapping")
        if "warn" in settings and not isinstance(settings["warn"], bool):
            raise self.fail("settings.warn", f"is {shown(settings['warn'])}, not true or false")
        try:
            check_storable(out["chains"], out["warmup"], out["draws"], out["dim"], out.get("metric", DEFAULT_METRIC))
        except (ValueError, MemoryError) as exc:
            raise self.fail("settings.draws", f"asks for more than can be stored ({exc})") from None
        return out

    # --- one chain --------------------------------------------------------------------------

    def chain_meta(self, chain: Any, k: int, total: int) -> tuple[int, int, list[str]]:
        """(chain_id, n_done, row names) of chain k, each in its range."""
        where = f"chains[{k}]"
        if not isinstance(chain, dict):
            raise self.fail(where, "is not a mapping")
        chain_id = self.integer(chain.get("chain_id"), f"{where}.chain_id")
        if chain_id != k:
            raise self.fail(f"{where}.chain_id", f"is {chain_id}; the run's chains are numbered 0, 1, ... in order")
        n_done = self.integer(chain.get("n_done"), f"{where}.n_done", 0, total)
        rows = chain.get("rows")
        if not isinstance(rows, list) or sorted(rows) != sorted(ROW_DTYPES):
            raise self.fail(f"{where}.rows", f"is {shown(rows)}, not the names {sorted(ROW_DTYPES)}")
        return chain_id, n_done, rows

    def rows(self, k: int, n_done: int, dim: int) -> dict[str, np.ndarray]:
        rows = {}
        for name, dtype in ROW_DTYPES.items():
            shape = (n_done, dim) if name == "draws" else (n_done,)
            rows[name] = self.array(f"chain{k}/rows/{name}", f"chains[{k}].rows.{name}", shape, dtype)
        return rows

    def new_chain(self, chain: dict[str, Any], k: int, settings: dict[str, Any]) -> tuple[np.ndarray, int, dict]:
        """The start point, seed and engine settings of a chain that never started."""
        where = f"chains[{k}].new"
        new = chain["new"]
        if not isinstance(new, dict) or not isinstance(new.get("settings"), dict):
            raise self.fail(where, "is not a mapping with the chain's settings")
        seed = self.integer(new.get("seed"), f"{where}.seed")
        if seed != settings["seed"]:
            raise self.fail(f"{where}.seed", f"is {seed}, but the run's seed is {settings['seed']}")
        engine_settings = dict(new["settings"])
        for key in engine_settings:
            if key not in NEW_CHAIN_SETTINGS:
                raise self.fail(f"{where}.settings.{key}", "is not a chain setting")
        if engine_settings.get("warmup") != settings["warmup"]:
            raise self.fail(f"{where}.settings.warmup", f"is {shown(engine_settings.get('warmup'))}, but the run's "
                            f"warm-up is {settings['warmup']}")
        if engine_settings.get("metric") != settings.get("metric", DEFAULT_METRIC):
            raise self.fail(f"{where}.settings.metric", f"is {shown(engine_settings.get('metric'))}, but the run's "
                            f"metric is {shown(settings.get('metric', DEFAULT_METRIC))}")
        dim = settings["dim"]
        x0 = self.array(f"chain{k}/x0", f"chains[{k}].x0", (dim,), "f8")
        if not np.all(np.isfinite(x0)):
            raise self.fail(f"chains[{k}].x0", "is not finite")
        bounds = [f"chain{k}/{side}" in self.data for side in ("lower", "upper")]
        if any(bounds):
            for side in ("lower", "upper"):
                engine_settings[side] = self.array(f"chain{k}/{side}", f"chains[{k}].{side}", (dim,), "f8")
        return x0, seed, engine_settings

    def state(self, k: int, chain_id: int, n_done: int, rows: dict[str, np.ndarray], settings: dict[str, Any]
              ) -> bytes:
        """Chain k's state bytes, refused unless they agree with its rows and the run."""
        where = f"chains[{k}].state"
        shape, _ = self.header(f"chain{k}/state", where)
        if len(shape) != 1:
            raise self.fail(where, f"has shape {shape}, not a row of bytes")
        state = self.array(f"chain{k}/state", where, shape, "u1").tobytes()
        try:
            chain = _engine.Chain.from_bytes(state, chain_id)
        except ValueError as exc:
            raise self.fail(where, f"is refused by the engine: {exc}") from None
        if chain.iteration != n_done:
            raise self.fail(f"chains[{k}].n_done", f"is {n_done}, but the chain's state has done {chain.iteration} "
                            "iterations")
        if chain.dim != settings["dim"]:
            raise self.fail(where, f"has {chain.dim} coordinates, but the run has {settings['dim']}")
        if chain.warmup != settings["warmup"]:
            raise self.fail(where, f"has a warm-up of {chain.warmup}, but the run's is {settings['warmup']}")
        engine_settings = chain.settings
        for key in ("metric", "target_accept", "max_tree_depth"):
            if key in settings and engine_settings[key] != settings[key]:
                raise self.fail(where, f"has {key} {shown(engine_settings[key])}, but the run's is {shown(settings[key])}")
        if n_done > 0 and rows["draws"][-1].tobytes() != chain.point.tobytes():
            raise self.fail(where, "is at another point than the chain's last draw (another chain's or run's state)")
        return state
