"""Large d: what a chain's state costs beside its sampling, and the peak memory of a run.

1. State cost at d = 10,000 (lowrank, the default metric, on a standard normal): the bytes a
   chunk carries after warm-up, the time to write and read them (Chain.to_bytes, from_bytes),
   and their ratio to the time one chunk samples (CHUNK_SECONDS of iterations).
2. Peak memory at d = 100,000, 2 chains x (100 + 100), default metric, in a fresh process: the
   peak resident size against the memory after the imports and the bytes of the draws
   (warm-up included), as the ratio (peak - imports) / draws. "The imports" include what a
   first small sample() loads (modules, threads), as a session's first run does.

Run: .venv/bin/python bench/large_d.py [--dim-state 10000] [--dim-peak 100000]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

PEAK_CHILD = r"""
import json, resource, sys, warnings
import numpy as np
import ludra_chains
def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
def target(x):
    return -0.5 * float(x @ x), -x
dim, warmup, draws, chains = map(int, sys.argv[1:5])
after_import = rss_kib()
# A small run first: what sample() loads on its first call (modules, threads) counts as imports.
ludra_chains.sample(target, np.zeros(2), chains=chains, warmup=5, draws=5, seed=1, progress=False, warn=False)
after_imports = rss_kib()
warnings.simplefilter("ignore")
result = ludra_chains.sample(target, np.zeros(dim), chains=chains, warmup=warmup, draws=draws, seed=1,
                             progress=False, warn=False)
result.draws  # the draws as a user reads them
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"after_import_kib": after_import, "after_imports_kib": after_imports, "peak_kib": peak,
                  "state_bytes": [len(r.state) for r in result._records]}))
"""


def state_cost(dim: int, warmup: int) -> dict:
    from ludra_chains import _engine
    from ludra_chains._run import CHUNK_SECONDS

    def target(x):
        return -0.5 * float(x @ x), -x

    chain = _engine.Chain(target, np.zeros(dim), seed=1, chain_id=0, warmup=warmup, metric="lowrank")
    chain.advance(target, warmup)
    began = time.perf_counter()
    n = 20
    chain.advance(target, n)
    per_iteration = (time.perf_counter() - began) / n
    repeats = 10
    began = time.perf_counter()
    for _ in range(repeats):
        state = chain.to_bytes()
    write = (time.perf_counter() - began) / repeats
    began = time.perf_counter()
    for _ in range(repeats):
        _engine.Chain.from_bytes(state, 0)
    read = (time.perf_counter() - began) / repeats
    chunk = max(CHUNK_SECONDS, per_iteration)
    return {"dim": dim, "state_bytes": len(state), "doubles_per_coordinate": len(state) / 8 / dim,
            "write_ms": 1e3 * write, "read_ms": 1e3 * read, "iteration_ms": 1e3 * per_iteration,
            "state_share_of_chunk": (write + read) / chunk}


def peak_memory(dim: int, warmup: int, draws: int, chains: int) -> dict:
    child = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(dim), str(warmup), str(draws), str(chains)],
                           capture_output=True, text=True, check=True)
    out = json.loads(child.stdout.strip().splitlines()[-1])
    draws_kib = chains * (warmup + draws) * dim * 8 / 1024
    out["draws_kib"] = draws_kib
    out["ratio_above_imports"] = (out["peak_kib"] - out["after_imports_kib"]) / draws_kib
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dim-state", type=int, default=10_000)
    parser.add_argument("--dim-peak", type=int, default=100_000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--draws", type=int, default=100)
    parser.add_argument("--chains", type=int, default=2)
    args = parser.parse_args()
    cost = state_cost(args.dim_state, args.warmup)
    print(f"state at d={cost['dim']}: {cost['state_bytes'] / 2**20:.2f} MiB "
          f"({cost['doubles_per_coordinate']:.1f} doubles per coordinate), write {cost['write_ms']:.1f} ms, "
          f"read {cost['read_ms']:.1f} ms, one iteration {cost['iteration_ms']:.1f} ms: "
          f"{100 * cost['state_share_of_chunk']:.1f}% of a chunk")
    peak = peak_memory(args.dim_peak, args.warmup, args.draws, args.chains)
    print(f"peak at d={args.dim_peak}, {args.chains} x ({args.warmup} + {args.draws}): "
          f"{peak['peak_kib'] / 2**10:.0f} MiB, after imports {peak['after_imports_kib'] / 2**10:.0f} MiB (import "
          f"{peak['after_import_kib'] / 2**10:.0f} MiB, then a first small run), "
          f"draws {peak['draws_kib'] / 2**10:.0f} MiB: (peak - imports) / draws = {peak['ratio_above_imports']:.2f}; "
          f"final states {[round(b / 2**20, 1) for b in peak['state_bytes']]} MiB")


if __name__ == "__main__":
    main()
