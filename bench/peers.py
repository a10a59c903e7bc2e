"""ludra_chains against other MCMC samplers, measured side by side in one run.

Every sampler runs the same targets with the same number of chains, warm-up iterations and
draws, one after another in this process (so no two runs compete for the cores), from the
same starting points. For each run the harness records:

- wall: seconds from the sampler's first call to its last draw, warm-up and any
  compilation (JAX's JIT, numba's cfunc) included;
- min bulk ESS: the smallest bulk effective sample size over the coordinates, computed with
  ArviZ the same way for every sampler;
- grads: gradient evaluations in the sampling phase, read from the sampler's own
  per-draw diagnostics (leap-frog steps), and with the warm-up's added (what a user pays);
- t(1000 ESS): the fixed cost (compilation and warm-up) plus the sampling phase scaled to
  1,000 bulk ESS.

Run from the project folder, with the peers installed (see bench/README.md):

    python bench/peers.py                   # 4 chains, 1000 warm-up, 1000 draws
    python bench/peers.py --quick           # a short smoke run
    python bench/peers.py --targets eight_schools --samplers ludra_chains,numpyro
"""

import argparse
import dataclasses
from dataclasses import dataclass
import gc
import importlib
import importlib.metadata
import importlib.util
import json
import math
import os
from pathlib import Path
import platform
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import peers_targets  # noqa: E402

TARGET_ESS = 1000.0
timer = time.perf_counter
BASELINES = ("ludra_chains", "ludra_chains_cfunc")


@dataclass(frozen=True)
class Budget:
    chains: int
    warmup: int
    draws: int
    seed: int
    cores: int
    numpyro_chain_method: str
    metric: str | None = None  # ludra_chains' metric; None takes its default


@dataclass
class Run:
    """What one sampler did on one target; the harness adds the figures."""

    sampler: str
    target: str
    wall: float = math.nan
    draws_wall: float = math.nan  # seconds of the sampling phase, measured or estimated
    draws: np.ndarray | None = None  # (chains, draws, dim)
    grads: int | None = None  # gradient evaluations while drawing
    warmup_grads: int | None = None
    evals: int | None = None  # log-density evaluations, for gradient-free samplers
    divergences: int | None = None
    note: str = ""
    error: str | None = None
    min_ess: float = math.nan
    mean_z: float = math.nan

    @property
    def ess_per_second(self):
        return self.min_ess / self.wall

    @property
    def ess_per_grad(self):
        """Per gradient of the whole run, warm-up included: what a user pays."""
        if not self.grads or self.warmup_grads is None:
            return math.nan
        return self.min_ess / (self.grads + self.warmup_grads)

    @property
    def ess_per_sampling_grad(self):
        return self.min_ess / self.grads if self.grads else math.nan

    @property
    def time_to_target_ess(self):
        fixed = self.wall - self.draws_wall
        return fixed + self.draws_wall * TARGET_ESS / self.min_ess


def split_by_grads(run, exec_seconds, n_warmup, why=""):
    """Sampling-phase seconds of a one-call sampler, as its share of the gradients.

    Gradient evaluations (and the tree building around each) are the work of every
    iteration, so the execution time splits as they do. Without warm-up counts the
    iterations are shared instead, which overstates the sampling phase: early warm-up
    trees are the longest.
    """
    if run.grads is not None and run.warmup_grads is not None and run.grads + run.warmup_grads > 0:
        run.draws_wall = exec_seconds * run.grads / (run.grads + run.warmup_grads)
        run.note = f"sampling phase by gradient share{why}"
    else:
        n_draws = run.draws.shape[1]
        run.draws_wall = exec_seconds * n_draws / (n_draws + n_warmup)
        run.note = f"sampling phase by iteration share (no warm-up counts){why}"


def check_installed(module):
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise RuntimeError(f"not installed ({error})") from None


# --- ludra_chains -------------------------------------------------------------------------


def ludra_warmup_grads(result):
    """Warm-up leap-frog steps, if the result keeps the warm-up's statistics."""
    stats = getattr(result, "warmup_stats", None)
    if stats is not None and "n_steps" in stats:
        return int(np.sum(stats["n_steps"]))
    return None


