// The diagonal-plus-low-rank metric: its velocity and momentum draw against the dense matrices
// they stand for, and its estimate from the draws and gradients of a Gaussian of known covariance.
#include <gtest/gtest.h>

#include <random>

#include <Eigen/QR>

#include "mcmc/chain/metric.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::chain::metric_kind_t;
using mcmc::chain::metric_t;

// M^-1 = S (I + U (diag(lambda) - I) U^T) S, written out densely.
Mat_t dense_inverse_metric(const metric_t& m)
{
    const Eigen::Index d = m.sqrt_inv_diag.size();
    Mat_t inner = Mat_t::Identity(d, d);
    for (Eigen::Index j = 0; j < m.lowrank_basis.cols(); ++j) {
        inner += (m.lowrank_eigenvalues(j) - 1.0) * m.lowrank_basis.col(j) * m.lowrank_basis.col(j).transpose();
    }
    const Mat_t s = m.sqrt_inv_diag.asDiagonal();
    return s * inner * s;
}

metric_t example_metric()
{
    metric_t m = mcmc::chain::identity_metric(metric_kind_t::lowrank, 5);
    mcmc::chain::set_lowrank_diagonal(m, ColVec_t::LinSpaced(5, 0.25, 4.0));
    const Mat_t a = (Mat_t(5, 2) << 1, 0, 1, 1, 0, 2, -1, 1, 3, 0).finished();
    m.lowrank_basis = Eigen::HouseholderQR<Mat_t>(a).householderQ() * Mat_t::Identity(5, 2);
    m.lowrank_eigenvalues = (ColVec_t(2) << 9.0, 0.04).finished();
    return m;
}

TEST(LowRankMetric, VelocityIsTheInverseMetricTimesTheMomentum)
{
    const metric_t m = example_metric();
    const ColVec_t p = (ColVec_t(5) << 0.3, -1.0, 2.0, 0.7, -0.2).finished();
    ColVec_t v(5);
    mcmc::chain::set_velocity(m, p, v);
    EXPECT_LT((v - dense_inverse_metric(m) * p).norm(), 1e-12);
    EXPECT_LT((mcmc::chain::lowrank_inverse_metric(m) - dense_inverse_metric(m)).norm(), 1e-12);
}

// p = A z with z ~ N(0, I) has covariance A A^T, which must be M, the inverse of M^-1.
TEST(LowRankMetric, MomentumHasTheMetricAsCovariance)
{
    const metric_t m = example_metric();
    Mat_t a(5, 5);
    for (Eigen::Index j = 0; j < 5; ++j) {
        ColVec_t z = ColVec_t::Unit(5, j);
        mcmc::chain::lowrank_momentum_from_standard_normal(m, z);
        a.col(j) = z;
    }
    EXPECT_LT((a * a.transpose() * dense_inverse_metric(m) - Mat_t::Identity(5, 5)).norm(), 1e-10);
}

// Draws of N(0, Sigma) and their exact gradients -Sigma^-1 x: the geometric mean of the draws'
// covariance and the inverse of the gradients' is Sigma itself, whatever the diagonal scaling.
TEST(LowRankMetric, EstimateRecoversAGaussiansCovariance)
{
    const Eigen::Index d = 6, n = 400;
    std::mt19937_64 engine(7);
    std::normal_distribution<double> normal;
    Mat_t l = Mat_t::Zero(d, d);
    for (Eigen::Index i = 0; i < d; ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) {
            l(i, j) = i == j ? 0.5 + 0.3 * static_cast<double>(i) : normal(engine);
        }
    }
    const Mat_t sigma = l * l.transpose();
    Mat_t draws(d, n);
    for (Eigen::Index k = 0; k < n; ++k) {
        for (Eigen::Index i = 0; i < d; ++i) {
            draws(i, k) = normal(engine);
        }
    }
    draws = l * draws;
    const Mat_t grads = -sigma.inverse() * draws;
    metric_t m = mcmc::chain::identity_metric(metric_kind_t::lowrank, d);
    mcmc::chain::set_lowrank_diagonal(m, ColVec_t::LinSpaced(d, 0.5, 3.0));
    mcmc::chain::lowrank_settings_t keep_all;
    keep_all.cutoff = 1.0 + 1e-12;
    mcmc::chain::set_lowrank_from_draws_and_gradients(m, draws, grads, keep_all);
    EXPECT_LT((dense_inverse_metric(m) - sigma).norm() / sigma.norm(), 1e-4);
    // The default cutoff keeps only the directions whose scale the diagonal misses by 2x or more.
    mcmc::chain::set_lowrank_from_draws_and_gradients(m, draws, grads, mcmc::chain::lowrank_settings_t{});
    for (Eigen::Index j = 0; j < m.lowrank_eigenvalues.size(); ++j) {
        EXPECT_TRUE(m.lowrank_eigenvalues(j) > 2.0 || m.lowrank_eigenvalues(j) < 0.5);
    }
}

}  // namespace
