#!/usr/bin/env python3
"""Engine work per leap-frog step of the production NUTS against the Gaussian kernel's, counted in
instructions by callgrind (no timing noise).

For each case, runs `nuts_chain_step_cost D METRIC` under callgrind, collecting only inside
mcmc::chain::advance, so the kernel calls timed alone afterwards are left out. The kernel's count
is standard_gaussian's own instructions there (every leap-frog step and the start call it); the
engine's is everything else inside advance:

    ratio = (Ir inside advance - Ir of standard_gaussian) / Ir of standard_gaussian

Usage: nuts_chain_step_cost_callgrind.py [BINARY] [D:METRIC ...]
(default build/ctest/bench/nuts_chain_step_cost, and d = 10, 100, 1000 with unit and diag)."""
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def instruction_counts(binary, d, metric):
    """(Ir inside advance, Ir of standard_gaussian's own code) for one case."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=mcmc::chain::advance*",
                        f"--callgrind-out-file={out}", binary, str(d), metric], check=True, capture_output=True)
        text = subprocess.run(["callgrind_annotate", "--threshold=100", str(out)], check=True, capture_output=True,
                              text=True).stdout
    total, kernel = None, 0
    for line in text.splitlines():
        count = re.match(r"\s*([\d,]+)", line)
        if count is None:
            continue
        ir = int(count.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = ir
        elif "standard_gaussian" in line:
            kernel += ir
    return total, kernel


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/ctest/bench/nuts_chain_step_cost"
    cases = [(int(d), m) for d, m in (c.split(":") for c in sys.argv[2:])] or \
        [(d, m) for d in (10, 100, 1000) for m in ("unit", "diag")]
    print("d      metric  Ir in advance    Ir kernel  engine / kernel")
    for d, metric in cases:
        total, kernel = instruction_counts(binary, d, metric)
        print(f"{d:<6} {metric:<6} {total:>14,} {kernel:>12,}  {(total - kernel) / kernel:6.2f}", flush=True)


main()
