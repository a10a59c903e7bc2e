"""sample(): argument checks, start points and seeds, then the run."""

from __future__ import annotations

import secrets
import time
from typing import Any, Callable, Literal, Mapping, Sequence, Union

import numpy as np

import ludra_chains._engine as _engine
from ludra_chains._checks import MAX_UINT32, MAX_UINT64, check_coords_dims, check_count, check_storable, variable_names
from ludra_chains._chunk import NewChain
from ludra_chains._compiled import CompiledTarget, as_target
from ludra_chains._executors import check_executor
from ludra_chains._result import SampleResult, finish
from ludra_chains._run import CHUNK_SECONDS, ChainRecord, RunSettings, run_chains

DEFAULTS = _engine.DEFAULT_SETTINGS  # the engine's settings record

FusedTarget = Callable[[np.ndarray], tuple[float, np.ndarray]]
Target = Union[FusedTarget, tuple[Callable[[np.ndarray], float], Callable[[np.ndarray], np.ndarray]], CompiledTarget]

# How many jittered start points are tried before a chain starts at x0 itself.
JITTER_TRIES = 20

# Keywords that PyMC, NumPyro, nutpie or BlackJAX users reach for, and what ludra calls them.
OTHER_SAMPLERS_KEYWORDS = {
    "tune": "warmup",
    "num_warmup": "warmup",
    "n_warmup": "warmup",
    "num_samples": "draws",
    "n_samples": "draws",
    "samples": "draws",
    "num_draws": "draws",
    "num_chains": "chains",
    "n_chains": "chains",
    "random_seed": "seed",
    "rng_key": "seed",
    "target_accept_prob": "target_accept",
    "max_treedepth": "max_tree_depth",
    "maxdepth": "max_tree_depth",
    "progressbar": "progress",
    "progress_bar": "progress",
    "initvals": "x0 (for a model target a dict of free variables' values, as initvals)",
    "var_names": "result.to_inference_data() (all variables), then idata.posterior[var_names]; or "
                 "ludra_chains.pymc.sample(var_names=...), which takes pm.sample's keywords",
    "compute_convergence_checks": "warn (warn=False skips the checks' warnings; result.diagnostics() has them)",
    "nuts_sampler": "ludra_chains.pymc.sample(...) in place of pm.sample(...): PyMC's nuts_sampler accepts only "
                    "its own list of samplers",
    "init_params": "x0",
    "init_mean": "x0",
    "initial_points": "x0",
    "init": "x0 (with jitter)",
    "step_size": "initial_step_size",
    "dense_mass": 'metric="dense"',
    "discard_tuned_samples": "warmup_draws (the result keeps them apart)",
    "store_warmup": "warmup_draws (the result always keeps them)",
    "return_inferencedata": "result.to_arviz() or result.to_inference_data()",
    "idata_kwargs": "coords and dims, and result.to_inference_data(log_likelihood=True)",
    "jitter_rvs": "jitter",
}


def _refuse_other_keywords(unknown: Mapping[str, Any]) -> None:
    for keyword in unknown:
        ours = OTHER_SAMPLERS_KEYWORDS.get(keyword)
        if ours is not None:
            raise TypeError(f"sample() has no keyword {keyword!r}; ludra's name for it is {ours}.")
        raise TypeError(f"sample() got an unexpected keyword argument {keyword!r}.")


def _check_target(target: Any) -> None:
    if isinstance(target, tuple):
        if len(target) == 2 and all(callable(t) for t in target):
            return
    elif callable(target):
        return
    raise TypeError(
        "target must be a callable x -> (logp, grad), a pair (logp, grad) of callables, or a compiled "
        "function (numba cfunc, ctypes function, scipy.LowLevelCallable, ludra_chains.CompiledTarget); "
        f"got {type(target).__name__}."
    )


def _check_bounds(bounds: Any, dim: int) -> tuple[np.ndarray, np.ndarray] | None:
    if bounds is None:
        return None
    array = np.asarray(bounds, dtype=float)
    if array.shape != (dim, 2):
        raise ValueError(f"bounds must have shape ({dim}, 2), one (lower, upper) row per coordinate; "
                         f"got shape {array.shape}.")
    return array[:, 0].copy(), array[:, 1].copy()  # lower < upper: the engine's check_settings


def _check_x0(x0: Any, chains: int) -> np.ndarray:
    array = np.array(x0, dtype=float)
    if array.ndim == 1:
        array = array[np.newaxis, :]
    elif array.ndim != 2 or array.shape[0] != chains:
        raise ValueError(f"x0 must have shape (d,) or (chains, d) = ({chains}, d); got shape {np.shape(x0)}.")
    if array.shape[1] == 0:
        raise ValueError("x0 is empty; the target needs at least one coordinate.")
    if not np.isfinite(array).all():
        row, col = (int(i) for i in np.argwhere(~np.isfinite(array))[0])
        raise ValueError(f"x0 must be finite; coordinate {col} is {array[row, col]}.")
    return array


