"""What ludra adds on top of the Python callbacks it makes.

For each case the same callables are timed twice: inside `sample`, and in a plain Python
loop making the same calls, each with a fresh float64 array. The ratio of the two is the
cost of everything that is not the user's own code: argument conversion, the engine's
arithmetic and the random draws. Python callbacks dominate, so it should stay close to 1.

Each sampler runs at d = 1, 10, 100 and 1000 on a standard Gaussian target. Run with
`python3 bench/overhead.py` once ludra is installed (or `make bench`).
"""

import os
import time

# The target's dot product needs no BLAS threads, and idle ones spinning on a small machine
# make both timings noisy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ludra  # noqa: E402


def gaussian(dim):
    def log_density(x):
        return -0.5 * float(x @ x)

    def grad_log_density(x):
        return -x

    return log_density, grad_log_density


def best_of_alternating(repeats, first, second):
    """Best times of two runs, taken in turn so that a slow spell of the machine hits both."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for i, fn in enumerate((first, second)):
            began = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - began)
    return best


def plain_loop(point, n_value_calls, n_grad_calls, log_density, grad_log_density):
    """A Python loop making the same callbacks, each with its own copy of the point."""

    def run():
        for _ in range(n_grad_calls):
            grad_log_density(point.copy())
        for _ in range(n_value_calls):
            log_density(point.copy())

    return run


def count_callbacks(make_sampler, dim, n_iter):
    """Value and gradient calls per iteration, counted on a short run."""
    log_density, grad_log_density = gaussian(dim)
    counts = {"value": 0, "grad": 0}

    def counting_value(x):
        counts["value"] += 1
        return log_density(x)

    def counting_grad(x):
        counts["grad"] += 1
        return grad_log_density(x)

    sampler = make_sampler(dim)
    if isinstance(sampler, ludra.RWMH):
        sampler.sample(counting_value, n_samples=n_iter)
    else:
        sampler.sample(counting_value, counting_grad, n_samples=n_iter)
    return counts["value"], counts["grad"]


def compare(name, make_sampler, dim, n_iter):
    log_density, grad_log_density = gaussian(dim)
    n_value, n_grad = count_callbacks(make_sampler, dim, n_iter)

    def run_sampler():
        sampler = make_sampler(dim)
        if isinstance(sampler, ludra.RWMH):
            sampler.sample(log_density, n_samples=n_iter)
        else:
            sampler.sample(log_density, grad_log_density, n_samples=n_iter)

    run_loop = plain_loop(np.full(dim, 0.1), n_value, n_grad, log_density, grad_log_density)
    sampler_seconds, loop_seconds = best_of_alternating(7, run_sampler, run_loop)
    per_iter_us = 1e6 * sampler_seconds / n_iter
    print(f"{name:10} {dim:4d} {n_iter:8d} {(n_value + n_grad) / n_iter:10.2f} {per_iter_us:10.2f} "
          f"{1e6 * loop_seconds / n_iter:10.2f} {sampler_seconds / loop_seconds:7.3f}")


# Iterations per (sampler, dimension), so that each timing takes a fraction of a second.
ITERATIONS = {
    "RWMH": {1: 100_000, 10: 100_000, 100: 50_000, 1000: 10_000},
    "MALA": {1: 20_000, 10: 20_000, 100: 10_000, 1000: 1_000},
    "HMC": {1: 5_000, 10: 5_000, 100: 3_000, 1000: 500},
    "NUTS": {1: 5_000, 10: 5_000, 100: 2_000, 1000: 300},
}

SAMPLERS = {
    "RWMH": lambda d: ludra.RWMH(x0=np.zeros(d), seed=1, scale=0.5),
    "MALA": lambda d: ludra.MALA(x0=np.zeros(d), seed=1, scale=0.5),
    "HMC": lambda d: ludra.HMC(x0=np.zeros(d), seed=1, n_leap=8, scale=0.2),
    "NUTS": lambda d: ludra.NUTS(x0=np.zeros(d), seed=1, n_adapt=500, scale=0.5),
}


def main(dims=(1, 10, 100, 1000)):
    print(f"{'sampler':10} {'dim':>4} {'iters':>8} {'calls/it':>10} {'us/it':>10} {'loop us/it':>10} {'ratio':>7}")
    for name, make_sampler in SAMPLERS.items():
        for dim in dims:
            compare(name, make_sampler, dim, ITERATIONS[name][dim])


if __name__ == "__main__":
    main()
