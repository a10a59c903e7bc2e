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
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Mapping

import cloudpickle
import numpy as np

import ludra_chains._numba_code as _numba_code
from ludra_chains._compiled import SIGNATURE, CompiledTarget
from ludra_chains._pytensor_cache import build_with_checked_cache

log = logging.getLogger("ludra_chains")

BACKENDS = ("numba", "jax")

# Targets already compiled in this process, by (model blob digest, backend): a worker that
# receives the same model for chain after chain compiles it once.
_BUILT: dict[tuple[str, str], Any] = {}
# Machine code loaded in this process, by model blob digest, and the model's graphs once a
# target of loaded code needs them (for model_draws, say).
_LOADED: dict[str, _numba_code.NativeFunction] = {}
_LOADED_MODELS: dict[str, tuple[Any, Any]] = {}


@dataclass(frozen=True)
class _Layout:
    """Where each value variable sits in the flat vector x, and which variables a draw maps to."""

    value_names: tuple[str, ...]
    value_shapes: tuple[tuple[int, ...], ...]
    output_names: tuple[str, ...]  # free variables (constrained) then deterministics
    output_dtypes: tuple[str, ...]
    initial_point: dict[str, np.ndarray]  # PyMC's start point by value variable: a compiled call, made once
    data_names: tuple[str, ...] = ()  # the model's pm.Data, inputs of the compiled functions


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


def _data_variables(model: Any) -> list[Any]:
    """The model's pm.Data: shared variables that stay inputs of the compiled functions, so that
    with_data gives new values without a compile."""
    return [v for v in model.data_vars if v.name is not None]


def _as_inputs(model: Any, outputs: list[Any], data_inputs: dict[Any, Any]) -> list[Any]:
    """The graphs with each pm.Data replaced by its input in `data_inputs`, and every other shared
    variable (dims' lengths, ...) by its current value, so the compiled function needs no state
    beside its inputs."""
    import pytensor.tensor as pt
    from pytensor.compile.sharedvalue import SharedVariable
    from pytensor.graph.replace import graph_replace
    from pytensor.graph.traversal import ancestors

    shared = {v for v in ancestors(outputs) if isinstance(v, SharedVariable)}
    if not shared:
        return outputs
    replacements = {v: data_inputs[v] if v in data_inputs else pt.constant(v.get_value(), dtype=v.dtype)
                    for v in shared}
    return graph_replace(outputs, replacements, strict=False)


@dataclass(frozen=True)
class _Graphs:
    """The model's graphs as functions of x (and of the data inputs)."""

    x: Any
    data: tuple[Any, ...]  # one input per pm.Data, in layout.data_names' order
    logp: Any
    flat_grad: Any
    outputs: tuple[Any, ...]  # each model variable, of x
    pieces: dict[Any, Any]  # value variable -> its slice of x, reshaped
    layout: _Layout


def _flat_graphs(model: Any) -> _Graphs:
    """x, the data inputs, then (logp, flat gradient) and every model variable, as graphs of them."""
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

    data_vars = _data_variables(model)
    data_inputs = {v: v.type(name=v.name) for v in data_vars}
    graphs = _as_inputs(model, [pt.cast(logp, "float64"), flat_grad, *[pt.cast(v, "float64") for v in constrained]],
                        data_inputs)
    logp, flat_grad, *outputs_of_x = graph_replace(graphs, pieces, strict=False)
    layout = _Layout(
        value_names=tuple(v.name for v in value_vars), value_shapes=shapes,
        output_names=tuple(v.name for v in outputs),
        output_dtypes=tuple(str(v.dtype) for v in outputs), initial_point=point,
        data_names=tuple(v.name for v in data_vars),
    )
    return _Graphs(x, tuple(data_inputs[v] for v in data_vars), logp, flat_grad, tuple(outputs_of_x), pieces, layout)


@functools.cache
def _voidptr_at() -> Any:
    """A numba intrinsic: an int64 address as a void pointer (numba.carray's way in)."""
    from numba import types
    from numba.extending import intrinsic

    @intrinsic
    def voidptr_at(typingctx: Any, address: Any) -> Any:
        def codegen(context: Any, builder: Any, signature: Any, args: Any) -> Any:
            return builder.inttoptr(args[0], context.get_value_type(types.voidptr))
        return types.voidptr(types.int64), codegen

    return voidptr_at


