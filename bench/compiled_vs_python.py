"""Time to 1,000 bulk ESS: the same model as a numba cfunc (compiled path) and as a Python
callable (Python path), measured side by side in one run.

Models: eight schools (non-centred, tau > 0) and a 100-d normal with scales from 0.1 to 10.
Each run: 4 chains, 1,000 warm-up iterations and 1,000 draws, seed 1. The time to 1,000 ESS is
the wall time of the whole run (warm-up included; numba compiles at import, before any timing),
fastest of three, times 1,000 / the smallest bulk ESS over the coordinates. The compiled path runs on every core by default, and on one thread for
the ratio that compilation alone gives; the Python path always runs on the calling thread.

Run with `python3 bench/compiled_vs_python.py` once ludra is installed with numba and ArviZ:
pip install ".[numba,arviz]".
"""

import os
import sys
import time

import numba
import numpy as np
from numba import types

import ludra_chains

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from compiled_target import eight_schools  # noqa: E402
from eight_schools import SIGMA, Y, logp_and_grad  # noqa: E402

SIGNATURE = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64), types.voidptr)
SCALES = np.geomspace(0.1, 10.0, 100)


@numba.cfunc(SIGNATURE)
def scaled_normal(n, x, grad, user_data):
    """user_data: the precisions 1 / scale**2."""
    precision = numba.carray(user_data, (n,), dtype=np.float64)
    twice_logp = 0.0
    for i in range(n):
        grad[i] = -precision[i] * x[i]
        twice_logp += grad[i] * x[i]
    return 0.5 * twice_logp


def scaled_normal_python(x):
    z = x / SCALES
    return -0.5 * float(z @ z), -z / SCALES


def time_to_1000_ess(target, x0, bounds, cores=None, repeats=3):
    seconds = float("inf")
    for _ in range(repeats):  # the fastest of a few runs: other load on the machine only slows
        started = time.perf_counter()
        result = ludra_chains.sample(target, x0, chains=4, warmup=1000, draws=1000, seed=1, bounds=bounds,
                                     progress=False, cores=cores)
        seconds = min(seconds, time.perf_counter() - started)
    ess = float(result.summary(kind="diagnostics")["ess_bulk"].min())
    return seconds * 1000.0 / ess, seconds, ess


def main():
    eight_bounds = np.full((10, 2), [-np.inf, np.inf])
    eight_bounds[1] = [0.0, np.inf]
    models = {
        "8 schools": (logp_and_grad, ludra_chains.CompiledTarget(eight_schools, user_data=np.stack([Y, SIGMA])),
                      np.r_[0.0, 1.0, np.zeros(8)], eight_bounds),
        "100-d normal": (scaled_normal_python, ludra_chains.CompiledTarget(scaled_normal, user_data=SCALES**-2.0),
                         np.ones(100), None),
    }
    print(f"{'model':14s} {'path':22s} {'s to 1000 ESS':>14s} {'run s':>8s} {'min ESS':>8s}")
    for model, (python_target, compiled_target, x0, bounds) in models.items():
        compiled_target(x0)  # numba compiled at decoration; this only checks the call
        rows = {
            "Python": time_to_1000_ess(python_target, x0, bounds),
            "compiled, 1 thread": time_to_1000_ess(compiled_target, x0, bounds, cores=1),
            f"compiled, {os.cpu_count()} threads": time_to_1000_ess(compiled_target, x0, bounds),
        }
        for path, (per_1000, seconds, ess) in rows.items():
            print(f"{model:14s} {path:22s} {per_1000:14.3f} {seconds:8.3f} {ess:8.0f}")
        python_time = rows["Python"][0]
        for path, (per_1000, _, _) in rows.items():
            if path != "Python":
                print(f"{model:14s} {path:22s} {python_time / per_1000:13.1f}x faster than Python")


if __name__ == "__main__":
    main()
