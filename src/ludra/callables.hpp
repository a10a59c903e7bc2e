// The user's Python callables as the engine's log density and gradient functions: each call
// gets a fresh copy of the point, and a result that does not convert ends the run with a
// message naming the callable and what it returned.
#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "ludra/samplers.hpp"

namespace ludra::binding {

namespace py = pybind11;

log_density_fn_t log_density_adapter(py::function log_density);

// None is accepted for the gradient; it fails only when a gradient is actually needed.
grad_log_density_fn_t grad_log_density_adapter(std::optional<py::function> grad_log_density);

}  // namespace ludra::binding
