"""Eight schools as a JAX log density: from_jax gives ludra_chains one fused, jitted
value-and-gradient call per point, with no gradient written by hand.

x = (mu, log tau, theta_tilde[8]): tau is sampled on the log scale, with its Jacobian.

Run it with `python3 examples/jax_density.py` once ludra is installed with JAX:
pip install ".[jax]". Without JAX it prints a note and exits.
"""

import sys

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    print("examples/jax_density.py skipped: JAX is not installed (pip install 'ludra[jax]').")
    sys.exit(0)

import ludra_chains

jax.config.update("jax_enable_x64", True)  # ludra_chains needs 64-bit floats; chosen here, before any array

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def eight_schools(x):
    mu, log_tau, theta_tilde = x[0], x[1], x[2:]
    tau = jnp.exp(log_tau)
    theta = mu + tau * theta_tilde
    return (-0.5 * mu**2 / 25 - jnp.log1p((tau / 5) ** 2) + log_tau  # priors, and the Jacobian of log
            - 0.5 * theta_tilde @ theta_tilde - 0.5 * jnp.sum(((Y - theta) / SIGMA) ** 2))


def main():
    target = ludra_chains.from_jax(eight_schools)
    result = ludra_chains.sample(target, x0=np.zeros(10), chains=4, seed=8, progress=False)
    mu, tau = result.draws[..., 0], np.exp(result.draws[..., 1])
    print(f"{result.n_grad_evals.sum()} fused JAX calls; mu {mu.mean():5.2f} +- {mu.std():4.2f}  "
          f"tau {tau.mean():5.2f} +- {tau.std():4.2f}")


if __name__ == "__main__":
    main()
