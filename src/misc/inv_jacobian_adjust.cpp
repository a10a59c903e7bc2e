/*
 * Computes, per coordinate, the reciprocal slope of the map from sampling space back to the box,
 * as a vector or as a full diagonal matrix built from that vector.
 */
#include "misc/inv_jacobian_adjust.hpp"

#include <cmath>

namespace mcmc {

void inv_jacobian_diagonal(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                           const ColVec_t& lower_bounds, const ColVec_t& upper_bounds, ColVec_t& diagonal_out)
{
    const Eigen::Index n_vals = bounds_type.size();
    diagonal_out.resize(n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t x = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                // One lower bound: the slope is exp(x), so its reciprocal is exp(-x). The
                // upper-bound case below is the mirror image.
                diagonal_out(i) = std::exp(-x);
                break;
            case 3:
                diagonal_out(i) = std::exp(x);
                break;
            case 4: {
                const fp_t exp_x = std::exp(x);
                // Two bounds: the reciprocal slope of a logistic curve scaled to the box width. At
                // x = 0 with bounds 0 and 2 it is 2 * 2 / (2 * 1) = 2.
                diagonal_out(i) = ((exp_x + 1.0) * (1.0 + exp_x)) / ((upper_bounds(i) - lower_bounds(i)) * exp_x);
                break;
            }
            default:
                diagonal_out(i) = 1.0;
                break;
        }
    }
}

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    ColVec_t diagonal;
    inv_jacobian_diagonal(vals_trans_inp, bounds_type, lower_bounds, upper_bounds, diagonal);
    const Eigen::Index n_vals = diagonal.size();
    Mat_t ret_mat = Mat_t::Zero(n_vals, n_vals);
    ret_mat.diagonal() = diagonal;
    return ret_mat;
}

}  // namespace mcmc
