"""PyTensor's on-disk numba cache, as from_pymc relies on it.

PyTensor keeps numba builds under its base_compiledir ($HOME/.pytensor by default) and numba
loads them with pickle: a file planted there runs as the user's code, and a damaged one can fail
every later build or crash the interpreter inside numba's loader, where no exception can be
caught. So, before PyTensor loads anything:

- the folders must be the user's and writable by no one else (made so when we create them);
- every cache file that a build of ours wrote is checked against a checksum file of our own
  (written after each successful build), and one that differs is removed, so it is rebuilt.
  numba writes each file whole under a new name and renames it into place, so a file that
  another build (another process, or PyTensor without us) has written since is a new file, not
  a damaged one: the checksum names the file it was taken of (its inode), and only a changed
  file in place counts as damaged. Builds in several processes at once update the checksums
  under a lock, so none loses another's;

and a build that fails while numba loads a cache entry removes that entry, with a warning, and
builds again (each entry is removed once: a failure that is not the cache's is raised).
"""

from __future__ import annotations

import contextlib
import fcntl
import grp
import hashlib
import json
import os
import stat
import time
import traceback
import warnings
from pathlib import Path
from typing import Any, Callable, Iterator, TypeVar

CHECKSUMS = "ludra-checksums.json"

T = TypeVar("T")


class UnsafeCacheError(RuntimeError):
    """PyTensor's compile cache could be written by another user."""


def cache_folders() -> tuple[Path, Path]:
    """(PyTensor's base_compiledir, its numba cache folder), without importing the numba linker
    (whose import creates the folder)."""
    from pytensor.configdefaults import config

    base = Path(config.base_compiledir)
    return base, base / "numba"


def _writable_by_others(info: os.stat_result) -> bool:
    if info.st_mode & stat.S_IWOTH:
        return True
    if info.st_mode & stat.S_IWGRP:
        # The user's own private group (Debian's umask 002 setups) is no one else.
        try:
            group = grp.getgrgid(info.st_gid)
        except KeyError:
            return True
        return not (info.st_gid == os.getgid() and not group.gr_mem)
    return False


def ensure_private(folder: Path) -> None:
    """Creates `folder` writable by the user alone, or checks that it is: owned by the user and
    writable by no other user. Refuses it otherwise, saying what to do."""
    try:
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        info = folder.lstat()
    except OSError as exc:
        raise UnsafeCacheError(f"PyTensor's compile cache {folder} cannot be made ({exc}); set "
                               "PYTENSOR_FLAGS=base_compiledir=<a folder of yours>.") from exc
    if stat.S_ISLNK(info.st_mode) or not stat.S_ISDIR(info.st_mode):
        problem = "is not a plain folder"
    elif info.st_uid != os.getuid():
        problem = f"belongs to another user (uid {info.st_uid})"
    elif _writable_by_others(info):
        problem = f"can be written by other users (mode {stat.filemode(info.st_mode)})"
    else:
        return
    raise UnsafeCacheError(
        f"PyTensor's compile cache {folder} {problem}: its files are loaded with pickle, so a file planted "
        f"there would run as your code. Make it yours alone (chmod go-w {folder}, after checking its files) "
        "or point PyTensor elsewhere: PYTENSOR_FLAGS=base_compiledir=<a folder of yours>."
    )


def _digest(path: Path) -> str | None:
    hasher = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                hasher.update(block)
    except OSError:
        return None
    return hasher.hexdigest()


def _read_checksums(folder: Path) -> dict[str, list[Any]]:
    """name -> [sha256, inode]; an older file's bare digests read with no inode (then any change
    counts as damage, as before)."""
    try:
        with open(folder / CHECKSUMS, encoding="utf-8") as file:
            checksums = json.load(file)
    except (OSError, ValueError):
        return {}
    if not isinstance(checksums, dict):
        return {}
    read: dict[str, list[Any]] = {}
    for name, entry in checksums.items():
        if isinstance(entry, str):
            entry = [entry, None]
        if (isinstance(name, str) and isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str)
                and (entry[1] is None or isinstance(entry[1], int))):
            read[name] = entry
    return read


