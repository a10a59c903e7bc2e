/*
 * Sums over the coordinates the log derivative of the inverse bound transform: x with a lower
 * bound alone, -x with an upper one alone, nothing for an unbounded coordinate.
 */
#include "misc/log_jacobian.hpp"

#include <cmath>

namespace mcmc {

fp_t log_jacobian(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                  const ColVec_t& upper_bounds)
{
    fp_t ret_val = 0.0;
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const fp_t x = vals_trans_inp(i);
        fp_t term;
        switch (bounds_type(i)) {
            case 2:
                term = x;
                break;
            case 3:
                term = -x;
                break;
            case 4: {
                const fp_t width = upper_bounds(i) - lower_bounds(i);
                const fp_t exp_x = std::exp(x);
                // The derivative here is width * e^x / (1 + e^x)^2. Once e^x overflows, near x =
                // 710, log(e^x + 1) is x to rounding, so x - 2x leaves -x.
                term = std::isfinite(exp_x)
                           ? (x + std::log(width)) - (std::log(exp_x + 1.0) + std::log(exp_x + 1.0))
                           : std::log(width) - x;
                break;
            }
            default:
                continue;
        }
        ret_val = term + ret_val;
    }
    return ret_val;
}

}  // namespace mcmc