def _jittered(x: np.ndarray, shift: np.ndarray, bounds: tuple[np.ndarray, np.ndarray] | None) -> np.ndarray:
    """x moved by `shift` in the chains' unconstrained space (the engine's own box transforms),
    so a bounded start stays inside its box."""
    if bounds is None:
        return x + shift
    lower, upper = bounds
    return _engine.to_constrained(_engine.to_unconstrained(x, lower, upper) + shift, lower, upper)


def _starts_here(target: Any, x: np.ndarray, settings: dict[str, Any]) -> None:
    """Raises what the engine raises for a start at x: a non-finite value, a bad gradient, ..."""
    _engine.Chain(target, x, seed=0, chain_id=0, **settings)


def _short(x: np.ndarray) -> str:
    return np.array2string(np.asarray(x), precision=4, threshold=8, separator=", ")


def start_points(target: Any, x0: np.ndarray, chains: int, seed: int, jitter: float,
                 settings: dict[str, Any]) -> tuple[np.ndarray, BaseException | None]:
    """One start point per chain, and None. A single x0 is checked (its error raised), then
    jittered per chain by uniform shifts in (-jitter, jitter) in the unconstrained space, from
    numpy's generator seeded with SeedSequence(seed, spawn_key=(chain,)); a jittered point
    outside the support is redrawn. Any other error at a jittered point comes back with a note
    saying so, in place of the None, the failing chain's start being x0 itself."""
    for k, row in enumerate(x0):
        try:
            _starts_here(target, row, settings)
        except Exception as exc:
            exc.add_note("raised at the start point x0" if len(x0) == 1 else f"raised at x0[{k}], the start of chain {k}")
            explain = getattr(target, "explain_start", None)
            note = explain(row) if explain is not None else None
            if note:
                exc.add_note(note)
            raise
    if x0.shape[0] == chains:
        return x0, None
    bounds = None
    if "lower" in settings:
        bounds = (settings["lower"], settings["upper"])
    starts = np.repeat(x0, chains, axis=0)
    if jitter == 0:
        return starts, None
    for chain in range(chains):
        rng = np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(chain,)))
        for _ in range(JITTER_TRIES):
            shift = rng.uniform(-jitter, jitter, size=x0.shape[1])
            candidate = _jittered(x0[0], shift, bounds)
            try:  # a ValueError here: the point is outside the support (or x0 sits on a bound)
                _starts_here(target, candidate, settings)
            except ValueError:
                continue
            except Exception as exc:
                exc.add_note(
                    f"raised at the jittered start of chain {chain}: x0 = {_short(x0[0])} starts, but moved by "
                    f"uniform shifts in (-{jitter}, {jitter}) (jitter={jitter}, in the unconstrained space) to "
                    f"{_short(candidate)} it fails. Pass jitter=0 to start every chain at x0, or x0 of shape "
                    f"(chains, d) with a start point per chain. The error's partial_result starts chain {chain} at x0.")
                return starts, exc
            starts[chain] = candidate
            break
    return starts, None


