"""PyTensor's numba cache under from_pymc: refused where other users can write, checked against
our own checksums before numba loads it (a damaged file can crash the interpreter there), and
an entry that fails to load removed and rebuilt once. Builds run in child processes, each with
a cache folder of its own, so a crash fails the test instead of killing pytest."""

import importlib.util
import json
import os
import stat
import subprocess
import sys

import pytest

from ludra_chains import _pytensor_cache as cache

needs_pymc = pytest.mark.skipif(importlib.util.find_spec("pymc") is None, reason="PyMC is not installed")


@pytest.mark.parametrize("mode, refused", [(0o700, None), (0o755, None), (0o777, "written by other users"),
                                           (0o703, "written by other users")])
def test_a_cache_folder_that_others_can_write_is_refused(tmp_path, mode, refused):
    folder = tmp_path / "cache"
    folder.mkdir()
    folder.chmod(mode)
    if refused is None:
        cache.ensure_private(folder)
    else:
        with pytest.raises(cache.UnsafeCacheError, match=refused):
            cache.ensure_private(folder)


def test_a_new_cache_folder_is_the_users_alone(tmp_path):
    folder = tmp_path / "a" / "numba"
    cache.ensure_private(folder)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def test_a_link_in_place_of_the_folder_is_refused(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "cache").symlink_to(tmp_path / "elsewhere")
    with pytest.raises(cache.UnsafeCacheError, match="not a plain folder"):
        cache.ensure_private(tmp_path / "cache")


BUILD = """
import json, sys, warnings
import numpy as np
import pymc as pm
import ludra_chains
with pm.Model() as model:
    mu = pm.Normal("mu", 0, 1)
    pm.Normal("y", mu, 1, observed=np.array([0.3, -0.2, 0.5]))
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    target = ludra_chains.from_pymc(model, progress=False)
print(json.dumps({"warnings": [str(w.message) for w in caught if "cache" in str(w.message)],
                  "initial_point": target.initial_point.tolist()}))
"""


def build(base):
    env = dict(os.environ, PYTENSOR_FLAGS=f"base_compiledir={base}")
    child = subprocess.run([sys.executable, "-c", BUILD], capture_output=True, text=True, env=env, timeout=600)
    assert child.returncode == 0, f"the build died with {child.returncode}:\n{child.stderr[-3000:]}"
    return json.loads(child.stdout.strip().splitlines()[-1])


def cache_files(base):
    folder = base / "numba"
    return sorted(p for p in folder.iterdir() if p.suffix in (".nbi", ".nbc"))


@needs_pymc
def test_damaged_and_truncated_cache_entries_are_rebuilt(tmp_path):
    base = tmp_path / "pytensor"
    assert build(base)["warnings"] == []
    files = cache_files(base)
    checksums = json.loads((base / "numba" / cache.CHECKSUMS).read_text())
    assert files and {p.name for p in files} <= set(checksums)
    # Bits flipped in every data file: numba's loader may crash on them, so they must not reach it.
    for path in files:
        if path.suffix == ".nbc":
            data = bytearray(path.read_bytes())
            for i in range(0, len(data), 97):
                data[i] ^= 0x5A
            path.write_bytes(bytes(data))
    rebuilt = build(base)
    assert any("damaged" in w for w in rebuilt["warnings"]), rebuilt
    # A truncated entry that our checksums do not know (written by PyTensor outside from_pymc):
    # numba fails to load it, and it is removed and built once more.
    (base / "numba" / cache.CHECKSUMS).unlink()
    for path in cache_files(base):
        if path.suffix == ".nbc":
            path.write_bytes(path.read_bytes()[:40])
    again = build(base)
    assert any("failed to load" in w for w in again["warnings"]), again
    assert (base / "numba" / cache.CHECKSUMS).exists()  # the rebuilt entries are checked from now on


@needs_pymc
def test_entries_another_build_writes_meanwhile_are_not_damaged(tmp_path):
    base = tmp_path / "pytensor"
    # Two processes compiling the same model at once: neither takes the other's entries for damaged.
    env = dict(os.environ, PYTENSOR_FLAGS=f"base_compiledir={base}")
    children = [subprocess.Popen([sys.executable, "-c", BUILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env) for _ in range(2)]
    for child in children:
        out, err = child.communicate(timeout=600)
        assert child.returncode == 0, f"the build died with {child.returncode}:\n{err[-3000:]}"
        assert json.loads(out.strip().splitlines()[-1])["warnings"] == []
    # An index that another build rewrote whole (as numba writes: a new file renamed into place),
    # with content our checksums have not seen: a new file, loaded as it is.
    index = next(p for p in cache_files(base) if p.suffix == ".nbi")
    rewritten = index.with_name(index.name + ".tmp")
    rewritten.write_bytes(index.read_bytes() + b"\0")  # pickle stops before the extra byte
    os.replace(rewritten, index)
    assert build(base)["warnings"] == []
