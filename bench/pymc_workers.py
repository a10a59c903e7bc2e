"""A PyMC model target on threads against a process pool, the same draws: the wall time of each
and their ratio, for a pool started by the run (new) and for the same pool run again (reused);
the CPU seconds a new worker spends from its start to a loaded target (the machine code numba
built, with no compile and no PyMC import), which depends little on the machine's load; and,
each in a fresh process, ludra_chains.pymc.sample from the model to the InferenceData on threads
and on processes, whose workers start while the model compiles. This script imports PyMC at its
top, as users' scripts do: loky's workers do not run the main script again, which the run checks
(no worker has PyMC loaded).

--model radon (the default) is the panel's non-centred radon model (85 counties, 895 houses,
varying intercept and slope), on which the process pool was first found slow; --model regression
is a 6-coordinate regression, where a worker's start weighs most against the sampling. Each
figure is the median of --repeats rounds, the cases alternating within a round.

A worker's start is mostly imports: run with PYTHONPYCACHEPREFIX=<an empty folder> (and
PYTHONDONTWRITEBYTECODE=1) to see it with every module compiled from source, as in a venv that
was never byte-compiled.

    .venv/bin/python bench/pymc_workers.py [--model radon|regression] [--chains 4] [--draws 1000] [--repeats 3]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

import numpy as np
import pymc as pm

import ludra_chains
import ludra_chains.pymc
from ludra_chains._chunk import PackedTarget, unpack_target
from panel_models import radon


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


MODELS = {"radon": lambda: radon(centred=False), "regression": regression}


def _worker_state() -> tuple[int, bool]:
    return os.getpid(), "pymc" in sys.modules


def _start_cpu(packed: PackedTarget) -> tuple[int, float, list[str]]:
    """In a new worker: its CPU seconds from its start to the target loaded, as a chunk loads it,
    and which of the heavy packages it then has."""
    unpack_target(packed)
    cpu = sum(os.times()[:2])
    time.sleep(0.5)  # so that the other worker takes the next task
    heavy = ("numba", "scipy", "cffi", "yaml", "pytensor", "pymc", "arviz", "xarray", "pandas")
    return os.getpid(), cpu, [name for name in heavy if name in sys.modules]


def end_to_end(model: str, executor: str, chains: int, draws: int) -> None:
    """Prints the seconds of one ludra_chains.pymc.sample call, compile included, and a hash of
    its draws (run as this process's only work)."""
    start = time.perf_counter()
    with MODELS[model]():
        idata = ludra_chains.pymc.sample(draws, tune=draws, chains=chains, cores=2, random_seed=1, progressbar=False,
                                         compute_convergence_checks=False,
                                         nuts_sampler_kwargs={"executor": None if executor == "threads" else executor})
    seconds = time.perf_counter() - start
    draws_bytes = b"".join(values.values.tobytes() for values in idata.posterior.data_vars.values())
    print(seconds, hashlib.sha256(draws_bytes).hexdigest())


def _seconds(function) -> tuple[float, object]:
    start = time.perf_counter()
    value = function()
    return time.perf_counter() - start, value


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", choices=tuple(MODELS), default="radon")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3, help="alternating rounds; medians are shown")
    parser.add_argument("--end-to-end", choices=("threads", "processes"))
    args = parser.parse_args()
    if args.end_to_end:
        end_to_end(args.model, args.end_to_end, args.chains, args.draws)
        return
    load_before = os.getloadavg()[0]
    target = ludra_chains.from_pymc(MODELS[args.model](), progress=False)
    run = dict(chains=args.chains, warmup=args.draws, draws=args.draws, seed=1, progress=False, warn=False)

    seconds: dict[str, list[float]] = {"threads": [], "new": [], "reused": []}
    for _ in range(args.repeats):  # rounds of threads, a new pool, the same pool again
        ludra_chains._executors.process_pool(2).shutdown(wait=True)  # the next run starts new workers
        threads_seconds, threads = _seconds(lambda: ludra_chains.sample(target, **run))
        seconds["threads"].append(threads_seconds)
        for pool in ("new", "reused"):
            pool_seconds, processes = _seconds(lambda: ludra_chains.sample(target, executor="processes", cores=2,
                                                                           **run))
            seconds[pool].append(pool_seconds)
            assert np.array_equal(threads.draws, processes.draws)
    pool = ludra_chains._executors.process_pool(2)
    workers = {pool.submit(_worker_state).result() for _ in range(8)}
    assert not any(has_pymc for _, has_pymc in workers), "a worker imported PyMC"

    pool.shutdown(wait=True)
    pool = ludra_chains._executors.process_pool(2)  # new workers
    starts = {pid: (cpu, heavy) for pid, cpu, heavy in
              (future.result() for future in [pool.submit(_start_cpu, PackedTarget.pack(target)) for _ in range(2)])}
    start_cpu = [cpu for cpu, _ in starts.values()]
    heavy = sorted(set().union(*(heavy for _, heavy in starts.values())))
    pool.shutdown(wait=True)  # the end-to-end processes below start their own
    whole: dict[str, list[float]] = {"threads": [], "processes": []}
    hashes = set()
    for _ in range(args.repeats):
        for executor in whole:
            out = subprocess.run([sys.executable, __file__, "--model", args.model, "--end-to-end", executor,
                                  "--chains", str(args.chains), "--draws", str(args.draws)],
                                 capture_output=True, check=True).stdout.decode().split()
            whole[executor].append(float(out[-2]))
            hashes.add(out[-1])
    assert len(hashes) == 1, "pymc.sample: other draws on processes"
    threads_seconds, new, reused = (float(np.median(seconds[k])) for k in ("threads", "new", "reused"))
    e2e_threads, e2e_processes = (float(np.median(whole[k])) for k in ("threads", "processes"))
    print(f"{args.model}, medians of {args.repeats} alternating rounds: load average {load_before:.1f} at the "
          f"start, {os.getloadavg()[0]:.1f} at the end; sampling only: threads {threads_seconds:.2f} s; processes "
          f"(2 workers) with a new pool {new:.2f} s (ratio {new / threads_seconds:.2f}), the same pool again "
          f"{reused:.2f} s (ratio {reused / threads_seconds:.2f}); a new worker's CPU from its start to a loaded "
          f"target {', '.join(f'{cpu:.2f}' for cpu in start_cpu)} s ({len(starts)} workers), with "
          f"{', '.join(heavy) or 'none'} of the heavy packages loaded, PyMC in no worker (compile in this process "
          f"{target.compile_seconds:.1f} s); ludra_chains.pymc.sample in a fresh process, compile included: "
          f"threads {e2e_threads:.2f} s, processes {e2e_processes:.2f} s (ratio {e2e_processes / e2e_threads:.2f}); "
          f"every round: {_rounds(seconds)}; fresh processes: {_rounds(whole)}")


def _rounds(seconds: dict[str, list[float]]) -> str:
    return ", ".join(f"{name} {' '.join(f'{value:.2f}' for value in values)}" for name, values in seconds.items())


if __name__ == "__main__":
    main()
