"""The result of a run: draws, statistics, ArviZ output, and the exact state to resume from."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Mapping

import cloudpickle
import numpy as np

from ludra_chains import _engine
from ludra_chains._chunk import STAT_NAMES, NewChain, concatenate_rows
from ludra_chains._executors import check_executor
from ludra_chains._run import CHUNK_SECONDS, ChainRecord, RunOutcome, run_chains

if TYPE_CHECKING:
    import pandas
    import xarray

# ArviZ's names for the per-draw statistics.
ARVIZ_STAT_NAMES = {name: name for name in STAT_NAMES}

_UNSET: Any = object()


@dataclass(frozen=True)
class RunSettings:
    """What a run was asked for; a resume keeps all of it but the number of draws."""

    chains: int
    warmup: int
    draws: int  # the requested number of draws per chain, resumes included
    seed: int
    dim: int
    names: tuple[tuple[str, tuple[int, ...]], ...] | None  # variables and their shapes, in order
    chunk_seconds: float = CHUNK_SECONDS
    cores: int | None = None  # threads of a compiled target in this process, or "processes" workers


class SampleResult:
    """Draws and statistics of all chains, and each chain's exact state.

    `draws` and `stats` hold the sampling iterations, `warmup_draws` and `warmup_stats` the
    warm-up. After an interrupted run the chains may be of different lengths: these arrays then
    hold the draws that every chain has, and `resume()` completes the run.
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

    # --- rows -------------------------------------------------------------------------------

    def _chain_rows(self) -> list[dict[str, np.ndarray]]:
        if self._rows is None:
            self._rows = [concatenate_rows(list(record.parts), self._settings.dim) for record in self._records]
        return self._rows

    def _stack(self, name: str, start: int, stop: int) -> np.ndarray:
        return np.stack([rows[name][start:stop] for rows in self._chain_rows()])

    def _sampling_bounds(self) -> tuple[int, int]:
        warmup = self._settings.warmup
        return warmup, warmup + min(max(0, r.n_done - warmup) for r in self._records)

    def _warmup_bounds(self) -> tuple[int, int]:
        return 0, min(min(r.n_done for r in self._records), self._settings.warmup)

    @property
    def draws(self) -> np.ndarray:
        """Sampling draws in the constrained space, shape (chains, draws, d)."""
        return self._stack("draws", *self._sampling_bounds())

    @property
    def stats(self) -> dict[str, np.ndarray]:
        """Per-draw statistics, each of shape (chains, draws): lp (the log density in the
        unconstrained space, log-Jacobian of the bounds included), step_size, tree_depth,
        n_steps (leap-frog steps), diverging, energy, acceptance_rate (the tree's mean acceptance
        statistic), energy_error (H at the draw minus H at the transition's start)."""
        bounds = self._sampling_bounds()
        return {name: self._stack(name, *bounds) for name in STAT_NAMES}

    @property
    def warmup_draws(self) -> np.ndarray:
        """Warm-up draws, shape (chains, warm-up iterations, d)."""
        return self._stack("draws", *self._warmup_bounds())

    @property
    def warmup_stats(self) -> dict[str, np.ndarray]:
        bounds = self._warmup_bounds()
        return {name: self._stack(name, *bounds) for name in STAT_NAMES}

    # --- per-chain state ----------------------------------------------------------------------

    def _chain_property(self, name: str) -> list[Any]:
        values = []
        for record in self._records:
            if isinstance(record.state, NewChain):
                values.append(None)
            else:
                values.append(getattr(_engine.Chain.from_bytes(record.state, record.chain_id), name))
        return values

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
    def complete(self) -> bool:
        """Whether every chain has all requested draws."""
        total = self._settings.warmup + self._settings.draws
        return all(r.n_done == total for r in self._records)

    def __repr__(self) -> str:
        n_chains, n_draws, dim = self.draws.shape
        state = "complete" if self.complete else "incomplete: resume() continues it"
        divergences = int(np.count_nonzero(self.stats["diverging"]))
        return (f"<SampleResult {n_chains} chains x {n_draws} draws x {dim} coordinates, "
                f"{divergences} divergences, {state}>")

    # --- ArviZ ------------------------------------------------------------------------------

    def _variables(self, draws: np.ndarray) -> dict[str, np.ndarray]:
        if self._settings.names is None:
            return {"x": draws}
        variables = {}
        start = 0
        for name, shape in self._settings.names:
            size = int(np.prod(shape, dtype=np.int64))
            variables[name] = draws[:, :, start:start + size].reshape(draws.shape[:2] + shape)
            start += size
        return variables

    def to_arviz(self, warmup: bool = False) -> Any:
        """An ArviZ DataTree with `posterior` and `sample_stats` (and their warm-up groups when
        warmup=True). Needs the arviz extra: pip install "ludra[arviz]"."""
        try:
            import arviz_base
        except ImportError as exc:
            raise ImportError('to_arviz() needs arviz-base: pip install "ludra[arviz]"') from exc
        data: dict[str, dict[str, np.ndarray]] = {
            "posterior": self._variables(self.draws),
            "sample_stats": {ARVIZ_STAT_NAMES[k]: v for k, v in self.stats.items()},
        }
        if warmup:
            data["warmup_posterior"] = self._variables(self.warmup_draws)
            data["warmup_sample_stats"] = {ARVIZ_STAT_NAMES[k]: v for k, v in self.warmup_stats.items()}
        attrs = {group: {"inference_library": "ludra_chains"} for group in data}
        return arviz_base.from_dict(data, save_warmup=warmup, attrs=attrs)

    def summary(self, **kwargs: Any) -> pandas.DataFrame:
        """ArviZ's summary (mean, sd, interval, ESS bulk and tail, R-hat, MCSE) of the posterior.
        Keyword arguments go to arviz_stats.summary. Needs the arviz extra."""
        try:
            import arviz_stats
        except ImportError as exc:
            raise ImportError('summary() needs arviz-stats: pip install "ludra[arviz]"') from exc
        return arviz_stats.summary(self.to_arviz(), **kwargs)

    # --- resume and pickling -----------------------------------------------------------------

    @property
    def target(self) -> Any:
        if self._target is None:
            self._target = cloudpickle.loads(self._target_blob)
        return self._target

    def resume(self, draws: int = 0, *, executor: Any = _UNSET, progress: bool = True) -> SampleResult:
        """Continues every chain exactly where it stopped and returns the whole run so far.

        Each chain runs until it has its requested draws plus `draws` more; an interrupted run
        is thereby completed with resume(). The draws equal those of one uninterrupted run with
        the same seed. `executor` defaults to the one this run used when that was None or
        "processes"; pass a pool or Dask client again after unpickling.
        """
        from ludra_chains._sample import check_count

        check_count(draws, "draws")
        if executor is _UNSET:
            executor = self._executor
        check_executor(executor)
        settings = RunSettings(**{**self._settings.__dict__, "draws": self._settings.draws + draws})
        outcome = run_chains(self._records, self.target, settings.warmup + settings.draws, settings.warmup,
                             executor, progress, settings.chunk_seconds, cores=settings.cores)
        return finish(outcome, self.target, settings, executor)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        if state["_target_blob"] is None:
            state["_target_blob"] = cloudpickle.dumps(self._target)
        state["_target"] = None
        state["_rows"] = None
        if not (state["_executor"] is None or state["_executor"] == "processes"):
            state["_executor"] = None
        return state


