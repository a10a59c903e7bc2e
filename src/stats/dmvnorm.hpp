// Multivariate normal log densities for the Langevin samplers.
#pragma once

#include <vector>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace stats_mcmc {

// The two factorisations dmvnorm needs of a covariance: a pivoted QR for the quadratic form and
// the log determinant from the Cholesky diagonal. Computed once, they serve every call with
// the same covariance.
struct mvnorm_factor_t {
    Eigen::ColPivHouseholderQR<Mat_t> qr;
    fp_t log_det;
    // For a diagonal covariance the pivoted QR is a signed permutation: each Householder
    // reflection swaps two entries. Recorded once, the reflections solve in O(d) with the dense
    // solve's bits (see qr_swap_solve). Empty when the QR does not have that shape.
    struct reflection_t {
        Eigen::Index partner;  // the row the reflection pairs with its own row, -1 for none
        fp_t essential;        // the reflection vector's entry at partner
        fp_t tau;
    };
    std::vector<reflection_t> reflections;
};

mvnorm_factor_t mvnorm_factor(const Mat_t& Sigma_par);

// The dense QR solve's result for a diagonal covariance, in O(d): false (out unspecified) when
// an entry is zero or not finite at any stage, where the signs of zeros in the dense sums would
// matter; the caller then takes the dense solve.
bool qr_swap_solve(const mvnorm_factor_t& factor, const ColVec_t& rhs, ColVec_t& out);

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
