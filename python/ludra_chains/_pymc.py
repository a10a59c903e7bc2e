"""PyMC models as targets: from_pymc(model) compiles the joint log density and its gradient over
the model's value variables (the unconstrained space, with PyMC's transforms and Jacobians).

With backend="numba" the function is PyTensor's numba build behind a numba cfunc of the compiled
target signature, so the chains run on native threads without the GIL; with backend="jax" it is
PyTensor's JAX build, called from Python. Either way the target carries the model's start point,
coords and dims, and maps draws back to the model's own variables in one compiled call.
"""

from __future__ import annotations

import functools
import hashlib
import logging
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable

import cloudpickle
import numpy as np

from ludra_chains._compiled import CompiledTarget

log = logging.getLogger("ludra_chains")

BACKENDS = ("numba", "jax")

# Targets already compiled in this process, by (model blob digest, backend): a worker that
# receives the same model for chain after chain compiles it once.
_BUILT: dict[tuple[str, str], Any] = {}


@dataclass(frozen=True)
class _Layout:
    """Where each value variable sits in the flat vector x, and which variables a draw maps to."""

    value_names: tuple[str, ...]
    value_shapes: tuple[tuple[int, ...], ...]
    output_names: tuple[str, ...]  # free variables (constrained) then deterministics
    output_shapes: tuple[tuple[int, ...], ...]
    output_dtypes: tuple[str, ...]
    initial_point: dict[str, np.ndarray]  # PyMC's start point by value variable: a compiled call, made once


def _check_model(model: Any) -> None:
    import pymc

    if not isinstance(model, pymc.Model):
        raise TypeError(f"from_pymc takes a pymc.Model; got {type(model).__name__}.")
    discrete = [model.values_to_rvs[v].name for v in model.discrete_value_vars]
    if discrete:
        raise ValueError(
            f"NUTS needs continuous variables, but the model has discrete free variables: {', '.join(discrete)}. "
            "Marginalise them out (e.g. pymc_extras' marginalize) or make them observed."
        )
    if not model.value_vars:
        raise ValueError("the model has no free variables to sample.")


def _as_constants(outputs: list[Any]) -> list[Any]:
    """The graphs with every shared variable (pm.Data, ...) replaced by its current value, so the
    compiled function has x as its only input and needs no state beside it."""
    import pytensor.tensor as pt
    from pytensor.compile.sharedvalue import SharedVariable
    from pytensor.graph.replace import graph_replace
    from pytensor.graph.traversal import ancestors

    shared = {v for v in ancestors(outputs) if isinstance(v, SharedVariable)}
    if not shared:
        return outputs
    return graph_replace(outputs, {v: pt.constant(v.get_value(), dtype=v.dtype) for v in shared}, strict=False)


def _flat_graphs(model: Any) -> tuple[Any, Any, Any, Any, _Layout]:
    """x, then (logp, flat gradient) and every model variable flattened and joined, as graphs of x."""
    import pytensor
    import pytensor.tensor as pt
    from pytensor.graph.replace import graph_replace

    point = model.initial_point()
    value_vars = model.value_vars
    shapes = tuple(tuple(int(s) for s in np.shape(point[v.name])) for v in value_vars)
    x = pt.vector("x", dtype="float64")
    pieces, start = {}, 0
    for var, shape in zip(value_vars, shapes):
        size = int(np.prod(shape, dtype=np.int64))
        pieces[var] = x[start:start + size].reshape(shape).astype(var.dtype)
        start += size

    logp = model.logp(jacobian=True, sum=True)
    grads = pt.grad(logp, value_vars)
    flat_grad = pt.concatenate([pt.cast(g, "float64").ravel() for g in grads])

    outputs = list(model.free_RVs) + list(model.deterministics)
    constrained = model.replace_rvs_by_values(outputs)
    flat_outputs = pt.concatenate([pt.cast(v, "float64").ravel() for v in constrained])
    shape_of = pytensor.function(value_vars, [v.shape for v in constrained], on_unused_input="ignore",
                                 mode="FAST_COMPILE")
    output_shapes = tuple(tuple(int(s) for s in shape) for shape in shape_of(*[point[v.name] for v in value_vars]))

    logp, flat_grad, flat_outputs = graph_replace(_as_constants([pt.cast(logp, "float64"), flat_grad, flat_outputs]),
                                                  pieces, strict=False)
    layout = _Layout(
        value_names=tuple(v.name for v in value_vars), value_shapes=shapes,
        output_names=tuple(v.name for v in outputs), output_shapes=output_shapes,
        output_dtypes=tuple(str(v.dtype) for v in outputs), initial_point=point,
    )
    return x, logp, flat_grad, flat_outputs, layout


