"""The pointwise log-likelihood of a PyMC model, as graphs of the value variables: the log density
of each observed value (no Jacobian, not summed), which az.loo and az.compare read from the
log_likelihood group. The caller vectorises them over all draws and compiles them once."""

from __future__ import annotations

from typing import Any


def pointwise_loglik(model: Any) -> tuple[tuple[str, ...], list[Any]]:
    """(names of the observed variables, their elementwise log densities as float64 graphs of the
    model's value variables). The caller puts its own inputs in place of the value variables and
    the data."""
    import pytensor.tensor as pt

    observed = list(dict.fromkeys(model.observed_RVs))  # each once (see _pymc.explain_start)
    if not observed:
        raise ValueError("the model has no observed variables, so no log-likelihood.")
    logps = model.logp(vars=observed, jacobian=False, sum=False)
    return tuple(rv.name for rv in observed), [pt.cast(logp, "float64") for logp in logps]