def ludra_run(name, target, budget, sample_target, compile_seconds, **extra):
    ludra_chains = check_installed("ludra_chains")
    x0 = budget_x0(target, budget)
    began = timer()
    metric = {} if budget.metric is None else {"metric": budget.metric}
    result = ludra_chains.sample(
        sample_target,
        x0,
        chains=budget.chains,
        warmup=budget.warmup,
        draws=budget.draws,
        seed=budget.seed,
        target_accept=0.8,
        max_tree_depth=10,
        names=list(target.names),
        progress=False,
        **metric,
        **extra,
    )
    run_seconds = timer() - began
    run = Run(name, target.name, wall=compile_seconds + run_seconds)
    run.draws = np.asarray(result.draws, dtype=np.float64)
    run.grads = int(np.sum(result.stats["n_steps"]))
    run.divergences = int(np.sum(result.stats["diverging"]))
    run.warmup_grads = ludra_warmup_grads(result)
    split_by_grads(run, run_seconds, budget.warmup)
    return run


def run_ludra_chains(target, budget):
    return ludra_run("ludra_chains", target, budget, target.numpy_logp_grad(), 0.0)


def run_ludra_chains_cfunc(target, budget):
    check_installed("numba")
    began = timer()
    compiled = target.numba_cfunc()
    compile_seconds = timer() - began
    try:
        run = ludra_run("ludra_chains_cfunc", target, budget, compiled, compile_seconds, cores=budget.cores)
    except TypeError as error:
        raise RuntimeError(f"compiled targets not accepted yet: {error}") from None
    run.note += f"; cfunc compile {compile_seconds:.2f} s in fixed cost; cores={budget.cores}"
    return run


# --- NumPy peers -------------------------------------------------------------------------


def run_littlemcmc(target, budget):
    lmc = check_installed("littlemcmc")
    x0 = budget_x0(target, budget)
    logp_grad = target.numpy_logp_grad()
    began = timer()
    trace, stats = lmc.sample(
        logp_grad,
        target.dim,
        draws=budget.draws,
        tune=budget.warmup,
        chains=budget.chains,
        cores=1,
        start=list(x0),
        init="adapt_diag",  # start from the shared points, not jittered ones
        progressbar=False,
        random_seed=[budget.seed + chain for chain in range(budget.chains)],
        discard_tuned_samples=False,
        target_accept=0.8,
        max_treedepth=10,
    )
    wall = timer() - began
    tuning = np.asarray(stats["tune"]).reshape(budget.chains, -1)
    steps = np.asarray(stats["tree_size"]).reshape(budget.chains, -1)
    run = Run("littlemcmc", target.name, wall=wall)
    run.draws = np.asarray(trace)[:, ~tuning[0], :]
    run.grads = int(steps[~tuning].sum())
    run.warmup_grads = int(steps[tuning].sum())
    run.divergences = int(np.asarray(stats["diverging"]).reshape(budget.chains, -1)[~tuning].sum())
    split_by_grads(run, wall, budget.warmup)
    return run


def run_nutpie(target, budget):
    """nutpie on the same NumPy function, through its Python-callable model (``from_pyfunc``)."""
    nutpie = check_installed("nutpie")
    from nutpie import compiled_pyfunc

    x0 = budget_x0(target, budget)
    logp_grad = target.numpy_logp_grad()
    starts = iter(range(10**9))

    def make_logp_fn():
        return lambda x, **unused: logp_grad(x)

    def make_expand_fn(*unused_args, **unused_kwargs):
        return lambda x, **unused: {"x": np.array(x, dtype=np.float64)}

    model = compiled_pyfunc.from_pyfunc(
        target.dim, make_logp_fn, make_expand_fn, [np.dtype(np.float64)], [(target.dim,)], ["x"],
        make_initial_point_fn=lambda unused_seed: x0[next(starts) % budget.chains],  # the shared points
    )
    began = timer()
    trace = nutpie.sample(model, draws=budget.draws, tune=budget.warmup, chains=budget.chains, cores=1,
                          seed=budget.seed, progress_bar=False, target_accept=0.8, maxdepth=10)
    wall = timer() - began
    run = Run("nutpie", target.name, wall=wall)
    run.draws = np.asarray(trace.posterior["x"], dtype=np.float64)
    run.grads = int(trace.sample_stats["n_steps"].sum())
    run.warmup_grads = int(trace.warmup_sample_stats["n_steps"].sum())
    run.divergences = int(trace.sample_stats["diverging"].sum())
    split_by_grads(run, wall, budget.warmup)
    return run