def _numba_logp_grad(x: Any, logp: Any, flat_grad: Any) -> tuple[Any, Any]:
    """(cfunc of the compiled target signature, the jitted function it calls)."""
    try:
        import numba
    except ImportError:
        raise ImportError("from_pymc's numba backend needs numba (pip install 'ludra[pymc]'); "
                          "or build through JAX with backend=\"jax\".") from None
    from numba import types
    from pymc.pytensorf import compile as compile_pymc

    import pytensor

    # IEEE arithmetic, as the engine's own build: PyTensor's default fast-math lets LLVM reorder
    # sums and fuse multiply-adds, so the bits would depend on the CPU and on the point's alignment.
    with pytensor.config.change_flags(numba__fastmath=False):
        logp_grad = compile_pymc([x], [logp, flat_grad], mode="NUMBA").vm.jit_fn

    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)

    @numba.cfunc(signature, error_model="numpy")
    def logp_grad_cfunc(n, x_ptr, grad_ptr, user_data):
        point = numba.carray(x_ptr, (n,))
        value, grad = logp_grad(point)  # PyTensor never writes into a function's inputs
        out = numba.carray(grad_ptr, (n,))
        for i in range(n):
            out[i] = grad[i]
        return value.item()

    return logp_grad_cfunc, logp_grad


def _outputs_function(x: Any, flat_outputs: Any) -> Callable[[np.ndarray], np.ndarray]:
    """rows (n, d) -> the model's variables, flattened and joined, (n, k): the graph of one point
    vectorised over all rows, run as whole-array NumPy operations. Built with no graph rewrites:
    in milliseconds where FAST_COMPILE's took 0.1-0.6 s, measured; the graph runs once per
    result, on all draws at once, as fast. The same bits on elementwise models; where
    FAST_COMPILE would rewrite linear algebra, values may differ by rounding (~1e-15)."""
    import pytensor
    import pytensor.tensor as pt
    from pytensor.compile.mode import Mode
    from pytensor.graph.replace import vectorize_graph

    rows = pt.matrix("rows", dtype="float64")
    return pytensor.function([rows], vectorize_graph(flat_outputs, {x: rows}), mode=Mode(linker="py", optimizer=None))


def _jax_logp_grad(x: Any, logp: Any, flat_grad: Any) -> Callable[[Any], tuple[float, np.ndarray]]:
    """x -> (logp, grad) in one jitted call, through PyTensor's JAX build."""
    import jax
    from pymc.pytensorf import compile as compile_pymc

    from ludra_chains._jax import call_joined, joined, require_x64

    require_x64()
    fused = jax.jit(joined(compile_pymc([x], [logp, flat_grad], mode="JAX").vm.jit_fn))
    return functools.partial(call_joined, fused)


class _ModelParts:
    """What both backends' targets share: the model, its layout, its start point and the map of
    draws to the model's variables."""

    _layout: _Layout
    _outputs_of_rows: Callable[[np.ndarray], np.ndarray] | None

    def _set_model(self, model: Any, blob: bytes, backend: str, layout: _Layout,
                   outputs_graph: tuple[Any, Any], seconds: float) -> None:
        self.model = model
        self.backend = backend
        self.compile_seconds = seconds
        self._blob = blob
        self._layout = layout
        # Compiled on the first model_draws: only the process that reads the results needs it.
        self._outputs_graph = outputs_graph
        self._outputs_of_rows = None
        self.initial_point = np.concatenate([np.asarray(layout.initial_point[name], dtype=np.float64).ravel()
                                             for name in layout.value_names])
        self.coords = {name: list(values) for name, values in model.coords.items() if values is not None}
        self.dims = {name: list(dims) for name, dims in model.named_vars_to_dims.items()
                     if name in layout.output_names and dims}

    @property
    def value_names(self) -> tuple[str, ...]:
        """The value variables in the order they fill x (transformed ones as PyMC names them)."""
        return self._layout.value_names

    def model_draws(self, draws: Any) -> dict[str, np.ndarray]:
        """{name: array (chains, draws, *shape)} of the model's free variables, in their
        constrained space, and its deterministics, from unconstrained draws (chains, draws, d)."""
        array = np.ascontiguousarray(draws, dtype=np.float64)
        if array.ndim != 3 or array.shape[2] != self.initial_point.size:
            raise ValueError(f"draws must have shape (chains, draws, {self.initial_point.size}); got {array.shape}.")
        chains, n = array.shape[:2]
        layout = self._layout
        sizes = [int(np.prod(shape, dtype=np.int64)) for shape in layout.output_shapes]
        if chains * n == 0:
            flat = np.empty((0, sum(sizes)))
        else:
            if self._outputs_of_rows is None:
                self._outputs_of_rows = _outputs_function(*self._outputs_graph)
            flat = self._outputs_of_rows(array.reshape(chains * n, -1))
        out, start = {}, 0
        for name, shape, dtype, size in zip(layout.output_names, layout.output_shapes, layout.output_dtypes, sizes):
            out[name] = flat[:, start:start + size].reshape((chains, n) + shape).astype(dtype, copy=False)
            start += size
        return out

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return _rebuild, (self._blob, self.backend)