def _data_header(layout: _Layout, data: dict[str, np.ndarray]) -> np.ndarray:
    """What the compiled target's user_data points to: for each pm.Data in order, its address
    and its shape, as int64. The arrays must outlive the header (the target keeps both)."""
    header: list[int] = []
    for name in layout.data_names:
        array = data[name]
        header.append(array.ctypes.data)
        header.extend(array.shape)
    return np.array(header or [0], dtype=np.int64)


def _numba_logp_grad(graphs: _Graphs, data: dict[str, np.ndarray]) -> tuple[_numba_code.NativeFunction, Any]:
    """(cfunc of the compiled target signature, the jitted function it calls). The cfunc reads
    the model's data from user_data (see _data_header), so new data needs no compile; its
    machine code can travel to worker processes (_numba_code)."""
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
        logp_grad = compile_pymc([graphs.x, *graphs.data], [graphs.logp, graphs.flat_grad], mode="NUMBA").vm.jit_fn

    signature = types.float64(types.int64, types.CPointer(types.float64), types.CPointer(types.float64),
                              types.voidptr)
    # One line per pm.Data: its array at the header's address, of the header's shape.
    lines, arguments, offset = [], [], 0
    for k, name in enumerate(graphs.layout.data_names):
        array = data[name]
        shape = ", ".join(f"header[{offset + 1 + i}]" for i in range(array.ndim))
        if array.ndim == 0:
            lines.append(f"    d{k} = carray(voidptr_at(header[{offset}]), (1,), dtype{k}).reshape(())")
        else:
            lines.append(f"    d{k} = carray(voidptr_at(header[{offset}]), ({shape},), dtype{k})")
        arguments.append(f"d{k}")
        offset += 1 + array.ndim
    source = "\n".join([
        "def logp_grad_cfunc(n, x_ptr, grad_ptr, user_data):",
        f"    header = carray(user_data, ({max(offset, 1)},), np.int64)",
        *lines,
        "    point = carray(x_ptr, (n,))",
        f"    value, grad = logp_grad({', '.join(['point', *arguments])})  # PyTensor never writes into inputs",
        "    out = carray(grad_ptr, (n,))",
        "    for i in range(n):",
        "        out[i] = grad[i]",
        "    return value.item()",
    ])
    # A module name, so that numba neither keeps this namespace (holding modules) with the compiled
    # function nor refuses to serialise it.
    namespace: dict[str, Any] = {"__name__": __name__, "carray": numba.carray, "np": np,
                                 "voidptr_at": _voidptr_at(), "logp_grad": logp_grad}
    namespace.update({f"dtype{k}": data[name].dtype.type for k, name in enumerate(graphs.layout.data_names)})
    exec(compile(source, "<from_pymc cfunc>", "exec"), namespace)
    return _numba_code.compile_cfunc(namespace["logp_grad_cfunc"], signature, error_model="numpy"), logp_grad


def _rows_function(graphs: _Graphs, outputs: tuple[Any, ...]) -> Callable[..., list[np.ndarray]]:
    """(rows (n, d), *data) -> each output of x, vectorised over the rows: (n, *shape) each, run
    as whole-array NumPy operations. Built with no graph rewrites: in milliseconds where
    FAST_COMPILE's took 0.1-0.6 s, measured; the graph runs once per result, on all draws at
    once, as fast. The same bits on elementwise models; where FAST_COMPILE would rewrite linear
    algebra, values may differ by rounding (~1e-15)."""
    import pytensor
    import pytensor.tensor as pt
    from pytensor.compile.mode import Mode
    from pytensor.graph.replace import vectorize_graph

    rows = pt.matrix("rows", dtype="float64")
    vectorised = vectorize_graph(list(outputs), {graphs.x: rows})
    return pytensor.function([rows, *graphs.data], vectorised, mode=Mode(linker="py", optimizer=None),
                             on_unused_input="ignore")


