"""pm.sample's shape on ludra: a script switches by changing the function's name.

    import ludra_chains.pymc as lc

    with model:
        idata = lc.sample(draws=1000, tune=1000, chains=4, random_seed=1)   # was pm.sample(...)

PyMC's own pm.sample(nuts_sampler=...) accepts only the samplers PyMC lists (it raises for any
other name), so ludra is reached through this function rather than through that keyword.
"""

from __future__ import annotations

from typing import Any, Mapping, Sequence

import numpy as np

from ludra_chains._executors import pool_size, start_numba_workers
from ludra_chains._pymc import compiled_for
from ludra_chains._sample import sample as _sample

# pm.sample's keywords that mean nothing to ludra's sampler, and what to do instead.
_NOT_HERE = {
    "step": "ludra samples every free variable with NUTS; a model with discrete variables needs pm.sample",
    "nuts": 'give its settings directly: target_accept=..., or nuts_sampler_kwargs={"max_tree_depth": ...}',
    "init": "ludra starts from the model's initial point (or initvals), jittered by uniform shifts in (-1, 1) "
            "in the unconstrained space as PyMC's jitter+adapt_diag; its metric adapts during tune",
    "n_init": "ludra has no ADVI initialisation",
    "trace": "the draws come back as InferenceData (return_inferencedata=False: ludra's SampleResult)",
    "nuts_sampler": "this function is ludra's NUTS; pm.sample(nuts_sampler=...) takes only PyMC's own list",
    "blas_cores": "ludra's chains run on native threads (cores=...)",
    "mp_ctx": 'ludra runs chains on threads; for processes pass nuts_sampler_kwargs={"executor": "processes"}',
    "callback": "ludra has no per-draw callback; result.resume() continues a run",
}

_IDATA_KEYWORDS = ("log_likelihood", "coords", "dims")


def sample(
    draws: int = 1000,
    *,
    tune: int = 1000,
    chains: int = 4,
    cores: int | None = None,
    random_seed: int | None = None,
    progressbar: bool = True,
    model: Any = None,
    target_accept: float = 0.8,
    initvals: Mapping[str, Any] | Sequence[Mapping[str, Any]] | None = None,
    var_names: Sequence[str] | None = None,
    idata_kwargs: Mapping[str, Any] | None = None,
    compute_convergence_checks: bool = True,
    discard_tuned_samples: bool = True,
    return_inferencedata: bool = True,
    max_treedepth: int = 10,
    backend: str = "numba",
    nuts_sampler_kwargs: Mapping[str, Any] | None = None,
    **kwargs: Any,
) -> Any:
    """Samples the model in the `with` context (or `model`) with ludra's NUTS, as pm.sample does.

    The model is compiled once per process (from_pymc, numba backend unless backend="jax"); a
    second call on the same model with the same data reuses the compiled target. Returns an
    arviz.InferenceData (classic ArviZ, as PyMC installs it; an arviz-base DataTree where only
    that is installed) with posterior, sample_stats, observed_data and constant_data,
    log_likelihood when idata_kwargs={"log_likelihood": True}, and the attributes pm.sample
    records (sampling_time, tuning_steps, inference_library).

    Parameters as pm.sample's: draws and tune per chain, chains, cores (native threads),
    random_seed (an int or None), progressbar, target_accept, max_treedepth, initvals (a dict
    of free variables' values, in their own space, or one per chain), var_names (the posterior
    variables kept), idata_kwargs ("log_likelihood", "coords", "dims"),
    compute_convergence_checks (the checks' warnings after the run), discard_tuned_samples
    (False keeps the warm-up groups), return_inferencedata (False returns ludra's SampleResult,
    which can save(), resume() and convert later). nuts_sampler_kwargs go to ludra_chains.sample
    as they are (metric, executor, jitter, ...).
    """
    for keyword in kwargs:
        if keyword in _NOT_HERE:
            raise TypeError(f"ludra_chains.pymc.sample() takes no {keyword!r}: {_NOT_HERE[keyword]}.")
        raise TypeError(f"ludra_chains.pymc.sample() got an unexpected keyword argument {keyword!r}; it takes "
                        "pm.sample's draws, tune, chains, cores, random_seed, progressbar, model, target_accept, "
                        "initvals, var_names, idata_kwargs, compute_convergence_checks, discard_tuned_samples, "
                        "return_inferencedata and max_treedepth, and passes nuts_sampler_kwargs to "
                        "ludra_chains.sample.")
    import pymc

    model = pymc.modelcontext(model)
    if random_seed is not None and not isinstance(random_seed, (int, np.integer)):
        raise TypeError(f"random_seed must be an int or None here (chain k draws from its own stream of (seed, k)); "
                        f"got {type(random_seed).__name__}.")
    idata_kwargs = dict(idata_kwargs or {})
    unknown = [k for k in idata_kwargs if k not in _IDATA_KEYWORDS]
    if unknown:
        raise TypeError(f"idata_kwargs takes {', '.join(_IDATA_KEYWORDS)}; got {', '.join(map(repr, unknown))}.")
    options = dict(nuts_sampler_kwargs or {})
    workers = None
    if options.get("executor") == "processes" and backend == "numba":
        # The workers start (and import numba) while the model compiles here.
        workers = start_numba_workers(pool_size(chains, cores))
    try:
        target = compiled_for(model, backend, progress=progressbar)
    except BaseException:  # Ctrl-C or a failed compile: no worker left waiting, as after a stopped run
        if workers is not None:
            workers.shutdown(wait=True, kill_workers=True)
        raise
    if initvals is not None:
        options["x0"] = initvals
    if "coords" in idata_kwargs or "dims" in idata_kwargs:
        options["coords"] = {**target.coords, **idata_kwargs.get("coords", {})}
        options["dims"] = {**target.dims, **idata_kwargs.get("dims", {})}
    result = _sample(target, chains=chains, warmup=tune, draws=draws, seed=random_seed, target_accept=target_accept,
                     max_tree_depth=max_treedepth, progress=progressbar, cores=cores,
                     warn=compute_convergence_checks, **options)
    if not return_inferencedata:
        return result
    warmup = not discard_tuned_samples
    log_likelihood = bool(idata_kwargs.get("log_likelihood", False))
    try:
        idata = result.to_inference_data(warmup=warmup, log_likelihood=log_likelihood)
    except ImportError:
        idata = result.to_arviz(warmup=warmup, log_likelihood=log_likelihood)
    if var_names is not None:
        missing = [name for name in var_names if name not in idata["posterior"].data_vars]
        if missing:
            raise ValueError(f"var_names {', '.join(map(repr, missing))} are not variables of the posterior: "
                             f"{', '.join(idata['posterior'].data_vars)}.")
        for group in ("posterior", "warmup_posterior"):
            try:
                idata[group] = idata[group][list(var_names)]
            except KeyError:  # no warm-up group
                pass
    return idata
