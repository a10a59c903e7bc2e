"""NumPy log densities with hand-written gradients, one fused call per point.

Each function is named after its target and takes the target's data as keywords.
"""

import math

import numpy as np

from . import EIGHT_SCHOOLS_MU_SD, EIGHT_SCHOOLS_TAU_SCALE, KIDIQ_COEF_SD, KIDIQ_SIGMA_SCALE

# exp() of a log-scale beyond this overflows or underflows a float64: outside the support.
_MAX_LOG_SCALE = 700.0
_OUTSIDE = -math.inf


def normal100():
    def logp_grad(x):
        return -0.5 * float(x @ x), -x

    return logp_grad


def illcond10(sd):
    inv_var = 1.0 / (sd * sd)

    def logp_grad(x):
        grad = -x * inv_var
        return 0.5 * float(x @ grad), grad

    return logp_grad


def normal10(sd):
    return illcond10(sd)


def corr100(precision):
    def logp_grad(x):
        grad = -(precision @ x)
        return 0.5 * float(x @ grad), grad

    return logp_grad


def eight_schools(y, sigma):
    inv_var = 1.0 / (sigma * sigma)
    inv_mu_var = 1.0 / EIGHT_SCHOOLS_MU_SD**2
    inv_tau_scale = 1.0 / EIGHT_SCHOOLS_TAU_SCALE
    dim = 2 + y.size

    def logp_grad(x):
        mu, log_tau, theta_tilde = x[0], x[1], x[2:]
        if abs(log_tau) > _MAX_LOG_SCALE:
            return _OUTSIDE, np.zeros(dim)
        tau = math.exp(log_tau)
        residual = y - (mu + tau * theta_tilde)
        scaled_residual = residual * inv_var
        ratio_sq = (tau * inv_tau_scale) ** 2
        logp = (
            -0.5 * mu * mu * inv_mu_var
            - math.log1p(ratio_sq)
            + log_tau  # log-Jacobian of tau = exp(log_tau)
            - 0.5 * float(theta_tilde @ theta_tilde)
            - 0.5 * float(residual @ scaled_residual)
        )
        grad = np.empty(dim)
        grad[0] = -mu * inv_mu_var + scaled_residual.sum()
        grad[1] = -2.0 * ratio_sq / (1.0 + ratio_sq) + 1.0 + tau * float(scaled_residual @ theta_tilde)
        grad[2:] = tau * scaled_residual - theta_tilde
        return logp, grad

    return logp_grad


def kidiq(kid_score, mom_iq):
    n_obs = kid_score.size
    inv_coef_var = 1.0 / KIDIQ_COEF_SD**2
    inv_sigma_scale = 1.0 / KIDIQ_SIGMA_SCALE

    def logp_grad(x):
        alpha, beta, log_sigma = x[0], x[1], x[2]
        if abs(log_sigma) > _MAX_LOG_SCALE / 2.0:
            return _OUTSIDE, np.zeros(3)
        inv_sigma_sq = math.exp(-2.0 * log_sigma)
        residual = kid_score - alpha - beta * mom_iq
        sum_sq = float(residual @ residual)
        ratio_sq = (math.exp(log_sigma) * inv_sigma_scale) ** 2
        logp = (
            -n_obs * log_sigma
            - 0.5 * inv_sigma_sq * sum_sq
            - 0.5 * (alpha * alpha + beta * beta) * inv_coef_var
            - math.log1p(ratio_sq)
            + log_sigma  # log-Jacobian of sigma = exp(log_sigma)
        )
        grad = np.array(
            [
                inv_sigma_sq * residual.sum() - alpha * inv_coef_var,
                inv_sigma_sq * float(residual @ mom_iq) - beta * inv_coef_var,
                -n_obs + inv_sigma_sq * sum_sq - 2.0 * ratio_sq / (1.0 + ratio_sq) + 1.0,
            ]
        )
        return logp, grad

    return logp_grad


def build_value_only(target):
    """``x -> logp`` for samplers that use no gradient.

    The cheap targets get a value-only function so that a gradient-free sampler is not
    charged for a gradient it throws away; for the two posteriors the gradient is a small
    share of the work, and the fused function's value is used.
    """
    if target.name == "normal100":
        return lambda x: -0.5 * float(x @ x)
    if target.name in ("illcond10", "normal10"):
        inv_var = 1.0 / target.data["sd"] ** 2
        return lambda x: -0.5 * float((x * x) @ inv_var)
    logp_grad = globals()[target.name](**target.data)
    return lambda x: logp_grad(x)[0]
