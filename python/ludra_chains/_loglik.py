"""The pointwise log-likelihood of a PyMC model, as graphs of the flat point x: the log density
of each observed value (no Jacobian, not summed), which az.loo and az.compare read from the
log_likelihood group. The caller vectorises them over all draws and compiles them once."""

from __future__ import annotations

from typing import Any


def pointwise_loglik(model: Any, pieces: dict[Any, Any], data_inputs: dict[Any, Any]) -> tuple[tuple[str, ...], list[Any]]:
    """(names of the observed variables, their elementwise log densities as float64 graphs of x
    and of the data inputs). `pieces` maps each value variable to its slice of x; `data_inputs`
    each pm.Data to the input that stands for it."""
    import pytensor.tensor as pt
    from pytensor.graph.replace import graph_replace

    from ludra_chains._pymc import _as_inputs

    observed = list(dict.fromkeys(model.observed_RVs))  # each once (see _pymc.explain_start)
    if not observed:
        raise ValueError("the model has no observed variables, so no log-likelihood.")
    logps = model.logp(vars=observed, jacobian=False, sum=False)
    graphs = _as_inputs(model, [pt.cast(logp, "float64") for logp in logps], data_inputs)
    return tuple(rv.name for rv in observed), graph_replace(graphs, pieces, strict=False)
