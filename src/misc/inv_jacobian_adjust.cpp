#include "misc/inv_jacobian_adjust.hpp"

#include <cmath>

namespace mcmc {

Mat_t inv_jacobian_adjust(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                          const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    const Eigen::Index n_vals = bounds_type.size();
    Mat_t ret_mat = Mat_t::Identity(n_vals, n_vals);
    for (Eigen::Index i = 0; i < n_vals; ++i) {
        const fp_t x = vals_trans_inp(i);
        switch (bounds_type(i)) {
            case 2:
                ret_mat(i, i) = std::exp(-x);
                break;
            case 3:
                ret_mat(i, i) = std::exp(x);
                break;
            case 4: {
                const fp_t exp_x = std::exp(x);
                ret_mat(i, i) = ((exp_x + 1.0) * (1.0 + exp_x)) / ((upper_bounds(i) - lower_bounds(i)) * exp_x);
                break;
            }
            default:
                break;
        }
    }
    return ret_mat;
}

}  // namespace mcmc
