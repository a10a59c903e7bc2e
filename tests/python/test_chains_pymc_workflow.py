"""The PyMC workflow beyond sampling: pm.sample's shape (ludra_chains.pymc.sample) giving the
InferenceData that az.loo and pm.sample_posterior_predictive take, new data without a compile,
saved results that stand without their model, and start points by variable name."""

import importlib.util

import numpy as np
import pytest

import ludra_chains

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("pymc") is None, reason="PyMC is not installed (pip install 'ludra[pymc]')"),
    # Short runs: their quality warnings are not what these tests check.
    pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning"),
]

N = 12
X = np.linspace(0.0, 1.0, N)
Y = 1.0 + 2.0 * X + np.random.default_rng(0).normal(0.0, 0.3, N)
RUN = dict(draws=150, tune=150, chains=2, random_seed=3, progressbar=False)


def normal_logpdf(y, mu, sigma):
    return -0.5 * ((y - mu) / sigma) ** 2 - np.log(sigma) - 0.5 * np.log(2 * np.pi)


@pytest.fixture(scope="module")
def regression():
    """y ~ N(a + b x, s): x a pm.Data, y observed, mu a Deterministic, s positive (log-transformed)."""
    import pymc as pm

    with pm.Model(coords={"obs": range(N)}) as model:
        x = pm.Data("x", X, dims="obs")
        a = pm.Normal("a", 0.0, 5.0)
        b = pm.Normal("b", 0.0, 5.0)
        s = pm.HalfNormal("s", 1.0)
        mu = pm.Deterministic("mu", a + b * x, dims="obs")
        pm.Normal("y", mu, s, observed=Y, dims="obs")
    return model


@pytest.fixture(scope="module")
def target(regression):
    return ludra_chains.from_pymc(regression, progress=False)


@pytest.fixture(scope="module")
def line_idata(regression, target):
    """pm.sample's call switched to ludra's, with the log-likelihood (target: compiled once, here)."""
    import ludra_chains.pymc as lc

    with regression:
        return lc.sample(**RUN, idata_kwargs={"log_likelihood": True})


@pytest.mark.filterwarnings("ignore:Estimated shape parameter of Pareto")  # 12 points, 300 draws
def test_the_pymc_shaped_call_gives_what_pm_sample_gives(regression, line_idata, tmp_path):
    import arviz as az
    import pymc as pm

    import ludra_chains.pymc as lc

    idata = line_idata
    assert set(idata.groups()) == {"posterior", "sample_stats", "log_likelihood", "observed_data", "constant_data"}
    # Every group labelled by the model's dims, as pm.sample labels them.
    for group, variable in [("posterior", "mu"), ("log_likelihood", "y"), ("observed_data", "y"),
                            ("constant_data", "x")]:
        assert idata[group][variable].dims[-1] == "obs", (group, variable)
    posterior = idata.posterior
    assert set(posterior.data_vars) == {"a", "b", "s", "mu"} and posterior["mu"].dims == ("chain", "draw", "obs")
    assert posterior.attrs["inference_library"] == "ludra_chains" and posterior.attrs["tuning_steps"] == 150
    assert posterior.attrs["sampling_time"] > 0
    np.testing.assert_array_equal(idata.observed_data["y"], Y)
    np.testing.assert_array_equal(idata.constant_data["x"], X)
    # The pointwise log-likelihood, against the normal density written out.
    a, b, s = (posterior[name].values[..., None] for name in "abs")
    np.testing.assert_allclose(idata.log_likelihood["y"].values, normal_logpdf(Y, a + b * X, s), rtol=1e-12)
    assert az.loo(idata).n_data_points == N
    if importlib.util.find_spec("zarr") is not None:  # zarr 3, which classic ArviZ refuses: through the DataTree
        import xarray as xr

        idata.to_datatree().to_zarr(tmp_path / "run.zarr", consolidated=False)
        saved = xr.open_datatree(tmp_path / "run.zarr", engine="zarr", consolidated=False)
        assert set(saved.children) == set(idata.groups())
        np.testing.assert_array_equal(saved["posterior"]["mu"].values, posterior["mu"].values)

    # The model compiled once: the same call again draws the same bits from the same target.
    with regression:
        again = lc.sample(**RUN, var_names=["a", "s"])
    assert set(again.posterior.data_vars) == {"a", "s"}
    np.testing.assert_array_equal(again.posterior["a"], posterior["a"])

    with regression:
        predictive = pm.sample_posterior_predictive(idata, progressbar=False, random_seed=1)
    assert predictive.posterior_predictive["y"].shape == (2, 150, N)

    with pytest.raises(TypeError, match="takes no 'step'"):
        lc.sample(model=regression, step=object())


