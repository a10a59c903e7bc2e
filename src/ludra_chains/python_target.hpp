// A Python target seen through the engine's C signature. The engine calls a plain function
// pointer with a void* user_data; for Python targets that pointer is call_python_target and the
// user data is a python_target_t. A compiled target can later fill target_t directly, with no
// change on the engine's side. Python targets run with the GIL held by the caller.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

inline double as_log_density(const py::handle& value)
{
    double logp = PyFloat_AsDouble(value.ptr());
    if (logp == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return logp;
}

inline void copy_gradient(const py::handle& value, int64_t n, double* grad)
{
    // Fast path: a contiguous 1-D float64 array of the right length, as most targets return.
    auto& numpy_api = py::detail::npy_api::get();
    if (numpy_api.PyArray_Check_(value.ptr())) {
        auto* proxy = py::detail::array_proxy(value.ptr());
        if (proxy->nd == 1 && proxy->dimensions[0] == n &&
            py::detail::array_descriptor_proxy(proxy->descr)->type_num == py::detail::npy_api::NPY_DOUBLE_ &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
            (proxy->flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0) {
            std::memcpy(grad, proxy->data, sizeof(double) * static_cast<size_t>(n));
            return;
        }
    }
    auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
    if (!array) {
        throw py::error_already_set();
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
            double logp = as_log_density(PySequence_Fast_GET_ITEM(pair, 0));
            // Outside the support the gradient is ignored, so it may be anything there.
            if (std::isfinite(logp)) {
                copy_gradient(PySequence_Fast_GET_ITEM(pair, 1), n, grad);
            }
            return logp;
        }
        double logp = as_log_density(call_at(self.logp_, n, x));
        if (std::isfinite(logp)) {
            copy_gradient(call_at(self.grad_, n, x), n, grad);
        }
        return logp;
    }

    py::object fused_, logp_, grad_;
};

}  // namespace ludra_chains
