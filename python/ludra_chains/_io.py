"""A result saved as one .npz file: every chain's rows and exact state, and the run's settings.

NumPy's own format, read with allow_pickle=False: loading a file runs no code from it, the floats
come back bit for bit, and nothing beyond NumPy is needed. The target is code, so it is not saved;
load() takes it again. For analysis files, to_arviz().to_netcdf() or .to_zarr() write the DataTree.
"""

from __future__ import annotations

import json
from typing import Any

import numpy as np

from ludra_chains._chunk import NewChain, concatenate_rows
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
          groups: dict[str, dict[str, np.ndarray]] | None = None) -> None:
    """Writes the records and the run's settings (RunSettings' fields) to one .npz file, and
    `groups` ({group: {variable: array}}, a model target's variables and data) beside them."""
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
    try:
        arrays["meta"] = np.array(json.dumps(meta))
    except TypeError as exc:
        raise TypeError(f"the result's settings cannot be saved ({exc}); coords must hold numbers or strings.") from exc
    with open(path, "wb") as file:  # np.savez would add ".npz" to a path without it
        np.savez(file, **arrays)


def read(path: Any) -> tuple[list[ChainRecord], dict[str, Any], Any, bool]:
    """The records, settings, executor and interrupted flag that write() saved."""
    with np.load(path, allow_pickle=False) as data:
        if "meta" not in data:
            raise ValueError(f"{path} is not a saved ludra_chains result (no meta record).")
        meta = json.loads(str(data["meta"]))
        if meta.get("format") != FORMAT or meta.get("version") != VERSION:
            raise ValueError(f"{path} holds {meta.get('format')} version {meta.get('version')}; this ludra_chains "
                             f"reads {FORMAT} version {VERSION}.")
        settings = dict(meta["settings"])
        if settings["names"] is not None:
            settings["names"] = tuple((name, tuple(shape)) for name, shape in settings["names"])
        records = []
        for k, chain in enumerate(meta["chains"]):
            rows = {name: data[f"chain{k}/rows/{name}"] for name in chain["rows"]}
            if "new" in chain:
                chain_settings = dict(chain["new"]["settings"])
                for bound in ("lower", "upper"):
                    if f"chain{k}/{bound}" in data:
                        chain_settings[bound] = data[f"chain{k}/{bound}"]
                state: bytes | NewChain = NewChain(data[f"chain{k}/x0"], chain["new"]["seed"], chain_settings)
            else:
                state = data[f"chain{k}/state"].tobytes()
            parts = (rows,) if len(rows["lp"]) else ()
            records.append(ChainRecord(chain["chain_id"], state, parts, chain["n_done"]))
    return records, settings, meta["executor"], meta["interrupted"]


def read_groups(path: Any) -> dict[str, dict[str, np.ndarray]]:
    """The groups that write() saved beside the records ({} in files without them)."""
    with np.load(path, allow_pickle=False) as data:
        meta = json.loads(str(data["meta"]))
        return {group: {name: data[f"groups/{group}/{name}"] for name in names}
                for group, names in meta.get("groups", {}).items()}
