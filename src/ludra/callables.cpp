#include "ludra/callables.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "ludra/conversion.hpp"

namespace ludra::binding {

namespace {

// Calls a Python callable with a fresh 1-D float64 copy of the point, so nothing the callable
// does to its argument reaches the chain. Checks for Ctrl-C first, so a long run stops promptly
// even when the callable runs no Python bytecode of its own.
py::object call_with_copy(const py::function& callable, const ColVec_t& vals_inp)
{
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    // NumPy's C API directly: this runs once per callback, and pybind11's array constructor
    // costs a noticeable part of a cheap callback.
    auto& numpy_api = py::detail::npy_api::get();
    Py_intptr_t length = vals_inp.size();
    PyObject* descr = numpy_api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    auto point = py::reinterpret_steal<py::object>(
        numpy_api.PyArray_NewFromDescr_(numpy_api.PyArray_Type_, descr, 1, &length, nullptr, nullptr, 0, nullptr));
    if (!point) {
        throw py::error_already_set();
    }
    std::copy(vals_inp.data(), vals_inp.data() + length,
              reinterpret_cast<double*>(py::detail::array_proxy(point.ptr())->data));
    PyObject* result = PyObject_CallOneArg(callable.ptr(), point.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The results callables almost always return, read straight from the object: a Python float,
// and a 1-D float64 array in native byte order with unit stride. Each gives what pybind11's
// conversion gives (the same double, the same elements) without its temporary arrays and
// generic copy, which cost about as much as a cheap callback; anything else takes that
// conversion.
bool read_common_result(py::handle result, double& out)
{
    if (!PyFloat_Check(result.ptr())) {
        return false;
    }
    out = PyFloat_AS_DOUBLE(result.ptr());
    return true;
}

bool read_common_result(py::handle result, ColVec_t& out)
{
    if (!py::detail::npy_api::get().PyArray_Check_(result.ptr())) {
        return false;
    }
    const auto* array = py::detail::array_proxy(result.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    const char little_or_native = PY_LITTLE_ENDIAN ? '<' : '=';
    const bool native_float64 = descr->type_num == py::detail::npy_api::NPY_DOUBLE_
                                && (descr->byteorder == '=' || descr->byteorder == little_or_native);
    if (array->nd != 1 || !native_float64) {
        return false;
    }
    const Py_ssize_t length = array->dimensions[0];
    if (length > 1 && array->strides[0] != static_cast<Py_ssize_t>(sizeof(double))) {
        return false;
    }
    out.resize(length);
    if (length > 0) {
        std::memcpy(out.data(), array->data, static_cast<size_t>(length) * sizeof(double));
    }
    return true;
}

// A callable's result that does not convert ends the run with RuntimeError, as pybind11's own
// conversion would, but saying which callable returned what.
template <typename T>
void convert_result(const py::object& result, T& out, const char* callable_name, const char* expected)
{
    if (read_common_result(result, out)) {
        return;
    }
    if (!load_value(result, out)) {
        throw std::runtime_error(std::string(callable_name) + " must return " + expected + "; it returned "
                                 + describe(result) + ".");
    }
}

}  // namespace

log_density_fn_t log_density_adapter(py::function log_density)
{
    return [log_density = std::move(log_density)](const ColVec_t& vals_inp) {
        double value;
        convert_result(call_with_copy(log_density, vals_inp), value, "log_density", "a float");
        return value;
    };
}

grad_log_density_fn_t grad_log_density_adapter(std::optional<py::function> grad_log_density)
{
    if (!grad_log_density) {
        return [](const ColVec_t&, ColVec_t&) {
            throw std::runtime_error("grad_log_density is None, but the sampler needs a gradient.");
        };
    }
    return [grad_log_density = std::move(*grad_log_density)](const ColVec_t& vals_inp, ColVec_t& grad_out) {
        convert_result(call_with_copy(grad_log_density, vals_inp), grad_out, "grad_log_density",
                       "a vector of floats as long as the point (1-D, or 2-D with one column)");
    };
}

}  // namespace ludra::binding
