// The diagonal-plus-low-rank metric: its velocity and momentum draw against the dense matrices
// they stand for, and its estimate from the draws and gradients of a Gaussian of known covariance.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "mcmc/chain/chain.hpp"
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

// The estimate written out the long way: an orthonormal basis of the span of the scaled, centred
// draws and gradients (from an SVD), both covariances there plus gamma, their geometric mean
// B^-1/2 (B^1/2 A B^1/2)^1/2 B^-1/2 from eigendecompositions, and the diagonal elsewhere.
Mat_t reference_inverse_metric(const Mat_t& draws, const Mat_t& grads, const ColVec_t& inv_diag, double gamma)
{
    const auto power = [](const Mat_t& a, double e) {
        const Eigen::SelfAdjointEigenSolver<Mat_t> eig(a);
        return Mat_t(eig.eigenvectors() * eig.eigenvalues().array().pow(e).matrix().asDiagonal() *
                     eig.eigenvectors().transpose());
    };
    const Eigen::Index d = draws.rows(), n = draws.cols();
    const ColVec_t s = inv_diag.cwiseSqrt();
    Mat_t both(d, 2 * n);
    both << s.cwiseInverse().asDiagonal() * (draws.colwise() - draws.rowwise().mean()),
        s.asDiagonal() * (grads.colwise() - grads.rowwise().mean());
    const Eigen::JacobiSVD<Mat_t> svd(both, Eigen::ComputeThinU);
    const Eigen::Index rank = (svd.singularValues().array() > 1e-9 * svd.singularValues()(0)).count();
    const Mat_t q = svd.matrixU().leftCols(rank);
    const Mat_t xq = q.transpose() * both.leftCols(n), gq = q.transpose() * both.rightCols(n);
    const Mat_t a = xq * xq.transpose() / double(n) + gamma * Mat_t::Identity(rank, rank);
    const Mat_t b = gq * gq.transpose() / double(n) + gamma * Mat_t::Identity(rank, rank);
    const Mat_t mean = power(b, -0.5) * power(power(b, 0.5) * a * power(b, 0.5), 0.5) * power(b, -0.5);
    const Mat_t inner = Mat_t::Identity(d, d) + q * (mean - Mat_t::Identity(rank, rank)) * q.transpose();
    return s.asDiagonal() * inner * s.asDiagonal();
}

// Draws of a correlated Gaussian and their gradients, against the long way: with fewer
// columns than dimensions (the span is a subspace), as many (the span is the whole space), and
// a coordinate that never moves (outside the span though columns abound).
TEST(LowRankMetric, EstimateMatchesTheLongWay)
{
    struct case_t {
        Eigen::Index d, n;
        bool frozen_coordinate;
    };
    for (const case_t c : {case_t{40, 12, false}, case_t{21, 10, false}, case_t{20, 10, false}, case_t{8, 30, true}}) {
        std::mt19937_64 engine(static_cast<uint64_t>(c.d * 100 + c.n));
        std::normal_distribution<double> normal;
        Mat_t l = Mat_t::Identity(c.d, c.d);
        for (Eigen::Index i = 1; i < c.d; ++i) {
            l(i, i - 1) = 0.9;  // neighbours correlated
        }
        Mat_t draws(c.d, c.n);
        for (Eigen::Index i = 0; i < draws.size(); ++i) {
            draws(i) = normal(engine);
        }
        draws = l * draws;
        Mat_t grads = -(l * l.transpose()).inverse() * draws;
        if (c.frozen_coordinate) {
            draws.row(3).setConstant(0.5);
            grads.row(3).setConstant(-2.0);
        }
        const ColVec_t inv_diag = ColVec_t::LinSpaced(c.d, 0.5, 2.0);
        metric_t m = mcmc::chain::identity_metric(metric_kind_t::lowrank, c.d);
        mcmc::chain::set_lowrank_diagonal(m, inv_diag);
        mcmc::chain::lowrank_settings_t keep_all;
        keep_all.cutoff = 1.0 + 1e-12;
        mcmc::chain::set_lowrank_from_draws_and_gradients(m, draws, grads, keep_all);
        const Mat_t expected = reference_inverse_metric(draws, grads, inv_diag, keep_all.gamma);
        // gamma = 1e-5 on directions the columns leave empty makes both covariances ill-conditioned
        // (about 1e5), so the two routes agree to rounding times that: near 1e-6.
        EXPECT_LT((dense_inverse_metric(m) - expected).norm() / expected.norm(), 1e-5) << c.d << " x " << c.n;
    }
}

