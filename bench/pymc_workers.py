"""A PyMC model target on threads against a process pool, the same draws: the wall time of each
and their ratio, for a pool started by the run (new) and for the same pool run again (reused);
what one fresh process spends loading the target from its pickle (the machine code numba built,
with no compile and no PyMC import); and, each in a fresh process, ludra_chains.pymc.sample from
the model to the InferenceData on threads and on processes, whose workers start while the model
compiles. This script imports PyMC at its top, as users' scripts do: loky's workers do not run
the main script again, which the run checks (no worker has PyMC loaded).

    .venv/bin/python bench/pymc_workers.py [--chains 4] [--draws 1000]
"""

import argparse
import hashlib
import os
import pickle
import subprocess
import sys
import time

import numpy as np
import pymc as pm

import ludra_chains
import ludra_chains.pymc


def regression(n: int = 200) -> pm.Model:
    rng = np.random.default_rng(0)
    x = rng.normal(size=(n, 5))
    y = x @ np.arange(1.0, 6.0) + rng.normal(size=n)
    with pm.Model() as model:
        data = pm.Data("x", x)
        beta = pm.Normal("beta", 0, 5, shape=5)
        sigma = pm.HalfNormal("sigma", 2)
        pm.Normal("y", data @ beta, sigma, observed=y)
    return model


def _worker_state() -> tuple[int, bool]:
    return os.getpid(), "pymc" in sys.modules


def end_to_end(executor: str, chains: int, draws: int) -> None:
    """Prints the seconds of one ludra_chains.pymc.sample call, compile included, and a hash of
    its draws (run as this process's only work)."""
    start = time.perf_counter()
    with regression():
        idata = ludra_chains.pymc.sample(draws, tune=draws, chains=chains, cores=2, random_seed=1, progressbar=False,
                                         compute_convergence_checks=False,
                                         nuts_sampler_kwargs={"executor": None if executor == "threads" else executor})
    seconds = time.perf_counter() - start
    beta = idata.posterior["beta"].values
    print(seconds, hashlib.sha256(beta.tobytes()).hexdigest())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--end-to-end", choices=("threads", "processes"))
    args = parser.parse_args()
    if args.end_to_end:
        end_to_end(args.end_to_end, args.chains, args.draws)
        return
    target = ludra_chains.from_pymc(regression(), progress=False)
    run = dict(chains=args.chains, warmup=args.draws, draws=args.draws, seed=1, progress=False, warn=False)

    start = time.perf_counter()
    threads = ludra_chains.sample(target, **run)
    threads_seconds = time.perf_counter() - start
    seconds = {}
    for pool in ("new", "reused"):
        start = time.perf_counter()
        processes = ludra_chains.sample(target, executor="processes", cores=2, **run)
        seconds[pool] = time.perf_counter() - start
        assert np.array_equal(threads.draws, processes.draws)
    pool = ludra_chains._executors.process_pool(2)
    workers = {pool.submit(_worker_state).result() for _ in range(8)}
    assert not any(has_pymc for _, has_pymc in workers), "a worker imported PyMC"

    blob = pickle.dumps(target)
    script = ("import os, pickle, sys, time; blob = sys.stdin.buffer.read(); import ludra_chains; "
              "start, cpu = time.perf_counter(), sum(os.times()[:2]); pickle.loads(blob); "
              "print(time.perf_counter() - start, sum(os.times()[:2]) - cpu, 'pymc' in sys.modules)")
    load, load_cpu, pymc_imported = subprocess.run([sys.executable, "-c", script], input=blob, capture_output=True,
                                                   check=True).stdout.decode().split()[-3:]
    pool.shutdown(wait=True)  # the end-to-end processes below start their own
    whole = {}
    for executor in ("threads", "processes"):
        out = subprocess.run([sys.executable, __file__, "--end-to-end", executor, "--chains", str(args.chains),
                              "--draws", str(args.draws)], capture_output=True, check=True).stdout.decode()
        whole[executor] = out.split()[-2:]
    assert whole["threads"][1] == whole["processes"][1], "pymc.sample: other draws on processes"
    e2e_threads, e2e_processes = (float(whole[e][0]) for e in ("threads", "processes"))
    print(f"load average {os.getloadavg()[0]:.1f}; sampling only: threads {threads_seconds:.2f} s; processes "
          f"(2 workers) with a new pool {seconds['new']:.2f} s (ratio {seconds['new'] / threads_seconds:.2f}), the "
          f"same pool again {seconds['reused']:.2f} s (ratio {seconds['reused'] / threads_seconds:.2f}); "
          f"one worker's load from the pickle {float(load):.2f} s ({float(load_cpu):.2f} s CPU), PyMC imported: "
          f"{pymc_imported}, in a pool's workers: False (compile in this process {target.compile_seconds:.1f} s); "
          f"ludra_chains.pymc.sample in a fresh process, compile included: threads {e2e_threads:.2f} s, processes "
          f"{e2e_processes:.2f} s (ratio {e2e_processes / e2e_threads:.2f})")


if __name__ == "__main__":
    main()
