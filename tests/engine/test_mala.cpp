// MALA: the proposal correction, the chain against an independent re-computation, the order of
// kernel calls, the private random engine, refused inputs, statistics and divergent kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gradient_test_support.hpp"
#include "mcmc/mala.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::mala_impl;
using mcmc::internal::mala_mean_fn_t;
using mcmc::internal::mala_prop_adjustment;

algo_settings_t mala_settings(size_t n_burnin, size_t n_keep, fp_t step_size, uint64_t seed)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.mala_settings.n_burnin_draws = n_burnin;
    s.mala_settings.n_keep_draws = n_keep;
    s.mala_settings.step_size = step_size;
    return s;
}

// ---------------------------------------------------------------------------------------
// Proposal correction

// N(0, 1), step 1, from 1 with normal draw -0.5: mean 0.5, proposal 0; the log kernels differ by
// 0.5 and the correction is log N(1; 0, 1) - log N(0; 0.5, 1) = -0.375, so comp_val = 0.125.
TEST(MalaCorrection, OneStepExampleOfAStandardNormal)
{
    std::vector<fp_t> mean_points;
    const mala_mean_fn_t mean_fn = [&](const ColVec_t& x, void*, fp_t eps, Mat_t* jacob) -> ColVec_t {
        EXPECT_EQ(jacob, nullptr);
        mean_points.push_back(x(0));
        return vec({x(0) + (eps * eps * -x(0)) / 2.0});
    };
    const fp_t prev = 1.0;
    const fp_t mean_at_prev = mean_fn(vec({prev}), nullptr, 1.0, nullptr)(0);
    ASSERT_EQ(mean_at_prev, 0.5);
    const fp_t prop = mean_at_prev + 1.0 * -0.5;
    ASSERT_EQ(prop, 0.0);
    mean_points.clear();

    const fp_t correction =
        mala_prop_adjustment(vec({prop}), vec({prev}), 1.0, false, Mat_t::Identity(1, 1), mean_fn, nullptr);
    EXPECT_NEAR(correction, -0.375, 1e-15);
    const fp_t comp_val = (-(prop * prop) / 2.0 - -(prev * prev) / 2.0) + correction;
    EXPECT_NEAR(comp_val, 0.125, 1e-15);
    // The mean at the proposal is evaluated before the mean at the previous point.
    EXPECT_EQ(mean_points, (std::vector<fp_t>{prop, prev}));
}

// With bounds each density takes the Jacobian reported by the mean at its own conditioning
// point: covariances eps^2 J(prop) M and eps^2 J(prev) M.
TEST(MalaCorrection, BoundedFormUsesTheJacobianOfEachConditioningPoint)
{
    const mala_mean_fn_t mean_fn = [](const ColVec_t& x, void*, fp_t, Mat_t* jacob) -> ColVec_t {
        EXPECT_NE(jacob, nullptr);
        *jacob = Mat_t::Identity(1, 1) * (x(0) * x(0) + 1.0);  // 2 at the proposal 1, 1 at 0
        return x / 2.0;
    };
    const fp_t got = mala_prop_adjustment(vec({1.0}), vec({0.0}), 1.0, true, Mat_t::Identity(1, 1), mean_fn, nullptr);
    // log N(0; 0.5, 2) - log N(1; 0, 1)
    const fp_t want = (-0.5 * std::log(2.0) - 0.25 / 4.0) - (-0.5);
    EXPECT_NEAR(got, want, 1e-15);
}

// ---------------------------------------------------------------------------------------
// Whole runs

