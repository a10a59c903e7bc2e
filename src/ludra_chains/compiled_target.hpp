// A compiled target seen by the extension: any object with a method _ludra_addresses() that
// returns (function address, user_data address). ludra_chains.CompiledTarget is such an object;
// it has already checked the function's signature and keeps alive what both addresses point
// into, for as long as the object itself lives.
#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

#include "mcmc/chain/chain.hpp"

namespace ludra_chains {

namespace py = pybind11;

inline std::optional<mcmc::target_t> compiled_target(const py::object& target)
{
    if (!py::hasattr(target, "_ludra_addresses")) {
        return std::nullopt;
    }
    auto addresses = target.attr("_ludra_addresses")().cast<std::pair<uintptr_t, uintptr_t>>();
    if (addresses.first == 0) {
        throw py::value_error("the compiled target's function address is 0 (a null pointer).");
    }
    return mcmc::target_t{reinterpret_cast<mcmc::logp_grad_fn_t>(addresses.first),
                          reinterpret_cast<void*>(addresses.second)};
}

}  // namespace ludra_chains