def sample(
    target: Target,
    x0: Any = None,
    *,
    chains: int = 4,
    warmup: int = DEFAULTS["warmup"],
    draws: int = 1000,
    seed: int | None = None,
    metric: Literal["unit", "diag", "dense", "lowrank"] = DEFAULTS["metric"],
    target_accept: float = DEFAULTS["target_accept"],
    max_tree_depth: int = DEFAULTS["max_tree_depth"],
    bounds: Any = None,
    names: Sequence[str] | Mapping[str, int | tuple[int, ...]] | None = None,
    executor: Any = None,
    progress: bool = True,
    jitter: float = 1.0,
    adaptation: Literal["stan_windows", "draws_and_gradients"] | None = None,
    initial_step_size: float = DEFAULTS["initial_step_size"],
    max_energy_error: float = DEFAULTS["max_energy_error"],
    cores: int | None = None,
    coords: Mapping[str, Sequence[Any]] | None = None,
    dims: Mapping[str, Sequence[str]] | None = None,
    warn: bool = True,
    **unknown: Any,
) -> SampleResult:
    """Runs `chains` NUTS chains on `target` and returns their draws, statistics and state.

    Parameters
    ----------
    target
        A callable ``x -> (logp, grad)`` (one call per point, the fast path), or a pair
        ``(logp, grad)`` of callables. Each call receives a fresh 1-D float64 array in the
        constrained space. A non-finite logp means "outside the support".
        Or a compiled function ``double logp_grad(int64_t n, const double* x, double* grad,
        void* user_data)``: a numba ``cfunc``, a ctypes function pointer, a
        ``scipy.LowLevelCallable``, or a :class:`CompiledTarget` (which also carries user_data).
        Its chains run on native threads with the GIL released.
    x0
        Start point, shape (d,): checked, then jittered per chain; or shape (chains, d): one
        start per chain, used as given. May be left out when the target carries its own
        ``initial_point`` (a model target; see below).
    chains, warmup, draws
        Number of chains, warm-up iterations and kept draws per chain.
    seed
        One integer for all chains: chain k draws from its own stream seeded from (seed, k), so
        chains are independent and every run with the seed repeats bit for bit, whatever the
        executor or how the run is split. None draws a seed, kept as ``result.seed``.
    metric
        "unit", "diag" (the default), "dense" or "lowrank": the mass matrix learned during
        warm-up. "lowrank", a diagonal plus the leading correlations (O(d k) per step), gains 20x
        to 100x in ESS per gradient on strongly correlated targets (a regression, a correlated
        100-d Gaussian) but diverged where "diag" did not on hierarchical models (a non-centred
        varying-slope regression, posteriordb's gp_pois_regr), so it is an option, not the default.
    target_accept, max_tree_depth
        The step size adapts so the mean acceptance statistic approaches target_accept; trees
        stop doubling at max_tree_depth.
    bounds
        None, or a (d, 2) array of (lower, upper) per coordinate, with -inf/inf for a free side.
        Chains move in an unconstrained space; draws come back in the constrained one.
    names
        None (one variable "x" of length d), d names of scalar variables, or a mapping of
        variable names to shapes whose sizes add up to d, as in {"mu": (), "theta": 8}.
    executor
        None runs the chains in this process; "processes" on a process pool of its own; or any
        concurrent.futures.Executor, or a dask.distributed.Client. Targets travel to other
        processes with cloudpickle, so closures and lambdas work.
    progress
        Show progress: a line per chain in a terminal (phase, draws, divergences, step size,
        tree size), one bar over all chains otherwise.
    jitter
        Half-width of the uniform jitter of a single x0, in the unconstrained space; 0 disables.
    adaptation
        How the diagonal metric is learned: "stan_windows" or "draws_and_gradients"; None takes
        the engine's default.
    initial_step_size, max_energy_error
        The first step size tried, and the energy error that marks a divergence.
    cores
        With executor=None and a compiled target: the number of native threads the chains run
        on (default: the CPU count); a Python callable always runs on the calling thread. With
        executor="processes": the number of worker processes (default: the CPU count). A pool or
        Dask client of the user's sizes itself; there each task runs one chain, and a compiled
        target releases the GIL, so a Dask worker runs as many chains at once as it has threads.
    coords, dims
        As ArviZ's ``from_dict`` takes them: ``coords`` maps dimension names to coordinate
        values, ``dims`` each variable to the names of its axes, as in
        ``coords={"school": [...]}, dims={"theta": ["school"]}``. Checked against the variables
        before any call of the target.
    warn
        Give each problem of a finished run (divergences, max tree depth, R-hat, ESS, E-BFMI,
        a single chain) as a :class:`SamplingWarning`; ``result.diagnostics()`` has them as data.

    A model target may carry ``initial_point``, ``coords`` and ``dims`` (defaults when none are
    passed), and ``model_draws(draws)`` mapping the unconstrained draws (chains, draws, d) to
    its variables {name: (chains, draws, *shape)}, which ``to_arviz()`` then shows.

    Returns
    -------
    SampleResult
        ``draws`` (chains, draws, d), ``stats``, ``diagnostics()``, ``to_arviz()``,
        ``summary()``, ``save()``, ``resume()``.
        After Ctrl-C the partial result is returned with a RuntimeWarning; after an error in
        the target, that error is raised with the partial result as its ``partial_result``.
    """
    _refuse_other_keywords(unknown)
    model = target  # a model target's own attributes, before a compiled form is wrapped
    check_model_data = getattr(model, "check_model_data", None)
    if check_model_data is not None:
        check_model_data()
    target = as_target(target)
    _check_target(target)
    chains = check_count(chains, "chains", 1)
    warmup = check_count(warmup, "warmup")
    draws = check_count(draws, "draws")
    max_tree_depth = check_count(max_tree_depth, "max_tree_depth", 1, MAX_UINT32)
    if seed is None:
        seed = secrets.randbits(63)
    seed = check_count(seed, "seed", 0, MAX_UINT64)
    if not (np.isfinite(jitter) and jitter >= 0):
        raise ValueError(f"jitter must be a finite number of at least 0, got {jitter!r}.")
    check_executor(executor)
    if cores is not None:
        cores = check_count(cores, "cores", 1, MAX_UINT32)
        if not (executor is None or executor == "processes"):
            raise ValueError("cores applies to executor=None and \"processes\"; a pool or Dask client of "
                             "your own runs as many chains at once as it has workers (or threads).")
    if x0 is None:
        x0 = getattr(model, "initial_point", None)
        if x0 is None:
            raise TypeError("sample() needs x0, the start point (shape (d,) or (chains, d)), unless the target "
                            "carries its own initial_point.")
    x0 = _model_point(model, x0)
    x0_array = _check_x0(x0, chains)
    dim = x0_array.shape[1]
    checked_bounds = _check_bounds(bounds, dim)
    variables = variable_names(names, dim)
    coords, dims = _model_coords_dims(model, coords, dims, variables, x0_array)
    settings: dict[str, Any] = {
        "warmup": warmup,
        "metric": metric,
        "adaptation": adaptation,
        "target_accept": float(target_accept),
        "max_tree_depth": max_tree_depth,
        "max_energy_error": float(max_energy_error),
        "initial_step_size": float(initial_step_size),
    }
    if checked_bounds is not None:
        settings["lower"], settings["upper"] = checked_bounds
    _engine.check_settings(dim, **settings)  # the engine's own checks, before any call of the target
    check_storable(chains, warmup, draws, dim, metric)
    run_settings = RunSettings(chains, warmup, draws, seed, dim, variables, CHUNK_SECONDS, cores,
                               float(target_accept), max_tree_depth, metric, coords, dims, bool(warn))

    starts, failure = start_points(target, x0_array, chains, seed, float(jitter), settings)
    records = [ChainRecord(k, NewChain(starts[k], seed, settings), (), 0) for k in range(chains)]
    if failure is not None:  # a jittered start failed: the run as it stands, to resume from
        failure.partial_result = SampleResult(records, target, run_settings, executor, False)  # type: ignore[attr-defined]
        raise failure
    started = time.perf_counter()
    outcome = run_chains(records, target, warmup + draws, warmup, executor, progress, CHUNK_SECONDS, cores=cores)
    return finish(outcome, target, run_settings, executor, time.perf_counter() - started, progress)