// A one-dimensional chain recomputed with scalar arithmetic and reference draws; the stored rows
// must agree to the bit. The preconditioner scales drift and noise; with a bound, the drift and
// the noise variance carry the inverse Jacobian at their own point and the rows are mapped back.
TEST(MalaRun, MatchesAnIndependentRecomputationBitForBit)
{
    struct Case {
        const char* label;
        scalar_space_t space;
        fp_t eps, m, t0;
    };
    const Case cases[] = {
        {"N(0, 1), preconditioner 1.7", {false}, 0.9, 1.7, 0.4},
        {"Gamma(3, 1) behind a lower bound, preconditioner 0.8", {true}, 0.5, 0.8, 2.5},
    };
    const size_t n_burnin = 10, n_keep = 40;
    for (const auto& c : cases) {
        const scalar_space_t& sp = c.space;
        const fp_t eps = c.eps, m = c.m;
        algo_settings_t settings = mala_settings(n_burnin, n_keep, eps, 2024);
        settings.mala_settings.precond_mat = Mat_t::Constant(1, 1, m);
        sp.set_bounds(settings);
        Mat_t draws;
        mcmc::mala(vec({c.t0}), sp.kernel(), draws, nullptr, settings);

        auto mean_at = [&](fp_t x) {
            const fp_t g = sp.grad(sp.to_t(x));
            return sp.bounded ? x + (((eps * eps) * sp.inv_jacobian(x)) * m * g) / 2.0
                              : x + ((eps * eps * m) * g) / 2.0;
        };
        auto log_q = [&](fp_t y, fp_t from) {  // log density of proposing y from `from`, up to a constant
            const fp_t var = sp.bounded ? (eps * eps) * sp.inv_jacobian(from) * m : eps * eps * m;
            const fp_t mean = mean_at(from);
            return -0.5 * std::log(var) - 0.5 * (y - mean) * (y - mean) / var;
        };

        rand_engine_t engine = settings.rand_engine;
        fp_t x = sp.to_x(c.t0);
        fp_t lp = sp.box(x);
        size_t n_accept = 0, n_reject = 0, n_burnin_accept = 0;
        for (size_t it = 0; it < n_burnin + n_keep; ++it) {
            const fp_t z = ref_normal(engine);
            const fp_t scale = sp.bounded ? (eps * std::sqrt(sp.inv_jacobian(x))) * std::sqrt(m) : eps * std::sqrt(m);
            const fp_t prop = mean_at(x) + scale * z;
            fp_t prop_lp = sp.box(prop);
            prop_lp = std::isfinite(prop_lp) ? prop_lp : -inf_val;
            const fp_t comp_val = (prop_lp - lp) + (log_q(x, prop) - log_q(prop, x));
            const bool accept = comp_val > std::log(ref_uniform(engine));
            if (accept) {
                x = prop;
                lp = prop_lp;
            }
            if (it < n_burnin) {
                n_burnin_accept += accept ? 1 : 0;
            } else {
                (accept ? n_accept : n_reject) += 1;
                ASSERT_EQ(row_of(draws, it - n_burnin)(0), sp.to_t(x)) << c.label << " row " << it - n_burnin;
            }
        }
        EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accept) << c.label;
        EXPECT_GT(n_accept, 0u) << c.label;
        EXPECT_GT(n_reject, 0u) << c.label;
        EXPECT_GT(n_burnin_accept, 0u) << c.label;
    }
}

