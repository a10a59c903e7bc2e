"""Model targets: a JAX log density (from_jax) and a PyMC model (from_pymc, through numba or JAX)
give eight schools' log density and gradient of a hand-written NumPy version, recover its
posterior, draw the same bits on any executor, and refuse what NUTS cannot sample."""

import importlib.util
import subprocess
import sys
import textwrap

import cloudpickle
import numpy as np
import pytest

import ludra_chains
from test_chains_executors import dask_client, deadline  # noqa: F401 - the cluster fixture, shared

# These runs check densities, posteriors and bits; the quality warnings of their short runs are
# not what they test.
pytestmark = pytest.mark.filterwarnings("ignore::ludra_chains.SamplingWarning")

# Dask workers cannot import this test module: from_jax's density travels by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

HAS_JAX = importlib.util.find_spec("jax") is not None
HAS_PYMC = importlib.util.find_spec("pymc") is not None
needs_jax = pytest.mark.skipif(not HAS_JAX, reason="JAX is not installed (pip install 'ludra[jax]')")
needs_pymc = pytest.mark.skipif(not HAS_PYMC, reason="PyMC is not installed (pip install 'ludra[pymc]')")

if HAS_JAX:
    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", True)  # chosen here, so from_jax has nothing to switch

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
SCHOOLS = ["A", "B", "C", "D", "E", "F", "G", "H"]


def eight_schools_numpy(x):
    """Non-centred eight schools, x = (mu, log tau, theta_tilde[8]): mu ~ N(0, 5),
    tau ~ HalfCauchy(5) with the Jacobian of log, theta_tilde ~ N(0, 1), y ~ N(mu + tau theta_tilde, sigma).
    Log density up to a constant and its gradient, by hand."""
    mu, log_tau, theta = x[0], x[1], x[2:]
    tau = np.exp(log_tau)
    r = (Y - mu - tau * theta) / SIGMA**2
    logp = (-mu**2 / 50 + log_tau - np.log1p((tau / 5) ** 2) - 0.5 * theta @ theta
            - 0.5 * np.sum((Y - mu - tau * theta) ** 2 / SIGMA**2))
    grad = np.empty_like(x)
    grad[0] = -mu / 25 + r.sum()
    grad[1] = 1 - 2 * (tau / 5) ** 2 / (1 + (tau / 5) ** 2) + tau * (r @ theta)
    grad[2:] = -theta + tau * r
    return logp, grad


def eight_schools_jax(x):
    mu, log_tau, theta = x[0], x[1], x[2:]
    tau = jnp.exp(log_tau)
    return (-mu**2 / 50 + log_tau - jnp.log1p((tau / 5) ** 2) - 0.5 * theta @ theta
            - 0.5 * jnp.sum((Y - mu - tau * theta) ** 2 / SIGMA**2))


def eight_schools_pymc():
    import pymc as pm

    with pm.Model(coords={"school": SCHOOLS}) as model:
        mu = pm.Normal("mu", 0, 5)
        tau = pm.HalfCauchy("tau", 5)
        theta_tilde = pm.Normal("theta_tilde", 0, 1, dims="school")
        theta = pm.Deterministic("theta", mu + tau * theta_tilde, dims="school")
        pm.Normal("y", theta, SIGMA, observed=Y, dims="school")
    return model


@pytest.fixture(scope="module")
def pymc_numba():
    return ludra_chains.from_pymc(eight_schools_pymc())


@pytest.fixture(scope="module")
def pymc_jax():
    return ludra_chains.from_pymc(eight_schools_pymc(), backend="jax")


TARGETS = [
    pytest.param("from_jax", marks=needs_jax),
    pytest.param("pymc_numba", marks=needs_pymc),
    pytest.param("pymc_jax", marks=[needs_pymc, needs_jax]),
]


@pytest.fixture
def target(request):
    if request.param == "from_jax":
        return ludra_chains.from_jax(eight_schools_jax)
    return request.getfixturevalue(request.param)


# Points with tau from 0.05 to 20: the log-transformed bound of a HalfCauchy, both sides of it.
POINTS = np.column_stack([[0.3, -2.0, 5.0, 1.0], [1.2, -3.0, 3.0, 0.5],
                          np.random.default_rng(4).normal(size=(4, 8))])


@pytest.mark.parametrize("target", TARGETS, indirect=True)
def test_log_density_and_gradient_match_numpy_and_central_differences(target):
    h = 1e-6
    for x in POINTS:
        logp, grad = target(x)
        assert isinstance(logp, float) and grad.dtype == np.float64 and grad.shape == x.shape
        np.testing.assert_allclose(grad, eight_schools_numpy(x)[1], rtol=1e-10, atol=1e-12)
        steps = np.eye(x.size) * h
        central = np.array([(target(x + e)[0] - target(x - e)[0]) / (2 * h) for e in steps])
        np.testing.assert_allclose(grad, central, rtol=1e-6, atol=1e-6)
    # Up to a constant: the differences between points agree.
    values = np.array([target(x)[0] for x in POINTS])
    expected = np.array([eight_schools_numpy(x)[0] for x in POINTS])
    np.testing.assert_allclose(values - values[0], expected - expected[0], rtol=1e-12, atol=1e-9)


