"""A result saved as one .npz file: every chain's rows and exact state, and the run's settings.

NumPy's own format, read with allow_pickle=False: loading a file runs no code from it, the floats
come back bit for bit, and nothing beyond NumPy is needed. The target is code, so it is not saved;
load() takes it again. For analysis files, to_arviz().to_netcdf() or .to_zarr() write the DataTree.
"""

from __future__ import annotations

import json
import math
import os
import tempfile
import zipfile
from typing import Any

import numpy as np

from ludra_chains._chunk import NewChain, concatenate_rows
from ludra_chains._io_checks import ROW_DTYPES, FileCheck, refuse, shown
from ludra_chains._run import ChainRecord

FORMAT = "ludra_chains.SampleResult"
VERSION = 1


def _plain(value: Any) -> Any:
    """Settings as JSON takes them: tuples as lists, arrays as lists."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (tuple, list)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


def write(path: Any, records: list[ChainRecord], settings: dict[str, Any], executor: Any, interrupted: bool,
          groups: dict[str, dict[str, np.ndarray]] | None = None, sampling_time: float | None = None) -> None:
    """Writes the records and the run's settings (RunSettings' fields) to one .npz file, and
    `groups` ({group: {variable: array}}, a model target's variables and data) and the seconds
    of sampling beside them."""
    arrays: dict[str, np.ndarray] = {}
    saved_groups = {}
    for group, variables in (groups or {}).items():
        kept = [name for name, value in variables.items() if np.asarray(value).dtype.kind in "biufcUSMm"]
        arrays.update({f"groups/{group}/{name}": np.asarray(variables[name]) for name in kept})
        saved_groups[group] = kept
    chains = []
    for k, record in enumerate(records):
        rows = concatenate_rows(list(record.parts), settings["dim"])
        for name, values in rows.items():
            arrays[f"chain{k}/rows/{name}"] = values
        chain: dict[str, Any] = {"chain_id": record.chain_id, "n_done": record.n_done, "rows": sorted(rows)}
        if isinstance(record.state, NewChain):  # never started: its start point and settings
            arrays[f"chain{k}/x0"] = record.state.x0
            for bound in ("lower", "upper"):
                if bound in record.state.settings:
                    arrays[f"chain{k}/{bound}"] = np.asarray(record.state.settings[bound])
            chain["new"] = {"seed": record.state.seed,
                            "settings": {k2: v for k2, v in record.state.settings.items() if k2 not in ("lower", "upper")}}
        else:
            arrays[f"chain{k}/state"] = np.frombuffer(record.state, dtype=np.uint8)
        chains.append(chain)
    meta = {"format": FORMAT, "version": VERSION, "settings": _plain(settings),
            "executor": executor if executor in (None, "processes") else None, "interrupted": interrupted,
            "chains": chains, "groups": saved_groups}
    if sampling_time is not None:
        meta["sampling_time"] = float(sampling_time)
    try:
        arrays["meta"] = np.array(json.dumps(meta))
    except TypeError as exc:
        raise TypeError(f"the result's settings cannot be saved ({exc}); coords must hold numbers or strings.") from exc
    write_atomically(path, arrays)


def write_atomically(path: Any, arrays: dict[str, np.ndarray]) -> None:
    """np.savez into a temporary file beside `path`, flushed to disk, then renamed over it: an
    interrupted or failed save (Ctrl-C, a crash, a full disk) leaves an earlier file whole."""
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".partial", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:  # np.savez would add ".npz" to a path without it
            np.savez(file, **arrays)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, _file_mode(path))
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    try:  # the rename itself on disk
        folder_descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(folder_descriptor)
    except OSError:
        pass
    finally:
        os.close(folder_descriptor)


def _file_mode(path: str) -> int:
    """The permissions a plain open() would give: those of the file replaced, else 0o666 less
    the umask (mkstemp's own 0o600 would hide a saved result from its group)."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        pass
    umask = 0o022
    try:
        with open("/proc/self/status") as status:
            umask = next(int(line.split()[1], 8) for line in status if line.startswith("Umask:"))
    except (OSError, StopIteration, ValueError, IndexError):
        pass
    return 0o666 & ~umask


def read(path: Any) -> tuple[list[ChainRecord], dict[str, Any], Any, bool, float | None]:
    """The records, settings, executor, interrupted flag and seconds of sampling (None in files
    without them) that write() saved, once every part of the file is seen to agree with the
    others (_io_checks)."""
    try:
        data = np.load(path, allow_pickle=False)
    except (ValueError, zipfile.BadZipFile, EOFError) as exc:
        raise ValueError(f"{path} is not a saved ludra_chains result (not an .npz file: {exc}).") from None
    if not isinstance(data, np.lib.npyio.NpzFile):
        raise ValueError(f"{path} is not a saved ludra_chains result (a single array, not an .npz file).")
    with data:
        if "meta" not in data:
            raise ValueError(f"{path} is not a saved ludra_chains result (no meta record).")
        check = FileCheck(path, data)
        try:
            meta = json.loads(check.meta_text())
        except json.JSONDecodeError as exc:
            raise refuse(path, "meta", f"is not JSON ({exc})") from None
        if not isinstance(meta, dict):
            raise refuse(path, "meta", "is not a mapping")
        if meta.get("format") != FORMAT or meta.get("version") != VERSION:
            raise ValueError(f"{path} holds {meta.get('format')} version {meta.get('version')}; this ludra_chains "
                             f"reads {FORMAT} version {VERSION}.")
        chains = meta.get("chains")
        if not isinstance(chains, list):
            raise refuse(path, "chains", "is not a list")
        settings = check.settings(meta.get("settings"), len(chains))
        if meta.get("executor") not in (None, "processes"):
            raise refuse(path, "executor", f"is {shown(meta.get('executor'))}, not null or \"processes\"")
        if not isinstance(meta.get("interrupted"), bool):
            raise refuse(path, "interrupted", f"is {shown(meta.get('interrupted'))}, not true or false")
        sampling_time = meta.get("sampling_time")
        if sampling_time is not None:
            sampling_time = check.number(sampling_time, "sampling_time", 0.0, math.inf, low_included=True)
        total = settings["warmup"] + settings["draws"]
        # Every header before any array is read in full: the sizes are those the metadata gives.
        counts = [check.chain_meta(chain, k, total) for k, chain in enumerate(chains)]
        for k, (_, n_done, _) in enumerate(counts):
            for name in ROW_DTYPES:
                check.header(f"chain{k}/rows/{name}", f"chains[{k}].rows.{name}")
        records = []
        for k, (chain, (chain_id, n_done, _)) in enumerate(zip(chains, counts)):
            rows = check.rows(k, n_done, settings["dim"])
            if "new" in chain:
                if n_done != 0:
                    raise refuse(path, f"chains[{k}].n_done", f"is {n_done} for a chain that never started")
                state: bytes | NewChain = NewChain(*check.new_chain(chain, k, settings))
            else:
                state = check.state(k, chain_id, n_done, rows, settings)
            parts = (rows,) if n_done else ()
            records.append(ChainRecord(chain_id, state, parts, n_done))
    return records, settings, meta["executor"], meta["interrupted"], sampling_time


def read_groups(path: Any, records: list[ChainRecord], settings: dict[str, Any]) -> dict[str, dict[str, np.ndarray]]:
    """The groups that write() saved beside `records` ({} in files without them), each array's
    header checked before any is read (FileCheck.groups)."""
    warmup = settings["warmup"]
    done = [record.n_done for record in records] or [0]
    draws = {"posterior": min(max(0, n - warmup) for n in done), "warmup_posterior": min(min(done), warmup)}
    with np.load(path, allow_pickle=False) as data:
        check = FileCheck(path, data)
        meta = json.loads(check.meta_text())
        return check.groups(meta.get("groups", {}), len(records), draws)