def _jax_logp_grad(graphs: _Graphs) -> Callable[..., Callable[[Any], tuple[float, np.ndarray]]]:
    """data -> (x -> (logp, grad) in one jitted call), through PyTensor's JAX build: PyTensor
    compiles once; each data set is a new jit of that function, with the data as constants."""
    import jax
    from pymc.pytensorf import compile as compile_pymc

    from ludra_chains._jax import call_joined, joined, require_x64

    require_x64()
    jit_fn = compile_pymc([graphs.x, *graphs.data], [graphs.logp, graphs.flat_grad], mode="JAX").vm.jit_fn

    def on_data(*data: np.ndarray) -> Callable[[Any], tuple[float, np.ndarray]]:
        fused = jax.jit(joined(lambda x: jit_fn(x, *data)))
        return functools.partial(call_joined, fused)

    return on_data


class _Compiled:
    """What one compile of a model gives; every target on the model (with_data makes new ones)
    shares it. The maps of draws to the model's variables and to the pointwise log-likelihood
    are built on first use: only the process that reads the results needs them."""

    def __init__(self, graphs: _Graphs, logp_grad: Any, core: Any = None):
        self.graphs = graphs
        self.logp_grad = logp_grad  # the numba cfunc (a NativeFunction), or the JAX build's data -> callable
        self.core = core  # the jitted function the cfunc calls: kept alive with it (None for loaded code)
        self._outputs_of_rows: Callable[..., list[np.ndarray]] | None = None
        self._loglik_of_rows: Callable[..., list[np.ndarray]] | None = None
        self.observed_names: tuple[str, ...] = ()

    def outputs_of_rows(self) -> Callable[..., list[np.ndarray]]:
        if self._outputs_of_rows is None:
            self._outputs_of_rows = _rows_function(self.graphs, self.graphs.outputs)
        return self._outputs_of_rows

    def loglik_of_rows(self, model: Any) -> Callable[..., list[np.ndarray]]:
        if self._loglik_of_rows is None:
            from ludra_chains._loglik import pointwise_loglik

            from pytensor.graph.replace import graph_replace

            self.observed_names, logps = pointwise_loglik(model)
            data_inputs = dict(zip(_data_variables(model), self.graphs.data))
            graphs = graph_replace(_as_inputs(model, logps, data_inputs), self.graphs.pieces, strict=False)
            self._loglik_of_rows = _rows_function(self.graphs, graphs)
        return self._loglik_of_rows


