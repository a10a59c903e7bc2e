// Multivariate normal log densities for the Langevin samplers.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace stats_mcmc {

// Density of N(mu_par, Sigma_par) at X (its log when log_form is true). The quadratic form
// comes from a pivoted QR solve and the log determinant from the Cholesky diagonal.
fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, bool log_form);

}  // namespace stats_mcmc

namespace internal {

// Log density at x of the zero-mean normal with covariance L L^T, L the lower triangle of
// chol_cov (entries above the diagonal are never read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

}  // namespace internal

}  // namespace mcmc
