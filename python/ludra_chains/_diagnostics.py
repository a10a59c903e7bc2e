"""Checks of a finished run, as PyMC and Stan make them: divergences, tree depth, R-hat, ESS,
E-BFMI and the number of chains. R-hat, ESS and E-BFMI come from the engine, so no ArviZ
module loads on the sampling path."""

from __future__ import annotations

import math
import os
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Sequence

import numpy as np

import ludra_chains._engine as _engine


class SamplingWarning(UserWarning):
    """A sign that a run's draws may not be trusted; filter it with
    ``warnings.filterwarnings("ignore", category=ludra_chains.SamplingWarning)`` or pass ``warn=False``."""


# The thresholds ArviZ, PyMC and Stan use.
MAX_R_HAT = 1.01
MIN_ESS_PER_CHAIN = 100
MIN_E_BFMI = 0.3


# Draws per engine call (about 50 ms of work): between calls the progress line moves and Ctrl-C is heard.
VALUES_PER_CALL = 1 << 21


@dataclass(frozen=True)
class Diagnostics:
    """What the checks found; `problems` holds one message per problem, as the warnings say it.

    r_hat, ess_bulk and ess_tail map each checked variable to its largest R-hat or smallest ESS
    over its elements (a constant element has no R-hat and counts every draw as effective);
    e_bfmi holds one value per chain. They are None with fewer than 4 draws, and r_hat with one
    chain."""

    chains: int
    draws: int  # per chain
    divergences: int
    max_tree_depth_hits: int
    r_hat: dict[str, float] | None
    ess_bulk: dict[str, float] | None
    ess_tail: dict[str, float] | None
    e_bfmi: np.ndarray | None
    problems: tuple[str, ...]


def _share(count: int, total: int) -> str:
    """A percentage that a handful of draws among thousands does not round to 0."""
    return f"{100 * count / total:.2g}%"


def _element(name: str, shape: tuple[int, ...], flat_index: int) -> str:
    if not shape:
        return name
    return f"{name}[{','.join(str(i) for i in np.unravel_index(flat_index, shape))}]"


def _threads() -> int:
    try:
        return max(1, min(len(os.sched_getaffinity(0)), 8))
    except AttributeError:  # not on Linux
        return max(1, min(os.cpu_count() or 1, 8))


class ChainColumns:
    """A variable's draws read in place from each chain's (draws, d) rows, at columns [start,
    start + its size): shaped (chains, draws, *shape) like a stacked array, without the copy."""

    def __init__(self, rows: Sequence[np.ndarray], start: int, shape: tuple[int, ...]):
        self.rows, self.start, self.variable_shape = rows, start, shape
        self.size = math.prod(shape)

    @property
    def shape(self) -> tuple[int, ...]:
        return (len(self.rows), self.rows[0].shape[0]) + self.variable_shape

    def columns(self, first: int, stop: int) -> list[np.ndarray]:
        """Elements [first, stop) of each chain, as (draws, stop - first) views."""
        return [rows[:, self.start + first:self.start + stop] for rows in self.rows]

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        return np.stack(self.columns(0, self.size)).reshape(self.shape).astype(dtype or np.float64, copy=False)