class _ModelParts:
    """What both backends' targets share: the model, its layout, its data, its start point and
    the maps of draws to the model's variables and log-likelihood."""

    _layout: _Layout
    _compiled: _Compiled

    def _set_model(self, model: Any, blob: bytes, backend: str, compiled: _Compiled, data: dict[str, np.ndarray],
                   data_given: bool, seconds: float, coords: dict[str, list[Any]] | None = None) -> None:
        layout = compiled.graphs.layout
        self.model = model
        self._compiled = compiled
        if coords is None:
            coords = {name: list(values) for name, values in model.coords.items() if values is not None}
        # The data groups' variables too: pm.sample labels observed_data, constant_data and
        # log_likelihood by the model's dims.
        grouped = set(layout.output_names) | {v.name for v in model.observed_RVs} | {v.name for v in model.data_vars}
        dims = {name: list(dims) for name, dims in model.named_vars_to_dims.items() if name in grouped and dims}
        self._set_parts(blob, backend, layout, data, data_given, seconds, coords, dims)

    def _set_parts(self, blob: bytes, backend: str, layout: _Layout, data: dict[str, np.ndarray], data_given: bool,
                   seconds: float, coords: dict[str, list[Any]], dims: dict[str, list[str]]) -> None:
        """All but the model and its graphs (which a target of loaded machine code reads when first
        asked for them)."""
        self.backend = backend
        self.compile_seconds = seconds
        self._blob = blob
        self._layout = layout
        self._data = data
        self._data_given = data_given
        self.initial_point = np.concatenate([np.asarray(layout.initial_point[name], dtype=np.float64).ravel()
                                             for name in layout.value_names])
        self.coords = coords
        self.dims = dims

    def __getattr__(self, name: str) -> Any:
        # Called only for attributes not set: on a target unpickled from machine code
        # (_load_numba_target), the model and its graphs.
        if name in ("model", "_compiled") and "_blob" in self.__dict__:
            self._load_model()
            return self.__dict__[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _load_model(self) -> None:
        digest = hashlib.sha256(self._blob).hexdigest()
        if digest not in _LOADED_MODELS:
            model = cloudpickle.loads(self._blob)
            graphs = _flat_graphs(model)
            if (graphs.layout.value_names, graphs.layout.value_shapes) != (self.value_names, self.value_shapes):
                raise RuntimeError("the model read in this process has other value variables than the one compiled "
                                   "(another PyMC version?); call ludra_chains.from_pymc(model) here.")
            _LOADED_MODELS[digest] = (model, _Compiled(graphs, self._native))
        self.model, self._compiled = _LOADED_MODELS[digest]

    @property
    def value_names(self) -> tuple[str, ...]:
        """The value variables in the order they fill x (transformed ones as PyMC names them)."""
        return self._layout.value_names

    @property
    def value_shapes(self) -> tuple[tuple[int, ...], ...]:
        """The shape of each value variable, in the order of value_names."""
        return self._layout.value_shapes

    @property
    def data(self) -> dict[str, np.ndarray]:
        """The values of the model's pm.Data this target samples with."""
        return {name: value.copy() for name, value in self._data.items()}

    def _data_arguments(self) -> list[np.ndarray]:
        return [self._data[name] for name in self._layout.data_names]

    def _rows(self, draws: Any) -> np.ndarray:
        array = np.ascontiguousarray(draws, dtype=np.float64)
        if array.ndim != 3 or array.shape[2] != self.initial_point.size:
            raise ValueError(f"draws must have shape (chains, draws, {self.initial_point.size}); got {array.shape}.")
        return array

    def _map_rows(self, function: Callable[..., list[np.ndarray]], names: tuple[str, ...], draws: np.ndarray,
                  dtypes: tuple[str, ...] | None = None) -> dict[str, np.ndarray]:
        chains, n = draws.shape[:2]
        # No draws: the start point's values give the shapes.
        rows = draws.reshape(chains * n, -1) if chains * n else self.initial_point[np.newaxis, :]
        values = function(rows, *self._data_arguments())
        out = {}
        for k, (name, value) in enumerate(zip(names, values)):
            value = np.asarray(value)[:chains * n]
            out[name] = value.reshape((chains, n) + value.shape[1:])
            if dtypes is not None:
                out[name] = out[name].astype(dtypes[k], copy=False)
        return out

    def model_draws(self, draws: Any) -> dict[str, np.ndarray]:
        """{name: array (chains, draws, *shape)} of the model's free variables, in their
        constrained space, and its deterministics, from unconstrained draws (chains, draws, d)."""
        layout = self._layout
        return self._map_rows(self._compiled.outputs_of_rows(), layout.output_names, self._rows(draws),
                              layout.output_dtypes)

    def log_likelihood(self, draws: Any) -> dict[str, np.ndarray]:
        """{observed variable: array (chains, draws, *shape)}: the log-likelihood of each observed
        value at each draw, as az.loo takes it, in one vectorised call over all draws."""
        function = self._compiled.loglik_of_rows(self.model)
        return self._map_rows(function, self._compiled.observed_names, self._rows(draws))

    def inference_groups(self) -> dict[str, dict[str, np.ndarray]]:
        """observed_data and constant_data, as pm.sample gives them, with this target's data."""
        from pymc.backends.arviz import find_constants, find_observations

        observed = {name: self._data.get(name, value) for name, value in find_observations(self.model).items()}
        constant = {name: self._data.get(name, value) for name, value in find_constants(self.model).items()}
        return {group: values for group, values in (("observed_data", observed), ("constant_data", constant))
                if values}

    def point(self, values: Mapping[str, Any]) -> np.ndarray:
        """The point x of the given values: keyed by free variable (in its own, constrained
        space, as pm.sample's initvals) or by value variable (as value_names, unconstrained);
        variables not given take the model's start point."""
        from pymc.initial_point import make_initial_point_fn

        model = self.model
        free = {rv.name: rv for rv in model.free_RVs}
        unknown = [name for name in values if name not in free and name not in self.value_names]
        if unknown:
            raise ValueError(f"{', '.join(map(repr, unknown))} {'is' if len(unknown) == 1 else 'are'} not a free "
                             f"variable of the model; the free variables are {', '.join(free)} (value variables: "
                             f"{', '.join(self.value_names)}).")
        overrides = {free[name]: value for name, value in values.items() if name in free}
        point = dict(self._layout.initial_point)
        if overrides:
            point.update(make_initial_point_fn(model=model, overrides=overrides, jitter_rvs=set(),
                                               return_transformed=True)(0))
        point.update({name: value for name, value in values.items() if name in self.value_names})
        pieces = []
        for name, shape in zip(self.value_names, self._layout.value_shapes):
            value = np.asarray(point[name], dtype=np.float64)
            if value.shape != shape:
                raise ValueError(f"the value of {name} must have shape {shape}; got {value.shape}.")
            pieces.append(value.ravel())
        return np.concatenate(pieces)

    def explain_start(self, x: np.ndarray) -> str | None:
        """Which of the model's terms are not finite at x, as PyMC's point_logps shows them."""
        point, start = {}, 0
        for name, shape in zip(self.value_names, self._layout.value_shapes):
            size = int(np.prod(shape, dtype=np.int64))
            point[name] = np.asarray(x[start:start + size]).reshape(shape)
            start += size
        model = self.model
        # PyMC's point_logps, with each term once: after pm.sample_posterior_predictive an observed
        # variable can be listed twice, and point_logps fails on the second.
        factors = list(dict.fromkeys(model.basic_RVs + model.potentials))
        try:
            with warnings.catch_warnings():  # overflow at such a point is what is being explained
                warnings.simplefilter("ignore")
                terms = model.compile_fn([logp.sum() for logp in model.logp(factors, sum=False)],
                                         inputs=model.value_vars, on_unused_input="ignore")(point)
        except Exception:
            return None
        logps = {factor.name: value for factor, value in zip(factors, terms)}
        bad = {name: float(value) for name, value in logps.items() if not np.isfinite(value)}
        if not bad:
            return None
        terms = ", ".join(f"{name!r}: {value}" for name, value in bad.items())
        return (f"The model's terms that are not finite there: {{{terms}}}. model.debug() shows why; "
                f"pass x0 as a dict of free variables' values (or initvals to ludra_chains.pymc.sample) "
                f"to start elsewhere.")

    def check_model_data(self) -> None:
        """Refuses a target whose model's pm.Data changed (pm.set_data) since it was compiled."""
        if self._data_given:
            return
        changed = [v.name for v in _data_variables(self.model)
                   if v.name in self._data and not _same_values(v.get_value(), self._data[v.name])]
        if changed:
            names = ", ".join(changed)
            raise ValueError(
                f"the model's data changed since from_pymc ({names}, by pm.set_data?), but this target samples the "
                f"values it was compiled with. Call target.with_data({changed[0]}=...) for a target on the new "
                f"values (no compile), or ludra_chains.from_pymc(model) again.")

    def with_data(self, coords: Mapping[str, Any] | None = None, **values: Any) -> Any:
        """A target on new values of the model's pm.Data, by name, with no compile: the compiled
        function takes the data as inputs. Data not given keep this target's values. `coords`
        gives new coordinates for dims whose length changed."""
        layout = self._layout
        unknown = [name for name in values if name not in layout.data_names]
        if unknown:
            known = ", ".join(layout.data_names) or "none"
            raise ValueError(f"{', '.join(map(repr, unknown))} is not a pm.Data of the model; its pm.Data: {known}.")
        data = dict(self._data)
        for variable in _data_variables(self.model):
            if variable.name not in values:
                continue
            old = self._data[variable.name]
            value = np.ascontiguousarray(values[variable.name], dtype=old.dtype)
            static = variable.type.shape
            if value.ndim != old.ndim or any(s is not None and s != v for s, v in zip(static, value.shape)):
                raise ValueError(f"{variable.name} must have {old.ndim} dimensions"
                                 f"{'' if all(s is None for s in static) else f' of shape {static}'}; "
                                 f"got shape {value.shape}.")
            data[variable.name] = value
        new_coords = {name: list(values) for name, values in self.coords.items()}
        new_coords.update({name: list(values) for name, values in (coords or {}).items()})
        target = self._with_data(data)
        target._set_model(self.model, self._blob, self.backend, self._compiled, data, True, 0.0, new_coords)
        target.coords = _fitting_coords(new_coords, target, data)
        return target

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # A numba target travels with its machine code, so a worker process neither compiles nor
        # imports PyMC; where the code cannot travel, as its model, compiled again there.
        code = self._native.code() if self.backend == "numba" else None
        if code is None:
            return _rebuild, (self._blob, self.backend, self._data if self._data_given else None)
        return _load_numba_target, (self._blob, code, self._layout, self._data, self._data_given, self.coords,
                                    self.dims, self.compile_seconds)


def _same_values(a: Any, b: np.ndarray) -> bool:
    a = np.asarray(a)
    return a.shape == b.shape and bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))


