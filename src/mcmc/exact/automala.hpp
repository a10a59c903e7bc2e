// autoMALA: a Langevin sampler that picks its step size afresh in every iteration by a
// doubling-or-halving search, made reversible by repeating the search from the proposal.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

struct automala_leap_frog_result_t {
    ColVec_t x_prime;
    ColVec_t p_prime;  // the negated final momentum
    fp_t logp;         // target log kernel at x_prime
};

struct automala_step_size_result_t {
    fp_t eps;  // selected step size, eps_init * 2^j
    fp_t j;
    ColVec_t x_prime;
    ColVec_t p_prime;
    fp_t logp_prime;
    // False when the search was cut short (a NaN log ratio, or a step size that reached 0 or
    // infinity): the other fields then describe the last step tried and no move may be made.
    bool found;
};

// One leap-frog step with momentum factor M (only its diagonal and lower triangle are read).
// Throws std::runtime_error when vals_bound is set, before any kernel call.
automala_leap_frog_result_t automala_leap_frog(const ColVec_t& x, void* target_data, const ColVec_t& p,
                                               const Mat_t& M, fp_t eps, const grad_log_kernel_t& target_log_kernel,
                                               bool vals_bound);

// Log acceptance ratio of a leap-frog step from (logp, p) to (logp_prime, p_prime).
fp_t automala_log_ratio(fp_t logp, fp_t logp_prime, const ColVec_t& p, const ColVec_t& p_prime, const Mat_t& M);

automala_step_size_result_t automala_select_step_size(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                                      fp_t eps_init, fp_t logp, void* target_data, const Mat_t& M,
                                                      const grad_log_kernel_t& target_log_kernel, bool vals_bound);

bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Runs on a private copy of `settings` (its engine never advances) and stores the kept-phase
// acceptance count in automala_settings.n_accept_draws. Box constraints are not supported.
bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t& settings);

}  // namespace mcmc