def convergence(posterior: Mapping[str, np.ndarray | ChainColumns], ess_mean: bool = False,
                on_progress: Callable[[int, int], None] | None = None) -> dict[str, dict[str, np.ndarray]]:
    """{figure: {name: array shaped as the variable's elements}} for r_hat, ess_bulk, ess_tail
    (and ess_mean), computed by the engine a slice of elements at a time; on_progress(done,
    total) after each slice."""
    variables = {name: values if isinstance(values, ChainColumns)
                 else np.asarray(values, dtype=np.float64).reshape(values.shape[:2] + (-1,))
                 for name, values in posterior.items()}
    sizes = {name: values.size if isinstance(values, ChainColumns) else values.shape[2]
             for name, values in variables.items()}
    total = sum(sizes.values())
    per_call = max(1, VALUES_PER_CALL // max(1, int(np.prod(next(iter(variables.values())).shape[:2]))))
    pieces: dict[str, dict[str, list[np.ndarray]]] = {}
    batch: list[tuple[str, Any]] = []
    batch_size = done = 0

    def run_batch() -> None:
        nonlocal batch, batch_size, done
        figures = _engine.convergence([piece for _, piece in batch], ess_mean=ess_mean, threads=_threads())
        for figure, arrays in figures.items():
            for (name, _), array in zip(batch, arrays):
                pieces.setdefault(figure, {}).setdefault(name, []).append(array.ravel())
        done += batch_size
        batch, batch_size = [], 0
        if on_progress is not None:
            on_progress(done, total)

    if on_progress is not None:
        on_progress(0, total)
    for name, values in variables.items():
        for start in range(0, sizes[name], per_call):
            stop = min(start + per_call, sizes[name])
            batch.append((name, values.columns(start, stop) if isinstance(values, ChainColumns)
                          else values[:, :, start:stop]))
            batch_size += stop - start
            if batch_size >= per_call:
                run_batch()
    if batch:
        run_batch()
    return {figure: {name: np.concatenate(parts).reshape(posterior[name].shape[2:]) for name, parts in by_name.items()}
            for figure, by_name in pieces.items()}


def _worst(posterior: Mapping[str, np.ndarray], figures: Mapping[str, np.ndarray], pick) -> tuple[dict[str, float], tuple[str, float] | None]:
    """Each variable's figure reduced by pick (np.nanargmax or np.nanargmin), and the element that
    is worst over all variables."""
    per_variable: dict[str, float] = {}
    worst: tuple[str, float] | None = None
    for name, values in figures.items():
        result = np.atleast_1d(values).ravel()
        if result.size == 0 or np.isnan(result).all():
            continue
        index = int(pick(result))
        per_variable[name] = float(result[index])
        candidate = (_element(name, posterior[name].shape[2:], index), float(result[index]))
        if worst is None or pick([worst[1], candidate[1]]) == 1:
            worst = candidate
    return per_variable, worst


# A funnel shows as divergences at the small end of a scale: the divergent draws' mean rank
# among all draws of a positive variable this many standard errors below one half (the mean
# rank of n uniform ranks has standard error 1 / sqrt(12 n)); so it takes several divergences.
FUNNEL_Z = 3.5


def funnel_neck(posterior: Mapping[str, np.ndarray], diverging: np.ndarray) -> str | None:
    """The positive variable (element) at whose small values the divergent draws gather, or None."""
    n = int(np.count_nonzero(diverging))
    if n == 0 or n == diverging.size:
        return None
    threshold = 0.5 - FUNNEL_Z / np.sqrt(12.0 * n)
    best: tuple[float, str] | None = None
    divergent = diverging.ravel()
    for name, values in posterior.items():
        flat = np.asarray(values, dtype=float).reshape(diverging.size, -1)
        positive = np.isfinite(flat).all(axis=0) & (flat > 0).all(axis=0)
        if not positive.any():
            continue
        # Every positive column ranked at once (a loop over elements cost seconds on models with
        # observation-level variables).
        columns = flat[:, positive]
        ranks = (np.argsort(np.argsort(columns, axis=0, kind="stable"), axis=0, kind="stable") + 0.5) / flat.shape[0]
        mean_ranks = ranks[divergent].mean(axis=0)
        lowest = int(np.argmin(mean_ranks))
        mean_rank = float(mean_ranks[lowest])
        if mean_rank < threshold and (best is None or mean_rank < best[0]):
            index = int(np.flatnonzero(positive)[lowest])
            best = (mean_rank, _element(name, np.shape(values)[2:], index))
    return None if best is None else best[1]


def diagnose(posterior: Mapping[str, np.ndarray], stats: Mapping[str, np.ndarray], chains: int,
             target_accept: float, max_tree_depth: int, metric: str | None = None,
             on_progress: Callable[[int, int], None] | None = None,
             shown_variables: Callable[[], Mapping[str, np.ndarray]] | None = None) -> Diagnostics:
    """The checks of `posterior` ({name: (chains, draws, *shape)}) and `stats` ((chains, draws) each);
    `metric` is the run's, named in the advice on divergences; on_progress(done, total) as the
    elements' R-hat and ESS are computed. shown_variables() gives the variables in which a
    funnel's neck is sought (a model's constrained ones), asked for only after divergences."""
    draws = stats["diverging"].shape[1]
    total = chains * draws
    problems = []
    divergences = int(np.count_nonzero(stats["diverging"]))
    if divergences:
        neck = funnel_neck(posterior if shown_variables is None else shown_variables(),
                           np.asarray(stats["diverging"], dtype=bool))
        if neck is not None:
            remedy = (f"the divergent draws sit at small values of {neck}, the neck of a funnel: reparameterise "
                      "the model (e.g. non-centred), or try a higher target_accept "
                      f"(it was {target_accept}; e.g. 0.95).")
        elif metric not in (None, "diag", "unit"):
            remedy = (f"Try metric=\"diag\" (it was \"{metric}\"), or a higher target_accept "
                      f"(it was {target_accept}; e.g. 0.95).")
        else:
            remedy = f"Try a higher target_accept (it was {target_accept}; e.g. 0.95), or a longer warm-up."
        problems.append(
            f"{divergences} of {total} draws ({_share(divergences, total)}) diverged after warm-up: the sampler "
            "could not follow the posterior's curvature there, so the draws may be biased. " + remedy[0].upper()
            + remedy[1:])
    hits = int(np.count_nonzero(stats["reached_max_treedepth"]))
    if hits:
        problems.append(
            f"{hits} of {total} draws ({_share(hits, total)}) stopped at max_tree_depth={max_tree_depth}: their "
            "trajectories were cut short, which slows exploration. Try a larger max_tree_depth, or "
            "reparameterise so that the posterior's scales are more alike.")
    if chains < 2:
        problems.append(
            f"Only {chains} chain was run, so R-hat cannot check that the chains agree. Run chains=4 or more.")

    r_hat = ess_bulk = ess_tail = e_bfmi = None
    if draws >= 4 and posterior:
        figures = convergence(posterior, on_progress=on_progress)
        if chains >= 2:
            r_hat, worst = _worst(posterior, figures["r_hat"], np.nanargmax)
            if worst is not None and worst[1] > MAX_R_HAT:
                count = sum(value > MAX_R_HAT for value in r_hat.values())
                problems.append(
                    f"R-hat is above {MAX_R_HAT} for {count} of {len(posterior)} variables (largest {worst[1]:.3f}, "
                    f"for {worst[0]}): the chains do not agree yet. Run longer (result.resume(draws=...) adds "
                    "draws), or check the model for several modes or a poor parameterisation.")
        minimum = MIN_ESS_PER_CHAIN * chains
        for kind in ("bulk", "tail"):
            per_variable, worst = _worst(posterior, figures[f"ess_{kind}"], np.nanargmin)
            if kind == "bulk":
                ess_bulk = per_variable
            else:
                ess_tail = per_variable
            if worst is not None and worst[1] < minimum:
                count = sum(value < minimum for value in per_variable.values())
                problems.append(
                    f"The {kind} effective sample size is below {MIN_ESS_PER_CHAIN} per chain for {count} of "
                    f"{len(posterior)} variables (smallest {worst[1]:.0f} over {chains} chains, for {worst[0]}): "
                    f"{'means' if kind == 'bulk' else 'intervals'} are imprecise. Run more draws "
                    "(result.resume(draws=...)), or reparameterise the model.")
    if draws >= 4:
        with np.errstate(invalid="ignore", divide="ignore"):
            e_bfmi = np.asarray(_engine.e_bfmi(np.asarray(stats["energy"], dtype=np.float64)), dtype=float)
        low = [k for k, value in enumerate(e_bfmi) if value < MIN_E_BFMI]
        if low:
            problems.append(
                f"E-BFMI is below {MIN_E_BFMI} in chain{'s' if len(low) > 1 else ''} "
                f"{', '.join(map(str, low))} (lowest {e_bfmi[low].min():.2f}): momentum resampling explores the "
                "energy poorly, often a sign of heavy tails or a funnel. Try reparameterising the model.")
    return Diagnostics(chains, draws, divergences, hits, r_hat, ess_bulk, ess_tail, e_bfmi, tuple(problems))


def warn_about(diagnostics: Diagnostics, stacklevel: int) -> None:
    for message in diagnostics.problems:
        warnings.warn(message, SamplingWarning, stacklevel=stacklevel + 1)