def _fitting_coords(coords: dict[str, list[Any]], target: Any, data: dict[str, np.ndarray]) -> dict[str, list[Any]]:
    """coords without those whose length no longer fits a variable's axis (the data changed the
    dim's length and no new coords were given): ArviZ numbers such an axis itself."""
    lengths: dict[str, set[int]] = {}
    shapes = {name: value.shape for name, value in data.items()}
    shapes.update({name: np.shape(value)[2:] for name, value in
                   target.model_draws(target.initial_point[np.newaxis, np.newaxis, :]).items()})
    for name, dims in target.model.named_vars_to_dims.items():
        if name in shapes and dims:
            for dim, length in zip(dims, shapes[name]):
                if dim is not None:
                    lengths.setdefault(dim, set()).add(int(length))
    return {name: values for name, values in coords.items() if lengths.get(name, {len(values)}) == {len(values)}}


class PyMCCompiledTarget(_ModelParts, CompiledTarget):
    """A PyMC model compiled through numba: a CompiledTarget (native threads, no GIL) that also
    carries the model's initial_point, coords, dims, data and model_draws."""

    def _with_data(self, data: dict[str, np.ndarray]) -> PyMCCompiledTarget:
        return _numba_target(self._compiled, data)

    def __repr__(self) -> str:
        return f"<PyMCCompiledTarget of {len(self.initial_point)} coordinates: {', '.join(self.value_names)}>"


