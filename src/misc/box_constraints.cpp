/*
 * Lets a sampler move in an unbounded space while the target is called at points mapped back into
 * its box. The box record is built once from the settings and then passed to every other function,
 * which takes a direct path when no bounds are set. A start is transformed on the way in, each
 * evaluation maps its point back before calling the target, and the kept draws are mapped back at
 * the end. No state is held between calls; scratch vectors belong to the caller or live for one
 * call.
 */
#include "misc/box_constraints.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "misc/determine_bounds_type.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"

namespace mcmc {

box_constraints_t make_box_constraints(const algo_settings_t& settings, size_t n_vals)
{
    box_constraints_t box;
    box.vals_bound = settings.vals_bound;
    box.lower_bounds = settings.lower_bounds;
    box.upper_bounds = settings.upper_bounds;
    // Without bounds the two vectors are not read here, so they may stay empty; with bounds each
    // needs n_vals entries.
    box.bounds_type = determine_bounds_type(box.vals_bound, n_vals, box.lower_bounds, box.upper_bounds);
    return box;
}

ColVec_t start_in_sampling_space(const ColVec_t& initial_vals, const box_constraints_t& box)
{
    if (!box.vals_bound) {
        return initial_vals;
    }
    ColVec_t first_draw = transform(initial_vals, box.bounds_type, box.lower_bounds, box.upper_bounds);
    for (Eigen::Index i = 0; i < first_draw.size(); ++i) {
        // The test looks at the transformed value instead of comparing with the bounds, so a
        // bounded coordinate is refused whenever its transform is NaN or infinite. Free
        // coordinates (code 1) are left out, as no bound could be blamed for them.
        if (box.bounds_type(i) != 1 && !std::isfinite(first_draw(i))) {
            std::ostringstream msg;
            // Seventeen significant digits tell any two doubles apart, so a start just beyond a
            // bound does not print as equal to it.
            msg.precision(17);
            msg << "Starting value " << initial_vals(i) << " of coordinate " << i << " lies outside its bounds ["
                << box.lower_bounds(i) << ", " << box.upper_bounds(i) << "].";
            throw std::invalid_argument(msg.str());
        }
    }
    return first_draw;
}

void draws_to_target_space(Mat_t& draws_out, const box_constraints_t& box)
{
    if (!box.vals_bound) {
        return;
    }
    for (Eigen::Index r = 0; r < draws_out.rows(); ++r) {
        // The row is copied first, so the inverse transform never reads from the row being
        // overwritten.
        const RowVec_t row = draws_out.row(r);
        draws_out.row(r) = inv_transform(row, box.bounds_type, box.lower_bounds, box.upper_bounds);
    }
}

namespace {

// Shared body of the overloads for both target signatures: call_target hides the difference by
// taking only the point.
template <typename CallTarget>
fp_t box_log_kernel_impl(const ColVec_t& vals_inp, const box_constraints_t& box, ColVec_t& back_mapped,
                         CallTarget&& call_target)
{
    if (!box.vals_bound) {
        return call_target(vals_inp);
    }
    inv_transform(vals_inp, box.bounds_type, box.lower_bounds, box.upper_bounds, back_mapped);
    const fp_t target_val = call_target(back_mapped);
    // The change of variables adds the log Jacobian, which is evaluated at the sampling-space
    // point vals_inp and not at back_mapped.
    return target_val + log_jacobian(vals_inp, box.bounds_type, box.lower_bounds, box.upper_bounds);
}

}  // namespace

fp_t box_log_kernel(const ColVec_t& vals_inp, const log_kernel_t& target_log_kernel, const box_constraints_t& box,
                    void* target_data, ColVec_t& back_mapped)
{
    return box_log_kernel_impl(vals_inp, box, back_mapped,
                               [&](const ColVec_t& point) { return target_log_kernel(point, target_data); });
}

fp_t box_log_kernel(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                    const box_constraints_t& box, void* target_data, ColVec_t& back_mapped)
{
    return box_log_kernel_impl(vals_inp, box, back_mapped, [&](const ColVec_t& point) {
        return target_log_kernel(point, nullptr, target_data);
    });
}

// Convenience form with a scratch vector of its own, which costs an allocation per call when there
// are bounds.
fp_t box_log_kernel(const ColVec_t& vals_inp, const log_kernel_t& target_log_kernel, const box_constraints_t& box,
                    void* target_data)
{
    ColVec_t back_mapped;
    return box_log_kernel(vals_inp, target_log_kernel, box, target_data, back_mapped);
}

fp_t box_log_kernel(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                    const box_constraints_t& box, void* target_data)
{
    ColVec_t back_mapped;
    return box_log_kernel(vals_inp, target_log_kernel, box, target_data, back_mapped);
}

namespace {

// The target's gradient at the back-mapped point of vals_inp (vals_inp itself without bounds).
void back_mapped_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                          const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                          ColVec_t& back_mapped_out)
{
    // Sized before the target runs, so the target can write its entries directly.
    grad_out.resize(vals_inp.size());
    if (!box.vals_bound) {
        target_log_kernel(vals_inp, &grad_out, target_data);
        return;
    }
    inv_transform(vals_inp, box.bounds_type, box.lower_bounds, box.upper_bounds, back_mapped_out);
    target_log_kernel(back_mapped_out, &grad_out, target_data);
}

}  // namespace

void sampling_space_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                             const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                             Mat_t& inv_jacob_out)
{
    ColVec_t back_mapped;
    back_mapped_gradient(vals_inp, target_log_kernel, box, target_data, grad_out, back_mapped);
    if (box.vals_bound) {
        // Evaluated at vals_inp, the point before back-mapping, since the adjustment is a function
        // of the sampling-space coordinate.
        inv_jacob_out = inv_jacobian_adjust(vals_inp, box.bounds_type, box.lower_bounds, box.upper_bounds);
    }
}

// Storing only the diagonal matters in high dimension: for 1000 coordinates it holds 1000 values
// where the matrix form fills 1,000,000.
void sampling_space_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                             const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                             ColVec_t& inv_jacob_diagonal_out, ColVec_t& back_mapped_out)
{
    back_mapped_gradient(vals_inp, target_log_kernel, box, target_data, grad_out, back_mapped_out);
    if (box.vals_bound) {
        inv_jacobian_diagonal(vals_inp, box.bounds_type, box.lower_bounds, box.upper_bounds,
                              inv_jacob_diagonal_out);
    }
}

}  // namespace mcmc
