"""The four benchmark targets, each written three ways: NumPy, JAX and a numba ``cfunc``.

Every version takes the same unconstrained point ``x`` (float64, shape ``(dim,)``) and
gives the same log density up to one additive constant. Positive scales are sampled on the
log scale, with the log-Jacobian added, so no sampler needs bounds.

The NumPy version is one fused call ``x -> (logp, grad)`` with a hand-written gradient.
JAX and numba are imported only when their versions are asked for, so the NumPy peers
run without them.
"""

from dataclasses import dataclass, field
import importlib
import json
from pathlib import Path

import numpy as np

VALIDATION_DATA = Path(__file__).resolve().parents[3] / "shared" / "validation-data"

EIGHT_SCHOOLS_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
EIGHT_SCHOOLS_SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
EIGHT_SCHOOLS_MU_SD = 5.0
EIGHT_SCHOOLS_TAU_SCALE = 5.0

STD_NORMAL_DIM = 100
SMALL_NORMAL_DIM = 10
CORRELATED_DIM = 100
CORRELATED_FACTORS = 4


def correlated_covariance(dim=CORRELATED_DIM, factors=CORRELATED_FACTORS, seed=100):
    """A fixed correlated covariance: a few shared factors plus noise, as a correlation matrix
    with standard deviations log-spaced from 0.1 to 10 (shuffled). Its correlations sit in a few
    leading directions, the case a low-rank metric is built for."""
    rng = np.random.default_rng(seed)
    loadings = rng.normal(size=(dim, factors))
    cov = loadings @ loadings.T + np.eye(dim)
    scale = 1.0 / np.sqrt(np.diag(cov))
    corr = cov * scale[:, None] * scale[None, :]
    sd = rng.permutation(np.logspace(-1.0, 1.0, dim))
    return corr * sd[:, None] * sd[None, :]
ILL_CONDITIONED_SD = np.logspace(-2.0, 2.0, 10)

KIDIQ_COEF_SD = 100.0  # beta_k ~ N(0, 100^2): proper, but flat where the likelihood is
KIDIQ_SIGMA_SCALE = 2.5  # sigma ~ HalfCauchy(0, 2.5)


@dataclass(frozen=True)
class Target:
    """One posterior: its size, the names of its coordinates and its data.

    ``mean`` and ``sd`` are the exact marginal moments where they are known; the harness
    checks each sampler's draws against them.
    """

    name: str
    dim: int
    names: tuple
    data: dict = field(default_factory=dict)
    mean: np.ndarray | None = None
    sd: np.ndarray | None = None

    def numpy_logp_grad(self):
        """The fused ``x -> (logp, grad)``."""
        return self._build("numpy_targets")

    def numpy_logp(self):
        """``x -> logp`` for samplers that use no gradient."""
        from . import numpy_targets

        return numpy_targets.build_value_only(self)

    def jax_logp(self):
        """``x -> logp``, traceable by JAX."""
        return self._build("jax_targets")

    def numba_cfunc(self):
        """A numba ``cfunc``, compiled now."""
        return self._build("numba_targets")

    def _build(self, module_name):
        module = importlib.import_module(f"{__name__}.{module_name}")
        return getattr(module, self.name)(**self.data)


def load_kidiq(path=None):
    """kid_score and mom_iq from the kidiq data set (N = 434)."""
    path = Path(path) if path is not None else VALIDATION_DATA / "kidiq.json"
    raw = json.loads(path.read_text())
    kid_score = np.asarray(raw["kid_score"], dtype=np.float64)
    mom_iq = np.asarray(raw["mom_iq"], dtype=np.float64)
    if kid_score.shape != (raw["N"],) or mom_iq.shape != (raw["N"],):
        raise ValueError(f"{path}: kid_score and mom_iq must both hold N = {raw['N']} values")
    return kid_score, mom_iq


def make_targets(kidiq_path=None):
    """The benchmark's targets by name, in the order the table shows them."""
    covariance = correlated_covariance()
    targets = [
        Target(
            name="normal10",
            dim=SMALL_NORMAL_DIM,
            names=tuple(f"x[{i}]" for i in range(SMALL_NORMAL_DIM)),
            data={"sd": np.ones(SMALL_NORMAL_DIM)},
            mean=np.zeros(SMALL_NORMAL_DIM),
            sd=np.ones(SMALL_NORMAL_DIM),
        ),
        Target(
            name="normal100",
            dim=STD_NORMAL_DIM,
            names=tuple(f"x[{i}]" for i in range(STD_NORMAL_DIM)),
            mean=np.zeros(STD_NORMAL_DIM),
            sd=np.ones(STD_NORMAL_DIM),
        ),
        Target(
            name="illcond10",
            dim=ILL_CONDITIONED_SD.size,
            names=tuple(f"x[{i}]" for i in range(ILL_CONDITIONED_SD.size)),
            data={"sd": ILL_CONDITIONED_SD},
            mean=np.zeros(ILL_CONDITIONED_SD.size),
            sd=ILL_CONDITIONED_SD,
        ),
        Target(
            name="corr100",
            dim=CORRELATED_DIM,
            names=tuple(f"x[{i}]" for i in range(CORRELATED_DIM)),
            data={"precision": np.linalg.inv(covariance)},
            mean=np.zeros(CORRELATED_DIM),
            sd=np.sqrt(np.diag(covariance)),
        ),
        Target(
            name="eight_schools",
            dim=2 + EIGHT_SCHOOLS_Y.size,
            names=("mu", "log_tau") + tuple(f"theta_tilde[{i}]" for i in range(EIGHT_SCHOOLS_Y.size)),
            data={"y": EIGHT_SCHOOLS_Y, "sigma": EIGHT_SCHOOLS_SIGMA},
        ),
    ]
    try:
        kid_score, mom_iq = load_kidiq(kidiq_path)
    except FileNotFoundError:
        kid_score = None
    if kid_score is not None:
        targets.append(
            Target(
                name="kidiq",
                dim=3,
                names=("alpha", "beta", "log_sigma"),
                data={"kid_score": kid_score, "mom_iq": mom_iq},
            )
        )
    return {target.name: target for target in targets}