// Per iteration: gradient at the current point (proposal mean), value at the proposal, gradient
// at the proposal, gradient at the current point; one value call at the start before all.
TEST(MalaRun, KernelCallsComeInTheExpectedOrder)
{
    const size_t n_burnin = 2, n_keep = 5, n_total = n_burnin + n_keep;
    algo_settings_t settings = mala_settings(n_burnin, n_keep, 0.8, 7);
    auto log = std::make_shared<call_log_t>();
    const ColVec_t x0 = vec({0.3, -1.1});
    Mat_t draws;
    mcmc::mala(x0, recording(gaussian_target(corr_mean(), corr_cov()).kernel(), log), draws, nullptr, settings);

    const auto& c = log->calls;
    ASSERT_EQ(c.size(), 1 + 4 * n_total);
    EXPECT_FALSE(c[0].gradient);
    EXPECT_TRUE(same(c[0].point, x0));

    ColVec_t current = x0;
    size_t n_accept = 0;
    for (size_t k = 0; k < n_total; ++k) {
        const auto& g_prev = c[1 + 4 * k];
        const auto& v_prop = c[2 + 4 * k];
        const auto& g_prop = c[3 + 4 * k];
        const auto& g_prev2 = c[4 + 4 * k];
        EXPECT_TRUE(g_prev.gradient && !v_prop.gradient && g_prop.gradient && g_prev2.gradient) << "iteration " << k;
        EXPECT_TRUE(same(g_prev.point, current)) << "iteration " << k;
        EXPECT_TRUE(same(g_prev2.point, current)) << "iteration " << k;
        EXPECT_TRUE(same(g_prop.point, v_prop.point)) << "iteration " << k;
        // The next iteration's current point tells whether this proposal was taken.
        const ColVec_t next = (k + 1 < n_total) ? c[1 + 4 * (k + 1)].point : row_of(draws, n_keep - 1);
        ASSERT_TRUE(same(next, current) || same(next, v_prop.point)) << "iteration " << k;
        if (k >= n_burnin) {
            EXPECT_TRUE(same(row_of(draws, k - n_burnin), next));
            n_accept += same(next, v_prop.point) ? 1 : 0;
        }
        current = next;
    }
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accept);
}

// The run draws from a private copy: the caller's engine stays put, so a second run repeats the
// first; only the acceptance count is written back. A null record behaves as a default one.
TEST(MalaRun, RunsOnAPrivateCopyOfTheEngine)
{
    algo_settings_t settings = mala_settings(20, 50, 1.0, 99);
    settings.mala_settings.n_accept_draws = 12345;
    const rand_engine_t engine_before = settings.rand_engine;
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();

    Mat_t first, second;
    EXPECT_TRUE(mcmc::mala(vec({0.0, 0.0}), kernel, first, nullptr, settings));
    EXPECT_EQ(settings.rand_engine, engine_before);
    const size_t n_accept = settings.mala_settings.n_accept_draws;
    EXPECT_LE(n_accept, 50u);
    EXPECT_NE(n_accept, 12345u);
    mcmc::mala(vec({0.0, 0.0}), kernel, second, nullptr, settings);
    EXPECT_TRUE(same(first, second));
    EXPECT_EQ(settings.mala_settings.n_accept_draws, n_accept);

    algo_settings_t defaults;
    Mat_t with_defaults, with_null;
    mcmc::mala(vec({0.5, 0.5}), kernel, with_defaults, nullptr, defaults);
    EXPECT_TRUE(mala_impl(vec({0.5, 0.5}), kernel, with_null, nullptr, nullptr));
    EXPECT_TRUE(same(with_null, with_defaults));
}

// ---------------------------------------------------------------------------------------
// Inputs

// Each refused input fails with std::invalid_argument before the target is touched.
TEST(MalaInput, RefusedInputsFailBeforeAnyKernelCall)
{
    struct Case {
        std::string label;
        algo_settings_t settings;
        ColVec_t x0;
        std::string message_part;
    };
    std::vector<Case> cases;
    for (const auto& bad : bad_precond_cases()) {
        algo_settings_t s = mala_settings(5, 5, 1.0, 1);
        s.mala_settings.precond_mat = bad.matrix;
        cases.push_back({std::string("precond ") + bad.label, s, vec({0.1, 0.2}), bad.message_part});
    }
    {
        // With bounds the proposal and its correction would use different covariances.
        algo_settings_t s = mala_settings(5, 5, 1.0, 1);
        wide_bounded_target().set_bounds(s);
        s.mala_settings.precond_mat = mat2(1.0, 0.3, 0.3, 1.0);
        cases.push_back({"bounds with non-diagonal precond", s, vec({1.0, 0.5}), "diagonal"});
    }
    {
        algo_settings_t s = mala_settings(5, 5, 1.0, 1);
        wide_bounded_target().set_bounds(s);
        cases.push_back({"start below the lower bound", s, vec({-0.5, 0.5}), "outside"});
        cases.push_back({"start above the upper bound", s, vec({1.0, 10.5}), "outside"});  // upper bound 10
    }
    for (auto& c : cases) {
        expect_refused_before_any_call(
            c.label,
            [&](grad_log_kernel_t kernel) {
                Mat_t draws;
                mcmc::mala(c.x0, kernel, draws, nullptr, c.settings);
            },
            c.message_part);
    }
}

