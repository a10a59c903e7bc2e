"""The eight-schools model, non-centred, with ludra_chains: 4 chains, an ArviZ summary, and a
rank plot saved as PNG.

    mu ~ Normal(0, 5),  tau ~ HalfCauchy(5),  theta_tilde[j] ~ Normal(0, 1),
    theta[j] = mu + tau * theta_tilde[j],  y[j] ~ Normal(theta[j], sigma[j])

Run it with `make demo`, or `python3 examples/eight_schools.py [output.png]` once ludra is
installed with its extras: pip install ".[arviz,plot]".
"""

import sys
import time

import numpy as np

import ludra_chains

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def logp_and_grad(x):
    """Log posterior (up to a constant) and its gradient, in one pass over the data."""
    mu, tau, theta_tilde = x[0], x[1], x[2:]
    theta = mu + tau * theta_tilde
    scaled_residual = (Y - theta) / SIGMA**2
    logp = (
        -0.5 * mu**2 / 25.0
        - np.log1p((tau / 5.0) ** 2)
        - 0.5 * theta_tilde @ theta_tilde
        - 0.5 * np.sum((Y - theta) * scaled_residual)
    )
    grad = np.empty_like(x)
    grad[0] = -mu / 25.0 + scaled_residual.sum()
    grad[1] = -2.0 * tau / (25.0 + tau**2) + scaled_residual @ theta_tilde
    grad[2:] = -theta_tilde + tau * scaled_residual
    return logp, grad


def main(png_path="eight_schools_rank.png"):
    bounds = np.full((10, 2), [-np.inf, np.inf])
    bounds[1] = [0.0, np.inf]  # tau > 0; draws come back in this constrained space
    x0 = np.r_[0.0, 1.0, np.zeros(8)]

    started = time.perf_counter()
    result = ludra_chains.sample(
        logp_and_grad, x0, chains=4, warmup=1000, draws=1000, seed=8,
        bounds=bounds, names={"mu": (), "tau": (), "theta_tilde": 8},
    )
    seconds = time.perf_counter() - started

    print(result)
    print(f"{seconds:.1f} s, {result.n_grad_evals.sum()} gradient evaluations, "
          f"{int(result.stats['diverging'].sum())} divergences")
    print(result.summary().to_string())

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Rank plot: if the chains mix, each chain's ranks are uniform over the pooled draws.
    shown = {"mu": result.draws[..., 0], "tau": result.draws[..., 1], "theta_tilde[0]": result.draws[..., 2]}
    fig, axes = plt.subplots(1, len(shown), figsize=(4 * len(shown), 3), constrained_layout=True)
    for ax, (name, values) in zip(axes, shown.items()):
        ranks = values.ravel().argsort().argsort().reshape(values.shape)
        for chain, chain_ranks in enumerate(ranks):
            ax.hist(chain_ranks, bins=20, histtype="step", label=f"chain {chain}")
        ax.set_title(f"ranks of {name}")
        ax.set_xlabel("rank among all draws")
    axes[0].legend(fontsize="small")
    fig.savefig(png_path, dpi=100)
    print(f"rank plot saved to {png_path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
