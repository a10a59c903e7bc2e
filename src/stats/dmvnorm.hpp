// Multivariate normal log densities for the Langevin samplers.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace stats_mcmc {

// The two factorisations dmvnorm needs of a covariance: a pivoted QR for the quadratic form and
// the log determinant from the Cholesky diagonal. Computed once, they serve every call with
// the same covariance.
struct mvnorm_factor_t {
    Eigen::ColPivHouseholderQR<Mat_t> qr;
    fp_t log_det;
};

mvnorm_factor_t mvnorm_factor(const Mat_t& Sigma_par);

// Density of N(mu_par, Sigma_par) at X (its log when log_form is true).
fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, bool log_form);

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const mvnorm_factor_t& Sigma_factor, bool log_form);

}  // namespace stats_mcmc

namespace internal {

// Log density at x of the zero-mean normal with covariance L L^T, L the lower triangle of
// chol_cov (entries above the diagonal are never read).
fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov);

}  // namespace internal

}  // namespace mcmc