// One direction u of a Gaussian scaled by s, the rest unit, seen through 2000 draws and their
// exact gradients: the default cutoff (2) keeps u exactly when s is outside [1/2, 2], with s as
// its scale; inside it nothing is kept (the shortcut that spares the eigensolvers must agree).
TEST(LowRankMetric, DefaultCutoffKeepsASpikeExactlyWhenItIsOutsideTwofold)
{
    const Eigen::Index d = 12, n = 2000;
    for (const double s : {1.0, 1.6, 0.6, 2.6, 0.38, 9.0}) {
        std::mt19937_64 engine(3);
        std::normal_distribution<double> normal;
        ColVec_t u(d);
        for (Eigen::Index i = 0; i < d; ++i) {
            u(i) = normal(engine);
        }
        u.normalize();
        const Mat_t root = Mat_t::Identity(d, d) + (std::sqrt(s) - 1.0) * u * u.transpose();  // Sigma^1/2
        Mat_t z(d, n);
        for (Eigen::Index i = 0; i < z.size(); ++i) {
            z(i) = normal(engine);
        }
        const Mat_t draws = root * z;
        const Mat_t grads = -(root * root).inverse() * draws;
        metric_t m = mcmc::chain::identity_metric(metric_kind_t::lowrank, d);
        mcmc::chain::set_lowrank_from_draws_and_gradients(m, draws, grads, mcmc::chain::lowrank_settings_t{});
        const bool outside = s > 2.0 || s < 0.5;
        ASSERT_EQ(m.lowrank_basis.cols(), outside ? 1 : 0) << "s = " << s;
        if (outside) {
            // exact but for the regularisation gamma = 1e-5 added to both covariances
            EXPECT_NEAR(m.lowrank_eigenvalues(0), s, 1e-4 * s) << "s = " << s;
            EXPECT_NEAR(std::abs(m.lowrank_basis.col(0).dot(u)), 1.0, 1e-9) << "s = " << s;
        }
    }
}

double scaled_gaussian(int64_t n, const double* x, double* grad, void*)
{
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double precision = 1.0 / static_cast<double>((i + 1) * (i + 1));
        lp -= 0.5 * precision * x[i] * x[i];
        grad[i] = -precision * x[i];
    }
    return lp;
}

// A lowrank metric whose estimate kept no direction is its diagonal: it must sample exactly as
// the diag metric with the same diagonal, draw for draw (it runs the diagonal's leap-frog).
TEST(LowRankMetric, NoCorrectionSamplesAsTheDiagonal)
{
    const int64_t d = 7, n_iter = 200;
    const mcmc::chain::target_t target{&scaled_gaussian, nullptr};
    const ColVec_t inv_diag = ColVec_t::LinSpaced(d, 0.5, 30.0);
    std::vector<std::vector<double>> draws;
    for (const metric_kind_t kind : {metric_kind_t::diag, metric_kind_t::lowrank}) {
        mcmc::chain::chain_config_t config;
        config.warmup = 0;
        config.metric = kind;
        config.initial_step_size = 0.7;
        mcmc::chain::chain_t chain = mcmc::chain::make_chain(config, ColVec_t::Constant(d, 0.3), 5, 0, target);
        if (kind == metric_kind_t::lowrank) {
            mcmc::chain::set_lowrank_diagonal(chain.sampler.metric, inv_diag);
        } else {
            chain.sampler.metric.inv_diag = inv_diag;
        }
        draws.emplace_back(static_cast<size_t>(d * n_iter));
        mcmc::chain::chain_output_t out;
        out.draws = draws.back().data();
        mcmc::chain::advance(chain, target, static_cast<uint64_t>(n_iter), out);
    }
    EXPECT_EQ(draws[0], draws[1]);
}

}  // namespace
