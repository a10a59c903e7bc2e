"""ludra_chains.sample in this process: recovery, the result object, targets, errors, arguments."""

import pickle

import numpy as np
import pytest

arviz_stats = pytest.importorskip("arviz_stats")
from arviz_stats.base import array_stats  # noqa: E402

import ludra_chains  # noqa: E402
from ludra_chains import _engine  # noqa: E402

# Most runs here are short, checking the result object rather than the posterior: the quality
# warnings that follow are due and are tested in test_chains_diagnostics. The long runs that
# recover a posterior must give none (their own mark turns them back into errors).
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")
NO_SAMPLING_WARNING = pytest.mark.filterwarnings("error::ludra_chains.SamplingWarning")

# A correlated 3-d Gaussian: means, standard deviations 1, 3, 0.2, correlations 0.8 and -0.3.
MEAN = np.array([1.0, -2.0, 0.5])
SD = np.array([1.0, 3.0, 0.2])
CORR = np.array([[1.0, 0.8, 0.0], [0.8, 1.0, -0.3], [0.0, -0.3, 1.0]])
COV = CORR * np.outer(SD, SD)
PRECISION = np.linalg.inv(COV)


def gaussian(x):
    r = x - MEAN
    g = -PRECISION @ r
    return 0.5 * float(r @ g), g


def assert_moment(values, expected, label):
    """values (chains, draws): the mean within 5 Monte-Carlo standard errors from ArviZ's ESS."""
    ess = float(array_stats.ess(values, chain_axis=0, draw_axis=1, method="mean"))
    mcse = values.std() / np.sqrt(ess)
    assert abs(values.mean() - expected) < 5 * mcse, (label, values.mean(), expected, mcse, ess)


@NO_SAMPLING_WARNING
@pytest.mark.parametrize("metric", ["diag", "dense", "lowrank"])
def test_correlated_gaussian_is_recovered(metric):
    result = ludra_chains.sample(gaussian, np.zeros(3), chains=4, warmup=500, draws=1000, seed=11,
                                 metric=metric, progress=False)
    x = result.draws
    assert x.shape == (4, 1000, 3)
    for i in range(3):
        assert_moment(x[..., i], MEAN[i], f"mean {i}")
        for j in range(i, 3):
            product = (x[..., i] - MEAN[i]) * (x[..., j] - MEAN[j])
            assert_moment(product, COV[i, j], f"cov {i}{j}")
    assert not result.stats["diverging"].any()


def gamma_beta(x):
    # Gamma(shape 3, rate 2) on (0, inf) and Beta(2, 5) on (0, 1), independent.
    g, b = x
    if not (g > 0 and 0 < b < 1):
        return -np.inf, np.zeros(2)
    with np.errstate(over="ignore"):  # early warm-up steps reach the far tails
        logp = 2.0 * np.log(g) - 2.0 * g + np.log(b) + 4.0 * np.log1p(-b)
        return logp, np.array([2.0 / g - 2.0, 1.0 / b - 4.0 / (1.0 - b)])


@NO_SAMPLING_WARNING
def test_bounded_target_is_recovered_inside_its_bounds():
    bounds = np.array([[0.0, np.inf], [0.0, 1.0]])
    result = ludra_chains.sample(gamma_beta, np.array([1.0, 0.5]), chains=4, warmup=500, draws=1000, seed=5,
                                 bounds=bounds, progress=False)
    x = result.draws
    assert (x[..., 0] > 0).all() and (x[..., 1] > 0).all() and (x[..., 1] < 1).all()
    mean = [3.0 / 2.0, 2.0 / 7.0]
    var = [3.0 / 4.0, 2.0 * 5.0 / (7.0**2 * 8.0)]
    for i in range(2):
        assert_moment(x[..., i], mean[i], f"mean {i}")
        assert_moment((x[..., i] - mean[i]) ** 2, var[i], f"var {i}")