def _model_point(model: Any, x0: Any) -> Any:
    """A dict x0 (or one per chain) as a model target's point, by free variable name."""
    if isinstance(x0, Mapping) or (isinstance(x0, (list, tuple)) and x0 and all(isinstance(p, Mapping) for p in x0)):
        point = getattr(model, "point", None)
        if point is None:
            raise TypeError("x0 as a dict needs a model target (from_pymc), which knows its variables; for this "
                            "target give x0 as an array of shape (d,) or (chains, d).")
        return point(x0) if isinstance(x0, Mapping) else np.stack([point(p) for p in x0])
    return x0


def _model_coords_dims(model: Any, coords: Any, dims: Any, variables: Any, x0: np.ndarray
                       ) -> tuple[dict[str, list[Any]] | None, dict[str, list[str]] | None]:
    """coords and dims checked against the variables: a model target's own (its model_draws at
    the start point gives their shapes, and its coords and dims are the defaults), else those
    that `names` describes."""
    model_draws = getattr(model, "model_draws", None)
    if model_draws is not None:
        own_coords, own_dims = coords is None, dims is None
        coords = getattr(model, "coords", None) if coords is None else coords
        dims = getattr(model, "dims", None) if dims is None else dims
        if coords is None and dims is None:
            return None, None
        shapes = {name: np.shape(values)[2:] for name, values in model_draws(x0[:1, np.newaxis, :]).items()}
        for group in getattr(model, "inference_groups", dict)().values():  # observed and constant data
            shapes |= {name: np.shape(values) for name, values in group.items()}
        # The model's own dims and coords, of variables and dims in no group, are left out (PyMC
        # allows coords that no variable uses); those given here are checked whole.
        if own_dims and dims is not None:
            dims = {name: names for name, names in dims.items() if name in shapes}
        if own_coords and coords is not None:
            used = {dimension for names in (dims or {}).values() for dimension in names}
            coords = {name: values for name, values in coords.items() if name in used}
    elif variables is None:
        shapes = {"x": (x0.shape[1],)}
    else:
        shapes = dict(variables)
    return check_coords_dims(coords, dims, shapes)
