#include "mcmc/chain/bounded_target.hpp"

#include <cmath>

#include "misc/determine_bounds_type.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"

namespace mcmc::chain {

namespace {

// For x = inv_transform(q) of one coordinate: dx/dq, and the derivative of log(dx/dq) (the
// log-Jacobian's gradient).
void jacobian_terms(fp_t q, bound_kind_t kind, fp_t lb, fp_t ub, fp_t& dx_dq, fp_t& dlogjac_dq)
{
    switch (kind) {
        case bound_kind_t::lower:  // x = lb + exp(q)
            dx_dq = std::exp(q);
            dlogjac_dq = 1.0;
            return;
        case bound_kind_t::upper:  // x = ub - exp(-q)
            dx_dq = std::exp(-q);
            dlogjac_dq = -1.0;
            return;
        case bound_kind_t::both: {  // x = lb + (ub - lb) s(q), s logistic
            // s(q) in the form that never overflows.
            const fp_t e = std::exp(-std::fabs(q));
            const fp_t s = q >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
            dx_dq = (ub - lb) * (s * (1.0 - s));
            dlogjac_dq = 1.0 - 2.0 * s;
            return;
        }
        case bound_kind_t::none:
            break;
    }
    dx_dq = 1.0;
    dlogjac_dq = 0.0;
}

// The box transform's back-map can land a rounding step outside a bound (lb - eps far out in
// the tails of a two-sided bound); the target is only ever asked about its open box.
void keep_inside_bounds(const box_constraints_t& box, ColVec_t& x)
{
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t lb = box.lower_bounds(i);
        const fp_t ub = box.upper_bounds(i);
        if (!(x(i) > lb)) {
            x(i) = std::nextafter(lb, posinf);
        }
        if (!(x(i) < ub)) {
            x(i) = std::nextafter(ub, neginf);
        }
    }
}

}  // namespace

box_constraints_t box_of(const chain_config_t& config, int64_t d)
{
    box_constraints_t box;
    box.vals_bound = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;
    box.lower_bounds = config.lower_bounds;
    box.upper_bounds = config.upper_bounds;
    box.bounds_type = determine_bounds_type(box.vals_bound, static_cast<size_t>(d),
                                            box.lower_bounds, box.upper_bounds);
    return box;
}

void to_constrained(const box_constraints_t& box, const ColVec_t& q, ColVec_t& x)
{
    inv_transform(q, box.bounds_type, box.lower_bounds, box.upper_bounds, x);
    keep_inside_bounds(box, x);
}

ColVec_t to_unconstrained(const box_constraints_t& box, const ColVec_t& x)
{
    return transform(x, box.bounds_type, box.lower_bounds, box.upper_bounds);
}

// A non-finite gradient of an unbounded target needs no check here: it makes the next energy
// NaN, which the trajectory treats as a divergence.
fp_t unconstrained_log_density(const target_view_t& view, const ColVec_t& q, ColVec_t& grad_out)
{
    ++view.n_grad_evals;
    const int64_t d = q.size();
    const box_constraints_t& box = view.box;
    const target_t& target = view.target;
    if (!box.vals_bound) {
        const fp_t lp = target.fn(d, q.data(), grad_out.data(), target.user_data);
        return std::isfinite(lp) ? lp : neginf;
    }
    to_constrained(box, q, view.x_constrained);
    const fp_t lp = target.fn(d, view.x_constrained.data(), view.grad_constrained.data(), target.user_data);
    if (!std::isfinite(lp) || !view.grad_constrained.allFinite()) {
        return neginf;
    }
    for (int64_t i = 0; i < d; ++i) {
        fp_t dx_dq = 1.0;
        fp_t dlogjac_dq = 0.0;
        jacobian_terms(q(i), bound_kind(box.bounds_type(i)), box.lower_bounds(i), box.upper_bounds(i), dx_dq,
                       dlogjac_dq);
        grad_out(i) = view.grad_constrained(i) * dx_dq + dlogjac_dq;
    }
    const fp_t total = lp + log_jacobian(q, box.bounds_type, box.lower_bounds, box.upper_bounds);
    return std::isfinite(total) && grad_out.allFinite() ? total : neginf;
}

ColVec_t chain_point(const chain_t& chain)
{
    if (!chain.box.vals_bound) {
        return chain.point.q;
    }
    ColVec_t x(chain.point.q.size());
    to_constrained(chain.box, chain.point.q, x);
    return x;
}

}  // namespace mcmc::chain
