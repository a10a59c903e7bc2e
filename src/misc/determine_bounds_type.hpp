// Per-coordinate bound codes: 1 free, 2 lower bound only, 3 upper bound only, 4 both.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

ColVecInt_t determine_bounds_type(bool vals_bound, size_t n_vals, const ColVec_t& lower_bounds,
                                  const ColVec_t& upper_bounds);

}  // namespace mcmc
