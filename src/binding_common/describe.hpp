// A Python value as a message names it. Shared by both modules' conversion messages.
#pragma once

#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ludra::binding {

namespace py = pybind11;

// A value as a user would name it: its type, with the shape of an array, the length of a list
// or tuple, or the value of a plain number or string. Reads nothing that could run user code.
std::string describe(py::handle value);

// An array's shape in Python's notation, such as (1,) or (2, 3), read from the array itself.
std::string shape_of(const py::array& array);

}  // namespace ludra::binding
