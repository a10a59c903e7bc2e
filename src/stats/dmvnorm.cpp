#include "stats/dmvnorm.hpp"

#include <cmath>
#include <limits>

#include "misc/linear_map.hpp"
#include "misc/precond.hpp"

namespace mcmc {

namespace stats_mcmc {

namespace {

bool usable(fp_t v)
{
    return v != 0.0 && std::isfinite(v);
}

// The reflections of a QR whose every reflection vector has at most one non-zero entry below
// its head and whose R has no non-zero entry above the diagonal; empty otherwise.
std::vector<mvnorm_factor_t::reflection_t> swap_reflections(const Eigen::ColPivHouseholderQR<Mat_t>& qr)
{
    const Mat_t& packed = qr.matrixQR();
    const Eigen::Index n = packed.rows();
    const Eigen::Index n_pivots = qr.nonzeroPivots();
    std::vector<mvnorm_factor_t::reflection_t> reflections;
    if (packed.cols() != n) {
        return reflections;
    }
    for (Eigen::Index k = 0; k < n_pivots; ++k) {
        for (Eigen::Index i = 0; i < k; ++i) {
            if (packed(i, k) != 0.0) {
                return {};
            }
        }
        mvnorm_factor_t::reflection_t r{-1, 0.0, qr.hCoeffs()(k)};
        for (Eigen::Index i = k + 1; i < n; ++i) {
            if (packed(i, k) != 0.0) {
                if (r.partner >= 0) {
                    return {};
                }
                r.partner = i;
                r.essential = packed(i, k);
            }
        }
        reflections.push_back(r);
    }
    return reflections;
}

}  // namespace

mvnorm_factor_t mvnorm_factor(const Mat_t& Sigma_par)
{
    const Mat_t chol_lower = Sigma_par.llt().matrixL();
    fp_t log_det = 0.0;
    for (Eigen::Index i = 0; i < chol_lower.rows(); ++i) {
        log_det += 2.0 * std::log(chol_lower(i, i));
    }
    mvnorm_factor_t factor{Sigma_par.colPivHouseholderQr(), log_det, {}};
    if (internal::elementwise_products_enabled() && is_diagonal(Sigma_par)) {
        factor.reflections = swap_reflections(factor.qr);
    }
    return factor;
}

// Eigen's solve: c = Q^T rhs, reflection k applied to rows k.. as c_k <- c_k - tau t and
// c_i <- c_i - t (tau v_i) with t = v^T c + c_k; then R x = c by back substitution and the
// column permutation. With non-zero finite entries the zero entries of v and R add nothing, so
// only the partner row and the diagonal remain.
bool qr_swap_solve(const mvnorm_factor_t& factor, const ColVec_t& rhs, ColVec_t& out)
{
    const Eigen::Index n = rhs.size();
    const auto n_pivots = static_cast<Eigen::Index>(factor.reflections.size());
    if (n_pivots == 0 || factor.qr.rows() != n || n_pivots != factor.qr.nonzeroPivots()) {
        return false;
    }
    ColVec_t c = rhs;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!usable(c(i))) {
            return false;
        }
    }
    for (Eigen::Index k = 0; k < n_pivots; ++k) {
        const auto& r = factor.reflections[static_cast<size_t>(k)];
        if (k == n - 1) {
            c(k) *= 1.0 - r.tau;
        } else if (r.tau != 0.0) {
            fp_t t = 0.0;
            if (r.partner >= 0) {
                t = r.essential * c(r.partner);
                if (!usable(t)) {
                    return false;
                }
            }
            t += c(k);
            c(k) -= r.tau * t;
            if (r.partner >= 0) {
                c(r.partner) -= t * (r.tau * r.essential);
                if (!usable(c(r.partner))) {
                    return false;
                }
            }
        }
        if (!usable(c(k))) {
            return false;
        }
    }
    const Mat_t& packed = factor.qr.matrixQR();
    const auto& perm = factor.qr.colsPermutation().indices();
    out.resize(n);
    for (Eigen::Index i = 0; i < n_pivots; ++i) {
        out(perm(i)) = c(i) / packed(i, i);
    }
    for (Eigen::Index i = n_pivots; i < n; ++i) {
        out(perm(i)) = 0.0;
    }
    return true;
}

fp_t dmvnorm(const ColVec_t& X, const ColVec_t& mu_par, const mvnorm_factor_t& Sigma_factor, bool log_form)
{
    constexpr fp_t log_2pi = 1.8378770664093456;  // nearest double to log(2 pi)

    const auto K = static_cast<fp_t>(X.size());
    const fp_t cons_term = -0.5 * K * log_2pi;
    const ColVec_t X_cent = X - mu_par;

    // The covariance is never inverted: the quadratic form comes from a solve.
    ColVec_t solved;
    if (!qr_swap_solve(Sigma_factor, X_cent, solved)) {
        solved = Sigma_factor.qr.solve(X_cent);
    }
    const fp_t quad_term = X_cent.dot(solved);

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
