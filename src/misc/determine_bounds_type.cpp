/*
 * Classifies each coordinate by which of its bounds are finite, giving the codes that the
 * box-constraint code switches on.
 */
#include "misc/determine_bounds_type.hpp"

#include <cmath>

namespace mcmc {

ColVecInt_t determine_bounds_type(bool vals_bound, size_t n_vals, const ColVec_t& lower_bounds,
                                  const ColVec_t& upper_bounds)
{
    // Every coordinate starts as free, so the loop has no branch for two absent bounds. A lower
    // bound of 0 with an infinite upper one gives 2.
    ColVecInt_t ret_vec = ColVecInt_t::Ones(static_cast<Eigen::Index>(n_vals));
    if (!vals_bound) {
        return ret_vec;
    }
    for (Eigen::Index i = 0; i < ret_vec.size(); ++i) {
        // A NaN bound counts as absent, like an infinite one.
        const bool lower_finite = std::isfinite(lower_bounds(i));
        const bool upper_finite = std::isfinite(upper_bounds(i));
        if (lower_finite && upper_finite) {
            ret_vec(i) = 4;
        } else if (lower_finite) {
            ret_vec(i) = 2;
        } else if (upper_finite) {
            ret_vec(i) = 3;
        }
    }
    return ret_vec;
}

}  // namespace mcmc
