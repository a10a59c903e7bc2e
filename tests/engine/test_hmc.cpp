// HMC: trajectories of zero length, the chain against an independent re-computation, the order of
// kernel calls, the private random engine, refused inputs, statistics and divergent kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gradient_test_support.hpp"
#include "mcmc/hmc.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::hmc_impl;

algo_settings_t hmc_settings(size_t n_burnin, size_t n_keep, fp_t step_size, size_t n_leap_steps, uint64_t seed)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    s.hmc_settings.n_burnin_draws = n_burnin;
    s.hmc_settings.n_keep_draws = n_keep;
    s.hmc_settings.step_size = step_size;
    s.hmc_settings.n_leap_steps = n_leap_steps;
    return s;
}

// Without leap-frog steps the proposal is the current state with its own momentum: the energy
// difference is exactly 0, so every iteration accepts and every row is the start. The count is
// held in 32 bits, so 2^32 steps are no steps either.
TEST(HmcRun, NoLeapFrogStepsKeepTheStartAndAcceptEveryIteration)
{
    const ColVec_t x0 = vec({0.3, -1.7});
    for (const size_t n_leap_steps : {size_t{0}, size_t{1} << 32}) {
        algo_settings_t settings = hmc_settings(4, 25, 0.7, n_leap_steps, 8);
        settings.hmc_settings.precond_mat = mat2(2.0, 0.5, 0.5, 1.0);
        auto log = std::make_shared<call_log_t>();
        Mat_t draws;
        mcmc::hmc(x0, recording(gaussian_target(corr_mean(), corr_cov()).kernel(), log), draws, nullptr, settings);
        ASSERT_EQ(draws.rows(), 25) << n_leap_steps;
        for (Eigen::Index r = 0; r < draws.rows(); ++r) {
            EXPECT_TRUE(same(row_of(draws, static_cast<size_t>(r)), x0)) << n_leap_steps << " row " << r;
        }
        EXPECT_EQ(settings.hmc_settings.n_accept_draws, 25u) << n_leap_steps;
        // One value call at the start and one per iteration, no gradient.
        EXPECT_EQ(log->count(true), 0u) << n_leap_steps;
        EXPECT_EQ(log->count(false), 1u + 29u) << n_leap_steps;
    }
}

// A one-dimensional chain recomputed with scalar arithmetic and reference draws; the stored rows
// must agree to the bit. The mass enters the momentum, the position step and the kinetic energy;
// with a bound the force is the target's gradient times the inverse Jacobian, the potential
// includes the log Jacobian and the rows are mapped back.
TEST(HmcRun, MatchesAnIndependentRecomputationBitForBit)
{
    struct Case {
        const char* label;
        scalar_space_t space;
        fp_t eps, m, t0;
    };
    const Case cases[] = {
        {"N(0, 1), mass 2.5", {false}, 0.6, 2.5, -0.8},
        {"Gamma(3, 1) behind a lower bound, mass 0.7", {true}, 0.3, 0.7, 2.5},
    };
    const size_t n_burnin = 10, n_keep = 40;
    const int n_leap = 3;
    for (const auto& c : cases) {
        const scalar_space_t& sp = c.space;
        const fp_t eps = c.eps, m = c.m;
        algo_settings_t settings = hmc_settings(n_burnin, n_keep, eps, n_leap, 77);
        settings.hmc_settings.precond_mat = Mat_t::Constant(1, 1, m);
        sp.set_bounds(settings);
        Mat_t draws;
        mcmc::hmc(vec({c.t0}), sp.kernel(), draws, nullptr, settings);

        const fp_t m_inv = 1.0 / m;
        auto U = [&](fp_t x) { return -sp.box(x); };
        auto K = [&](fp_t p) { return p * (m_inv * p) / 2.0; };
        auto half_step = [&](fp_t x, fp_t p) {
            const fp_t g = sp.grad(sp.to_t(x));
            return sp.bounded ? p + ((eps * sp.inv_jacobian(x)) * g) / 2.0 : p + (eps * g) / 2.0;
        };

        rand_engine_t engine = settings.rand_engine;
        fp_t x = sp.to_x(c.t0);
        fp_t prev_U = U(x);
        size_t n_accept = 0, n_reject = 0, n_burnin_accept = 0;
        for (size_t it = 0; it < n_burnin + n_keep; ++it) {
            fp_t p = std::sqrt(m) * ref_normal(engine);
            const fp_t prev_K = K(p);
            fp_t y = x;
            for (int s = 0; s < n_leap; ++s) {
                p = half_step(y, p);
                y = y + (eps * m_inv) * p;
                p = half_step(y, p);
            }
            fp_t prop_U = U(y);
            prop_U = std::isfinite(prop_U) ? prop_U : inf_val;
            const fp_t comp_val = (prev_U + prev_K) - (prop_U + K(p));
            const bool accept = comp_val > std::log(ref_uniform(engine));
            if (accept) {
                x = y;
                prev_U = prop_U;
            }
            if (it < n_burnin) {
                n_burnin_accept += accept ? 1 : 0;
            } else {
                (accept ? n_accept : n_reject) += 1;
                ASSERT_EQ(row_of(draws, it - n_burnin)(0), sp.to_t(x)) << c.label << " row " << it - n_burnin;
            }
        }
        EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accept) << c.label;
        EXPECT_GT(n_accept, 0u) << c.label;
        EXPECT_GT(n_reject, 0u) << c.label;
        EXPECT_GT(n_burnin_accept, 0u) << c.label;
    }
}

