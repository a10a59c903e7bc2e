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

// The same two with the back-mapped point written into a caller's vector, which keeps its storage
// across calls once sized (no allocation per call in a sampler's loop).
fp_t box_log_kernel(const ColVec_t& vals_inp, const log_kernel_t& target_log_kernel, const box_constraints_t& box,
                    void* target_data, ColVec_t& back_mapped);
fp_t box_log_kernel(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                    const box_constraints_t& box, void* target_data, ColVec_t& back_mapped);

// The target's gradient at the back-mapped point of vals_inp, written into grad_out (resized to
// n). With bounds, inv_jacob_out receives the Jacobian adjustment that carries it into the
// sampling space; each caller applies it with its own grouping. Without bounds it is untouched.
void sampling_space_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                             const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                             Mat_t& inv_jacob_out);

// The same with the adjustment as the diagonal of that matrix, for callers that apply it element
// by element; back_mapped_out receives the point the target is called at. Every vector keeps its
// storage across calls once sized. Without bounds only grad_out is written.
void sampling_space_gradient(const ColVec_t& vals_inp, const grad_log_kernel_t& target_log_kernel,
                             const box_constraints_t& box, void* target_data, ColVec_t& grad_out,
                             ColVec_t& inv_jacob_diagonal_out, ColVec_t& back_mapped_out);

}  // namespace mcmc