@contextlib.contextmanager
def _checksums_lock(folder: Path) -> Iterator[None]:
    """Held while the checksums are read, changed and written back, so that builds in several
    processes at once neither lose each other's entries nor check a file mid-record. Without a
    lock file (a read-only folder, say) the work goes on unlocked."""
    try:
        handle = open(folder / f".{CHECKSUMS}.lock", "a")
    except OSError:
        yield
        return
    with handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield


def _write_checksums(folder: Path, checksums: dict[str, list[Any]]) -> None:
    temporary = folder / f".{CHECKSUMS}.{os.getpid()}"
    try:
        with open(temporary, "w", encoding="utf-8") as file:
            json.dump(checksums, file)
        os.replace(temporary, folder / CHECKSUMS)
    except OSError:  # the checksums protect later loads; a build that cannot write them still worked
        try:
            os.unlink(temporary)
        except OSError:
            pass


def remove_damaged_entries(folder: Path) -> list[str]:
    """Removes each cache file whose content differs from the checksum a build of ours wrote
    for it; returns their names."""
    with _checksums_lock(folder):
        checksums = _read_checksums(folder)
        removed = []
        for name, (digest, inode) in checksums.items():
            path = folder / name
            if os.path.basename(name) != name:
                continue
            try:
                if inode is not None and path.stat().st_ino != inode:
                    continue  # replaced whole since, by another build: a new file
            except OSError:
                continue  # gone
            if _digest(path) != digest:
                try:
                    path.unlink()
                except OSError:
                    continue
                removed.append(name)
        return removed


def record_entries(folder: Path, since: float) -> None:
    """Adds the checksums of the cache files written since `since` (this build's own) to ours,
    and drops those of files gone."""
    with _checksums_lock(folder):
        checksums = {name: entry for name, entry in _read_checksums(folder).items() if (folder / name).exists()}
        try:
            entries = list(os.scandir(folder))
        except OSError:
            return
        for entry in entries:
            if not entry.name.endswith((".nbi", ".nbc")) or not entry.is_file(follow_symlinks=False):
                continue
            info = entry.stat(follow_symlinks=False)
            if info.st_mtime >= since:
                digest = _digest(Path(entry.path))
                if digest is not None:
                    checksums[entry.name] = [digest, info.st_ino]
        _write_checksums(folder, checksums)


def _failed_entries(error: BaseException) -> list[Path]:
    """The numba cache files being read where `error` was raised, from its traceback."""
    paths = []
    for frame, _ in traceback.walk_tb(error.__traceback__):
        if not frame.f_code.co_filename.replace(os.sep, "/").endswith("numba/core/caching.py"):
            continue
        owner = frame.f_locals.get("self")
        for candidate in (getattr(owner, "_index_path", None), frame.f_locals.get("path")):
            if isinstance(candidate, str) and candidate.endswith((".nbi", ".nbc")):
                paths.append(Path(candidate))
    return paths


def build_with_checked_cache(build: Callable[[], T]) -> T:
    """Runs `build` (a compile through PyTensor's numba backend) with the cache checked first; an
    entry that fails to load is removed, with a warning, and the build runs once more."""
    base, folder = cache_folders()
    ensure_private(base)
    ensure_private(folder)
    removed = remove_damaged_entries(folder)
    if removed:
        warnings.warn(f"PyTensor's compile cache held {len(removed)} damaged file(s) ({', '.join(removed[:3])}); "
                      "they were removed and are being rebuilt.", RuntimeWarning, stacklevel=3)
    started = time.time() - 1.0  # file times may be coarser than the clock
    removed_after_failure: set[Path] = set()
    while True:
        try:
            result = build()
            break
        except Exception as exc:
            # Each entry is removed once; a failure that names none, or one already removed, is
            # not the cache's.
            entries = {path for path in _failed_entries(exc) if path.parent == folder} - removed_after_failure
            if not entries:
                raise
            for path in entries:
                try:
                    path.unlink()
                except OSError:
                    pass
            removed_after_failure |= entries
            warnings.warn(f"a PyTensor compile cache entry failed to load ({type(exc).__name__}: {exc}); it was "
                          f"removed ({', '.join(sorted(p.name for p in entries))}) and is being built again.",
                          RuntimeWarning, stacklevel=3)
    record_entries(folder, started)
    return result