// Per iteration: 2 L gradient calls, in pairs per leap-frog step (the end of one step is
// evaluated again at the start of the next), then one value call at the trajectory's end.
TEST(HmcRun, KernelCallsComeInTheExpectedOrder)
{
    const size_t n_burnin = 2, n_keep = 5, n_total = n_burnin + n_keep, L = 3;
    const size_t per_iter = 2 * L + 1;
    algo_settings_t settings = hmc_settings(n_burnin, n_keep, 0.9, L, 17);
    auto log = std::make_shared<call_log_t>();
    const ColVec_t x0 = vec({0.3, -1.1});
    Mat_t draws;
    mcmc::hmc(x0, recording(gaussian_target(corr_mean(), corr_cov()).kernel(), log), draws, nullptr, settings);

    const auto& c = log->calls;
    ASSERT_EQ(c.size(), 1 + per_iter * n_total);
    EXPECT_FALSE(c[0].gradient);
    EXPECT_TRUE(same(c[0].point, x0));

    ColVec_t current = x0;
    size_t n_accept = 0;
    for (size_t k = 0; k < n_total; ++k) {
        const size_t base = 1 + per_iter * k;
        for (size_t i = 0; i < 2 * L; ++i) {
            EXPECT_TRUE(c[base + i].gradient) << "iteration " << k << " call " << i;
        }
        for (size_t s = 0; s + 1 < L; ++s) {
            const auto& step_end = c[base + 2 * s + 1];
            EXPECT_TRUE(same(step_end.point, c[base + 2 * s + 2].point)) << "iteration " << k << " step " << s;
        }
        const auto& value_call = c[base + 2 * L];
        EXPECT_FALSE(value_call.gradient) << "iteration " << k;
        EXPECT_TRUE(same(c[base].point, current)) << "iteration " << k;
        EXPECT_TRUE(same(value_call.point, c[base + 2 * L - 1].point)) << "iteration " << k;

        const ColVec_t next = (k + 1 < n_total) ? c[base + per_iter].point : row_of(draws, n_keep - 1);
        ASSERT_TRUE(same(next, current) || same(next, value_call.point)) << "iteration " << k;
        if (k >= n_burnin) {
            EXPECT_TRUE(same(row_of(draws, k - n_burnin), next));
            n_accept += same(next, value_call.point) ? 1 : 0;
        }
        current = next;
    }
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accept);
}

// The run draws from a private copy: the caller's engine stays put, so a second run repeats the
// first; only the acceptance count is written back. A null record behaves as a default one.
TEST(HmcRun, RunsOnAPrivateCopyOfTheEngine)
{
    algo_settings_t settings = hmc_settings(20, 50, 0.5, 4, 99);
    settings.hmc_settings.n_accept_draws = 12345;
    const rand_engine_t engine_before = settings.rand_engine;
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();

    Mat_t first, second;
    EXPECT_TRUE(mcmc::hmc(vec({0.0, 0.0}), kernel, first, nullptr, settings));
    EXPECT_EQ(settings.rand_engine, engine_before);
    const size_t n_accept = settings.hmc_settings.n_accept_draws;
    EXPECT_LE(n_accept, 50u);
    mcmc::hmc(vec({0.0, 0.0}), kernel, second, nullptr, settings);
    EXPECT_TRUE(same(first, second));
    EXPECT_EQ(settings.hmc_settings.n_accept_draws, n_accept);

    algo_settings_t defaults;
    Mat_t with_defaults, with_null;
    mcmc::hmc(vec({0.5, 0.5}), kernel, with_defaults, nullptr, defaults);
    EXPECT_TRUE(hmc_impl(vec({0.5, 0.5}), kernel, with_null, nullptr, nullptr));
    EXPECT_TRUE(same(with_null, with_defaults));
}

// ---------------------------------------------------------------------------------------
// Inputs

