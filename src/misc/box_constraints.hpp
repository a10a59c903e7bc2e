// The box-constraint wrapping that every sampler applies: bound codes computed once per run,
// the start mapped into the sampling space, the log kernel of the sampling space, and the
// kept draws mapped back at the end.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

struct box_constraints_t {
    bool vals_bound = false;
    ColVecInt_t bounds_type;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;
};

box_constraints_t make_box_constraints(const algo_settings_t& settings, size_t n_vals);

// The starting point in the sampling space. Throws std::invalid_argument when a bounded
// coordinate lies outside its bounds, since the chain would otherwise run from NaN.
ColVec_t start_in_sampling_space(const ColVec_t& initial_vals, const box_constraints_t& box);

// Replaces each kept row by its inverse transform, rows in increasing order.
void draws_to_target_space(Mat_t& draws_out, const box_constraints_t& box);

// Log kernel at a point of the sampling space: the target at the back-mapped point (called
// first) plus the log Jacobian; the target itself when there are no bounds.
fp_t box_log_kernel(const ColVec_t& vals_inp, const log_kernel_t& target_log_kernel, const box_constraints_t& box,
                    void* target_data);

// Gradient-form target, always called without a gradient here.
fp_t box_log_kernel(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                    const box_constraints_t& box, void* target_data);

// The target's gradient at the back-mapped point of vals_inp, written into grad_out (resized to
// n). With bounds, inv_jacob_out receives the Jacobian adjustment that carries it into the
// sampling space; each caller applies it with its own grouping. Without bounds it is untouched.
void sampling_space_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                             const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                             Mat_t& inv_jacob_out);

}  // namespace mcmc
