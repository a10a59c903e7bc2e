// A Python target seen through the engine's C signature. The engine calls a plain function
// pointer with a void* user_data; for Python targets that pointer is call_python_target and the
// user data is a python_target_t. A compiled target can later fill target_t directly, with no
// change on the engine's side. Python targets run with the GIL held by the caller.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding_common/describe.hpp"
#include "mcmc/chain/chain.hpp"

namespace ludra_chains {

namespace py = pybind11;

// A fresh 1-D float64 array holding x[0..n): the callable may keep or change it freely.
inline py::object fresh_point(int64_t n, const double* x)
{
    // NumPy's C API directly: this runs once per gradient, where pybind11's array constructor
    // would be a noticeable part of a cheap target's cost.
    auto& numpy_api = py::detail::npy_api::get();
    Py_intptr_t length = static_cast<Py_intptr_t>(n);
    PyObject* descr = numpy_api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    auto point = py::reinterpret_steal<py::object>(
        numpy_api.PyArray_NewFromDescr_(numpy_api.PyArray_Type_, descr, 1, &length, nullptr, nullptr, 0, nullptr));
    if (!point) {
        throw py::error_already_set();
    }
    std::memcpy(py::detail::array_proxy(point.ptr())->data, x, sizeof(double) * static_cast<size_t>(n));
    return point;
}

inline py::object call_at(const py::object& callable, int64_t n, const double* x)
{
    // Ctrl-C is noticed here even when the callable runs no Python bytecode of its own.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    py::object point = fresh_point(n, x);
    PyObject* result = PyObject_CallOneArg(callable.ptr(), point.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Who returned a value, for the messages of values that do not convert: the fused target
// x -> (logp, grad), or one callable of a pair.
struct returned_by_t {
    const py::object& callable;
    const char* role;  // "target", "log density callable" or "gradient callable"
    bool fused;        // the value is one element of the pair (logp, grad)
    int64_t n;         // the point's length
};

// Everything below runs only for values that the fast paths do not take.
namespace detail {

using ludra::binding::describe;

inline std::string who(const returned_by_t& source)
{
    std::string name;
    try {
        const py::object qualname = py::getattr(source.callable, "__qualname__", py::none());
        name = py::isinstance<py::str>(qualname)
                   ? qualname.cast<std::string>()
                   : py::str(py::type::handle_of(source.callable).attr("__qualname__")).cast<std::string>() + " object";
    } catch (const py::error_already_set&) {
        name = Py_TYPE(source.callable.ptr())->tp_name;
    }
    return "the " + std::string(source.role) + " " + name;
}

// numpy's abstract scalar types, looked up once.
struct numpy_scalar_types_t {
    py::object complexfloating, generic;
};

inline const numpy_scalar_types_t& numpy_scalar_types()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<numpy_scalar_types_t> storage;
    return storage
        .call_once_and_store_result([] {
            const auto numpy = py::module_::import("numpy");
            return numpy_scalar_types_t{numpy.attr("complexfloating"), numpy.attr("generic")};
        })
        .get_stored();
}

inline bool is_instance(const py::handle& value, const py::object& type)
{
    const int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// An array's number of dimensions, or -1 for anything that is not a NumPy array.
inline int array_ndim(const py::handle& value)
{
    if (!py::detail::npy_api::get().PyArray_Check_(value.ptr())) {
        return -1;
    }
    return py::detail::array_proxy(value.ptr())->nd;
}

// A complex number or array, whose imaginary part a conversion to float would refuse or drop.
inline bool is_complex(const py::handle& value)
{
    if (PyComplex_Check(value.ptr())) {  // Python's complex, and numpy.complex128
        return true;
    }
    if (array_ndim(value) >= 0) {
        return py::detail::array_descriptor_proxy(py::detail::array_proxy(value.ptr())->descr)->kind == 'c';
    }
    return is_instance(value, numpy_scalar_types().complexfloating);
}

// A value that reads as one number: a Python or NumPy scalar, or a 0-d array.
inline bool is_scalar(const py::handle& value)
{
    const int ndim = array_ndim(value);
    return ndim == 0
           || (ndim < 0
               && (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())
                   || is_instance(value, numpy_scalar_types().generic)));
}

// The pending conversion error, raised again with `message`: a plain TypeError (float() or
// NumPy refusing the value) becomes a TypeError saying what to return, chained to it; any other
// error, such as the user's own from __float__ or __array__, keeps its type and gains a note.
[[noreturn]] inline void raise_conversion_error(const std::string& message)
{
    py::error_already_set error;
    if (error.type().ptr() == PyExc_TypeError) {
        py::raise_from(error, PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    error.value().attr("add_note")(message);
    throw error;
}

// A log density that is not a Python float: refused clearly where float() would refuse it
// obscurely (an array, a swapped pair) or accept it wrongly (a complex value), else float() it.
inline double read_log_density(const py::handle& value, const returned_by_t& source, const py::handle* gradient)
{
    const char* where = source.fused ? " as the first element of (logp, grad)" : "";
    const int ndim = array_ndim(value);
    if (gradient != nullptr && ndim > 0 && is_scalar(*gradient)) {
        throw py::type_error(who(source) + " returned its pair swapped: the first element is " + describe(value)
                             + " and the second " + describe(*gradient)
                             + "; return (logp, grad), the log density first.");
    }
    if (is_complex(value)) {
        throw py::type_error(who(source) + " returned a complex log density (" + describe(value)
                             + "); return a real float" + where + ".");
    }
    if (ndim > 0) {
        const auto array = py::reinterpret_borrow<py::array>(value);
        std::string message = who(source) + " returned a log density of shape " + ludra::binding::shape_of(array)
                              + "; return a float";
        if (array.size() == 1) {
            message += " (for example `float(lp)` or `lp.item()`)";
        }
        message += where;
        if (!source.fused && ndim == 1 && array.shape(0) == source.n) {
            message += "; if the callables were passed as (grad, logp), pass (logp, grad)";
        }
        throw py::type_error(message + ".");
    }
    const double logp = PyFloat_AsDouble(value.ptr());
    if (logp == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(who(source) + " returned a log density that is not a float: " + describe(value)
                               + "; return a float" + where + ".");
    }
    return logp;
}

// A gradient that is not a contiguous float64 vector of the right length: converted as
// pybind11's array_t::ensure would, but keeping the error the conversion raises.
inline void read_gradient(const py::handle& value, const returned_by_t& source, double* grad)
{
    const int64_t n = source.n;
    const auto expected = [&] {
        return "return a 1-D float array of length " + std::to_string(n)
               + (source.fused ? " as the second element of (logp, grad)" : "");
    };
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error(who(source) + " returned a gradient that is not an array: " + describe(value) + "; "
                             + expected() + ".");
    }
    if (is_complex(value)) {
        throw py::type_error(who(source) + " returned a complex gradient (" + describe(value) + "); " + expected()
                             + ".");
    }
    auto array = py::reinterpret_steal<py::array>(py::detail::npy_api::get().PyArray_FromAny_(
        value.ptr(), py::dtype::of<double>().release().ptr(), 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::array::c_style | py::array::forcecast, nullptr));
    if (!array) {
        raise_conversion_error(who(source) + " returned a gradient that does not convert to a float array: "
                               + describe(value) + "; " + expected() + ".");
    }
    if (array.ndim() != 1 || array.shape(0) != n) {
        std::string shape = array.ndim() == 1 ? std::to_string(array.shape(0)) + " entries"
                                              : std::to_string(array.ndim()) + " dimensions and " +
                                                    std::to_string(array.size()) + " entries";
        throw py::value_error("the gradient has " + shape + ", but the point has " + std::to_string(n) +
                              " coordinates; return a 1-D gradient of length " + std::to_string(n) + ".");
    }
    std::memcpy(grad, array.data(), sizeof(double) * static_cast<size_t>(n));
}

}  // namespace detail

// The log density: a Python float (numpy.float64 is one) is read directly, anything else
// through the checked conversion. `gradient` is the element beside it in a fused target's pair.
inline double as_log_density(const py::handle& value, const returned_by_t& source,
                             const py::handle* gradient = nullptr)
{
    if (PyFloat_Check(value.ptr())) {
        return PyFloat_AS_DOUBLE(value.ptr());
    }
    return detail::read_log_density(value, source, gradient);
}

// Whether an array's bytes are in this machine's order: '<' or '>' is a stated order ('>f8' from
// FITS or netCDF files), '=' native and '|' none. A swapped array holds the same type number, so
// its bytes copied raw would be other numbers.
inline bool native_byte_order(char byteorder)
{
    constexpr char opposite = (PY_BIG_ENDIAN != 0) ? '<' : '>';
    return byteorder != opposite;
}

inline void copy_gradient(const py::handle& value, const returned_by_t& source, double* grad)
{
    // Fast path: a contiguous 1-D native float64 array of the right length, as most targets
    // return; anything else, a swapped byte order too, is converted by read_gradient.
    const int64_t n = source.n;
    auto& numpy_api = py::detail::npy_api::get();
    if (numpy_api.PyArray_Check_(value.ptr())) {
        auto* proxy = py::detail::array_proxy(value.ptr());
        const auto* descr = py::detail::array_descriptor_proxy(proxy->descr);
        if (proxy->nd == 1 && proxy->dimensions[0] == n && descr->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
            native_byte_order(descr->byteorder) &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0) {
            std::memcpy(grad, proxy->data, sizeof(double) * static_cast<size_t>(n));
            return;
        }
    }
    detail::read_gradient(value, source, grad);
}

// Either one fused callable x -> (logp, grad) or a pair of callables (logp(x), grad(x)).
class python_target_t {
public:
    explicit python_target_t(py::object target)
    {
        if (py::isinstance<py::tuple>(target) && py::len(target) == 2) {
            logp_ = target[py::int_(0)];
            grad_ = target[py::int_(1)];
            if (!PyCallable_Check(logp_.ptr()) || !PyCallable_Check(grad_.ptr())) {
                throw py::type_error("a target pair must hold two callables: (logp, grad).");
            }
        } else if (PyCallable_Check(target.ptr())) {
            fused_ = std::move(target);
        } else {
            throw py::type_error("the target must be a callable x -> (logp, grad) or a pair (logp, grad) of callables.");
        }
    }

    mcmc::target_t engine_target() { return mcmc::target_t{&call, this}; }

private:
    static double call(int64_t n, const double* x, double* grad, void* user_data)
    {
        auto& self = *static_cast<python_target_t*>(user_data);
        if (self.fused_) {
            py::object result = call_at(self.fused_, n, x);
            PyObject* pair = result.ptr();
            if (!(PyTuple_Check(pair) || PyList_Check(pair)) || PySequence_Fast_GET_SIZE(pair) != 2) {
                throw py::type_error("the target must return a pair (logp, grad), got " +
                                     std::string(py::str(py::type::of(result).attr("__name__"))) + ".");
            }
            const returned_by_t source{self.fused_, "target", true, n};
            const py::handle gradient = PySequence_Fast_GET_ITEM(pair, 1);
            double logp = as_log_density(PySequence_Fast_GET_ITEM(pair, 0), source, &gradient);
            // Outside the support the gradient is ignored, so it may be anything there.
            if (std::isfinite(logp)) {
                copy_gradient(gradient, source, grad);
            }
            return logp;
        }
        double logp = as_log_density(call_at(self.logp_, n, x), {self.logp_, "log density callable", false, n});
        if (std::isfinite(logp)) {
            copy_gradient(call_at(self.grad_, n, x), {self.grad_, "gradient callable", false, n}, grad);
        }
        return logp;
    }

    py::object fused_, logp_, grad_;
};

}  // namespace ludra_chains
