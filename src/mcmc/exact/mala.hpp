// Metropolis-adjusted Langevin algorithm.
#pragma once

#include <functional>

#include "misc/mcmc_structs.hpp"
#include "stats/dmvnorm.hpp"

namespace mcmc {

namespace internal {

// Proposal mean from a point: (vals_inp, target_data, step_size, jacob_matrix_out). With bounds
// the Jacobian adjustment used is copied into a non-null jacob_matrix_out.
using mala_mean_fn_t = std::function<ColVec_t(const ColVec_t& vals_inp, void* target_data, fp_t step_size,
                                              Mat_t* jacob_matrix_out)>;

// log q(prev | prop) - log q(prop | prev). Evaluates the mean at the proposal first, then at
// the previous point.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size, bool vals_bound,
                          const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn, void* target_data);

// The same without bounds, with the proposal covariance step_size^2 M factorised once per run.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          const stats_mcmc::mvnorm_factor_t& prop_cov_factor, const mala_mean_fn_t& mala_mean_fn,
                          void* target_data);

bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Runs on a private copy of `settings` (its engine never advances) and stores the kept-phase
// acceptance count in mala_settings.n_accept_draws.
bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings);

}  // namespace mcmc