def finish(outcome: RunOutcome, target: Any, settings: RunSettings, executor: Any) -> SampleResult:
    """The result of a run; a failed run raises its error with the partial result attached."""
    result = SampleResult(outcome.records, target, settings, executor, outcome.interrupted)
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
    return result


def variable_names(names: Any, dim: int) -> tuple[tuple[str, tuple[int, ...]], ...] | None:
    """None; d names of scalar variables; or a mapping name -> shape whose sizes add up to d."""
    if names is None:
        return None
    if isinstance(names, Mapping):
        pairs = []
        for name, shape in names.items():
            shape_tuple = (shape,) if isinstance(shape, (int, np.integer)) else tuple(shape)
            if not isinstance(name, str) or any(int(s) < 1 for s in shape_tuple):
                raise ValueError(f"names maps variable names to shapes of positive sizes, got {name!r}: {shape!r}.")
            pairs.append((name, tuple(int(s) for s in shape_tuple)))
    else:
        if isinstance(names, str) or not all(isinstance(n, str) for n in names):
            raise TypeError("names must be a sequence of strings, or a mapping of names to shapes.")
        pairs = [(name, ()) for name in names]
    total = sum(int(np.prod(shape, dtype=np.int64)) for _, shape in pairs)
    if total != dim:
        raise ValueError(f"names describe {total} coordinates, but the target has {dim}.")
    if len({name for name, _ in pairs}) != len(pairs):
        raise ValueError("names must be distinct.")
    return tuple(pairs)
