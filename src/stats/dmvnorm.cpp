#include "stats/dmvnorm.hpp"

#include <cmath>
#include <limits>

namespace mcmc {

namespace stats_mcmc {

mvnorm_factor_t mvnorm_factor(const Mat_t& Sigma_par)
{
    const Mat_t chol_lower = Sigma_par.llt().matrixL();
    fp_t log_det = 0.0;
    for (Eigen::Index i = 0; i < chol_lower.rows(); ++i) {
        log_det += 2.0 * std::log(chol_lower(i, i));
    }
    return {Sigma_par.colPivHouseholderQr(), log_det};
}

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const mvnorm_factor_t& Sigma_factor, bool log_form)
{
    constexpr fp_t log_2pi = 1.8378770664093456;  // nearest double to log(2 pi)

    const auto K = static_cast<fp_t>(X.size());
    const fp_t cons_term = -0.5 * K * log_2pi;
    const ColVec_t X_cent = X - mu_par;

    // The covariance is never inverted: the quadratic form comes from a solve.
    const fp_t quad_term = X_cent.dot(Sigma_factor.qr.solve(X_cent));

    fp_t ret = cons_term - 0.5 * (Sigma_factor.log_det + quad_term);
    if (!log_form) {
        ret = std::exp(ret);
        if (std::isinf(ret)) {
            ret = std::numeric_limits<fp_t>::max();
        }
    }
    return ret;
}

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const Mat_t& Sigma_par, bool log_form)
{
    return dmvnorm(X, mu_par, mvnorm_factor(Sigma_par), log_form);
}

}  // namespace stats_mcmc

namespace internal {

fp_t gaussian_log_density(const ColVec_t& x, const Mat_t& chol_cov)
{
    constexpr fp_t log_2pi = 1.8378770664093453;  // one ulp below dmvnorm's constant

    const auto d = static_cast<fp_t>(x.size());
    fp_t log_diag_sum = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        log_diag_sum += std::log(chol_cov(i, i));
    }
    const fp_t log_det = log_diag_sum + log_diag_sum;
    const ColVec_t Lz = chol_cov.triangularView<Eigen::Lower>().solve(x);
    return -0.5 * ((Lz.dot(Lz) + d * log_2pi) + log_det);
}

}  // namespace internal

}  // namespace mcmc