class PyMCJaxTarget(_ModelParts):
    """A PyMC model compiled through JAX: a Python callable x -> (logp, grad) that also carries
    the model's initial_point, coords, dims, data and model_draws."""

    _call: Callable[[Any], tuple[float, np.ndarray]]

    def __call__(self, x: Any) -> tuple[float, np.ndarray]:
        return self._call(x)

    def _with_data(self, data: dict[str, np.ndarray]) -> PyMCJaxTarget:
        return _jax_target(self._compiled, data)

    def __repr__(self) -> str:
        return f"<PyMCJaxTarget of {len(self.initial_point)} coordinates: {', '.join(self.value_names)}>"


def _native_target(native: _numba_code.NativeFunction, layout: _Layout,
                   data: dict[str, np.ndarray]) -> PyMCCompiledTarget:
    target = PyMCCompiledTarget(native.address, signature=SIGNATURE, user_data=_data_header(layout, data),
                                owner=native)
    target._native = native
    return target


def _numba_target(compiled: _Compiled, data: dict[str, np.ndarray]) -> PyMCCompiledTarget:
    target = _native_target(compiled.logp_grad, compiled.graphs.layout, data)
    target._core = compiled.core
    return target


def _jax_target(compiled: _Compiled, data: dict[str, np.ndarray]) -> PyMCJaxTarget:
    target = PyMCJaxTarget()
    target._call = compiled.logp_grad(*[data[name] for name in compiled.graphs.layout.data_names])
    return target


def _current_data(model: Any) -> dict[str, np.ndarray]:
    return {v.name: np.ascontiguousarray(v.get_value()) for v in _data_variables(model)}


