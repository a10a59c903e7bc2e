// Hamiltonian Monte Carlo with a fixed step size and trajectory length.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Runs on a private copy of `settings` (its engine never advances) and stores the kept-phase
// acceptance count in hmc_settings.n_accept_draws.
bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
         algo_settings_t& settings);

}  // namespace mcmc
