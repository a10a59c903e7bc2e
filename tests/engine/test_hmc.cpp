// HMC: trajectories of zero length, the chain against an independent re-computation, the order of
// kernel calls, the private random engine, refused inputs, statistics and divergent kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "gradient_sampler_checks.hpp"
#include "mcmc/exact/hmc.hpp"

namespace {

using namespace gradient_test;

const gradient_sampler_t<mcmc::hmc_settings_t> hmc_sampler{"HMC", &algo_settings_t::hmc_settings, mcmc::hmc,
                                                           mcmc::internal::hmc_impl};

algo_settings_t hmc_settings(size_t n_burnin, size_t n_keep, fp_t step_size, size_t n_leap_steps, uint64_t seed)
{
    algo_settings_t s = hmc_sampler.record(n_burnin, n_keep, seed);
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
    const scalar_chain_case_t cases[] = {
        {"N(0, 1), mass 2.5", {false}, 0.6, 2.5, -0.8},
        {"Gamma(3, 1) behind a lower bound, mass 0.7", {true}, 0.3, 0.7, 2.5},
    };
    const int n_leap = 3;
    for (const auto& c : cases) {
        const scalar_space_t& sp = c.space;
        const fp_t eps = c.eps, m = c.m;
        const fp_t m_inv = 1.0 / m;
        auto U = [&](fp_t x) { return -sp.box(x); };
        auto K = [&](fp_t p) { return p * (m_inv * p) / 2.0; };
        auto half_step = [&](fp_t x, fp_t p) {
            const fp_t g = sp.grad(sp.to_t(x));
            return sp.bounded ? p + ((eps * sp.inv_jacobian(x)) * g) / 2.0 : p + (eps * g) / 2.0;
        };

        expect_matches_a_scalar_recomputation(
            hmc_sampler, c, hmc_settings(10, 40, eps, n_leap, 77), U(sp.to_x(c.t0)),
            [&](fp_t x, fp_t prev_U, rand_engine_t& engine) -> scalar_proposal_t {
                fp_t p = std::sqrt(m) * ref_normal(engine);
                const fp_t prev_K = K(p);
                fp_t y = x;
                for (int s = 0; s < n_leap; ++s) {
                    p = half_step(y, p);
                    y = y + (eps * m_inv) * p;
                    p = half_step(y, p);
                }
                fp_t prop_U = U(y);
                prop_U = std::isfinite(prop_U) ? prop_U : inf;
                return {y, prop_U, (prev_U + prev_K) - (prop_U + K(p))};
            });
    }
}

// Per iteration: 2 L gradient calls, in pairs per leap-frog step (the end of one step is
// evaluated again at the start of the next), then one value call at the trajectory's end.
TEST(HmcRun, KernelCallsComeInTheExpectedOrder)
{
    const size_t L = 3;
    expect_fixed_kernel_calls_per_iteration(
        hmc_sampler, hmc_settings(2, 5, 0.9, L, 17), 2 * L + 1,
        [&](const std::vector<kernel_call_t>& c, size_t base, const ColVec_t& current, size_t k) {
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
            return value_call.point;
        });
}

TEST(HmcRun, RunsOnAPrivateCopyOfTheEngine)
{
    expect_runs_on_a_private_copy_of_the_engine(hmc_sampler, hmc_settings(20, 50, 0.5, 4, 99));
}

// ---------------------------------------------------------------------------------------
// Inputs

TEST(HmcInput, RefusedInputsFailBeforeAnyKernelCall)
{
    const algo_settings_t base = hmc_settings(5, 5, 0.5, 2, 1);
    auto cases = bad_precond_refusals(hmc_sampler, base);
    add_start_outside_bounds_refusals(cases, base, vec({-0.5, 3.0}));
    expect_each_refused_before_any_call(hmc_sampler, cases);
}

// A matrix of the wrong size falls back to the identity; bounds go with any valid mass matrix;
// a start exactly on a bound is allowed.
TEST(HmcInput, AcceptedEdgeInputsRun)
{
    expect_wrong_sized_preconditioner_falls_back_to_the_identity(hmc_sampler, hmc_settings(5, 20, 0.5, 3, 3));
    expect_bounded_run_with_a_preconditioner(hmc_sampler, hmc_settings(5, 20, 0.3, 3, 3), mat2(2.0, 0.3, 0.3, 1.0),
                                             vec({0.0, 3.0}));
}

// ---------------------------------------------------------------------------------------
// Statistics

// The mass matrix is the target's precision, so the momentum and the position step both carry it.
TEST(HmcStatistics, RecoversACorrelatedGaussianWithAMassMatrix)
{
    algo_settings_t settings = hmc_settings(1000, 10000, 0.5, 5, 21);
    settings.hmc_settings.precond_mat = corr_cov().inverse();
    expect_recovers_the_correlated_gaussian(hmc_sampler, settings, "HMC");
}

TEST(HmcStatistics, RecoversABoundedTargetThroughBoxConstraints)
{
    expect_recovers_the_bounded_target(hmc_sampler, wide_bounded_target(), hmc_settings(1000, 10000, 0.4, 3, 22),
                                       "HMC bounded");
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

TEST(HmcDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    expect_bad_kernels_keep_the_draws_finite(
        hmc_sampler, hmc_settings(50, 300, 1.5, 4, 5),
        [](const bad_kernel_case_t& c, const Mat_t& draws, const algo_settings_t&) {
            if (c.spoil_value) {
                expect_no_draw_in_the_bad_region(draws, c.label, "accepted");
            }
        });
}

// A start whose log density is -inf has potential +inf: the first finite proposal is accepted.
TEST(HmcDivergence, StartWithMinusInfiniteDensityMovesOnTheFirstIteration)
{
    const grad_log_kernel_t kernel = [](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
        if (g) {
            *g = -x;
        }
        return x(0) == 4.0 ? -inf : -(x(0) * x(0)) / 2.0;
    };
    algo_settings_t settings = hmc_settings(0, 5, 0.5, 2, 6);
    Mat_t draws;
    mcmc::hmc(vec({4.0}), kernel, draws, nullptr, settings);
    EXPECT_NE(draws(0, 0), 4.0);
    EXPECT_TRUE(draws.allFinite());
}

}  // namespace