def run_mici(target, budget):
    mici = check_installed("mici")
    x0 = budget_x0(target, budget)
    logp_grad = target.numpy_logp_grad()

    def neg_log_dens(x):
        return -logp_grad(x)[0]

    def grad_neg_log_dens(x):  # mici takes (gradient, value) from one call
        logp, grad = logp_grad(x)
        return -grad, -logp

    began = timer()
    system = mici.systems.EuclideanMetricSystem(neg_log_dens=neg_log_dens, grad_neg_log_dens=grad_neg_log_dens)
    integrator = mici.integrators.LeapfrogIntegrator(system)
    sampler = mici.samplers.DynamicMultinomialHMC(
        system, integrator, np.random.default_rng(budget.seed), max_tree_depth=10
    )
    adapters = [
        mici.adapters.DualAveragingStepSizeAdapter(adapt_stat_target=0.8),
        mici.adapters.OnlineVarianceMetricAdapter(),
    ]
    _, traces, stats = sampler.sample_chains(
        budget.warmup,
        budget.draws,
        list(x0),
        adapters=adapters,
        trace_funcs=[lambda state: {"pos": state.pos}],
        trace_warm_up=True,
        n_worker=1,
        display_progress=False,
    )
    wall = timer() - began
    steps = np.asarray(stats["n_step"])
    run = Run("mici", target.name, wall=wall)
    run.draws = np.asarray(traces["pos"])[:, budget.warmup :, :]
    run.grads = int(steps[:, budget.warmup :].sum())
    run.warmup_grads = int(steps[:, : budget.warmup].sum())
    run.divergences = int(np.asarray(stats["diverging"])[:, budget.warmup :].sum())
    split_by_grads(run, wall, budget.warmup)
    return run


def run_emcee(target, budget):
    emcee = check_installed("emcee")
    # The ensemble moves need at least twice as many walkers as dimensions.
    n_walkers = max(2 * target.dim, 2 * budget.chains)
    n_walkers += n_walkers % 2
    start = np.random.default_rng(budget.seed).uniform(-2.0, 2.0, size=(n_walkers, target.dim))
    start[: budget.chains] = budget_x0(target, budget)
    log_density = target.numpy_logp()
    began = timer()
    sampler = emcee.EnsembleSampler(n_walkers, target.dim, log_density)
    state = sampler.run_mcmc(start, budget.warmup, progress=False)
    warmed = timer()
    sampler.reset()
    sampler.run_mcmc(state, budget.draws, progress=False)
    done = timer()
    run = Run("emcee", target.name, wall=done - began, draws_wall=done - warmed)
    run.draws = np.swapaxes(sampler.get_chain(), 0, 1)
    run.evals = n_walkers * (budget.warmup + budget.draws)
    run.note = f"{n_walkers} walkers taken as chains for ESS; {run.evals} density evaluations, no gradients"
    return run


# --- JAX peers ---------------------------------------------------------------------------


class JaxCompileClock:
    """Seconds JAX has spent tracing, lowering and compiling, from its monitoring events."""

    _instance = None

    def __init__(self):
        self.seconds = 0.0

    def _listen(self, event, seconds, **_):
        if event.startswith("/jax/core/compile/"):
            self.seconds += seconds

    @classmethod
    def started(cls, jax):
        if cls._instance is None:
            cls._instance = cls()
            jax.monitoring.register_event_duration_secs_listener(cls._instance._listen)
        return cls._instance