TEST(HmcInput, RefusedInputsFailBeforeAnyKernelCall)
{
    struct Case {
        std::string label;
        algo_settings_t settings;
        ColVec_t x0;
        std::string message_part;
    };
    std::vector<Case> cases;
    for (const auto& bad : bad_precond_cases()) {
        algo_settings_t s = hmc_settings(5, 5, 0.5, 2, 1);
        s.hmc_settings.precond_mat = bad.matrix;
        cases.push_back({std::string("precond ") + bad.label, s, vec({0.1, 0.2}), bad.message_part});
    }
    algo_settings_t bounded = hmc_settings(5, 5, 0.5, 2, 1);
    wide_bounded_target().set_bounds(bounded);
    cases.push_back({"start below the lower bound", bounded, vec({-0.5, 3.0}), "outside"});
    cases.push_back({"start above the upper bound", bounded, vec({1.0, 10.5}), "outside"});  // upper bound 10

    for (auto& c : cases) {
        expect_refused_before_any_call(
            c.label,
            [&](grad_log_kernel_t kernel) {
                Mat_t draws;
                mcmc::hmc(c.x0, kernel, draws, nullptr, c.settings);
            },
            c.message_part);
    }
}

// A matrix of the wrong size falls back to the identity; bounds go with any valid mass matrix;
// a start exactly on a bound is allowed.
TEST(HmcInput, AcceptedEdgeInputsRun)
{
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    algo_settings_t plain = hmc_settings(5, 20, 0.5, 3, 3);
    algo_settings_t wrong_size = plain;
    wrong_size.hmc_settings.precond_mat = Mat_t::Identity(3, 3) * 5.0;
    Mat_t a, b;
    mcmc::hmc(vec({0.0, 0.0}), kernel, a, nullptr, plain);
    mcmc::hmc(vec({0.0, 0.0}), kernel, b, nullptr, wrong_size);
    EXPECT_TRUE(same(a, b));

    algo_settings_t bounded = hmc_settings(5, 20, 0.3, 3, 3);
    wide_bounded_target().set_bounds(bounded);
    bounded.hmc_settings.precond_mat = mat2(2.0, 0.3, 0.3, 1.0);
    Mat_t c;
    EXPECT_NO_THROW(mcmc::hmc(vec({0.0, 3.0}), wide_bounded_target().target().kernel(), c, nullptr, bounded));
    EXPECT_EQ(c.rows(), 20);
    EXPECT_TRUE(c.allFinite());
}

// ---------------------------------------------------------------------------------------
// Statistics

// The mass matrix is the target's precision, so the momentum and the position step both carry it.
TEST(HmcStatistics, RecoversACorrelatedGaussianWithAMassMatrix)
{
    algo_settings_t settings = hmc_settings(1000, 10000, 0.5, 5, 21);
    settings.hmc_settings.precond_mat = corr_cov().inverse();
    Mat_t draws;
    mcmc::hmc(vec({0.0, 0.0}), gaussian_target(corr_mean(), corr_cov()).kernel(), draws, nullptr, settings);
    expect_moments_2d(draws, corr_mean(), corr_cov(), "HMC");
}

TEST(HmcStatistics, RecoversABoundedTargetThroughBoxConstraints)
{
    const bounded_target_t target = wide_bounded_target();
    algo_settings_t settings = hmc_settings(1000, 10000, 0.4, 3, 22);
    target.set_bounds(settings);
    auto n_outside = std::make_shared<size_t>(0);
    Mat_t draws;
    mcmc::hmc(target.mean(), support_checking(target, n_outside), draws, nullptr, settings);
    expect_bounded_target_moments(target, draws, "HMC bounded");
    EXPECT_EQ(*n_outside, 0u);
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

TEST(HmcDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    for (const auto& c : bad_kernel_cases()) {
        algo_settings_t settings = hmc_settings(50, 300, 1.5, 4, 5);
        Mat_t draws;
        ASSERT_NO_THROW(mcmc::hmc(vec({0.0}), bad_kernel(c), draws, nullptr, settings)) << c.label;
        EXPECT_TRUE(draws.allFinite()) << c.label;
        if (c.spoil_value) {
            EXPECT_TRUE((draws.col(0).array() <= 1.5).all()) << c.label << ": accepted a point of the bad region";
        }
    }
}

// A start whose log density is -inf has potential +inf: the first finite proposal is accepted.
TEST(HmcDivergence, StartWithMinusInfiniteDensityMovesOnTheFirstIteration)
{
    const grad_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
        if (g) {
            *g = -x;
        }
        return x(0) == 4.0 ? -inf_val : -(x(0) * x(0)) / 2.0;
    };
    algo_settings_t settings = hmc_settings(0, 5, 0.5, 2, 6);
    Mat_t draws;
    mcmc::hmc(vec({4.0}), kernel, draws, nullptr, settings);
    EXPECT_NE(draws(0, 0), 4.0);
    EXPECT_TRUE(draws.allFinite());
}

}  // namespace
