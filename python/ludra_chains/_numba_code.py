"""A numba cfunc's machine code as bytes, so that another process runs the same function without
compiling it, nor importing what it was compiled from (PyMC, PyTensor).

The bytes are numba's own cache form of a compile result (object code, with the functions it
calls linked in as private copies), as numba's on-disk cache writes and reads them. The numba
environments the code refers to travel without their modules: nopython code reads only their
constants. The bytes load
only under the same numba version and the same CPU name and features as they were built for
(numba compiles for the host CPU); anywhere else `load` gives None and the caller compiles.
"""

from __future__ import annotations

import io
import pickle
import sys
import uuid
from typing import Any, Callable

FORMAT = 1


class NativeFunction:
    """A C function compiled by numba: its address, and what keeps its code alive."""

    def __init__(self, address: int, keep: Any, compile_result: Any = None, name: str = ""):
        self.address = address
        self._keep = keep  # the compile result, or the loaded one
        self._compile_result = compile_result
        self._name = name
        self._code: bytes | None = None

    def code(self) -> bytes | None:
        """The machine code as bytes for `load`, or None where numba cannot give it."""
        if self._code is None and self._compile_result is not None:
            try:
                self._code = _dumps((FORMAT, _numba_version(), _host(), self._name, self._compile_result._reduce()))
            except Exception:  # numba's internals moved: the other process compiles instead
                self._compile_result = None
        return self._code


def _private_but(library: Any, wrapper: str, name: str) -> None:
    """Before `library` is optimised: every function it defines made private to it, but the C
    wrapper, renamed `name`. numba links the functions a cfunc calls into its module under their
    own names, and its JIT keeps the first definition of a name: PyTensor's builds read from its
    disk cache bear names given in other processes (numba_funcified_fgraph v7, ...), so a second
    model's cfunc would call the first model's functions. Private copies cannot be mistaken."""
    optimise = library._optimize_final_module

    def private_then_optimise() -> None:
        for function in library._final_module.functions:
            if function.is_declaration:
                continue
            if function.name == wrapper:
                function.name = name
            else:
                function.linkage = "internal"
        optimise()

    library._optimize_final_module = private_then_optimise


def compile_cfunc(pyfunc: Callable[..., Any], signature: Any, **options: Any) -> NativeFunction:
    """numba.cfunc(signature, **options)(pyfunc) with a module of its own (see _private_but),
    its compile result kept for `code()`."""
    from numba.core import sigutils
    from numba.core.ccallback import CFunc
    from numba.core.compiler_lock import global_compiler_lock

    cfunc = CFunc(pyfunc, sigutils.normalize_signature(signature), locals={}, options=options)
    name = f"ludra_logp_grad_{uuid.uuid4().hex}"  # unique in every process the code may reach
    with global_compiler_lock:
        result = cfunc._compile_uncached()
        _private_but(result.library, result.fndesc.llvm_cfunc_wrapper_name, name)
        address = result.library.get_pointer_to_function(name)
    if not address:
        raise RuntimeError("numba compiled the log density but gave no address for it.")
    return NativeFunction(address, result, result, name)


def load(code: bytes) -> NativeFunction | None:
    """The function of `code`, or None when this process's numba or CPU differ from the
    compiling one's, or numba cannot read it."""
    try:
        fmt, version, host, name, payload = pickle.loads(code)
        if fmt != FORMAT or version != _numba_version() or host != _host():
            return None
        from numba.core import compiler

        result = compiler.CompileResult._rebuild(runtime_context(), *payload)
        address = result.library.get_pointer_to_function(name)
    except Exception:
        return None
    if not address:
        return None
    native = NativeFunction(address, result, name=name)
    native._code = code  # to travel on from here
    return native


def runtime_context() -> Any:
    """numba's CPU target context with its runtime (NRT) registered, which loaded code calls: most
    of a worker's start for a numba target. The context's refresh would also load every lowering
    registry, needed only to compile."""
    from numba.core import registry
    from numba.core.runtime import rtsys

    context = registry.cpu_target.target_context
    rtsys.initialize(context)
    return context


def _numba_version() -> str:
    import numba

    return numba.__version__


def _host() -> tuple[Any, ...]:
    from numba.core import registry

    return tuple(registry.cpu_target.target_context.codegen().magic_tuple())


def _environment(module: str, consts: list[Any], name: str) -> Any:
    """A numba environment by name, without importing its module (numba's own rebuild imports it)."""
    from numba.core.environment import Environment, lookup_environment

    environment = lookup_environment(name)
    if environment is None:
        loaded = sys.modules.get(module)
        environment = Environment(loaded.__dict__ if loaded is not None else {"__name__": module})
        environment.consts[:] = consts
        environment.env_name = name
        Environment._memo[name] = environment
    return environment


def _dumps(value: Any) -> bytes:
    from numba.core.environment import Environment

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj: Any) -> Any:
            if isinstance(obj, Environment):
                return _environment, (obj.globals.get("__name__"), list(obj.consts), obj.env_name)
            return NotImplemented

    buffer = io.BytesIO()
    Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL).dump(value)
    return buffer.getvalue()
