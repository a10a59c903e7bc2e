// Normal draws. Each value comes from a fresh distribution object: the polar method's spare
// value is discarded with it, and the draw stream depends on that.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

bool norm_sanity_check(fp_t mu_par, fp_t sigma_par);

// Normal with mean mu_par and standard deviation sigma_par; quiet NaN (engine untouched) for
// bad parameters.
fp_t rnorm(fp_t mu_par, fp_t sigma_par, rand_engine_t& engine);

// Fills vec_out(0) .. vec_out(n_vals - 1) with standard normals, element 0 first. vec_out must
// already hold at least n_vals elements.
void rnorm_vec_inplace(size_t n_vals, rand_engine_t& engine, ColVec_t& vec_out);

}  // namespace mcmc
