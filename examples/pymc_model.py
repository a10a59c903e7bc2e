"""Eight schools as a PyMC model, compiled to a native function and sampled by ludra_chains.

from_pymc compiles the model's log density and gradient (through PyTensor's numba backend) into
a compiled target: the chains run on native threads with the GIL released. The target carries
the model's start point, coords and dims, and maps the draws back to the model's variables.

Run it with `python3 examples/pymc_model.py` once ludra is installed with PyMC:
pip install ".[pymc,arviz]". Without PyMC it prints a note and exits.
"""

import sys

import numpy as np

try:
    import pymc as pm
except ImportError:
    print("examples/pymc_model.py skipped: PyMC is not installed (pip install 'ludra[pymc]').")
    sys.exit(0)

import ludra_chains

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def main():
    with pm.Model(coords={"school": ["A", "B", "C", "D", "E", "F", "G", "H"]}) as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        theta_tilde = pm.Normal("theta_tilde", 0, 1, dims="school")
        theta = pm.Deterministic("theta", mu + tau * theta_tilde, dims="school")
        pm.Normal("y", theta, SIGMA, observed=Y, dims="school")

    target = ludra_chains.from_pymc(model)  # prints the compile time
    result = ludra_chains.sample(target, x0=target.initial_point, chains=4, seed=8, progress=False)
    posterior = target.model_draws(result.draws)  # {name: (chains, draws, *shape)}, constrained
    print(f"{result.n_grad_evals.sum()} gradients on {result.chains} native threads; value variables "
          f"{', '.join(target.value_names)}")
    for name in ("mu", "tau"):
        print(f"{name:5s} {posterior[name].mean():6.2f} +- {posterior[name].std():5.2f}")
    theta_means = posterior["theta"].mean(axis=(0, 1))
    print("theta", " ".join(f"{school}={m:.1f}" for school, m in zip(target.coords["school"], theta_means)))


if __name__ == "__main__":
    main()
