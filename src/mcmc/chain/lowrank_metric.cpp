// The diagonal-plus-low-rank metric (the low-rank modified mass matrix of Seyboldt et al.,
// nutpie): M^-1 = S (I + U (diag(lambda) - I) U^T) S with S = diag(sqrt(inv_diag)) and U
// orthonormal (d x k). Velocity and momentum draw cost O(d k); the estimate, made at window ends,
// is the SPD geometric mean of the draws' covariance and the inverse of the gradients'.
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include "mcmc/chain/metric.hpp"

namespace mcmc::chain {

void lowrank_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity)
{
    if (is_diagonal(metric)) {
        velocity = metric.inv_diag.cwiseProduct(p);
        return;
    }
    velocity = metric.sqrt_inv_diag.cwiseProduct(p);
    ColVec_t& projection = metric.lowrank_scratch;
    projection.noalias() = metric.lowrank_basis.transpose() * velocity;
    projection.array() *= metric.lowrank_eigenvalues.array() - 1.0;
    velocity.noalias() += metric.lowrank_basis * projection;
    velocity.array() *= metric.sqrt_inv_diag.array();
}

// p = S^-1 (z + U ((lambda^-1/2 - 1) o U^T z)): its covariance S^-1 (I + U (diag(1 / lambda) - I)
// U^T) S^-1 is M.
void lowrank_momentum_from_standard_normal(const metric_t& metric, ColVec_t& z)
{
    if (metric.lowrank_basis.cols() > 0) {
        ColVec_t& projection = metric.lowrank_scratch;
        projection.noalias() = metric.lowrank_basis.transpose() * z;
        projection.array() *= metric.lowrank_eigenvalues.array().rsqrt() - 1.0;
        z.noalias() += metric.lowrank_basis * projection;
    }
    z.array() /= metric.sqrt_inv_diag.array();
}

Mat_t lowrank_inverse_metric(const metric_t& metric)
{
    const Eigen::Index d = metric.sqrt_inv_diag.size();
    Mat_t inner = Mat_t::Identity(d, d);
    if (metric.lowrank_basis.cols() > 0) {
        inner.noalias() += metric.lowrank_basis *
                           (metric.lowrank_eigenvalues.array() - 1.0).matrix().asDiagonal() *
                           metric.lowrank_basis.transpose();
    }
    return metric.sqrt_inv_diag.asDiagonal() * inner * metric.sqrt_inv_diag.asDiagonal();
}

void set_lowrank_diagonal(metric_t& metric, const ColVec_t& inv_diag)
{
    metric.inv_diag = inv_diag;
    metric.sqrt_inv_diag = inv_diag.cwiseSqrt();
}

namespace {

// The square root of a symmetric positive semi-definite A.
Mat_t spd_sqrt(const Mat_t& a)
{
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(a);
    const ColVec_t w = eig.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    return eig.eigenvectors() * w.asDiagonal() * eig.eigenvectors().transpose();
}

// Whether cov_g / c^2 <= cov_x <= c^2 cov_g (Loewner order), tried by two Cholesky factors. It
// implies that the geometric mean Sigma of cov_x and cov_g^-1 has every eigenvalue in [1/c, c],
// so that no direction passes the cutoff c: with cov_g = L L^T and M = L^T cov_x L, Sigma <= c I
// is M^1/2 <= c L^T L, which follows from M <= c^2 (L^T L)^2 = c^2 L^T cov_g L (the square root
// is operator monotone), that is cov_x <= c^2 cov_g; the lower side alike. For a Gaussian it
// is also necessary, so the eigensolvers run only where a correction may be kept.
bool within_cutoff_of_each_other(const Mat_t& cov_x, const Mat_t& cov_g, fp_t cutoff)
{
    const fp_t c2 = cutoff * cutoff;
    const Mat_t above = c2 * cov_g - cov_x;
    const Mat_t below = cov_x - cov_g / c2;
    return Eigen::LLT<Mat_t>(above).info() == Eigen::Success && Eigen::LLT<Mat_t>(below).info() == Eigen::Success;
}

}  // namespace