def run_blackjax(target, budget):
    jax = check_installed("jax")
    blackjax = check_installed("blackjax")
    jnp = jax.numpy
    logp = target.jax_logp()
    n_warmup, n_draws = budget.warmup, budget.draws

    def warm_up(key, position):
        adaptation = blackjax.window_adaptation(blackjax.nuts, logp, target_acceptance_rate=0.8)
        (state, params), info = adaptation.run(key, position, num_steps=n_warmup)
        return state, params, jnp.sum(info.info.num_integration_steps)

    def draw(key, state, params):
        kernel = blackjax.nuts(logp, **params)

        def one_step(state, step_key):
            state, info = kernel.step(step_key, state)
            return state, (state.position, info.num_integration_steps, info.is_divergent)

        _, out = jax.lax.scan(one_step, state, jax.random.split(key, n_draws))
        return out

    x0 = jnp.asarray(budget_x0(target, budget))
    began = timer()
    root = jax.random.key(budget.seed)
    warm_up_compiled = jax.jit(warm_up).lower(root, x0[0]).compile()
    state_shape, params_shape, _ = jax.eval_shape(warm_up, root, x0[0])
    draw_compiled = jax.jit(draw).lower(root, state_shape, params_shape).compile()
    draws_wall, positions, steps, divergent, warmup_grads = 0.0, [], [], [], 0
    # Chains one after another on one compiled program, as the NumPy samplers run them.
    for chain in range(budget.chains):
        warm_key, draw_key = jax.random.split(jax.random.fold_in(root, chain))
        state, params, chain_warmup_grads = warm_up_compiled(warm_key, x0[chain])
        warmup_grads += int(chain_warmup_grads)
        drawing = timer()
        chain_positions, chain_steps, chain_divergent = jax.block_until_ready(draw_compiled(draw_key, state, params))
        draws_wall += timer() - drawing
        positions.append(np.asarray(chain_positions))
        steps.append(np.asarray(chain_steps))
        divergent.append(np.asarray(chain_divergent))
    run = Run("blackjax", target.name, wall=timer() - began, draws_wall=draws_wall)
    run.draws = np.stack(positions)
    run.grads = int(np.sum(steps))
    run.warmup_grads = warmup_grads
    run.divergences = int(np.sum(divergent))
    run.note = "chains in turn on one jit; compilation in fixed cost"
    return run


def run_numpyro(target, budget):
    jax = check_installed("jax")
    check_installed("numpyro")
    from numpyro.infer import MCMC, NUTS

    logp = target.jax_logp()

    def potential(x):
        return -logp(x)

    def new_mcmc():
        return MCMC(
            NUTS(potential_fn=potential),
            num_warmup=budget.warmup,
            num_samples=budget.draws,
            num_chains=budget.chains,
            chain_method=budget.numpyro_chain_method,
            progress_bar=False,
        )

    x0 = jax.numpy.asarray(budget_x0(target, budget))
    key = jax.random.key(budget.seed)
    compile_clock = JaxCompileClock.started(jax)
    compiled_before = compile_clock.seconds
    began = timer()
    mcmc = new_mcmc()
    mcmc.run(key, init_params=x0, extra_fields=("num_steps", "diverging"))
    positions = jax.block_until_ready(mcmc.get_samples(group_by_chain=True))
    wall = timer() - began
    extra = mcmc.get_extra_fields(group_by_chain=True)
    run = Run("numpyro", target.name, wall=wall)
    run.draws = np.asarray(positions)
    run.grads = int(np.sum(extra["num_steps"]))
    run.divergences = int(np.sum(extra["diverging"]))

    # One call compiles, warms up and draws (compiling once per chain when sequential).
    # JAX reports its compilation time, which is fixed cost; a separate warm-up outside the
    # timed run gives the warm-up's gradient count, to split the rest.
    exec_seconds = max(0.0, wall - (compile_clock.seconds - compiled_before))
    warmup_only = new_mcmc()
    warmup_only.warmup(key, init_params=x0, extra_fields=("num_steps",), collect_warmup=True)
    run.warmup_grads = int(np.sum(warmup_only.get_extra_fields()["num_steps"]))
    split_by_grads(run, exec_seconds, budget.warmup, f"; chain_method={budget.numpyro_chain_method}")
    run.note += f"; JAX compilation {wall - exec_seconds:.2f} s in fixed cost"
    return run


