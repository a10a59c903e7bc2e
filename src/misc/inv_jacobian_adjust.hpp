// Diagonal matrix of reciprocal derivatives of the inverse box-constraint transform; the
// gradient samplers scale the target's gradient by it.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

// The diagonal alone (1.0 for an unbounded coordinate), into a caller's vector that keeps its
// storage when the size already fits.
void inv_jacobian_diagonal(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                           const ColVec_t& lower_bounds, const ColVec_t& upper_bounds, ColVec_t& diagonal_out);

// The dense matrix: that diagonal, +0.0 elsewhere.
Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