class PyMCCompiledTarget(_ModelParts, CompiledTarget):
    """A PyMC model compiled through numba: a CompiledTarget (native threads, no GIL) that also
    carries the model's initial_point, coords, dims and model_draws."""

    def __repr__(self) -> str:
        return f"<PyMCCompiledTarget of {len(self.initial_point)} coordinates: {', '.join(self.value_names)}>"


class PyMCJaxTarget(_ModelParts):
    """A PyMC model compiled through JAX: a Python callable x -> (logp, grad) that also carries
    the model's initial_point, coords, dims and model_draws."""

    _call: Callable[[Any], tuple[float, np.ndarray]]

    def __call__(self, x: Any) -> tuple[float, np.ndarray]:
        return self._call(x)

    def __repr__(self) -> str:
        return f"<PyMCJaxTarget of {len(self.initial_point)} coordinates: {', '.join(self.value_names)}>"


def _build(model: Any, blob: bytes, backend: str, progress: bool = False) -> Any:
    if progress:
        print(f"from_pymc: compiling the log density and gradient ({backend}) ...", end="", file=sys.stderr, flush=True)
    start = time.perf_counter()
    x, logp, flat_grad, flat_outputs, layout = _flat_graphs(model)
    if backend == "numba":
        cfunc, core = _numba_logp_grad(x, logp, flat_grad)
        target: Any = PyMCCompiledTarget(cfunc)
        target._core = core  # the jitted function the cfunc calls: kept alive with it
    else:
        target = PyMCJaxTarget()
        target._call = _jax_logp_grad(x, logp, flat_grad)
    seconds = time.perf_counter() - start
    target._set_model(model, blob, backend, layout, (x, flat_outputs), seconds)
    if progress:
        print(f" {seconds:.1f} s", file=sys.stderr, flush=True)
    log.info("from_pymc: compiled the model's log density and gradient (%d coordinates, %s backend) in %.1f s",
             target.initial_point.size, backend, seconds)
    return target


def _rebuild(blob: bytes, backend: str) -> Any:
    key = (hashlib.sha256(blob).hexdigest(), backend)
    if key not in _BUILT:
        _BUILT[key] = _build(cloudpickle.loads(blob), blob, backend)
    return _BUILT[key]


def from_pymc(model: Any, *, backend: str = "numba", progress: bool = True) -> Any:
    """A target for sample() from a pymc.Model.

    Compiles the joint log density and its gradient over the model's value variables: the
    unconstrained space, with PyMC's transforms and their Jacobians. backend="numba" (the
    default) gives a CompiledTarget whose chains run on native threads with the GIL released;
    backend="jax" builds the same density through JAX, called from Python.

    The target carries the model's start point, so sample(target) needs no x0 (and an x0 given
    is in the value space, see `value_names`), and maps the draws to the model's own variables,
    free and deterministic, with its coords and dims. The compile time is shown on stderr (unless
    progress=False), logged (logger "ludra_chains") and kept as `compile_seconds`; PyTensor keeps
    the numba build on disk, so the same model compiles faster in the next process. With executors the target travels as its
    model and is compiled once per worker process.
    """
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}; got {backend!r}.")
    _check_model(model)
    blob = cloudpickle.dumps(model)
    key = (hashlib.sha256(blob).hexdigest(), backend)
    target = _build(model, blob, backend, progress)
    _BUILT.setdefault(key, target)
    return target
