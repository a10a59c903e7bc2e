"""The result of a run: draws, statistics, diagnostics, ArviZ output, and the exact state to resume from."""

from __future__ import annotations

import time
import warnings
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Callable, Mapping, Sequence

import cloudpickle
import numpy as np

import ludra_chains._engine as _engine
from ludra_chains._checks import check_count, check_storable
from ludra_chains._chunk import STAT_NAMES, NewChain, concatenate_rows
from ludra_chains._compiled import as_target
from ludra_chains._diagnostics import ChainColumns, Diagnostics, diagnose, warn_about
from ludra_chains._executors import check_executor
from ludra_chains._progress import checks_progress
# RunSettings is also read here by name: pickles of earlier results refer to it in this module.
from ludra_chains._run import ChainRecord, RunOutcome, RunSettings, run_chains

if TYPE_CHECKING:
    import arviz
    import pandas
    import xarray

# The per-draw statistics under ArviZ's names: the engine's, then reached_max_treedepth.
STAT_ORDER = STAT_NAMES + ("reached_max_treedepth",)
STATS_DOC = ("Per-draw statistics under ArviZ's names, each of shape (chains, draws):\n"
             + "".join(f"- {name}: {meaning}\n" for name, _, meaning in _engine.STAT_COLUMNS)
             + "- reached_max_treedepth: tree_depth == max_tree_depth\n")

_UNSET: Any = object()


class Stats(dict):
    """The per-draw statistics under ArviZ's names; `acceptance`, the old name of
    `acceptance_rate`, still reads (with a DeprecationWarning) for one release."""

    def __missing__(self, key: str) -> np.ndarray:
        if key == "acceptance" and "acceptance_rate" in self:
            warnings.warn('stats["acceptance"] is now stats["acceptance_rate"], ArviZ\'s name; the old name goes '
                          "in the next release.", DeprecationWarning, stacklevel=2)
            return self["acceptance_rate"]
        raise KeyError(key)