@pytest.mark.filterwarnings("ignore:Estimated shape parameter of Pareto")
# Classic ArviZ's own calls, deprecated by newer pandas and matplotlib: not ours to mend.
@pytest.mark.filterwarnings("ignore:The inplace keyword in DataFrame.sort_values")
@pytest.mark.filterwarnings("ignore:Passing a dict or None as alias_mapping")
def test_compare_and_trace_plot_take_the_result(line_idata, target):
    import arviz as az
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # The line at x = 0 is a model of y's mean alone (no compile: the same function, other data):
    # y rises by about 2 over x's range against a noise of 0.3, so the line predicts far better.
    flat = ludra_chains.sample(target.with_data(x=np.zeros(N)), chains=2, warmup=150, draws=150, seed=3,
                               progress=False).to_inference_data(log_likelihood=True)
    table = az.compare({"line": line_idata, "flat": flat})
    assert list(table.index) == ["line", "flat"]
    assert table.loc["flat", "elpd_diff"] > 4 * table.loc["flat", "dse"]

    axes = az.plot_trace(line_idata)
    try:
        assert axes.shape == (4, 2)
        assert [ax.get_title() for ax in axes[:, 0]] == ["a", "b", "s", "mu"]
        assert len(axes[3, 1].get_lines()) == 2 * N  # mu: a line per chain and observation
        axes[0, 0].figure.canvas.draw()
    finally:
        plt.close("all")


def test_coords_of_a_dim_only_the_data_use_or_none_uses(target):
    run = dict(chains=1, warmup=20, draws=20, seed=1, progress=False, warn=False)
    # A dim of the observed values alone (no free variable or Deterministic has it).
    result = ludra_chains.sample(target, coords={"obs": list(range(N))}, dims={"y": ["obs"]}, **run)
    assert result.to_inference_data().observed_data["y"].dims == ("obs",)
    # PyMC lets a model declare coords that no variable uses: they are left out, not refused...
    spare = target.with_data(coords={"spare": ["p", "q"]})
    assert "spare" not in ludra_chains.sample(spare, **run).to_inference_data().posterior.coords
    # ...but a caller's own are checked whole.
    with pytest.raises(ValueError, match=r"coords \['spare'\] name no dimension of any variable"):
        ludra_chains.sample(target, coords={"spare": ["p", "q"]}, dims={}, **run)


