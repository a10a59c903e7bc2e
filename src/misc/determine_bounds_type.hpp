// Per-coordinate bound codes: 1 free, 2 lower bound only, 3 upper bound only, 4 both.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

// The codes by name.
enum class bound_kind_t : int { none = 1, lower = 2, upper = 3, both = 4 };

inline bound_kind_t bound_kind(int code)
{
    return static_cast<bound_kind_t>(code);
}

ColVecInt_t determine_bounds_type(bool vals_bound, size_t n_vals, const ColVec_t& lower_bounds,
                                  const ColVec_t& upper_bounds);

}  // namespace mcmc