void set_lowrank_from_draws_and_gradients(metric_t& metric, const Mat_t& draws, const Mat_t& grads,
                                          const lowrank_settings_t& settings)
{
    const Eigen::Index d = draws.rows();
    const Eigen::Index n = draws.cols();
    metric.lowrank_basis.resize(0, 0);  // no correction until one is found
    metric.lowrank_eigenvalues.resize(0);
    if (n < 2) {
        return;
    }
    // Centred, and scaled so that the diagonal part is the identity: x / S and grad * S.
    Mat_t both(d, 2 * n);
    both.leftCols(n) = (draws.colwise() - draws.rowwise().mean()).array().colwise() / metric.sqrt_inv_diag.array();
    both.rightCols(n) = (grads.colwise() - grads.rowwise().mean()).array().colwise() * metric.sqrt_inv_diag.array();
    // Only the span of the draws and gradients says anything; elsewhere the diagonal stays. With
    // at least d columns the whole space serves as the basis: directions outside the span then
    // have both covariances gamma I, so their mean is 1 and no correction, and the QR is spared.
    // q: an orthonormal basis of the span, used only when the span is searched for (2n < d).
    const bool whole_space = 2 * n >= d;
    Mat_t q;
    Mat_t xq = both.leftCols(n);
    Mat_t gq = both.rightCols(n);
    if (!whole_space) {
        const Eigen::ColPivHouseholderQR<Mat_t> qr(both);
        if (qr.rank() == 0) {
            return;
        }
        q = qr.householderQ() * Mat_t::Identity(d, qr.rank());
        xq = q.transpose() * both.leftCols(n);
        gq = q.transpose() * both.rightCols(n);
    }
    const Eigen::Index rank = xq.rows();
    const fp_t inv_n = 1.0 / static_cast<fp_t>(n);
    Mat_t cov_x = (xq * xq.transpose()) * inv_n;
    Mat_t cov_g = (gq * gq.transpose()) * inv_n;
    cov_x.diagonal().array() += settings.gamma;
    cov_g.diagonal().array() += settings.gamma;
    if (within_cutoff_of_each_other(cov_x, cov_g, settings.cutoff)) {
        return;
    }
    // The geometric mean Sigma of cov_x and cov_g^-1 solves Sigma cov_g Sigma = cov_x: for a
    // Gaussian with covariance C, cov_x -> C and cov_g -> C^-1, so Sigma -> C. With cov_g = L L^T,
    // Sigma = L^-T (L^T cov_x L)^1/2 L^-1: one Cholesky factor and one eigensolver, where powers
    // of cov_g would take two more eigensolvers (the estimate's main cost at d = 100).
    const Eigen::LLT<Mat_t> chol_g(cov_g);
    if (chol_g.info() != Eigen::Success) {
        return;
    }
    const Mat_t l = chol_g.matrixL();
    const Mat_t middle = spd_sqrt(l.transpose() * cov_x * l);
    const Mat_t middle_over_l = chol_g.matrixU().solve(middle).transpose();  // middle L^-1
    Mat_t sigma = chol_g.matrixU().solve(middle_over_l);                      // L^-T middle L^-1
    sigma = 0.5 * (sigma + sigma.transpose()).eval();  // symmetric to rounding, for the eigensolver
    const auto outside_cutoff = [&](fp_t lambda) { return lambda > settings.cutoff || lambda < 1.0 / settings.cutoff; };
    // Eigenvalues alone cost a fraction of the eigenvectors; on most targets none is kept.
    const ColVec_t lambdas = Eigen::SelfAdjointEigenSolver<Mat_t>(sigma, Eigen::EigenvaluesOnly).eigenvalues();
    if (!lambdas.unaryExpr(outside_cutoff).any()) {
        return;
    }
    const Eigen::SelfAdjointEigenSolver<Mat_t> eig(sigma);
    std::vector<Eigen::Index> kept;
    for (Eigen::Index i = 0; i < rank; ++i) {
        if (outside_cutoff(eig.eigenvalues()(i))) {
            kept.push_back(i);
        }
    }
    const auto k = static_cast<Eigen::Index>(kept.size());
    if (k == 0) {
        return;
    }
    metric.lowrank_basis.resize(d, k);
    metric.lowrank_eigenvalues.resize(k);
    for (Eigen::Index j = 0; j < k; ++j) {
        const Eigen::Index i = kept[static_cast<size_t>(j)];
        metric.lowrank_basis.col(j) = whole_space ? eig.eigenvectors().col(i) : (q * eig.eigenvectors().col(i)).eval();
        metric.lowrank_eigenvalues(j) = eig.eigenvalues()(i);
    }
    metric.lowrank_scratch.resize(k);
}

}  // namespace mcmc::chain