// Inputs that must still run: a matrix of the wrong size falls back to the identity; bounds go
// with a diagonal preconditioner; a start exactly on a bound is allowed.
TEST(MalaInput, AcceptedEdgeInputsRun)
{
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    algo_settings_t plain = mala_settings(5, 20, 1.0, 3);
    algo_settings_t wrong_size = plain;
    wrong_size.mala_settings.precond_mat = Mat_t::Identity(3, 3) * 5.0;
    Mat_t a, b;
    mcmc::mala(vec({0.0, 0.0}), kernel, a, nullptr, plain);
    mcmc::mala(vec({0.0, 0.0}), kernel, b, nullptr, wrong_size);
    EXPECT_TRUE(same(a, b));

    algo_settings_t bounded = mala_settings(5, 20, 0.5, 3);
    wide_bounded_target().set_bounds(bounded);
    bounded.mala_settings.precond_mat = mat2(2.0, 0.0, 0.0, 0.5);
    Mat_t c;
    EXPECT_NO_THROW(mcmc::mala(vec({0.0, 0.0}), wide_bounded_target().target().kernel(), c, nullptr, bounded));
    EXPECT_EQ(c.rows(), 20);
    EXPECT_TRUE(c.allFinite());
}

// ---------------------------------------------------------------------------------------
// Statistics

TEST(MalaStatistics, RecoversACorrelatedGaussianWithAPreconditioner)
{
    algo_settings_t settings = mala_settings(1000, 20000, 1.2, 11);
    settings.mala_settings.precond_mat = corr_cov();
    Mat_t draws;
    mcmc::mala(vec({0.0, 0.0}), gaussian_target(corr_mean(), corr_cov()).kernel(), draws, nullptr, settings);
    expect_moments_2d(draws, corr_mean(), corr_cov(), "MALA");
}

// Through box constraints; the target is only ever called inside its support.
TEST(MalaStatistics, RecoversABoundedTargetThroughBoxConstraints)
{
    const bounded_target_t target = wide_bounded_target();
    algo_settings_t settings = mala_settings(1000, 30000, 0.6, 12);
    target.set_bounds(settings);
    auto n_outside = std::make_shared<size_t>(0);
    Mat_t draws;
    mcmc::mala(target.mean(), support_checking(target, n_outside), draws, nullptr, settings);
    expect_bounded_target_moments(target, draws, "MALA bounded");
    EXPECT_EQ(*n_outside, 0u);
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

TEST(MalaDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    for (const auto& c : bad_kernel_cases()) {
        algo_settings_t settings = mala_settings(50, 300, 2.0, 5);
        Mat_t draws;
        ASSERT_NO_THROW(mcmc::mala(vec({0.0}), bad_kernel(c), draws, nullptr, settings)) << c.label;
        EXPECT_TRUE(draws.allFinite()) << c.label;
        EXPECT_TRUE((draws.col(0).array() <= 1.5).all()) << c.label << ": accepted a point of the bad region";
    }
}

// A kernel that is NaN everywhere but at the start never lets the chain move.
TEST(MalaDivergence, NanEverywhereButTheStartKeepsTheStart)
{
    const fp_t x0 = 0.25;
    const grad_log_kernel_t kernel = [x0](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
        if (g) {
            *g = -x;
        }
        return x(0) == x0 ? -0.5 : nan_val;
    };
    algo_settings_t settings = mala_settings(10, 30, 1.0, 6);
    Mat_t draws;
    mcmc::mala(vec({x0}), kernel, draws, nullptr, settings);
    EXPECT_TRUE((draws.array() == x0).all());
    EXPECT_EQ(settings.mala_settings.n_accept_draws, 0u);
}

}  // namespace
