"""Compiled targets: one C function of the signature

    double logp_grad(int64_t n, const double* x, double* grad, void* user_data)

returning log p(x) and writing its gradient into grad[0..n). A non-finite return means "outside
the support" (grad is then ignored). The engine calls the function directly, without the GIL,
from several threads at once: it must be thread-safe, reading user_data but not changing it.

It reaches sample() as a numba cfunc, a ctypes function pointer, a scipy.LowLevelCallable, or a
CompiledTarget (which also takes a shared library's symbol or a raw address); all of these
become a CompiledTarget, which checks the signature before any call and keeps alive whatever the
function and user_data pointers point into.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any

import numpy as np

SIGNATURE = "double logp_grad(int64_t n, const double* x, double* grad, void* user_data)"

# Integer names a signature may use besides C's own (cffi knows int64_t, long, intptr_t, ssize_t, ...).
_EXTRA_TYPEDEFS = "typedef int64_t npy_int64; typedef intptr_t npy_intp; typedef ssize_t Py_ssize_t;"
_CTYPES_INT64 = {ctypes.c_int64, ctypes.c_longlong, ctypes.c_ssize_t}

_NOT_PORTABLE = (
    "it holds a raw address, which means nothing in another process. Run it with executor=None, or "
    "give the function as a numba cfunc or as CompiledTarget.from_library(path, symbol), and user_data as "
    "an array or a ctypes object rather than an address."
)


def _signature_error(got: str) -> TypeError:
    return TypeError(f"a compiled target must have the signature {SIGNATURE}; got {got}.")


def _declared_function(signature: str) -> tuple[cffi.FFI, Any] | None:
    """cffi's parse of a C function declaration, with or without the function's and parameters'
    names: the FFI and the function type (cffi's model, which keeps const), or None."""
    import cffi.model  # only for a signature given as text: cffi stays out of the import
    text = signature.strip().removesuffix(";")
    # "double logp_grad(int64_t n, ...)" declares a function type by its name after "typedef";
    # "double (int64_t, ...)" needs one put before its parameter list.
    for declaration in (text, text.replace("(", " ludra_function(", 1)):
        ffi = cffi.FFI()
        ffi.cdef(_EXTRA_TYPEDEFS)
        known = set(ffi.list_types()[0])
        try:
            ffi.cdef(f"typedef {declaration};")
        except (cffi.CDefError, cffi.FFIError):
            continue
        names = set(ffi.list_types()[0]) - known
        if len(names) != 1:
            return None
        # The parsed declaration: cffi's ctypes drop const, its model keeps it.
        function, _ = ffi._parser._declarations[f"typedef {names.pop()}"]
        return (ffi, function) if isinstance(function, cffi.model.RawFunctionType) else None
    return None


def _is_int64(ffi: cffi.FFI, parameter: Any) -> bool:
    """A signed 64-bit integer, whatever its C spelling."""
    import cffi.model
    if not isinstance(parameter, cffi.model.PrimitiveType) or not parameter.is_integer_type():
        return False
    ctype = ffi.typeof(parameter.get_c_name())
    return ffi.sizeof(ctype) == 8 and int(ffi.cast(ctype, -1)) < 0


def _points_to_double(parameter: Any) -> bool:
    import cffi.model
    return (isinstance(parameter, cffi.model.PointerType)
            and parameter.totype == cffi.model.PrimitiveType("double"))


def check_signature_string(signature: str) -> None:
    """Refuses a C declaration that is not `double f(int64_t, const double*, double*, void*)`.
    Parameter and function names are optional; user_data may point to any type."""
    if signature == SIGNATURE:  # the package's own (every PyMC target's): cffi stays out of worker processes
        return
    import cffi.model
    parsed = _declared_function(signature)
    if parsed is None:
        raise _signature_error(repr(signature))
    ffi, function = parsed
    ok = (function.result == cffi.model.PrimitiveType("double") and not function.ellipsis
          and len(function.args) == 4)
    if ok:
        n, x, grad, user_data = function.args
        ok = (_is_int64(ffi, n) and _points_to_double(x) and _points_to_double(grad)
              and not grad.quals & cffi.model.Q_CONST and isinstance(user_data, cffi.model.PointerType))
    if not ok:
        raise _signature_error(repr(signature))


def _check_ctypes_function(function: Any) -> None:
    argtypes, restype = getattr(function, "argtypes", None), getattr(function, "restype", None)
    if argtypes is None:
        raise TypeError(
            "a ctypes function needs its argtypes and restype set before it can be a target: "
            "f.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double), "
            "ctypes.c_void_p]; f.restype = ctypes.c_double."
        )

    def points_to_double(t: Any) -> bool:
        return isinstance(t, type) and issubclass(t, ctypes._Pointer) and t._type_ is ctypes.c_double

    def any_pointer(t: Any) -> bool:
        return t is ctypes.c_void_p or (isinstance(t, type) and issubclass(t, ctypes._Pointer))

    names = ", ".join(getattr(t, "__name__", repr(t)) for t in argtypes)
    got = f"argtypes ({names}) and restype {getattr(restype, '__name__', restype)}"
    if not (restype is ctypes.c_double and len(argtypes) == 4 and argtypes[0] in _CTYPES_INT64
            and points_to_double(argtypes[1]) and points_to_double(argtypes[2]) and any_pointer(argtypes[3])):
        raise _signature_error(got)


def _check_numba_signature(signature: Any) -> None:
    from numba import types

    def any_pointer(t: Any) -> bool:
        return t == types.voidptr or isinstance(t, types.CPointer)

    args = tuple(signature.args)
    if not (signature.return_type == types.float64 and len(args) == 4 and args[0] == types.int64
            and args[1] == types.CPointer(types.float64) and args[2] == types.CPointer(types.float64)
            and any_pointer(args[3])):
        raise _signature_error(f"the numba signature {signature}")


def _capsule_pointer(capsule: Any) -> int:
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get_pointer(capsule, get_name(capsule)) or 0


def _is_numba_cfunc(obj: Any) -> bool:
    return type(obj).__name__ == "CFunc" and type(obj).__module__.startswith("numba")


def _is_low_level_callable(obj: Any) -> bool:
    return type(obj).__name__ == "LowLevelCallable" and type(obj).__module__.startswith("scipy")


def _library_of(function: Any) -> str | None:
    """The path of the shared library a ctypes function was looked up in, if it was."""
    library = (getattr(function, "_objects", None) or {}).get("0")
    return getattr(library, "_name", None) if isinstance(library, ctypes.CDLL) else None


def _user_data_address(user_data: Any) -> tuple[int, Any, bool]:
    """(address, what keeps the memory there, whether it can travel to another process)."""
    if user_data is None:
        return 0, None, True
    if isinstance(user_data, bool):
        raise TypeError("user_data must be None, an array or buffer, a ctypes object or an address; got a bool.")
    if isinstance(user_data, (int, np.integer)):
        return int(user_data), None, False
    if isinstance(user_data, (ctypes.c_void_p, ctypes._Pointer)):
        return ctypes.cast(user_data, ctypes.c_void_p).value or 0, user_data, False
    if type(user_data).__name__ == "PyCapsule":
        return _capsule_pointer(user_data), user_data, False
    if isinstance(user_data, (ctypes._SimpleCData, ctypes.Structure, ctypes.Union, ctypes.Array)):
        return ctypes.addressof(user_data), user_data, True
    try:
        view = memoryview(user_data)
    except TypeError:
        raise TypeError(
            "user_data must be None, an array or other buffer, a ctypes object or an address; "
            f"got {type(user_data).__name__}."
        ) from None
    if not view.c_contiguous:
        raise ValueError("user_data must be one contiguous block of memory; pass np.ascontiguousarray(data).")
    if view.nbytes == 0:
        return 0, view, True
    # The export held in `view` also stops a bytearray or an array from being resized under us.
    return np.frombuffer(view.cast("B"), dtype=np.uint8).ctypes.data, view, True


def _rebuild_numba(pyfunc: Any, signature: Any, user_data: Any) -> CompiledTarget:
    import numba

    return CompiledTarget(numba.cfunc(signature)(pyfunc), user_data=user_data)


class CompiledTarget:
    """A compiled log density with its gradient, of the C signature

        double logp_grad(int64_t n, const double* x, double* grad, void* user_data)

    Parameters
    ----------
    function
        A numba ``cfunc``; a ctypes function pointer with argtypes and restype set; a
        ``scipy.LowLevelCallable``; or the function's address as an int, together with its
        ``signature`` as a C declaration (the address must stay valid while this object lives:
        pass what owns it as ``owner``).
    signature
        The C declaration of a raw address, e.g. ``"double (int64_t, const double*, double*, void*)"``.
    user_data
        What the function receives as ``user_data``: None (a null pointer); a NumPy array, bytes
        or any other contiguous buffer (its first byte's address); a ctypes object (its address);
        or an address as an int. Buffers and ctypes objects are kept alive, and cannot be resized,
        for as long as this object lives, so a result keeps the data of its run.
    owner
        Any object to keep alive with this one, for a raw address.

    A target travels to worker processes when its function is a numba cfunc (compiled again
    there) or a symbol of a shared library, and its user_data is not a raw address.
    Calling the object, ``target(x) -> (logp, grad)``, runs the same function from Python.
    """

    def __init__(self, function: Any, *, signature: str | None = None, user_data: Any = None, owner: Any = None):
        self._rebuild: tuple[Any, tuple[Any, ...]] | None = None
        self._owner = owner
        if isinstance(function, CompiledTarget):
            raise TypeError("function is already a CompiledTarget.")
        if _is_numba_cfunc(function):
            _check_numba_signature(function._sig)
            address = function.address
            self._rebuild = (_rebuild_numba, (function._pyfunc, function._sig))
        elif _is_low_level_callable(function):
            check_signature_string(function.signature)
            address = _capsule_pointer(tuple.__getitem__(function, 0))
            if function.user_data is not None:
                if user_data is not None:
                    raise ValueError("this LowLevelCallable carries user_data already; give user_data once.")
                user_data = tuple.__getitem__(function, 2)
        elif isinstance(function, ctypes._CFuncPtr):
            _check_ctypes_function(function)
            address = ctypes.cast(function, ctypes.c_void_p).value or 0
            library = _library_of(function)
            if library is not None:
                self._rebuild = (_rebuild_library, (os.path.abspath(library) if os.sep in library else library,
                                                    function.__name__))
        elif isinstance(function, (int, np.integer)) and not isinstance(function, bool):
            if signature is None:
                raise TypeError(f"a raw address needs its signature: signature=\"{SIGNATURE}\".")
            check_signature_string(signature)
            address = int(function)
        else:
            raise TypeError(
                "function must be a numba cfunc, a ctypes function pointer, a scipy.LowLevelCallable or an "
                f"address; got {type(function).__name__}."
            )
        if signature is not None:
            check_signature_string(signature)
        if not address:
            raise ValueError("the compiled target's function address is 0 (a null pointer).")
        self._function = function
        self._address = address
        self._user_data = user_data
        self._user_data_address, self._user_data_keeper, data_travels = _user_data_address(user_data)
        if not data_travels:
            self._rebuild = None
        prototype = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p,
                                     ctypes.c_void_p)
        self._call = prototype(address)

    @classmethod
    def from_library(cls, path: str, symbol: str, *, user_data: Any = None) -> CompiledTarget:
        """The function `symbol` of the shared library at `path` (a C, C++ or Cython build), which
        must have the signature above; it is looked up again by name in worker processes."""
        function = getattr(ctypes.CDLL(path), symbol)
        function.restype = ctypes.c_double
        function.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                             ctypes.c_void_p]
        return cls(function, user_data=user_data)

    @property
    def address(self) -> int:
        return self._address

    @property
    def user_data(self) -> Any:
        return self._user_data

    def _ludra_addresses(self) -> tuple[int, int]:
        return self._address, self._user_data_address

    def __call__(self, x: Any) -> tuple[float, np.ndarray]:
        point = np.array(x, dtype=np.float64, copy=True, order="C").reshape(-1)
        grad = np.zeros_like(point)
        logp = self._call(point.size, point.ctypes.data, grad.ctypes.data, self._user_data_address or None)
        return float(logp), grad

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._rebuild is None:
            raise TypeError(f"this compiled target cannot be pickled: {_NOT_PORTABLE}")
        rebuild, arguments = self._rebuild
        return rebuild, arguments + (self._user_data,)

    def __repr__(self) -> str:
        return f"<CompiledTarget {type(self._function).__name__} at {self._address:#x}>"


def _rebuild_library(path: str, symbol: str, user_data: Any) -> CompiledTarget:
    return CompiledTarget.from_library(path, symbol, user_data=user_data)


def as_target(target: Any) -> Any:
    """A CompiledTarget for every compiled form of target; any other target unchanged."""
    if isinstance(target, CompiledTarget):
        return target
    if _is_numba_cfunc(target) or _is_low_level_callable(target) or isinstance(target, ctypes._CFuncPtr):
        return CompiledTarget(target)
    return target


def is_compiled(target: Any) -> bool:
    return hasattr(target, "_ludra_addresses")
