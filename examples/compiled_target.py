"""The eight-schools model as a numba @cfunc, sampled beside the same model as a Python callable.

A compiled target is one C function,

    double logp_grad(int64_t n, const double* x, double* grad, void* user_data)

here compiled by numba. Its data (y and sigma) reaches it through user_data; the result keeps
that array alive. The chains run on native threads, one per core, with the GIL released.

Run it with `python3 examples/compiled_target.py` once ludra is installed with numba:
pip install ".[numba,arviz]".
"""

import time

import numba
import numpy as np
from numba import types

import ludra_chains
from eight_schools import SIGMA, Y, logp_and_grad

SIGNATURE = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64), types.voidptr)


@numba.cfunc(SIGNATURE)
def eight_schools(n, x, grad, user_data):
    """x = (mu, tau, theta_tilde[8]); user_data = (y[8], sigma[8])."""
    data = numba.carray(user_data, (2, n - 2), dtype=np.float64)
    mu, tau = x[0], x[1]
    logp = -0.5 * mu * mu / 25.0 - np.log1p((tau / 5.0) ** 2)
    grad[0] = -mu / 25.0
    grad[1] = -2.0 * tau / (25.0 + tau * tau)
    for j in range(n - 2):
        y, sigma, theta_tilde = data[0, j], data[1, j], x[2 + j]
        scaled_residual = (y - (mu + tau * theta_tilde)) / (sigma * sigma)
        logp -= 0.5 * theta_tilde * theta_tilde + 0.5 * (y - (mu + tau * theta_tilde)) * scaled_residual
        grad[0] += scaled_residual
        grad[1] += scaled_residual * theta_tilde
        grad[2 + j] = -theta_tilde + tau * scaled_residual
    return logp


def main():
    bounds = np.full((10, 2), [-np.inf, np.inf])
    bounds[1] = [0.0, np.inf]
    x0 = np.r_[0.0, 1.0, np.zeros(8)]
    run = dict(chains=4, warmup=1000, draws=1000, seed=8, bounds=bounds, progress=False)
    compiled = ludra_chains.CompiledTarget(eight_schools, user_data=np.stack([Y, SIGMA]))

    # Same model, same point: the two targets agree to rounding.
    point = np.r_[1.0, 2.0, np.linspace(-1.0, 1.0, 8)]
    assert np.allclose(compiled(point)[0], logp_and_grad(point)[0])
    assert np.allclose(compiled(point)[1], logp_and_grad(point)[1])

    timings = {}
    for name, target in [("Python callable", logp_and_grad), ("numba cfunc", compiled)]:
        started = time.perf_counter()
        result = ludra_chains.sample(target, x0, **run)
        timings[name] = time.perf_counter() - started
        mu, tau = result.draws[..., 0], result.draws[..., 1]
        print(f"{name:16s} {timings[name]:7.3f} s  {result.n_grad_evals.sum():7d} gradients  "
              f"mu {mu.mean():5.2f} +- {mu.std():4.2f}  tau {tau.mean():5.2f} +- {tau.std():4.2f}")
    print(f"the numba cfunc is {timings['Python callable'] / timings['numba cfunc']:.0f}x faster")


if __name__ == "__main__":
    main()
