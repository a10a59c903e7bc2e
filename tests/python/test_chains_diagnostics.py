"""Diagnostics after a run: each warning on a small target that causes it, none on targets that
sample well, warn=False, and result.diagnostics() as data."""

import re
import warnings

import numpy as np
import pytest

pytest.importorskip("arviz_stats")

import ludra_chains  # noqa: E402
from ludra_chains import SamplingWarning  # noqa: E402


def standard_normal(x):
    return -0.5 * float(x @ x), -x


def wrong_sign(x):
    """The gradient points away from the mode: trajectories never turn, trees hit the depth limit."""
    return -0.5 * float(x @ x), x


def nan_beyond_support(x):
    """A half-normal times x on x > 0, NaN below 0, sampled without bounds: divergences at 0."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return float(-0.5 * x @ x + np.sum(np.log(x))), -x + 1.0 / x


def funnel(x):
    """Neal's funnel, centred: a neck the step size cannot enter (low E-BFMI, divergences)."""
    v, z = x[0], x[1:]
    scale = np.exp(-v)
    lp = -v * v / 18.0 - 0.5 * scale * float(z @ z) - 0.5 * len(z) * v
    grad = np.empty_like(x)
    grad[0] = -v / 9.0 + 0.5 * scale * float(z @ z) - 0.5 * len(z)
    grad[1:] = -scale * z
    return lp, grad


def two_modes(x):
    """Unit Gaussians at -5 and +5: a chain started in each never crosses, so R-hat is large."""
    a, b = -0.5 * float((x - 5) @ (x - 5)), -0.5 * float((x + 5) @ (x + 5))
    top = max(a, b)
    wa, wb = np.exp(a - top), np.exp(b - top)
    return top + np.log(wa + wb), (wa * (5 - x) + wb * (-5 - x)) / (wa + wb)


