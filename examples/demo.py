"""Sample a correlated 2-d Gaussian with each of ludra's samplers and compare with the truth.

Run it with `make demo`, or `python3 examples/demo.py` once ludra is installed.
"""

import time

import numpy as np

import ludra

# The target: a Gaussian with mean mu and covariance sigma.
mu = np.array([1.0, -2.0])
sigma = np.array([[1.0, 0.8], [0.8, 2.0]])
sigma_inv = np.linalg.inv(sigma)


def log_density(x):
    """Log density up to an additive constant."""
    centred = x - mu
    return -0.5 * centred @ sigma_inv @ centred


def grad_log_density(x):
    return -sigma_inv @ (x - mu)


start = np.zeros(2)
n_samples = 20_000

samplers = {
    # Random-walk proposals scaled to the target's covariance.
    "RWMH": ludra.RWMH(x0=start, n_burnin=1000, n_samples=n_samples, seed=1, scale=1.6, precond=sigma),
    "MALA": ludra.MALA(x0=start, n_burnin=1000, n_samples=n_samples, seed=2, scale=0.9),
    "HMC": ludra.HMC(x0=start, n_burnin=1000, n_samples=n_samples, seed=3, n_leap=3, scale=0.3),
    # NUTS tunes its own step size during the first n_adapt iterations.
    "NUTS": ludra.NUTS(x0=start, n_burnin=1000, n_samples=n_samples, n_adapt=1000, seed=4),
}

print("Target: mean", mu, " sd", np.sqrt(np.diag(sigma)), f" correlation {sigma[0, 1] / np.sqrt(sigma[0, 0] * sigma[1, 1]):.3f}")
print()
print(f"{'sampler':8} {'mean[0]':>8} {'mean[1]':>8} {'sd[0]':>7} {'sd[1]':>7} {'corr':>6} {'accept':>7} {'seconds':>8}")
print(f"{'truth':8} {mu[0]:8.3f} {mu[1]:8.3f} {np.sqrt(sigma[0, 0]):7.3f} {np.sqrt(sigma[1, 1]):7.3f} "
      f"{sigma[0, 1] / np.sqrt(sigma[0, 0] * sigma[1, 1]):6.3f} {'':>7} {'':>8}")
for name, sampler in samplers.items():
    began = time.perf_counter()
    if name == "RWMH":
        draws = sampler.sample(log_density)
    else:
        draws = sampler.sample(log_density, grad_log_density)
    seconds = time.perf_counter() - began
    mean = draws.mean(axis=0)
    sd = draws.std(axis=0)
    corr = np.corrcoef(draws.T)[0, 1]
    accept = sampler.n_accept / draws.shape[0]
    print(f"{name:8} {mean[0]:8.3f} {mean[1]:8.3f} {sd[0]:7.3f} {sd[1]:7.3f} {corr:6.3f} {accept:7.3f} {seconds:8.2f}")

print()
print("NUTS ended with step size", round(samplers["NUTS"].scale, 4),
      "- a later sample() call starts from it and continues the random stream.")