def test_new_data_without_a_compile_and_a_stale_target_refused(regression, target):
    import pymc as pm

    shifted = target.with_data(x=X + 5.0)
    assert shifted._compiled is target._compiled  # the same compiled function, other inputs
    point = np.array([0.3, -0.7, np.log(0.5)])  # a, b, log s
    logp, _ = shifted(point)
    expected = (normal_logpdf(0.3, 0, 5) + normal_logpdf(-0.7, 0, 5) + np.log(2) + normal_logpdf(0.5, 0, 1)
                + np.log(0.5) + normal_logpdf(Y, 0.3 - 0.7 * (X + 5.0), 0.5).sum())
    np.testing.assert_allclose(logp, expected, rtol=1e-9)  # PyMC folds some constants at lower precision
    np.testing.assert_allclose(target(point)[0] - logp, (normal_logpdf(Y, 0.3 - 0.7 * X, 0.5)
                                                         - normal_logpdf(Y, 0.3 - 0.7 * (X + 5.0), 0.5)).sum(), rtol=1e-10)
    result = ludra_chains.sample(shifted, chains=2, warmup=200, draws=300, seed=2, progress=False)
    idata = result.to_inference_data()
    np.testing.assert_array_equal(idata.constant_data["x"], X + 5.0)
    # mu, of the new x, still fits y: its mean is y's mean within ~3 posterior sds (s / sqrt(N) ~ 0.1).
    assert abs(float(idata.posterior["mu"].mean()) - Y.mean()) < 0.3
    assert float(idata.posterior["a"].mean()) < -3  # the intercept moved by about -5 b

    with pytest.raises(ValueError, match=r"'z' is not a pm.Data of the model; its pm.Data: x"):
        target.with_data(z=X)
    with pytest.raises(ValueError, match="x must have 1 dimensions"):
        target.with_data(x=np.zeros((2, N)))
    with regression:
        pm.set_data({"x": X + 1.0})
    try:
        with pytest.raises(ValueError, match=r"data changed since from_pymc \(x, .*target.with_data\(x=...\)"):
            ludra_chains.sample(target, chains=1, warmup=10, draws=10, progress=False)
    finally:
        with regression:
            pm.set_data({"x": X})


def test_a_saved_model_result_stands_without_its_target(target, tmp_path):
    result = ludra_chains.sample(target, chains=2, warmup=100, draws=50, seed=4, progress=False)
    result.save(tmp_path / "run.npz")
    bare = ludra_chains.load(tmp_path / "run.npz")
    idata = bare.to_inference_data()
    assert set(idata.groups()) == {"posterior", "sample_stats", "observed_data", "constant_data"}
    assert bare.sampling_time == result.sampling_time > 0
    assert idata.posterior.attrs["sampling_time"] == result.sampling_time
    # s in its own (constrained) space, not as its log; mu with its dim.
    np.testing.assert_allclose(idata.posterior["s"].values, np.exp(result.draws[..., 2]), rtol=1e-14)
    assert idata.posterior["mu"].dims == ("chain", "draw", "obs")
    np.testing.assert_array_equal(bare.to_arviz()["posterior"]["a"].values, result.draws[..., 0])
    np.testing.assert_array_equal(idata.observed_data["y"], Y)
    with pytest.raises(RuntimeError, match="loaded without its target"):
        bare.resume(5, progress=False)
    with pytest.raises(ValueError, match="log_likelihood=True needs a model target"):
        bare.to_inference_data(log_likelihood=True)


def test_starts_by_variable_name_and_a_start_that_names_its_failing_term(target):
    # s is given in its own space; the target's x holds log s.
    point = target.point({"s": 2.0, "b": 0.5})
    np.testing.assert_allclose(point, [0.0, 0.5, np.log(2.0)], rtol=1e-15)
    np.testing.assert_array_equal(target.point({"a": 1.0}), np.r_[1.0, target.initial_point[1:]])
    assert ludra_chains.sample(target, {"a": 1.0}, chains=2, warmup=5, draws=5, progress=False).draws.shape == (2, 5, 3)
    with pytest.raises(ValueError, match="'c' is not a free variable of the model; the free variables are a, b, s"):
        target.point({"c": 1.0})
    # b = 1e200 overflows y's density: the note names y and the way to see why.
    with pytest.raises(ValueError) as error:
        ludra_chains.sample(target, np.array([0.0, 1e200, 0.0]), chains=1, progress=False)
    notes = "\n".join(getattr(error.value, "__notes__", []))
    assert "'y': -inf" in notes and "model.debug()" in notes
    assert "'a'" not in notes  # a finite term is not named


@pytest.mark.parametrize("keyword, pointer", [
    ("var_names", "idata.posterior"),
    ("initvals", "dict of free variables"),
    ("compute_convergence_checks", "warn"),
    ("nuts_sampler", "ludra_chains.pymc.sample"),
])
def test_pm_sample_keywords_point_to_ludras_way(target, keyword, pointer):
    with pytest.raises(TypeError, match=rf"no keyword '{keyword}'; ludra's name for it is .*{pointer}"):
        ludra_chains.sample(target, **{keyword: None})
