"""numba ``cfunc`` versions: ``double logp_grad(int64 n, const double* x, double* grad, void* user_data)``.

Each function is named after its target and takes the target's data as keywords. Data
arrays are captured at compile time (numba freezes them as constants), so
``user_data`` is not used. Compilation happens when the cfunc is built, and the harness
times the build as part of the compiled path's fixed cost.
"""

import ctypes
import math

import numba
import numpy as np
from numba import types

from . import EIGHT_SCHOOLS_MU_SD, EIGHT_SCHOOLS_TAU_SCALE, KIDIQ_COEF_SD, KIDIQ_SIGMA_SCALE, STD_NORMAL_DIM

SIGNATURE = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64), types.voidptr)

_MAX_LOG_SCALE = 700.0


def as_cfunc(kernel):
    """Wraps a jitted ``kernel(x, grad) -> logp`` in the C signature (numba inlines it)."""

    @numba.cfunc(SIGNATURE)
    def logp_grad(n, x_ptr, grad_ptr, user_data):
        return kernel(numba.carray(x_ptr, (n,)), numba.carray(grad_ptr, (n,)))

    return logp_grad


def illcond10(sd):
    inv_var = np.ascontiguousarray(1.0 / (sd * sd))

    @numba.njit
    def logp_grad(x, grad):
        n = x.size
        total = 0.0
        for i in range(n):
            grad[i] = -x[i] * inv_var[i]
            total += x[i] * grad[i]
        return 0.5 * total

    return as_cfunc(logp_grad)


def normal100():
    # A diagonal normal with unit scales: one multiplication more per coordinate.
    return illcond10(np.ones(STD_NORMAL_DIM))


def normal10(sd):
    return illcond10(sd)


def corr100(precision):
    precision = np.ascontiguousarray(precision)

    @numba.njit
    def logp_grad(x, grad):
        n = x.size
        total = 0.0
        for i in range(n):
            g = 0.0
            for j in range(n):
                g -= precision[i, j] * x[j]
            grad[i] = g
            total += x[i] * g
        return 0.5 * total

    return as_cfunc(logp_grad)


_INV_MU_VAR = 1.0 / EIGHT_SCHOOLS_MU_SD**2
_INV_TAU_SCALE = 1.0 / EIGHT_SCHOOLS_TAU_SCALE


@numba.njit
def eight_schools_kernel(x, grad, y, inv_var):
    """Non-centred eight schools at x = (mu, log tau, theta_tilde) for the data y (sigma as 1 / sigma^2)."""
    mu = x[0]
    log_tau = x[1]
    if abs(log_tau) > _MAX_LOG_SCALE:
        return -math.inf
    tau = math.exp(log_tau)
    ratio_sq = (tau * _INV_TAU_SCALE) ** 2
    logp = -0.5 * mu * mu * _INV_MU_VAR - math.log1p(ratio_sq) + log_tau
    grad_mu = -mu * _INV_MU_VAR
    grad_log_tau = -2.0 * ratio_sq / (1.0 + ratio_sq) + 1.0
    for j in range(y.size):
        theta_tilde = x[2 + j]
        residual = y[j] - (mu + tau * theta_tilde)
        scaled_residual = residual * inv_var[j]
        logp -= 0.5 * (theta_tilde * theta_tilde + residual * scaled_residual)
        grad_mu += scaled_residual
        grad_log_tau += tau * scaled_residual * theta_tilde
        grad[2 + j] = tau * scaled_residual - theta_tilde
    grad[0] = grad_mu
    grad[1] = grad_log_tau
    return logp


def eight_schools(y, sigma):
    y = np.ascontiguousarray(y)
    inv_var = np.ascontiguousarray(1.0 / (sigma * sigma))

    @numba.njit
    def logp_grad(x, grad):
        return eight_schools_kernel(x, grad, y, inv_var)

    return as_cfunc(logp_grad)


def kidiq(kid_score, mom_iq):
    kid_score = np.ascontiguousarray(kid_score)
    mom_iq = np.ascontiguousarray(mom_iq)
    n_obs = kid_score.size
    inv_coef_var = 1.0 / KIDIQ_COEF_SD**2
    inv_sigma_scale = 1.0 / KIDIQ_SIGMA_SCALE

    @numba.njit
    def logp_grad(x, grad):
        alpha = x[0]
        beta = x[1]
        log_sigma = x[2]
        if abs(log_sigma) > _MAX_LOG_SCALE / 2.0:
            return -math.inf
        inv_sigma_sq = math.exp(-2.0 * log_sigma)
        sum_res = 0.0
        sum_res_iq = 0.0
        sum_sq = 0.0
        for i in range(n_obs):
            residual = kid_score[i] - alpha - beta * mom_iq[i]
            sum_res += residual
            sum_res_iq += residual * mom_iq[i]
            sum_sq += residual * residual
        ratio_sq = (math.exp(log_sigma) * inv_sigma_scale) ** 2
        grad[0] = inv_sigma_sq * sum_res - alpha * inv_coef_var
        grad[1] = inv_sigma_sq * sum_res_iq - beta * inv_coef_var
        grad[2] = -n_obs + inv_sigma_sq * sum_sq - 2.0 * ratio_sq / (1.0 + ratio_sq) + 1.0
        return (
            -n_obs * log_sigma
            - 0.5 * inv_sigma_sq * sum_sq
            - 0.5 * (alpha * alpha + beta * beta) * inv_coef_var
            - math.log1p(ratio_sq)
            + log_sigma
        )

    return as_cfunc(logp_grad)


def call(cfunc, x):
    """Calls a compiled target from Python through ctypes; the gradient check uses it."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    grad = np.empty_like(x)
    as_double_ptr = ctypes.POINTER(ctypes.c_double)
    logp = cfunc.ctypes(x.size, x.ctypes.data_as(as_double_ptr), grad.ctypes.data_as(as_double_ptr), None)
    return logp, grad
