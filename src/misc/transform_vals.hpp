// Maps between the target's own space and the unconstrained sampling space.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                   const ColVec_t& upper_bounds);

ColVec_t inv_transform(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

// Into a caller's vector, which keeps its storage when the size already fits (no allocation in
// a sampler's inner loop); computes exactly as the form above. vals_out must not alias the input.
void inv_transform(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                   const ColVec_t& upper_bounds, ColVec_t& vals_out);

// Row form, for mapping rows of a draws matrix back; computes exactly as the column form.
RowVec_t inv_transform(const RowVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds);

}  // namespace mcmc