RUNNERS = {
    "ludra_chains": run_ludra_chains,
    "ludra_chains_cfunc": run_ludra_chains_cfunc,
    "nutpie": run_nutpie,
    "littlemcmc": run_littlemcmc,
    "mici": run_mici,
    "emcee": run_emcee,
    "blackjax": run_blackjax,
    "numpyro": run_numpyro,
}
NUMPY_SAMPLERS = ("ludra_chains", "nutpie", "littlemcmc", "mici", "emcee")


# --- figures -----------------------------------------------------------------------------


def budget_x0(target, budget):
    """The chains' starting points, uniform on [-2, 2] as Stan draws them; the same for all."""
    return np.random.default_rng([budget.seed, target.dim]).uniform(-2.0, 2.0, size=(budget.chains, target.dim))


def check_targets(targets, seed):
    """Every version of a target against the NumPy one, and its gradient against differences.

    Returns one line per target; raises if any version disagrees, since a benchmark of
    different densities would mean nothing.
    """
    lines = []
    rng = np.random.default_rng(seed)
    for target in targets:
        logp_grad = target.numpy_logp_grad()
        x = rng.uniform(-2.0, 2.0, size=target.dim)
        logp, grad = logp_grad(x)
        step = 1e-6
        differences = np.array(
            [(logp_grad(x + step * e)[0] - logp_grad(x - step * e)[0]) / (2 * step) for e in np.eye(target.dim)]
        )
        versions = {"finite differences": (logp, differences), "value only": (target.numpy_logp()(x), grad)}
        if importlib.util.find_spec("jax"):
            import jax

            value, jax_grad = jax.value_and_grad(target.jax_logp())(x)
            versions["JAX"] = (float(value), np.asarray(jax_grad))
        if importlib.util.find_spec("numba"):
            from peers_targets import numba_targets

            versions["numba cfunc"] = numba_targets.call(target.numba_cfunc(), x)
        for version, (other_logp, other_grad) in versions.items():
            tolerance = 1e-6 if version == "finite differences" else 1e-9
            logp_off = abs(other_logp - logp) / (1.0 + abs(logp))
            grad_off = np.max(np.abs(other_grad - grad) / (1.0 + np.abs(grad)))
            if logp_off > tolerance or grad_off > tolerance:
                raise RuntimeError(f"{target.name}: the {version} version disagrees with NumPy's "
                                   f"(relative error {logp_off:.1e} in logp, {grad_off:.1e} in the gradient)")
        lines.append(f"{target.name}: NumPy agrees with {', '.join(versions)}")
    return lines


def bulk_ess(draws):
    """Bulk ESS per coordinate of (chains, draws, dim), from ArviZ."""
    try:
        from arviz_stats.base import array_stats

        return np.asarray(array_stats.ess(draws, chain_axis=0, draw_axis=1, method="bulk"))
    except ImportError:
        import arviz

        dataset = arviz.convert_to_dataset(draws)
        return np.asarray(arviz.ess(dataset, method="bulk")["x"])


def add_figures(run, target):
    if run.draws.shape[-1] != target.dim or not np.all(np.isfinite(run.draws)):
        raise RuntimeError(f"draws of shape {run.draws.shape} are not finite (chains, draws, {target.dim})")
    ess = bulk_ess(run.draws)
    run.min_ess = float(np.min(ess))
    if target.mean is not None:
        # Error of each marginal mean in units of its Monte Carlo standard error.
        mean = run.draws.mean(axis=(0, 1))
        run.mean_z = float(np.max(np.abs(mean - target.mean) / (target.sd / np.sqrt(ess))))


def measure(name, target, budget):
    gc.collect()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            run = RUNNERS[name](target, budget)
        add_figures(run, target)
    except Exception as error:  # one failing peer must not stop the others
        message = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        run = Run(name, target.name, error=f"{type(error).__name__}: {message}")
    run.draws = None  # keep the report small
    return run


