// Random-walk Metropolis-Hastings.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// A null settings pointer runs with a default-constructed record and writes nothing back.
bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp);

}  // namespace internal

// Runs n_burnin_draws + n_keep_draws iterations on a private copy of `settings` (its engine
// never advances) and stores the kept-phase acceptance count in rwmh_settings.n_accept_draws.
bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings);

}  // namespace mcmc