class SampleResult:
    """Draws and statistics of all chains, and each chain's exact state.

    `draws` and `stats` hold the sampling iterations, `warmup_draws` and `warmup_stats` the
    warm-up. After an interrupted run the chains may be of different lengths: these arrays then
    hold the draws that every chain has, `draws_per_chain` every draw made, and `resume()`
    completes the run.

    A result pickles with its target (as cloudpickle): unpickling one runs that code, so
    unpickle only results you trust. save() writes a file that loads without running any.
    """

    def __init__(self, records: list[ChainRecord], target: Any, settings: RunSettings, executor: Any,
                 interrupted: bool):
        self._records = records
        self._target = target
        self._target_blob: bytes | None = None
        self._settings = settings
        self._executor = executor
        self.interrupted = interrupted
        self._rows: list[dict[str, np.ndarray]] | None = None
        self._chain_values: list[dict[str, Any] | None] | None = None
        self._diagnostics: Diagnostics | None = None
        self.sampling_time: float | None = None  # seconds of sampling, resumes included
        self._saved_groups: dict[str, dict[str, np.ndarray]] = {}  # a model target's variables, from a file
        self._checks_skipped: str | None = None

    # --- rows -------------------------------------------------------------------------------

    def _chain_rows(self) -> list[dict[str, np.ndarray]]:
        if self._rows is None:
            joined = []
            for k, record in enumerate(self._records):
                rows = concatenate_rows(list(record.parts), self._settings.dim)
                # The chunks let go once joined, so that a large run's draws are held once.
                self._records[k] = replace(record, parts=(rows,) if record.parts else ())
                joined.append(rows)
            self._rows = [self._arviz_rows(rows) for rows in joined]
        return self._rows

    def _arviz_rows(self, rows: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        """The engine's rows with reached_max_treedepth, as Stan reports it."""
        return rows | {"reached_max_treedepth": rows["tree_depth"] == self._settings.max_tree_depth}

    def _stack(self, name: str, start: int, stop: int) -> np.ndarray:
        return np.stack([rows[name][start:stop] for rows in self._chain_rows()])

    def _sampling_bounds(self) -> tuple[int, int]:
        warmup = self._settings.warmup
        return warmup, warmup + min(max(0, r.n_done - warmup) for r in self._records)

    def _warmup_bounds(self) -> tuple[int, int]:
        return 0, min(min(r.n_done for r in self._records), self._settings.warmup)

    def _stats(self, start: int, stop: int) -> Stats:
        present = self._chain_rows()[0]
        return Stats({name: self._stack(name, start, stop) for name in STAT_ORDER if name in present})

    @property
    def draws(self) -> np.ndarray:
        """Sampling draws, shape (chains, draws, d): the draws that every chain has (see
        draws_per_chain after an interrupted run). In the target's own space: constrained by
        `bounds` when given; for a model target (from_pymc) the unconstrained value space of
        `target.value_names`, whose model variables to_arviz() and to_inference_data() show."""
        start, stop = self._sampling_bounds()
        counts = [max(0, r.n_done - start) for r in self._records]
        if len(set(counts)) > 1:
            warnings.warn(f"the chains have {', '.join(map(str, counts))} draws; result.draws keeps the {stop - start} "
                          "that every chain has, result.draws_per_chain has them all, and result.resume() completes "
                          "the run.", UserWarning, stacklevel=2)
        return self._stack("draws", start, stop)

    @property
    def draws_per_chain(self) -> list[np.ndarray]:
        """Every sampling draw made, one array (draws of that chain, d) per chain."""
        warmup = self._settings.warmup
        return [rows["draws"][warmup:] for rows in self._chain_rows()]

    def _sampling_stats(self) -> dict[str, np.ndarray]:
        return self._stats(*self._sampling_bounds())

    stats = property(_sampling_stats, doc=STATS_DOC)

    @property
    def warmup_draws(self) -> np.ndarray:
        """Warm-up draws, shape (chains, warm-up iterations, d)."""
        return self._stack("draws", *self._warmup_bounds())

    @property
    def warmup_stats(self) -> dict[str, np.ndarray]:
        return self._stats(*self._warmup_bounds())

    # --- per-chain state ----------------------------------------------------------------------

    def _chain_property(self, name: str) -> list[Any]:
        """One value per chain (None for a chain not started), each chain's state read from its
        bytes once per result."""
        if self._chain_values is None:
            self._chain_values = []
            for record in self._records:
                if isinstance(record.state, NewChain):
                    self._chain_values.append(None)
                    continue
                chain = _engine.Chain.from_bytes(record.state, record.chain_id)
                self._chain_values.append({"step_size": chain.step_size, "metric": chain.metric,
                                           "n_grad_evals": chain.n_grad_evals,
                                           "skipped_metric_updates": chain.skipped_metric_updates})
        return [None if values is None else np.copy(values[name]) if name == "metric" else values[name]
                for values in self._chain_values]

    @property
    def step_size(self) -> np.ndarray:
        """Each chain's current step size (the adapted one once warm-up is over)."""
        return np.array([np.nan if v is None else v for v in self._chain_property("step_size")])

    @property
    def metric(self) -> list[np.ndarray | None]:
        """Each chain's current metric: a vector of variances (unit, diag) or a matrix (dense)."""
        return self._chain_property("metric")

    @property
    def n_grad_evals(self) -> np.ndarray:
        """Gradient evaluations per chain, warm-up included."""
        return np.array([0 if v is None else v for v in self._chain_property("n_grad_evals")], dtype=np.int64)

    @property
    def skipped_metric_updates(self) -> np.ndarray:
        """Per chain, the warm-up's metric updates left out: draws whose squares would overflow
        the estimate, and estimates that were not finite (or not positive definite). The metric
        stayed as it was each time; a count above zero says the target's scales are extreme."""
        return np.array([0 if v is None else v for v in self._chain_property("skipped_metric_updates")],
                        dtype=np.int64)

    @property
    def iterations(self) -> np.ndarray:
        """Completed iterations per chain, warm-up included."""
        return np.array([r.n_done for r in self._records], dtype=np.int64)

    @property
    def chains(self) -> int:
        return self._settings.chains

    @property
    def seed(self) -> int:
        """The seed of the run; with seed=None it was drawn at random and is recorded here."""
        return self._settings.seed

    @property
    def coords(self) -> dict[str, list[Any]] | None:
        """The coordinates of the variables' dimensions, as ArviZ's from_dict takes them."""
        return self._settings.coords

    @property
    def dims(self) -> dict[str, list[str]] | None:
        """The dimension names of each variable, as ArviZ's from_dict takes them."""
        return self._settings.dims

    @property
    def complete(self) -> bool:
        """Whether every chain has all requested draws."""
        total = self._settings.warmup + self._settings.draws
        return all(r.n_done == total for r in self._records)

    def __repr__(self) -> str:
        dim = self._settings.dim
        warmup = self._settings.warmup
        counts = [max(0, r.n_done - warmup) for r in self._records]
        if len(set(counts)) == 1:
            shape = f"{len(counts)} chains x {counts[0]} draws"
        else:  # an interrupted run: each chain's own count
            shape = f"{len(counts)} chains with {', '.join(map(str, counts))} draws"
        in_warmup = sum(r.n_done < warmup for r in self._records)
        if in_warmup:
            shape += f" ({in_warmup} still in warm-up)"
        state = "complete" if self.complete else f"incomplete ({self._settings.draws} draws asked): resume() continues it"
        divergences = sum(int(np.count_nonzero(rows["diverging"][warmup:])) for rows in self._chain_rows())
        return f"<SampleResult {shape} x {dim} coordinates, {divergences} divergences, {state}>"

    # --- diagnostics --------------------------------------------------------------------------

    def diagnostics(self, var_names: Sequence[str] | str | None = None) -> Diagnostics:
        """The checks PyMC and Stan make after a run, as data: divergences, draws at
        max_tree_depth, R-hat above 1.01, bulk and tail ESS below 100 per chain, E-BFMI below
        0.3, fewer than 2 chains. `problems` holds the messages that sample() gives as
        SamplingWarnings.

        R-hat and ESS are those of the free coordinates (by the variables of `names`, or a model
        target's value variables; both are unchanged by the elementwise transforms to the
        constrained space). var_names="all" checks every variable to_arviz() shows, a model's
        Deterministics included; a list of names checks those variables."""
        if var_names is not None:
            posterior = self._posterior(self.draws)
            if var_names != "all":
                names = [var_names] if isinstance(var_names, str) else list(var_names)
                unknown = [name for name in names if name not in posterior]
                if unknown:
                    raise KeyError(f"no variable {', '.join(map(repr, unknown))}; the variables are "
                                   f"{', '.join(posterior)}.")
                posterior = {name: posterior[name] for name in names}
            return self._diagnose(posterior)
        if self._diagnostics is None:
            self._diagnostics = self._diagnose(self._free_coordinates())
        return self._diagnostics

    def _diagnose(self, posterior: Mapping[str, np.ndarray],
                  on_progress: Callable[[int, int], None] | None = None) -> Diagnostics:
        return diagnose(posterior, self.stats, self._settings.chains, self._settings.target_accept,
                        self._settings.max_tree_depth, self._settings.metric, on_progress,
                        lambda: self._posterior(self.draws))

    @property
    def checks_skipped(self) -> str | None:
        """Why the checks after this run did not run to the end (Ctrl-C, or a failure inside a
        check), else None; result.diagnostics() runs them again."""
        return getattr(self, "_checks_skipped", None)  # a result pickled before this attribute existed

    def _free_coordinates(self, draws: np.ndarray | None = None) -> dict[str, np.ndarray | ChainColumns]:
        """The coordinates the chains move in, by variable: a model target's value variables,
        else the variables of `names`. Without `draws`, the sampling draws read in place from
        each chain's rows, not stacked (what the checks after a run read)."""
        target = self.target if self._has_target() else None
        value_shapes = getattr(target, "value_shapes", None)
        if value_shapes is not None:
            layout = [(name, tuple(shape)) for name, shape in zip(target.value_names, value_shapes)]
        elif self._settings.names is not None:
            layout = list(self._settings.names)
        else:
            layout = [("x", (self._settings.dim,))]
        if draws is None:
            start, stop = self._sampling_bounds()
            rows = [chain["draws"][start:stop] for chain in self._chain_rows()]
        variables, first = {}, 0
        for name, shape in layout:
            size = int(np.prod(shape, dtype=np.int64))
            if draws is None:
                variables[name] = ChainColumns(rows, first, shape)
            else:
                variables[name] = draws[:, :, first:first + size].reshape(draws.shape[:2] + shape)
            first += size
        return variables

    def _posterior(self, draws: np.ndarray, group: str = "posterior") -> dict[str, np.ndarray]:
        """The variables of `draws` (chains, draws, d): a model target's own (model_draws, or
        those saved with the result), else split by `names`."""
        model_draws = getattr(self.target if self._has_target() else None, "model_draws", None)
        if model_draws is not None:
            return {name: np.asarray(values) for name, values in model_draws(draws).items()}
        if group in self._saved_groups:
            return self._saved_groups[group]
        return self._named_variables(draws)

    def _named_variables(self, draws: np.ndarray) -> dict[str, np.ndarray]:
        if self._settings.names is None:
            return {"x": draws}
        variables = {}
        start = 0
        for name, shape in self._settings.names:
            size = int(np.prod(shape, dtype=np.int64))
            variables[name] = draws[:, :, start:start + size].reshape(draws.shape[:2] + shape)
            start += size
        return variables

    def _model_groups(self) -> dict[str, dict[str, np.ndarray]]:
        """observed_data and constant_data of a model target (or as saved with the result)."""
        groups = getattr(self.target if self._has_target() else None, "inference_groups", None)
        if groups is not None:
            return groups()
        return {name: group for name, group in self._saved_groups.items() if name in ("observed_data", "constant_data")}

    def _groups(self, warmup: bool, log_likelihood: bool = False) -> dict[str, dict[str, np.ndarray]]:
        draws = self.draws
        groups = {"posterior": self._posterior(draws), "sample_stats": dict(self.stats)}
        if warmup:
            groups["warmup_posterior"] = self._posterior(self.warmup_draws, "warmup_posterior")
            groups["warmup_sample_stats"] = dict(self.warmup_stats)
        groups |= self._model_groups()
        if log_likelihood:
            loglik = getattr(self.target if self._has_target() else None, "log_likelihood", None)
            if loglik is None:
                raise ValueError("log_likelihood=True needs a model target (from_pymc), which knows its observed "
                                 "values; load a saved result with its target for it.")
            groups["log_likelihood"] = loglik(draws)
        return groups

    def _attrs(self) -> dict[str, Any]:
        """What pm.sample records of a run: the library, the sampling time and the warm-up length."""
        from ludra_chains._version import installed_version

        attrs: dict[str, Any] = {"inference_library": "ludra_chains",
                                 "inference_library_version": installed_version(),
                                 "tuning_steps": self._settings.warmup}
        if self.sampling_time is not None:
            attrs["sampling_time"] = self.sampling_time
        return attrs

    def to_arviz(self, warmup: bool = False, log_likelihood: bool = False) -> xarray.DataTree:
        """An ArviZ DataTree with `posterior` and `sample_stats` (and their warm-up groups when
        warmup=True), with this run's coords and dims; for a model target also `observed_data`
        and `constant_data`, and `log_likelihood` when log_likelihood=True (as az.loo needs).
        Needs arviz-base: pip install "ludra[arviz]"; its to_netcdf and to_zarr need the io
        extra: pip install "ludra[io]"."""
        try:
            import arviz_base
        except ImportError as exc:
            raise ImportError('to_arviz() needs arviz-base: pip install "ludra[arviz]"') from exc
        data = self._groups(warmup, log_likelihood)
        attrs = {group: self._attrs() for group in data}
        return arviz_base.from_dict(data, save_warmup=warmup, coords=self._settings.coords, dims=self._settings.dims,
                                    attrs=attrs)

    def to_inference_data(self, warmup: bool = False, log_likelihood: bool = False) -> arviz.InferenceData:
        """The classic ArviZ (0.x) InferenceData, as pm.sample gives it, so az.summary, az.loo
        (with log_likelihood=True), az.plot_trace and pm.sample_posterior_predictive work there.
        Groups as in to_arviz(). Needs that ArviZ: pip install "arviz<1"."""
        try:
            import arviz
        except ImportError as exc:
            raise ImportError('to_inference_data() needs the classic ArviZ (0.x), which PyMC uses: pip install '
                              '"arviz<1". With arviz-base, to_arviz() gives a DataTree instead.') from exc
        if not hasattr(arviz, "InferenceData"):
            raise ImportError(f"to_inference_data() needs the classic ArviZ (0.x) with its InferenceData; the "
                              f"installed arviz {arviz.__version__} takes to_arviz()'s DataTree directly.")
        data = self._groups(warmup, log_likelihood)
        idata = arviz.from_dict(**data, save_warmup=warmup, coords=self._settings.coords, dims=self._settings.dims)
        for group in idata.groups():
            idata[group].attrs.update(self._attrs())
        return idata

    def summary(self, **kwargs: Any) -> pandas.DataFrame:
        """ArviZ's summary (mean, sd, interval, ESS bulk and tail, R-hat, MCSE) of the posterior.
        Keyword arguments go to arviz_stats.summary. ESS, R-hat and MCSE are the engine's figures
        (those of the checks after a run; they agree with arviz-stats), and MCSE is rounded to two
        significant digits rather than to round_to decimals. Needs the arviz extra.

        ess_tail is the smaller of the 5% and 95% quantiles' ESS, as Stan, PyMC and the checks
        after a run define it. arviz_stats.summary's own ess_tail takes the quantiles of its
        ci_prob instead (11% and 89% by default), so it differs, often by a fifth."""
        try:
            import arviz_stats
        except ImportError as exc:
            raise ImportError('summary() needs arviz-stats: pip install "ludra[arviz]"') from exc
        data = self.to_arviz()
        own = {"var_names", "kind", "fmt", "round_to", "ci_prob", "ci_kind", "skipna"}
        if (set(kwargs) - own or kwargs.get("kind", "all") not in ("all", "diagnostics")
                or kwargs.get("fmt", "wide") != "wide"):
            return arviz_stats.summary(data, **kwargs)
        return _summary_with_engine_figures(data, **kwargs)

    # --- saving, resume and pickling ----------------------------------------------------------

    def save(self, path: Any) -> None:
        """Writes draws, statistics, settings and each chain's exact state to one .npz file
        (no pickle inside); ludra_chains.load(path, target) reads it back, ready to resume().
        For a model target the file also keeps the model's variables (constrained, by name) and
        its observed and constant data, so load(path) without the target shows them. The file is
        written beside `path` and renamed over it once on disk: an interrupted save leaves an
        earlier file whole."""
        from ludra_chains import _io  # zipfile, json and tempfile load with the first save

        _io.write(path, self._records, self._settings.__dict__, self._executor, self.interrupted,
                  groups=self._groups_to_save(), sampling_time=self.sampling_time)

    def _groups_to_save(self) -> dict[str, dict[str, np.ndarray]]:
        if getattr(self.target if self._has_target() else None, "model_draws", None) is None:
            return self._saved_groups
        groups = {"posterior": self._posterior(self._stack("draws", *self._sampling_bounds())),
                  "warmup_posterior": self._posterior(self._stack("draws", *self._warmup_bounds()))}
        return groups | self._model_groups()

    def _has_target(self) -> bool:
        return self._target is not None or self._target_blob is not None

    @property
    def target(self) -> Any:
        if self._target is None:
            if self._target_blob is None:
                raise RuntimeError("this result was loaded without its target: pass it to "
                                   "ludra_chains.load(path, target) to resume.")
            self._target = cloudpickle.loads(self._target_blob)
        return self._target

    def resume(self, draws: int = 0, *, executor: Any = _UNSET, progress: bool = True,
               warn: bool | None = None) -> SampleResult:
        """Continues every chain exactly where it stopped and returns the whole run so far.

        Each chain runs until it has its requested draws plus `draws` more; an interrupted run
        is thereby completed with resume(). The draws equal those of one uninterrupted run with
        the same seed. `executor` defaults to the one this run used when that was None or
        "processes"; pass a pool or Dask client again after unpickling. `warn` defaults to the
        run's own choice.
        """
        draws = check_count(draws, "draws")
        if executor is _UNSET:
            executor = self._executor
        check_executor(executor)
        old = self._settings
        check_storable(old.chains, old.warmup, old.draws + draws, old.dim, old.metric)
        settings = RunSettings(**{**old.__dict__, "draws": old.draws + draws,
                                  "warn": old.warn if warn is None else bool(warn)})
        target = self.target
        started = time.perf_counter()
        outcome = run_chains(self._records, target, settings.warmup + settings.draws, settings.warmup,
                             executor, progress, settings.chunk_seconds, cores=settings.cores)
        return finish(outcome, target, settings, executor, time.perf_counter() - started + (self.sampling_time or 0.0),
                      progress)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        if state["_target_blob"] is None and self._target is not None:
            state["_target_blob"] = cloudpickle.dumps(self._target)
        state["_target"] = None
        state["_rows"] = None
        state["_chain_values"] = None
        state["_diagnostics"] = None
        state["_checks_skipped"] = None
        if not (state["_executor"] is None or state["_executor"] == "processes"):
            state["_executor"] = None
        return state


def finish(outcome: RunOutcome, target: Any, settings: RunSettings, executor: Any,
           seconds: float | None = None, progress: bool = True) -> SampleResult:
    """The result of a run (of `seconds`); a failed run raises its error with the partial result
    attached. A complete run is checked, and its problems given as SamplingWarnings when
    settings.warn; `progress` shows a long check as a phase of the progress display."""
    result = SampleResult(outcome.records, target, settings, executor, outcome.interrupted)
    result.sampling_time = seconds
    if outcome.error is not None:
        try:
            outcome.error.partial_result = result  # type: ignore[attr-defined]
        except AttributeError:
            pass
        raise outcome.error
    if outcome.interrupted:
        warnings.warn(
            "Sampling was interrupted; the result keeps every completed iteration, and "
            "result.resume() continues each chain exactly where it stopped.",
            RuntimeWarning,
            stacklevel=3,
        )
    elif settings.warn and settings.draws > 0:
        _check(result, progress)
    return result


def _check(result: SampleResult, progress: bool) -> None:
    """The checks after a run, as SamplingWarnings. A long check shows a phase on the progress
    display; Ctrl-C or a failure inside a check skips the checks, says so, and keeps the result."""
    bar = checks_progress(progress)
    skipped = None
    try:
        diagnostics = result._diagnose(result._free_coordinates(), bar.update_to)
    except KeyboardInterrupt:
        result._checks_skipped = "interrupted"
        skipped = ("The checks after the run were interrupted, so R-hat, ESS and E-BFMI were not checked. "
                   "The result keeps every draw; result.diagnostics() runs the checks.")
    except Exception as error:  # the draws matter more than a failed check
        result._checks_skipped = f"{type(error).__name__}: {error}"
        skipped = (f"The checks after the run failed ({type(error).__name__}: {error}), so they were skipped. "
                   "The result keeps every draw; result.diagnostics() runs the checks again.")
    finally:
        bar.close()  # before any message, or the bar is drawn again below it
    if skipped is not None:
        warnings.warn(skipped, RuntimeWarning, stacklevel=4)
        return
    result._diagnostics = diagnostics
    warn_about(diagnostics, stacklevel=4)


def load(path: Any, target: Any = None) -> SampleResult:
    """A result saved by SampleResult.save, exact to the bit. Pass the run's target to resume()
    it, or to have to_arviz() use a model target's own variables; draws, statistics and
    diagnostics need none. The file's parts are checked to agree (shapes and dtypes against
    the metadata before any array is read, each chain's state against its rows and the run's
    settings); a file that does not is a ValueError naming the field. Loading runs no code."""
    from ludra_chains import _io

    records, settings, executor, interrupted, sampling_time = _io.read(path)
    # A compiled target (a numba cfunc, a ctypes pointer) is wrapped as sample() wraps it.
    target = None if target is None else as_target(target)
    result = SampleResult(records, target, RunSettings(**settings), executor, interrupted)
    result._saved_groups = _io.read_groups(path, records, settings)
    result.sampling_time = sampling_time
    return result


# Significant digits of a Monte Carlo standard error in summary().
MCSE_DIGITS = 2


def _summary_with_engine_figures(data: Any, kind: str = "all", round_to: Any = 2,
                                 var_names: Sequence[str] | str | None = None, **stats_kwargs: Any) -> pandas.DataFrame:
    """arviz_stats.summary's wide table, its diagnostics columns from the engine."""
    import arviz_stats
    import pandas as pd
    import xarray as xr
    from arviz_base import dataset_to_dataframe

    from ludra_chains._diagnostics import convergence

    posterior = data.posterior.dataset
    names = [var_names] if isinstance(var_names, str) else list(var_names or posterior.data_vars)
    posterior = posterior[names]
    values = {name: np.asarray(posterior[name].transpose("chain", "draw", ...).values, dtype=np.float64)
              for name in names}
    figures = convergence(values, ess_mean=True)
    columns: dict[str, dict[str, np.ndarray]] = {"ess_bulk": {}, "ess_tail": {}, "r_hat": {}, "mcse_mean": {},
                                                 "mcse_sd": {}}
    with np.errstate(invalid="ignore", divide="ignore"):
        for name, array in values.items():
            shape = array.shape[2:]
            if array.shape[1] < 4 or name not in figures.get("ess_mean", {}):
                for column in columns.values():
                    column[name] = np.full(shape, np.nan)
                continue
            for column in ("ess_bulk", "ess_tail", "r_hat"):
                columns[column][name] = figures[column][name]
            ess_mean = figures["ess_mean"][name]
            flat = array.reshape((-1,) + shape)
            columns["mcse_mean"][name] = np.std(flat, axis=0, ddof=1) / np.sqrt(ess_mean)
            squares = (flat - flat.mean(axis=0)) ** 2
            mean_square = squares.mean(axis=0)
            var_of_var = ((squares**2).mean(axis=0) - mean_square**2) / ess_mean
            columns["mcse_sd"][name] = np.sqrt(var_of_var / mean_square / 4)
    diagnostics = xr.concat(
        [xr.Dataset({name: (tuple(d for d in posterior[name].dims if d not in ("chain", "draw")), column[name])
                     for name in names}, coords={k: v for k, v in posterior.coords.items() if k not in ("chain", "draw")}
                    ).expand_dims(summary=[label])
         for label, column in columns.items()], dim="summary")
    table = dataset_to_dataframe(diagnostics, sample_dims=["summary"]).T
    if kind == "all":
        stats = arviz_stats.summary(data, var_names=names, kind="stats", round_to=None, **stats_kwargs)
        table = pd.concat([stats, table.loc[stats.index]], axis=1)
    if round_to is not None and round_to not in ("None", "none"):
        mcse = ["mcse_mean", "mcse_sd"]
        rest = [column for column in table.columns if column not in mcse]
        table[rest] = table[rest].round(round_to)
        table[mcse] = table[mcse].map(lambda v: float(f"{v:.{MCSE_DIGITS}g}"))
    return table
