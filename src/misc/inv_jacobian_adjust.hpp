// Diagonal matrix of reciprocal derivatives of the inverse box-constraint transform; the
// gradient samplers scale the target's gradient by it.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
