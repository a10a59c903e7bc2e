"""A PyMC model target on threads against a process pool, the same draws: the wall time of each,
their ratio, for a pool started by the run (cold) and for the same pool run again (warm), and what
one fresh process spends loading the target from its pickle (the machine code numba built, with
no compile and no PyMC import).

    .venv/bin/python bench/pymc_workers.py [--chains 4] [--draws 1000]
"""

import argparse
import pickle
import subprocess
import sys
import time

import numpy as np

import ludra_chains


def regression(n: int = 200):  # noqa: ANN201 - a pm.Model
    # PyMC imported here, not at the top: a process pool's workers import this script again.
    import pymc as pm

    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 5))
    y = x @ np.arange(1.0, 6.0) + rng.normal(size=n)
    with pm.Model() as model:
        data = pm.Data("x", x)
        beta = pm.Normal("beta", 0, 5, shape=5)
        sigma = pm.HalfNormal("sigma", 2)
        pm.Normal("y", data @ beta, sigma, observed=y)
    return model


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--draws", type=int, default=1000)
    args = parser.parse_args()
    target = ludra_chains.from_pymc(regression(), progress=False)
    run = dict(chains=args.chains, warmup=args.draws, draws=args.draws, seed=1, progress=False, warn=False)

    start = time.perf_counter()
    threads = ludra_chains.sample(target, **run)
    threads_seconds = time.perf_counter() - start
    seconds = {}
    for pool in ("cold", "warm"):
        start = time.perf_counter()
        processes = ludra_chains.sample(target, executor="processes", cores=2, **run)
        seconds[pool] = time.perf_counter() - start
        assert np.array_equal(threads.draws, processes.draws)

    blob = pickle.dumps(target)
    script = ("import pickle, sys, time; blob = sys.stdin.buffer.read(); import ludra_chains; "
              "start = time.perf_counter(); pickle.loads(blob); print(time.perf_counter() - start, "
              "'pymc' in sys.modules)")
    load, pymc_imported = subprocess.run([sys.executable, "-c", script], input=blob, capture_output=True,
                                         check=True).stdout.decode().split()[-2:]
    print(f"threads {threads_seconds:.2f} s; processes (2 workers) with a new pool {seconds['cold']:.2f} s "
          f"(ratio {seconds['cold'] / threads_seconds:.2f}), the same pool again {seconds['warm']:.2f} s "
          f"(ratio {seconds['warm'] / threads_seconds:.2f}); one worker's load from the pickle {float(load):.2f} s, "
          f"PyMC imported: {pymc_imported} (compile in this process {target.compile_seconds:.1f} s)")


if __name__ == "__main__":
    main()