def mean_run(runs):
    """One run per seed, as one: the mean of each figure (the first failure if any failed)."""
    failed = [run for run in runs if run.error]
    if failed or len(runs) == 1:
        return failed[0] if failed else runs[0]
    first = runs[0]
    mean = Run(first.sampler, first.target, note=first.note + f"; mean over {len(runs)} seeds")
    for name in ("wall", "draws_wall", "min_ess", "mean_z", "grads", "warmup_grads", "divergences"):
        values = [getattr(run, name) for run in runs]
        setattr(mean, name, None if any(v is None for v in values) else float(np.mean(values)))
    return mean


def fmt(value, spec):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "—"
    return format(value, spec)


def results_table(runs):
    lines = [
        "| target | sampler | wall s | min bulk ESS | ESS/s | grads (sampling) | grads (warm-up) | ESS/grad "
        "| ESS/grad (sampling) | t(1000 ESS) s | div | mean err/MCSE |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for run in runs:
        if run.error:
            lines.append(f"| {run.target} | {run.sampler} | failed: {run.error} | | | | | | | | | |")
            continue
        lines.append(
            f"| {run.target} | {run.sampler} | {fmt(run.wall, '.2f')} | {fmt(run.min_ess, '.0f')} "
            f"| {fmt(run.ess_per_second, '.1f')} | {fmt(run.grads, '.0f')} | {fmt(run.warmup_grads, '.0f')} "
            f"| {fmt(run.ess_per_grad, '.4f')} | {fmt(run.ess_per_sampling_grad, '.4f')} "
            f"| {fmt(run.time_to_target_ess, '.2f')} | {fmt(run.divergences, '.0f')} | {fmt(run.mean_z, '.1f')} |"
        )
    return "\n".join(lines)


def ratio(numerator, denominator):
    if not (math.isfinite(numerator) and math.isfinite(denominator)) or denominator <= 0:
        return math.nan
    return numerator / denominator


def ratios_table(runs, baseline):
    """Baseline against each peer: above 1 means the baseline is better."""
    by_key = {(run.target, run.sampler): run for run in runs if not run.error}
    lines = [
        f"| target | {baseline} vs | ESS/s ratio | ESS/grad ratio | t(1000 ESS) speed-up |",
        "|---|---|---:|---:|---:|",
    ]
    for target in dict.fromkeys(run.target for run in runs):
        ours = by_key.get((target, baseline))
        if ours is None:
            continue
        for run in runs:
            if run.target != target or run.sampler == baseline or run.error:
                continue
            lines.append(
                f"| {target} | {run.sampler} | {fmt(ratio(ours.ess_per_second, run.ess_per_second), '.2f')} "
                f"| {fmt(ratio(ours.ess_per_grad, run.ess_per_grad), '.2f')} "
                f"| {fmt(ratio(run.time_to_target_ess, ours.time_to_target_ess), '.2f')} |"
            )
    return "\n".join(lines) if len(lines) > 2 else None


# Each aim: (text, baseline, peer, metric, at least, targets).
AIMS = (
    ("ESS per gradient (warm-up included) at least 0.9x nutpie's", "ludra_chains", "nutpie", "ess_per_grad", 0.9,
     None),
    ("compiled: time to 1,000 ESS at least 2x nutpie's (its Python callable)", "ludra_chains_cfunc", "nutpie",
     "time_to_target_ess", 2.0, None),
    ("ESS/s at least 5x littlemcmc's", "ludra_chains", "littlemcmc", "ess_per_second", 5.0, None),
    ("ESS/s at least 5x mici's", "ludra_chains", "mici", "ess_per_second", 5.0, None),
    ("ESS per gradient at least 0.8x NumPyro's", "ludra_chains", "numpyro", "ess_per_grad", 0.8, None),
    ("time to 1,000 ESS ahead of BlackJAX", "ludra_chains", "blackjax", "time_to_target_ess", 1.0, ("eight_schools",)),
    ("time to 1,000 ESS ahead of NumPyro", "ludra_chains", "numpyro", "time_to_target_ess", 1.0, ("eight_schools",)),
    (
        "compiled: time to 1,000 ESS ahead of BlackJAX",
        "ludra_chains_cfunc",
        "blackjax",
        "time_to_target_ess",
        1.0,
        ("eight_schools", "normal100"),
    ),
    (
        "compiled: time to 1,000 ESS ahead of NumPyro",
        "ludra_chains_cfunc",
        "numpyro",
        "time_to_target_ess",
        1.0,
        ("eight_schools", "normal100"),
    ),
    (
        "compiled: time to 1,000 ESS at least 10x the Python path's",
        "ludra_chains_cfunc",
        "ludra_chains",
        "time_to_target_ess",
        10.0,
        ("eight_schools",),
    ),
)


# The median aim's targets; corr100 has an aim of its own (the low-rank metric against the diagonal).
MEDIAN_TARGETS = ("normal10", "normal100", "illcond10", "eight_schools", "kidiq")


def aims_lines(runs):
    by_key = {(run.target, run.sampler): run for run in runs if not run.error}
    lines = []
    for text, ours_name, peer_name, metric, at_least, targets in AIMS:
        for target in dict.fromkeys(run.target for run in runs):
            if targets is not None and target not in targets:
                continue
            ours, peer = by_key.get((target, ours_name)), by_key.get((target, peer_name))
            if ours is None or peer is None:
                continue
            ours_value, peer_value = getattr(ours, metric), getattr(peer, metric)
            # Times are better when smaller: the ratio is turned so that above 1 is better.
            factor = ratio(peer_value, ours_value) if metric.startswith("time") else ratio(ours_value, peer_value)
            verdict = "met" if factor >= at_least else "NOT met"
            lines.append(f"- {target}: {ours_name} {text}: {fmt(factor, '.2f')}x, {verdict}")
    median_targets = [t for t in MEDIAN_TARGETS if (t, "ludra_chains") in by_key and (t, "nutpie") in by_key]
    ratios = [ratio(by_key[(t, "ludra_chains")].ess_per_grad, by_key[(t, "nutpie")].ess_per_grad)
              for t in median_targets]
    if ratios:
        median = float(np.median(ratios))
        verdict = "met" if median >= 1.0 else "NOT met"
        lines.append(f"- median over {', '.join(median_targets)}: ludra_chains ESS per gradient at least 1.0x "
                     f"nutpie's: {median:.2f}x, {verdict}")
    return lines


def versions():
    """Installed versions of what the run uses, by distribution name."""
    found = []
    for distribution in ("numpy", "ludra", "nutpie", "littlemcmc", "mici", "emcee", "jax", "blackjax", "numpyro", "numba",
                         "arviz-stats"):
        try:
            found.append(f"{distribution} {importlib.metadata.version(distribution)}")
        except importlib.metadata.PackageNotFoundError:
            found.append(f"{distribution} absent")
    return ", ".join(found)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="300 warm-up iterations and 300 draws: a smoke run")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--warmup", type=int, default=None, help="warm-up iterations per chain (default 1000)")
    parser.add_argument("--draws", type=int, default=None, help="draws per chain (default 1000)")
    parser.add_argument("--seed", type=int, default=20261217)
    parser.add_argument("--seeds", type=int, default=1,
                        help="run seeds seed, seed+1, ... this many and report the mean of each figure")
    parser.add_argument("--metric", default=None, help="ludra_chains' metric (default: its own default)")
    parser.add_argument("--targets", default="all", help="comma-separated: " + ", ".join(peers_targets.make_targets()))
    parser.add_argument("--samplers", default="all", help="comma-separated: " + ", ".join(RUNNERS))
    parser.add_argument("--repeats", type=int, default=1,
                        help="run each sampler this many times and keep the fastest (same seed, same draws)")
    parser.add_argument("--cores", type=int, default=1,
                        help="threads for ludra_chains' compiled path (default 1: every sampler on one core)")
    parser.add_argument("--numpyro-chain-method", default="vectorized", choices=("sequential", "vectorized"),
                        help="how NumPyro runs its chains on one CPU device (default: vectorized, one compilation)")
    parser.add_argument("--kidiq", default=None, help="path of kidiq.json (default: shared/validation-data)")
    parser.add_argument("--json", default=None, help="also write the figures to this JSON file")
    args = parser.parse_args(argv)
    default_length = 300 if args.quick else 1000
    args.warmup = args.warmup if args.warmup is not None else default_length
    args.draws = args.draws if args.draws is not None else default_length
    return args