def _build(model: Any, blob: bytes, backend: str, progress: bool = False) -> Any:
    if progress:
        print(f"from_pymc: compiling the log density and gradient ({backend}) ...", end="", file=sys.stderr, flush=True)
    start = time.perf_counter()
    graphs = _flat_graphs(model)
    data = _current_data(model)
    if backend == "numba":
        # PyTensor's numba cache is read while these compile: checked first (_pytensor_cache).
        cfunc, core = build_with_checked_cache(lambda: _numba_logp_grad(graphs, data))
        compiled = _Compiled(graphs, cfunc, core)
        target: Any = _numba_target(compiled, data)
    else:
        compiled = _Compiled(graphs, _jax_logp_grad(graphs))
        target = _jax_target(compiled, data)
    seconds = time.perf_counter() - start
    target._set_model(model, blob, backend, compiled, data, False, seconds)
    if progress:
        print(f" {seconds:.1f} s", file=sys.stderr, flush=True)
    log.info("from_pymc: compiled the model's log density and gradient (%d coordinates, %s backend) in %.1f s",
             target.initial_point.size, backend, seconds)
    return target


def _rebuild(blob: bytes, backend: str, data: dict[str, np.ndarray] | None = None) -> Any:
    key = (hashlib.sha256(blob).hexdigest(), backend)
    if key not in _BUILT:
        _BUILT[key] = _build(cloudpickle.loads(blob), blob, backend)
    return _BUILT[key] if data is None else _BUILT[key].with_data(**data)


def _load_numba_target(blob: bytes, code: bytes, layout: _Layout, data: dict[str, np.ndarray], data_given: bool,
                       coords: dict[str, list[Any]], dims: dict[str, list[str]], seconds: float) -> Any:
    """A numba target from its machine code: no compile and no PyMC import until the model itself
    is asked for. Compiled from the model where the code does not load (another CPU or numba)."""
    digest = hashlib.sha256(blob).hexdigest()
    built = _BUILT.get((digest, "numba"))
    if built is not None:  # compiled in this process already
        return built.with_data(coords=coords, **data) if data_given else built
    native = _LOADED.get(digest)
    if native is None:
        native = _numba_code.load(code)
        if native is None:
            return _rebuild(blob, "numba", data if data_given else None)
        _LOADED[digest] = native
    target = _native_target(native, layout, data)
    target._set_parts(blob, "numba", layout, data, data_given, seconds, coords, dims)
    return target


def compiled_for(model: Any, backend: str = "numba", progress: bool = True) -> Any:
    """from_pymc(model), or the target already compiled in this process for the same model with
    the same data."""
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}; got {backend!r}.")
    _check_model(model)
    blob = cloudpickle.dumps(model)
    key = (hashlib.sha256(blob).hexdigest(), backend)
    if key not in _BUILT:
        _BUILT[key] = _build(model, blob, backend, progress)
    return _BUILT[key]


def from_pymc(model: Any, *, backend: str = "numba", progress: bool = True) -> Any:
    """A target for sample() from a pymc.Model.

    Compiles the joint log density and its gradient over the model's value variables: the
    unconstrained space, with PyMC's transforms and their Jacobians. backend="numba" (the
    default) gives a CompiledTarget whose chains run on native threads with the GIL released;
    backend="jax" builds the same density through JAX, called from Python.

    The target carries the model's start point, so sample(target) needs no x0 (and an x0 given
    is in the value space, see `value_names`, or a dict by free variable, see `point`), and maps
    the draws to the model's own variables, free and deterministic, with its coords and dims,
    and to the pointwise log-likelihood. The model's pm.Data are inputs of the compiled
    function: target.with_data(name=value) gives a target on new values without a compile.
    The compile time is shown on stderr (unless progress=False), logged (logger "ludra_chains")
    and kept as `compile_seconds`; PyTensor keeps the numba build on disk, so the same model
    compiles faster in the next process. With executors a numba target travels with its machine
    code, which workers load without compiling (a JAX target, as its model, compiled per worker).
    """
    if backend not in BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(map(repr, BACKENDS))}; got {backend!r}.")
    _check_model(model)
    blob = cloudpickle.dumps(model)
    key = (hashlib.sha256(blob).hexdigest(), backend)
    target = _build(model, blob, backend, progress)
    _BUILT.setdefault(key, target)
    return target
