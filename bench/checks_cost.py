"""The cost of the checks after a run: sample(warn=True) against sample(warn=False).

Aim: warn=True takes at most 1.05x the warn=False time plus 50 ms, on the first call in a
process and on later ones. For each dimension, two fresh processes run the same seeded run twice,
one with warn=False and one with warn=True, so that both first calls pay the same imports; the
checks' own time (result.diagnostics() on a warn=False result, first and later call) is printed
beside them, since under load the two runs' times differ by more than the checks cost.

    .venv/bin/python bench/checks_cost.py                 # d = 10, 1,000, 10,000; 4 x (1000 + 1000)
    .venv/bin/python bench/checks_cost.py --dims 10,1000 --draws 500
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
import numpy as np
import ludra_chains
import_seconds = time.perf_counter() - t0
d, chains, warmup, draws, warn = json.loads(sys.argv[1])

def standard_normal(x):
    return -0.5 * float(x @ x), -x

out = {"import": import_seconds, "runs": [], "checks": []}
for _ in range(2):
    start = time.perf_counter()
    result = ludra_chains.sample(standard_normal, np.zeros(d), chains=chains, warmup=warmup, draws=draws, seed=1,
                                 progress=False, warn=warn)
    out["runs"].append(time.perf_counter() - start)
    if not warn:  # the checks alone, as sample(warn=True) runs them
        start = time.perf_counter()
        result.diagnostics()
        out["checks"].append(time.perf_counter() - start)
out["modules"] = sorted(m for m in sys.modules if m.split(".")[0] in ("arviz", "arviz_base", "arviz_stats", "xarray"))
print(json.dumps(out))
"""


def child(d: int, chains: int, warmup: int, draws: int, warn: bool) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([d, chains, warmup, draws, warn])],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dims", default="10,1000,10000")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=1000)
    parser.add_argument("--draws", type=int, default=1000)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{args.chains} chains x ({args.warmup} + {args.draws}), iid normal (NumPy target), seed 1\n")
    print("| d | call | warn=False s | warn=True s | ratio | aim (1.05x + 0.05 s) | checks alone s | "
          "(off + checks) / off |")
    print("|---|---|---|---|---|---|---|---|")
    for d in (int(v) for v in args.dims.split(",")):
        off = child(d, args.chains, args.warmup, args.draws, False)
        on = child(d, args.chains, args.warmup, args.draws, True)
        assert not on["modules"], on["modules"]
        for k, call in enumerate(("first", "later")):
            t_off, t_on, checks = off["runs"][k], on["runs"][k], off["checks"][k]
            aim = 1.05 * t_off + 0.05
            print(f"| {d:,} | {call} | {t_off:.2f} | {t_on:.2f} | {t_on / t_off:.3f} | "
                  f"{'met' if t_on <= aim else 'NOT met'} ({aim:.2f}) | {checks:.3f} | {(t_off + checks) / t_off:.3f} |")
    print(f"\nimport ludra_chains (first child process): {off['import']:.2f} s")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