def sampling_warnings(target, x0, **kwargs):
    """The SamplingWarnings of one run, as the user sees them, and the result."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = ludra_chains.sample(target, x0, progress=False, **kwargs)
    messages = [str(w.message) for w in caught if issubclass(w.category, SamplingWarning)]
    others = [w for w in caught if not issubclass(w.category, SamplingWarning)]
    assert not others, [str(w.message) for w in others]
    return messages, result


@pytest.mark.parametrize(
    "target, x0, kwargs, expected",
    [
        pytest.param(nan_beyond_support, np.ones(2), dict(chains=2, warmup=150, draws=150, seed=1),
                     r"^\d+ of 300 draws \(\d+(\.\d+)?%\) diverged after warm-up.*higher target_accept \(it was 0\.8",
                     id="divergences"),
        pytest.param(wrong_sign, np.zeros(2), dict(chains=2, warmup=60, draws=60, seed=1, max_tree_depth=5),
                     r"^\d+ of 120 draws \(\d+(\.\d+)?%\) stopped at max_tree_depth=5.*larger max_tree_depth",
                     id="tree depth"),
        pytest.param(two_modes, np.array([[5.0], [-5.0]]), dict(chains=2, warmup=200, draws=200, seed=1),
                     r"^R-hat is above 1\.01 for 1 of 1 variables \(largest \d\.\d{3}, for x\[0\]\)",
                     id="R-hat"),
        pytest.param(two_modes, np.array([[5.0], [-5.0]]), dict(chains=2, warmup=200, draws=200, seed=1),
                     r"^The bulk effective sample size is below 100 per chain .* over 2 chains, for x\[0\]\)",
                     id="bulk ESS"),
        pytest.param(standard_normal, np.zeros(2), dict(chains=2, warmup=100, draws=30, seed=1),
                     r"^The tail effective sample size is below 100 per chain .*resume\(draws=",
                     id="tail ESS"),
        pytest.param(funnel, np.ones(10), dict(chains=4, warmup=300, draws=300, seed=1),
                     r"^E-BFMI is below 0\.3 in chains? [\d, ]+ \(lowest 0\.\d\d\).*reparameteris",
                     id="E-BFMI"),
        pytest.param(standard_normal, np.zeros(2), dict(chains=1, warmup=300, draws=500, seed=1),
                     r"^Only 1 chain was run, so R-hat cannot check .* chains=4",
                     id="one chain"),
    ],
)
def test_each_problem_is_one_warning_saying_what_to_try(target, x0, kwargs, expected):
    messages, result = sampling_warnings(target, x0, **kwargs)
    assert sum(bool(re.search(expected, m)) for m in messages) == 1, messages
    assert all("\n" not in m for m in messages)
    # The same problems as data; the warnings say exactly these.
    assert list(result.diagnostics().problems) == messages


def test_divergences_and_tree_depth_are_counted_from_the_stats():
    _, result = sampling_warnings(nan_beyond_support, np.ones(2), chains=2, warmup=150, draws=150, seed=1)
    diagnostics = result.diagnostics()
    n = np.count_nonzero(result.stats["diverging"])
    assert diagnostics.divergences == n > 0
    assert diagnostics.problems[0].startswith(f"{n} of 300 draws ({100 * n / 300:.2g}%) diverged")
    _, result = sampling_warnings(wrong_sign, np.zeros(2), chains=2, warmup=60, draws=60, seed=1, max_tree_depth=5)
    stats = result.stats
    np.testing.assert_array_equal(stats["reached_max_treedepth"], stats["tree_depth"] == 5)
    assert result.diagnostics().max_tree_depth_hits == np.count_nonzero(stats["tree_depth"] == 5) > 0


@pytest.mark.parametrize(
    "target, x0, kwargs",
    [
        pytest.param(standard_normal, np.zeros(5), dict(chains=4, warmup=500, draws=500, seed=3), id="normal"),
        pytest.param(lambda x: (-0.5 * float(x @ x) / 4.0, -x / 4.0), np.zeros(3),
                     dict(chains=4, warmup=500, draws=500, seed=4, metric="dense"), id="wide dense"),
    ],
)
def test_a_well_behaved_target_gives_no_warning(target, x0, kwargs):
    messages, result = sampling_warnings(target, x0, **kwargs)
    assert messages == []
    diagnostics = result.diagnostics()
    assert diagnostics.problems == () and diagnostics.divergences == 0
    assert max(diagnostics.r_hat.values()) < 1.01 and min(diagnostics.ess_bulk.values()) > 400
    assert diagnostics.e_bfmi.shape == (4,) and (diagnostics.e_bfmi > 0.3).all()


def test_warn_false_silences_and_diagnostics_still_tell():
    messages, result = sampling_warnings(standard_normal, np.zeros(2), chains=1, warmup=50, draws=20, seed=1,
                                         warn=False)
    assert messages == []
    assert any("Only 1 chain" in p for p in result.diagnostics().problems)
    # A resume keeps the run's choice, unless told otherwise.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = result.resume(10, progress=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result.resume(10, progress=False, warn=True)
    assert any(w.category is SamplingWarning and "Only 1 chain" in str(w.message) for w in caught)


def test_the_warning_category_can_be_filtered():
    assert issubclass(SamplingWarning, UserWarning)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", category=SamplingWarning)
        ludra_chains.sample(standard_normal, np.zeros(2), chains=1, warmup=50, draws=20, seed=1, progress=False)


EIGHT_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
EIGHT_SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def centred_eight_schools(x):
    """Centred eight schools on (mu, tau, theta), tau > 0 by bounds: divergences gather at small tau."""
    mu, tau, theta = x[0], x[1], x[2:]
    if not tau > 0:
        return -np.inf, np.zeros_like(x)
    dev = theta - mu
    lp = (-mu * mu / 50.0 - np.log1p((tau / 5.0) ** 2) - 8 * np.log(tau) - 0.5 * float(dev @ dev) / tau**2
          - 0.5 * float(((EIGHT_Y - theta) / EIGHT_SIGMA) @ ((EIGHT_Y - theta) / EIGHT_SIGMA)))
    grad = np.empty_like(x)
    grad[0] = -mu / 25.0 + dev.sum() / tau**2
    grad[1] = -2 * tau / 25.0 / (1 + (tau / 5.0) ** 2) - 8 / tau + float(dev @ dev) / tau**3
    grad[2:] = -dev / tau**2 + (EIGHT_Y - theta) / EIGHT_SIGMA**2
    return lp, grad


def walled_normal(x):
    """A standard normal cut off at |x| = 1.5, sampled without bounds: divergences at both walls,
    with no scale to blame."""
    if np.any(np.abs(x) > 1.5):
        return -np.inf, np.zeros_like(x)
    return -0.5 * float(x @ x), -x


EIGHT_BOUNDS = np.array([[-np.inf, np.inf], [0.0, np.inf]] + [[-np.inf, np.inf]] * 8)


@pytest.mark.parametrize(
    "target, x0, kwargs, advice, not_said",
    [
        pytest.param(centred_eight_schools, np.r_[0.0, 5.0, np.zeros(8)],
                     dict(chains=2, warmup=300, draws=300, seed=3, bounds=EIGHT_BOUNDS, metric="lowrank",
                          names={"mu": (), "tau": (), "theta": 8}),
                     r"sit at small values of tau, the neck of a funnel: reparameterise", None, id="funnel"),
        pytest.param(walled_normal, np.zeros(2), dict(chains=2, warmup=150, draws=150, seed=1, metric="diag"),
                     r"Try a higher target_accept \(it was 0\.8; e\.g\. 0\.95\), or a longer warm-up\.$",
                     "reparameteri", id="no funnel"),
        pytest.param(walled_normal, np.zeros(2), dict(chains=2, warmup=150, draws=150, seed=1, metric="dense"),
                     r'Try metric="diag" \(it was "dense"\), or a higher target_accept', "reparameteri",
                     id="no funnel, dense"),
    ],
)
def test_divergence_advice_names_reparameterising_only_for_a_funnel(target, x0, kwargs, advice, not_said):
    messages, result = sampling_warnings(target, x0, **kwargs)
    divergent = [m for m in messages if "diverged after warm-up" in m]
    assert len(divergent) == 1 and re.search(advice, divergent[0]), messages
    assert not_said is None or not_said not in divergent[0]