def test_result_holds_stats_state_and_arviz_groups():
    names = {"mu": (), "theta": 2}
    result = ludra_chains.sample(gaussian, np.zeros(3), chains=2, warmup=50, draws=30, seed=2, names=names,
                                 metric="lowrank", progress=False)
    assert set(result.stats) == {"lp", "acceptance_rate", "step_size", "tree_depth", "n_steps", "diverging", "energy",
                                 "energy_error", "reached_max_treedepth"}
    assert all(v.shape == (2, 30) for v in result.stats.values())
    assert result.stats["diverging"].dtype == bool and result.stats["tree_depth"].dtype == np.int64
    assert result.warmup_draws.shape == (2, 50, 3) and result.complete and not result.interrupted
    # Each draw's lp is the target's log density at that draw (no bounds: no Jacobian term).
    assert result.stats["lp"][1, 7] == gaussian(result.draws[1, 7])[0]
    assert result.step_size.shape == (2,) and (result.n_grad_evals > 0).all()
    assert result.metric[0].shape == (3, 3) and result.seed == 2  # the lowrank metric's M^-1

    data = result.to_arviz(warmup=True)
    assert data["posterior"]["theta"].shape == (2, 30, 2)
    np.testing.assert_array_equal(data["posterior"]["theta"].values, result.draws[..., 1:])
    assert "acceptance_rate" in data["sample_stats"] and data["warmup_posterior"]["mu"].shape == (2, 50)
    table = result.summary()
    assert {"mean", "sd", "ess_bulk", "ess_tail", "r_hat"} <= set(table.columns)
    assert list(table.index) == ["mu", "theta[0]", "theta[1]"]


def test_random_seed_is_recorded_and_repeats_the_run():
    first = ludra_chains.sample(gaussian, np.zeros(3), chains=2, warmup=20, draws=10, progress=False)
    again = ludra_chains.sample(gaussian, np.zeros(3), chains=2, warmup=20, draws=10, seed=first.seed,
                                progress=False)
    np.testing.assert_array_equal(first.draws, again.draws)


def test_chains_differ_and_start_from_jittered_points_inside_bounds():
    bounds = np.array([[0.0, np.inf], [0.0, 1.0]])
    result = ludra_chains.sample(gamma_beta, np.array([1.0, 0.5]), chains=3, warmup=1, draws=5, seed=4,
                                 bounds=bounds, progress=False)
    starts = result.warmup_draws[:, 0]
    assert len({tuple(s) for s in starts}) == 3
    assert not np.array_equal(result.draws[0], result.draws[1])


class Mutating:
    """Writes over its argument; with fresh arrays per call the chain cannot notice."""

    def __call__(self, x):
        value = gaussian(x)
        x[:] = 1e6
        return value


@pytest.mark.parametrize(
    "target",
    [
        pytest.param((lambda x: gaussian(x)[0], lambda x: gaussian(x)[1]), id="two callables"),
        pytest.param(Mutating(), id="writes over its argument"),
        pytest.param(lambda x: [gaussian(x)[0], list(gaussian(x)[1])], id="list result"),
    ],
)
def test_target_forms_give_the_bits_of_the_fused_callable(target):
    kwargs = dict(chains=2, warmup=30, draws=20, seed=8, progress=False)
    expected = ludra_chains.sample(gaussian, np.zeros(3), **kwargs)
    result = ludra_chains.sample(target, np.zeros(3), **kwargs)
    np.testing.assert_array_equal(result.draws, expected.draws)
    np.testing.assert_array_equal(result.stats["lp"], expected.stats["lp"])


class FailsAt:
    """The Gaussian, raising `error` from its call number `at` on (counted in this process)."""

    def __init__(self, at, error):
        self.at, self.error, self.calls = at, error, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls >= self.at:
            raise self.error
        return gaussian(x)


def short_gradient(x):
    logp, grad = gaussian(x)
    return logp, grad[:2] if x[0] > 2.0 else grad


def test_error_in_the_target_is_raised_naming_chain_and_iteration_and_keeps_the_draws():
    with pytest.raises(KeyError, match="boom") as info:
        ludra_chains.sample(FailsAt(400, KeyError("boom")), np.zeros(3), chains=2, warmup=100, draws=100, seed=1,
                            progress=False)
    notes = " ".join(info.value.__notes__)
    assert "chain 0 at iteration" in notes
    partial = info.value.partial_result
    assert 0 < partial._records[0].n_done < 200 and not partial.complete


def test_wrong_gradient_length_mid_run_names_both_lengths():
    with pytest.raises(ValueError, match="gradient has 2 entries, but the point has 3 coordinates") as info:
        ludra_chains.sample(short_gradient, np.zeros(3), chains=1, warmup=300, draws=10, seed=1, progress=False)
    assert "iteration" in " ".join(info.value.__notes__)