def pick(requested, available, what):
    if requested == "all":
        return list(available)
    names = [name.strip() for name in requested.split(",") if name.strip()]
    unknown = [name for name in names if name not in available]
    if unknown:
        raise SystemExit(f"unknown {what}: {', '.join(unknown)}; choose from {', '.join(available)}")
    return names


def main(argv=None):
    args = parse_args(argv)
    targets = peers_targets.make_targets(args.kidiq)
    target_names = pick(args.targets, targets, "targets")
    sampler_names = pick(args.samplers, RUNNERS, "samplers")
    budget = Budget(args.chains, args.warmup, args.draws, args.seed, args.cores, args.numpyro_chain_method,
                    args.metric)

    print(f"# ludra_chains and its peers: {budget.chains} chains, {budget.warmup} warm-up, {budget.draws} draws")
    print()
    print(f"{platform.python_version()} on {os.cpu_count()} cores; load average {os.getloadavg()[0]:.2f} at start")
    print(f"versions: {versions()}")
    print()
    for line in check_targets([targets[name] for name in target_names], args.seed):
        print(f"  checked {line}", file=sys.stderr, flush=True)
    runs = []
    for target_name in target_names:
        for sampler_name in sampler_names:
            # Seeded runs repeat the same draws, so the fastest of them is the least disturbed.
            per_seed = []
            for offset in range(args.seeds):
                seeded = dataclasses.replace(budget, seed=budget.seed + offset)
                attempts = [measure(sampler_name, targets[target_name], seeded) for _ in range(args.repeats)]
                per_seed.append(min(attempts, key=lambda attempt: math.inf if attempt.error else attempt.wall))
            run = mean_run(per_seed)
            if args.repeats > 1 and not run.error:
                run.note += f"; fastest of {args.repeats} runs"
            status = run.error or f"{run.wall:.2f} s, min bulk ESS {run.min_ess:.0f}"
            print(f"  {target_name} / {sampler_name}: {status}", file=sys.stderr, flush=True)
            runs.append(run)

    print(results_table(runs))
    print()
    print(f"Load average {os.getloadavg()[0]:.2f} at the end. 'mean err/MCSE' is the largest error of a marginal")
    print("mean over its Monte Carlo standard error (targets with known moments): above ~5 flags a wrong sampler.")
    print()
    print("Notes:")
    for run in runs:
        if run.note and not run.error:
            print(f"- {run.target} / {run.sampler}: {run.note}")
    for baseline in BASELINES:
        table = ratios_table(runs, baseline)
        if table:
            print()
            print(f"## {baseline} against each sampler (above 1: {baseline} better)")
            print()
            print(table)
    aims = aims_lines(runs)
    if aims:
        print()
        print("## Aims")
        print()
        print("\n".join(aims))
    if not any(run.sampler in BASELINES and not run.error for run in runs):
        print()
        print("No ludra_chains run succeeded, so there are no ratios to show.")

    if args.json:
        fields = ("sampler", "target", "wall", "draws_wall", "grads", "warmup_grads", "evals", "divergences",
                  "min_ess", "mean_z", "note", "error")
        rows = []
        for run in runs:
            row = {name: getattr(run, name) for name in fields}
            if not run.error:
                row.update(ess_per_second=run.ess_per_second, ess_per_grad=run.ess_per_grad,
                           ess_per_sampling_grad=run.ess_per_sampling_grad,
                           time_to_1000_ess=run.time_to_target_ess)
            rows.append({key: None if isinstance(value, float) and not math.isfinite(value) else value
                         for key, value in row.items()})
        Path(args.json).write_text(json.dumps({"budget": budget.__dict__, "runs": rows}, indent=1))


if __name__ == "__main__":
    main()
