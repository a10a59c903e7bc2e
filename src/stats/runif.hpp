// Uniform draws. Each value comes from a fresh distribution object, which fixes the stream.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

bool any_nan(fp_t a_par, fp_t b_par);
bool unif_sanity_check(fp_t a_par, fp_t b_par);

// Uniform on [nextafter(a_par, b_par), b_par); quiet NaN (engine untouched) for bad parameters.
fp_t runif(fp_t a_par, fp_t b_par, rand_engine_t& engine);

// Uniform on (0, 1).
fp_t runif(rand_engine_t& engine);

}  // namespace mcmc