@pytest.mark.parametrize(
    "target, x0, match",
    [
        (lambda x: (-np.inf, -x), np.zeros(3), "finite"),
        (lambda x: (np.nan, -x), np.zeros(3), "finite"),
        (gaussian, np.array([0.0, np.nan, 0.0]), "x0 must be finite; coordinate 1"),
        (lambda x: (0.0, np.zeros(4)), np.zeros(3), "gradient has 4 entries, but the point has 3"),
        (lambda x: (0.0, np.zeros((3, 1))), np.zeros(3), "gradient has 2 dimensions"),
    ],
)
def test_bad_start_is_a_value_error(target, x0, match):
    with pytest.raises(ValueError, match=match):
        ludra_chains.sample(target, x0, chains=2, warmup=5, draws=5, seed=1, progress=False)


def test_bad_start_of_one_chain_names_that_chain():
    outside = lambda x: (-np.inf if x[0] > 1 else gaussian(x)[0], gaussian(x)[1])  # noqa: E731
    with pytest.raises(ValueError) as info:
        ludra_chains.sample(outside, np.array([[0.0, 0, 0], [2.0, 0, 0]]), chains=2, warmup=5, draws=5, seed=1,
                            progress=False)
    assert "raised at x0[1], the start of chain 1" in info.value.__notes__


def test_target_returning_no_pair_is_a_type_error():
    with pytest.raises(TypeError, match=r"return a pair \(logp, grad\)"):
        ludra_chains.sample(lambda x: -0.5 * x @ x, np.zeros(3), chains=1, warmup=5, draws=5, seed=1,
                            progress=False)


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"target": 3.0}, TypeError, "target must be a callable"),
        ({"target": (gaussian,)}, TypeError, "target must be a callable"),
        ({"chains": 0}, ValueError, "chains must be an integer of at least 1"),
        ({"warmup": -1}, ValueError, "warmup must be an integer of at least 0"),
        ({"draws": 1.5}, ValueError, "draws must be an integer"),
        ({"seed": -3}, ValueError, "seed must be"),
        ({"seed": 2**64}, ValueError, "seed must be below 2\\*\\*64"),
        ({"metric": "full"}, ValueError, "metric must be"),
        ({"target_accept": 1.0}, ValueError, "target_accept must lie strictly between 0 and 1"),
        ({"max_tree_depth": 0}, ValueError, "max_tree_depth must be an integer of at least 1"),
        ({"x0": np.zeros((3, 3))}, ValueError, "x0 must have shape"),
        ({"x0": np.zeros(0)}, ValueError, "x0 is empty"),
        ({"bounds": np.zeros((3, 3))}, ValueError, r"bounds must have shape \(3, 2\)"),
        ({"bounds": [[0, 1], [2, 1], [0, 1]]}, ValueError, "bounds of coordinate 1 must satisfy lower < upper"),
        ({"bounds": [[1, 2], [0, 1], [0, 1]]}, ValueError, "bounds"),
        ({"names": ["a", "b"]}, ValueError, "names describe 2 coordinates, but the target has 3"),
        ({"names": ["a", "a", "b"]}, ValueError, "names must be distinct"),
        ({"executor": "threads"}, TypeError, "executor must be None"),
        ({"jitter": -1.0}, ValueError, "jitter must be"),
        ({"adaptation": "fast"}, ValueError, "adaptation must be"),
    ],
)
def test_bad_arguments_are_refused_before_any_run(change, error, match):
    kwargs = dict(target=gaussian, x0=np.zeros(3), chains=2, warmup=5, draws=5, seed=1, progress=False)
    kwargs.update(change)
    with pytest.raises(error, match=match):
        ludra_chains.sample(**kwargs)


@pytest.mark.parametrize("metric", ["dense", "lowrank"])
def test_chain_pickles_exactly_and_reports_its_state(metric):
    chain = _engine.Chain(gaussian, np.zeros(3), seed=3, chain_id=1, warmup=20, metric=metric)
    chain.advance(gaussian, 25)
    copy = pickle.loads(pickle.dumps(chain))
    assert (copy.iteration, copy.warmup, copy.chain_id, copy.dim) == (25, 20, 1, 3)
    assert copy.step_size == chain.step_size and copy.metric.shape == (3, 3)
    a, b = chain.advance(gaussian, 10), copy.advance(gaussian, 10)
    for name in a:
        np.testing.assert_array_equal(a[name], b[name])
    np.testing.assert_array_equal(chain.point, a["draws"][-1])