def mean_and_mcse(values):
    from arviz_stats.base import array_stats

    ess = float(array_stats.ess(values, chain_axis=0, draw_axis=1, method="mean"))
    return values.mean(), values.std() / np.sqrt(ess)


@pytest.fixture(scope="module")
def numpy_reference():
    pytest.importorskip("arviz_stats")
    run = ludra_chains.sample(eight_schools_numpy, np.zeros(10), chains=4, warmup=1000, draws=1000, seed=3,
                              progress=False)
    return run.draws


@pytest.mark.parametrize("target", TARGETS, indirect=True)
def test_eight_schools_posterior_matches_the_numpy_density(target, numpy_reference):
    run = ludra_chains.sample(target, np.zeros(10), chains=4, warmup=1000, draws=1000, seed=11, progress=False)
    # mu, log tau, tau, and two schools' effects theta = mu + tau theta_tilde.
    def summaries(draws):
        tau = np.exp(draws[..., 1])
        return {"mu": draws[..., 0], "log_tau": draws[..., 1], "tau": tau,
                "theta_A": draws[..., 0] + tau * draws[..., 2], "theta_C": draws[..., 0] + tau * draws[..., 4]}

    ours, reference = summaries(run.draws), summaries(numpy_reference)
    for name in ours:
        (m1, se1), (m2, se2) = mean_and_mcse(ours[name]), mean_and_mcse(reference[name])
        assert abs(m1 - m2) < 4 * np.hypot(se1, se2), (name, m1, m2, se1, se2)


@needs_pymc
@pytest.mark.parametrize("backend", ["numba", pytest.param("jax", marks=needs_jax)])
def test_pymc_target_carries_the_model(backend, request):
    target = request.getfixturevalue(f"pymc_{backend}")
    assert isinstance(target, ludra_chains.CompiledTarget) == (backend == "numba")
    # PyMC's start point: mu = 0, tau's log-transformed start log(5), theta_tilde = 0.
    np.testing.assert_allclose(target.initial_point, [0.0, np.log(5.0)] + [0.0] * 8, rtol=1e-12)
    assert target.value_names == ("mu", "tau_log__", "theta_tilde")
    assert target.coords == {"school": SCHOOLS}
    # The observed y's too, for observed_data and log_likelihood.
    assert target.dims == {"theta_tilde": ["school"], "theta": ["school"], "y": ["school"]}

    draws = np.random.default_rng(2).normal(size=(3, 5, 10))
    out = target.model_draws(draws)
    assert list(out) == ["mu", "tau", "theta_tilde", "theta"]
    tau = np.exp(draws[..., 1])
    np.testing.assert_allclose(out["mu"], draws[..., 0], rtol=1e-15)
    np.testing.assert_allclose(out["tau"], tau, rtol=1e-14)
    np.testing.assert_allclose(out["theta_tilde"], draws[..., 2:], rtol=1e-15)
    np.testing.assert_allclose(out["theta"], draws[..., :1] + tau[..., None] * draws[..., 2:], rtol=1e-13, atol=1e-13)
    assert target.model_draws(np.zeros((2, 0, 10)))["theta"].shape == (2, 0, 8)
    with pytest.raises(ValueError, match=r"\(chains, draws, 10\)"):
        target.model_draws(np.zeros((5, 10)))


@pytest.mark.parametrize("where", ["processes", "dask"])
@pytest.mark.parametrize("target", TARGETS, indirect=True)
def test_draws_are_the_same_bits_in_worker_processes(target, where, request):
    # Each worker compiles the target again from its function or model.
    kwargs = dict(chains=2, warmup=150, draws=100, seed=5, progress=False)
    on = {"executor": request.getfixturevalue("dask_client")} if where == "dask" else {"executor": where, "cores": 2}
    here = ludra_chains.sample(target, np.full(10, 0.1), **kwargs)
    with deadline(300):
        there = ludra_chains.sample(target, np.full(10, 0.1), **on, **kwargs)
    np.testing.assert_array_equal(here.draws, there.draws)


@needs_pymc
def test_pymc_target_pickles_as_its_model(pymc_numba):
    import pickle

    blob = pickle.dumps(pymc_numba)
    assert pickle.loads(blob) is pymc_numba  # already compiled in this process: not again
    assert len(blob) < 10**6


# Two small models that, compiled each in its own process, get functions of the same names from
# PyTensor's numba build (numba_funcified_fgraph v7, ...): linked by name, the second model's
# density was the first one's.
TWO_MODELS = """
import numpy as np, pymc as pm

def two_models(which):
    with pm.Model() as model:
        if which == "a":
            b = pm.Normal("b", 0, 2, shape=3)
            pm.Normal("y", b.sum(), 1.0, observed=np.array([0.5, 1.0]))
        else:
            s = pm.HalfNormal("s", 1.0)
            mu = pm.Normal("mu", 0, 1, shape=3)
            pm.StudentT("y", nu=3, mu=mu * s, sigma=1.0, observed=np.array([0.1, -2.0, 3.0]))
    return model
"""

