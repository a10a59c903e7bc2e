// Python values converted to the module's C++ types, and the messages for those that do not
// convert: what the value was, and what was accepted. Arguments, properties and restored
// state all convert through here.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_common/describe.hpp"
#include "ludra/samplers.hpp"

namespace ludra::binding {

namespace py = pybind11;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// What each C++ type accepts, in the user's words.
template <typename T>
std::string accepted()
{
    if constexpr (is_optional<T>::value) {
        return accepted<typename T::value_type>() + " or None";
    } else if constexpr (std::is_same_v<T, fp_t>) {
        return "a float";
    } else if constexpr (std::is_same_v<T, size_t>) {
        return "an int from 0 to 18446744073709551615";
    } else if constexpr (std::is_same_v<T, int>) {
        return "an int from -2147483648 to 2147483647";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a str";
    } else if constexpr (std::is_same_v<T, ColVec_t>) {
        return "a vector of floats (1-D, or 2-D with one column)";
    } else if constexpr (std::is_same_v<T, Mat_t>) {
        return "a 2-D array of floats";
    } else {
        static_assert(std::is_same_v<T, py::function>);
        return "a callable";
    }
}

// pybind11's own conversion (the one argument matching would use), without its exception.
template <typename T>
bool load_value(py::handle value, T& out)
{
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        return false;
    }
    out = py::detail::cast_op<T&&>(std::move(caster));
    return true;
}

// Arguments and properties raise TypeError, restored state RuntimeError, as conversion did.
template <typename T, typename Error = py::type_error>
T convert(py::handle value, const std::string& name)
{
    T out;
    if (!load_value(value, out)) {
        throw Error(name + " must be " + accepted<T>() + "; got " + describe(value) + ".");
    }
    return out;
}

// An argument that pybind11 hands over unconverted, so that `convert` can name it when it does
// not convert. Its signature shows T.
template <typename T>
struct unconverted {
    py::object object;
};

}  // namespace ludra::binding

namespace pybind11::detail {

template <typename T>
struct type_caster<ludra::binding::unconverted<T>> {
    PYBIND11_TYPE_CASTER(ludra::binding::unconverted<T>, make_caster<T>::name);
    bool load(handle src, bool)
    {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};

}  // namespace pybind11::detail
