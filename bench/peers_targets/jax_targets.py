"""JAX log densities for BlackJAX and NumPyro, which differentiate them themselves.

Each function is named after its target and takes the target's data as keywords.
"""

import jax

jax.config.update("jax_enable_x64", True)  # the NumPy samplers work in float64 too

import jax.numpy as jnp  # noqa: E402

from . import EIGHT_SCHOOLS_MU_SD, EIGHT_SCHOOLS_TAU_SCALE, KIDIQ_COEF_SD, KIDIQ_SIGMA_SCALE  # noqa: E402


def normal100():
    return lambda x: -0.5 * jnp.sum(x * x)


def illcond10(sd):
    inv_var = jnp.asarray(1.0 / (sd * sd))
    return lambda x: -0.5 * jnp.sum(x * x * inv_var)


def normal10(sd):
    return illcond10(sd)


def corr100(precision):
    precision = jnp.asarray(precision)
    return lambda x: -0.5 * (x @ (precision @ x))


def eight_schools(y, sigma):
    y, sigma = jnp.asarray(y), jnp.asarray(sigma)

    def logp(x):
        mu, log_tau, theta_tilde = x[0], x[1], x[2:]
        tau = jnp.exp(log_tau)
        residual = (y - (mu + tau * theta_tilde)) / sigma
        return (
            -0.5 * (mu / EIGHT_SCHOOLS_MU_SD) ** 2
            - jnp.log1p((tau / EIGHT_SCHOOLS_TAU_SCALE) ** 2)
            + log_tau
            - 0.5 * jnp.sum(theta_tilde * theta_tilde)
            - 0.5 * jnp.sum(residual * residual)
        )

    return logp


def kidiq(kid_score, mom_iq):
    kid_score, mom_iq = jnp.asarray(kid_score), jnp.asarray(mom_iq)
    n_obs = kid_score.size

    def logp(x):
        alpha, beta, log_sigma = x[0], x[1], x[2]
        sigma = jnp.exp(log_sigma)
        residual = (kid_score - alpha - beta * mom_iq) / sigma
        return (
            -n_obs * log_sigma
            - 0.5 * jnp.sum(residual * residual)
            - 0.5 * (alpha * alpha + beta * beta) / KIDIQ_COEF_SD**2
            - jnp.log1p((sigma / KIDIQ_SIGMA_SCALE) ** 2)
            + log_sigma
        )

    return logp
