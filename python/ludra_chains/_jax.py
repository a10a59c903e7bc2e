"""JAX log densities as targets: from_jax(logp) makes one fused, jitted value-and-gradient call
per point, in 64-bit floats, and travels to worker processes as its Python function."""

from __future__ import annotations

import os
import warnings
from typing import Any, Callable

import numpy as np

_X64_HOW = ('call jax.config.update("jax_enable_x64", True) before creating any JAX array, '
            "or set JAX_ENABLE_X64=1 in the environment before Python starts")


class X64Enabled(UserWarning):
    """ludra_chains switched JAX to 64-bit floats (jax_enable_x64), for the whole process."""


def require_x64() -> None:
    """JAX in 64-bit mode: switched on here (with an X64Enabled warning) while that is still safe,
    refused with the way to switch when 32-bit arrays already exist or the user chose 32 bits."""
    import jax

    if jax.config.read("jax_enable_x64"):
        return
    chosen_32 = os.environ.get("JAX_ENABLE_X64", "").strip().lower() in {"0", "false", "no", "off"}
    if chosen_32 or jax.live_arrays():
        why = "JAX_ENABLE_X64 is set to false" if chosen_32 else "JAX arrays already exist in 32-bit floats"
        raise RuntimeError(f"ludra_chains needs JAX in 64-bit floats, but {why}: {_X64_HOW}.")
    jax.config.update("jax_enable_x64", True)
    warnings.warn("ludra_chains switched JAX to 64-bit floats (jax_enable_x64) for this process; "
                  f"to choose it yourself and silence this note, {_X64_HOW}.", X64Enabled, stacklevel=3)


def joined(value_and_grad: Callable[[Any], tuple[Any, Any]]) -> Callable[[Any], Any]:
    """x -> [value, *grad] as one float64 array: one transfer to NumPy per call instead of two,
    which makes a call several times cheaper."""
    import jax.numpy as jnp

    def value_then_grad(x: Any) -> Any:
        value, grad = value_and_grad(x)
        return jnp.concatenate([jnp.reshape(value, (1,)), jnp.ravel(grad)]).astype(jnp.float64)

    return value_then_grad


_FLOAT64 = np.dtype(np.float64)


def call_joined(fused: Callable[[Any], Any], x: Any) -> tuple[float, np.ndarray]:
    """(logp, grad) at x from a jitted x -> [logp, *grad]: grad is a contiguous float64 view of
    the one array JAX returns. The engine's fresh float64 points go to JAX as they are, with no
    conversion on the way in or out: 0.5-0.8 of ~17 us per call, measured. A compiled executable
    (jit(...).lower(x).compile()) was ~1.5 us slower to call than jit's own dispatch, so jit stays."""
    if type(x) is not np.ndarray or x.dtype is not _FLOAT64:
        x = np.asarray(x, dtype=np.float64)
    out = np.asarray(fused(x))
    return out.item(0), out[1:]


class JaxTarget:
    """A JAX log density logp(x) -> scalar of a 1-D float64 array x, as a target for sample():
    calling it returns (logp as a float, gradient as a float64 NumPy array) from one call of
    jax.jit(jax.value_and_grad(logp)). It pickles as the function, compiled again on arrival."""

    def __init__(self, logp: Callable[[Any], Any], *, jit: bool = True):
        import jax

        if not callable(logp):
            raise TypeError(f"logp must be a JAX-traceable function x -> scalar; got {type(logp).__name__}.")
        require_x64()
        self.logp = logp
        self.jit = jit
        fused = joined(jax.value_and_grad(logp))
        self._fused = jax.jit(fused) if jit else fused

    def __call__(self, x: Any) -> tuple[float, np.ndarray]:
        return call_joined(self._fused, x)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return JaxTarget._rebuild, (self.logp, self.jit)

    @staticmethod
    def _rebuild(logp: Callable[[Any], Any], jit: bool) -> JaxTarget:
        return JaxTarget(logp, jit=jit)

    def __repr__(self) -> str:
        return f"<JaxTarget {getattr(self.logp, '__qualname__', self.logp)!s} jit={self.jit}>"


def from_jax(logp: Callable[[Any], Any], *, jit: bool = True) -> JaxTarget:
    """A target for sample() from a JAX-traceable log density `logp(x) -> scalar` of a 1-D
    float64 array. Each point costs one fused call of jax.jit(jax.value_and_grad(logp)).

    JAX must run in 64-bit floats: when it does not yet, and no JAX array exists, this switches
    it on for the process with an X64Enabled warning. With executors the function travels by
    cloudpickle and is compiled again in each worker.
    """
    return JaxTarget(logp, jit=jit)