COMPILE_ONE = TWO_MODELS + """
import pickle, sys, ludra_chains
target = ludra_chains.from_pymc(two_models(sys.argv[1]), progress=False)
x = target.initial_point + 0.3
value, grad = target(x)
free = target.model_draws(x[None, None, :])
sys.stdout.buffer.write(pickle.dumps((pickle.dumps(target), x, value, grad, free)))
"""

LOAD_BOTH = """
import pickle, sys, numpy as np, ludra_chains
records = pickle.loads(sys.stdin.buffer.read())
targets = [pickle.loads(record[0]) for record in records]
for target, (_, x, value, grad, _) in zip(targets, records):
    got, got_grad = target(x)
    assert got == value and np.array_equal(got_grad, grad), (got, value)
# Loaded, not compiled: nothing a worker does not need (each of these costs a new worker time).
assert not {"pymc", "pytensor", "arviz", "xarray", "pandas", "cffi"} & set(sys.modules), sys.modules.keys()
for target, (_, x, _, _, free) in zip(targets, records):  # the model, read when asked for
    draws = target.model_draws(x[None, None, :])
    assert all(np.array_equal(draws[name], free[name]) for name in free)
print("ok")
"""


@needs_pymc
def test_models_compiled_elsewhere_each_keep_their_own_density_here():
    import pickle

    records = [pickle.loads(subprocess.run([sys.executable, "-c", COMPILE_ONE, which], capture_output=True,
                                           check=True, timeout=600).stdout) for which in "ab"]
    # Their machine code, loaded side by side in a fresh process that imports no PyMC.
    loaded = subprocess.run([sys.executable, "-c", LOAD_BOTH], input=pickle.dumps(records), capture_output=True,
                            timeout=600)
    assert loaded.stdout.decode().strip() == "ok", loaded.stderr.decode()[-3000:]
    # Compiled side by side here, PyTensor's builds read from its disk cache under those names.
    namespace: dict = {}
    exec(TWO_MODELS, namespace)
    for which, (_, x, value, grad, _) in zip("ab", records):
        got, got_grad = ludra_chains.from_pymc(namespace["two_models"](which), progress=False)(x)
        assert got == value and np.array_equal(got_grad, grad), which


@needs_pymc
def test_machine_code_for_another_cpu_is_not_loaded(pymc_numba):
    import pickle

    from ludra_chains import _numba_code

    fmt, version, host, name, payload = pickle.loads(pymc_numba._native.code())
    for other in [(fmt, version, host[:1] + ("another-cpu",) + host[2:], name, payload),
                  (fmt, "0.0", host, name, payload)]:
        assert _numba_code.load(pickle.dumps(other)) is None


@needs_pymc
def test_discrete_model_is_refused_naming_its_discrete_variables():
    import pymc as pm

    with pm.Model() as model:
        rate = pm.Gamma("rate", 2, 1)
        pm.Poisson("count", rate)
        pm.Bernoulli("switch", 0.5, shape=3)
    with pytest.raises(ValueError, match="discrete free variables: count, switch"):
        ludra_chains.from_pymc(model)


@needs_pymc
def test_bad_backend_and_non_model_are_refused():
    with pytest.raises(ValueError, match="backend must be one of 'numba', 'jax'"):
        ludra_chains.from_pymc(eight_schools_pymc(), backend="c")
    with pytest.raises(TypeError, match="takes a pymc.Model"):
        ludra_chains.from_pymc(eight_schools_numpy)


X64_SCRIPTS = {
    # JAX imported, no array yet: switched on, with the note.
    "switched": """
        import warnings, jax, jax.numpy as jnp, ludra_chains
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            target = ludra_chains.from_jax(lambda x: -0.5 * jnp.sum(x**2))
        assert [w.category for w in caught] == [ludra_chains.X64Enabled], caught
        value, grad = target([1.0, 2.0])
        assert value == -2.5 and grad.dtype.name == "float64" and list(grad) == [-1.0, -2.0]
        print("ok")
    """,
    # A 32-bit array exists already: refused, saying how to switch.
    "too late": """
        import jax.numpy as jnp, ludra_chains
        keep = jnp.ones(3)
        try:
            ludra_chains.from_jax(lambda x: -0.5 * jnp.sum(x**2))
        except RuntimeError as error:
            assert 'jax.config.update("jax_enable_x64", True)' in str(error) and "JAX_ENABLE_X64=1" in str(error)
            print("ok")
    """,
}


@needs_jax
@pytest.mark.parametrize("script", X64_SCRIPTS.values(), ids=X64_SCRIPTS.keys())
def test_64_bit_floats_are_switched_on_with_a_note_or_refused_with_the_way(script):
    env = {k: v for k, v in __import__("os").environ.items() if k != "JAX_ENABLE_X64"}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=300, env=env)
    assert done.stdout.strip() == "ok", done.stderr
