/*
 * Maps each coordinate to an unbounded scale, by one log for one bound and a difference of logs
 * for two, and back by solving that formula for the value. A code per coordinate picks the
 * formula: 2 for a lower bound, 3 for an upper, 4 for both, anything else unchanged. The inverse
 * forms share one loop, so column, row and in-place calls compute alike.
 */
#include "misc/transform_vals.hpp"

#include <cmath>

namespace mcmc {

namespace {

// The difference is formed first and eps added to it, so a value exactly on a bound maps to log(eps).
fp_t transform_coord(fp_t t, int bound_code, fp_t lb, fp_t ub)
{
    switch (bound_code) {
        case 2:
            return std::log((t - lb) + eps_dbl);
        case 3:
            // The minus sign keeps the map increasing: as t rises towards ub, so does the result.
            return -std::log((ub - t) + eps_dbl);
        case 4:
            return std::log((t - lb) + eps_dbl) - std::log((ub - t) + eps_dbl);
        default:
            return t;
    }
}

fp_t inv_transform_coord(fp_t x, int bound_code, fp_t lb, fp_t ub)
{
    switch (bound_code) {
        case 2:
            return std::isfinite(x) ? std::exp(x) + (lb + eps_dbl) : lb + eps_dbl;
        case 3:
            return std::isfinite(x) ? (ub - eps_dbl) - std::exp(-x) : ub - eps_dbl;
        case 4: {
            // This test must come before the next one, where x < 0.0 is false for NaN and would
            // pick the upper end.
            if (std::isnan(x)) {
                return (lb + ub) / 2.0;
            }
            if (!std::isfinite(x)) {
                return x < 0.0 ? lb + eps_dbl : ub - eps_dbl;
            }
            const fp_t exp_x = std::exp(x);
            // This is x = log(t - lb + eps) - log(ub - t + eps) solved for t. With bounds 0 and 1,
            // x = 0 gives about (1 + 0) / 2 = 0.5.
            const fp_t t = ((ub + eps_dbl) * exp_x + (lb - eps_dbl)) / (exp_x + 1.0);
            // With e^x infinite the quotient is infinity over infinity, a NaN.
            return std::isfinite(t) ? t : ub - eps_dbl;  // exp(x) overflowed
        }
        default:
            return x;
    }
}

template <typename Vec>
void inv_transform_to(const Vec& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                      const ColVec_t& upper_bounds, Vec& vals_out)
{
    vals_out.resize(vals_trans_inp.size());
    // The loop length comes from bounds_type, which needs one code per value; with fewer, the tail
    // of vals_out would stay unset.
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const int code = bounds_type(i);
        // A bound is read only when the code uses it, so both bound vectors may be empty if no
        // coordinate is bounded.
        const fp_t lb = code == 2 || code == 4 ? lower_bounds(i) : 0.0;
        const fp_t ub = code == 3 || code == 4 ? upper_bounds(i) : 0.0;
        vals_out(i) = inv_transform_coord(vals_trans_inp(i), code, lb, ub);
    }
}

template <typename Vec>
Vec inv_transform_impl(const Vec& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                       const ColVec_t& upper_bounds)
{
    Vec vals_out;
    inv_transform_to(vals_trans_inp, bounds_type, lower_bounds, upper_bounds, vals_out);
    return vals_out;
}

}  // namespace

ColVec_t transform(const ColVec_t& vals_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                   const ColVec_t& upper_bounds)
{
    ColVec_t vals_trans_out(vals_inp.size());
    for (Eigen::Index i = 0; i < bounds_type.size(); ++i) {
        const int code = bounds_type(i);
        const fp_t lb = code == 2 || code == 4 ? lower_bounds(i) : 0.0;
        const fp_t ub = code == 3 || code == 4 ? upper_bounds(i) : 0.0;
        vals_trans_out(i) = transform_coord(vals_inp(i), code, lb, ub);
    }
    return vals_trans_out;
}

ColVec_t inv_transform(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    return inv_transform_impl(vals_trans_inp, bounds_type, lower_bounds, upper_bounds);
}

void inv_transform(const ColVec_t& vals_trans_inp, const ColVecInt_t& bounds_type, const ColVec_t& lower_bounds,
                   const ColVec_t& upper_bounds, ColVec_t& vals_out)
{
    inv_transform_to(vals_trans_inp, bounds_type, lower_bounds, upper_bounds, vals_out);
}

RowVec_t inv_transform(const RowVec_t& vals_trans_inp, const ColVecInt_t& bounds_type,
                       const ColVec_t& lower_bounds, const ColVec_t& upper_bounds)
{
    return inv_transform_impl(vals_trans_inp, bounds_type, lower_bounds, upper_bounds);
}

}  // namespace mcmc
