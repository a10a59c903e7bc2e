// MALA: the proposal correction, the chain against an independent re-computation, the order of
// kernel calls, the private random engine, refused inputs, statistics and divergent kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gradient_sampler_checks.hpp"
#include "mcmc/exact/mala.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::mala_mean_fn_t;
using mcmc::internal::mala_prop_adjustment;

const gradient_sampler_t<mcmc::mala_settings_t> mala_sampler{"MALA", &algo_settings_t::mala_settings, mcmc::mala,
                                                             mcmc::internal::mala_impl};

algo_settings_t mala_settings(size_t n_burnin, size_t n_keep, fp_t step_size, uint64_t seed)
{
    algo_settings_t s = mala_sampler.record(n_burnin, n_keep, seed);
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
    const scalar_chain_case_t cases[] = {
        {"N(0, 1), preconditioner 1.7", {false}, 0.9, 1.7, 0.4},
        {"Gamma(3, 1) behind a lower bound, preconditioner 0.8", {true}, 0.5, 0.8, 2.5},
    };
    for (const auto& c : cases) {
        const scalar_space_t& sp = c.space;
        const fp_t eps = c.eps, m = c.m;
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

        expect_matches_a_scalar_recomputation(
            mala_sampler, c, mala_settings(10, 40, eps, 2024), sp.box(sp.to_x(c.t0)),
            [&](fp_t x, fp_t lp, rand_engine_t& engine) -> scalar_proposal_t {
                const fp_t z = ref_normal(engine);
                const fp_t scale =
                    sp.bounded ? (eps * std::sqrt(sp.inv_jacobian(x))) * std::sqrt(m) : eps * std::sqrt(m);
                const fp_t prop = mean_at(x) + scale * z;
                fp_t prop_lp = sp.box(prop);
                prop_lp = std::isfinite(prop_lp) ? prop_lp : -inf;
                return {prop, prop_lp, (prop_lp - lp) + (log_q(x, prop) - log_q(prop, x))};
            });
    }
}

// Per iteration: gradient at the current point (proposal mean), value at the proposal, gradient
// at the proposal, gradient at the current point; one value call at the start before all.
TEST(MalaRun, KernelCallsComeInTheExpectedOrder)
{
    expect_fixed_kernel_calls_per_iteration(
        mala_sampler, mala_settings(2, 5, 0.8, 7), 4,
        [](const std::vector<kernel_call_t>& c, size_t base, const ColVec_t& current, size_t k) {
            const auto& g_prev = c[base];
            const auto& v_prop = c[base + 1];
            const auto& g_prop = c[base + 2];
            const auto& g_prev2 = c[base + 3];
            EXPECT_TRUE(g_prev.gradient && !v_prop.gradient && g_prop.gradient && g_prev2.gradient)
                << "iteration " << k;
            EXPECT_TRUE(same(g_prev.point, current)) << "iteration " << k;
            EXPECT_TRUE(same(g_prev2.point, current)) << "iteration " << k;
            EXPECT_TRUE(same(g_prop.point, v_prop.point)) << "iteration " << k;
            return v_prop.point;
        });
}

TEST(MalaRun, RunsOnAPrivateCopyOfTheEngine)
{
    expect_runs_on_a_private_copy_of_the_engine(mala_sampler, mala_settings(20, 50, 1.0, 99));
}

// ---------------------------------------------------------------------------------------
// Inputs

TEST(MalaInput, RefusedInputsFailBeforeAnyKernelCall)
{
    const algo_settings_t base = mala_settings(5, 5, 1.0, 1);
    auto cases = bad_precond_refusals(mala_sampler, base);
    {
        // With bounds the proposal and its correction would use different covariances.
        algo_settings_t s = base;
        wide_bounded_target().set_bounds(s);
        s.mala_settings.precond_mat = mat2(1.0, 0.3, 0.3, 1.0);
        cases.push_back({"bounds with non-diagonal precond", s, vec({1.0, 0.5}), "diagonal"});
    }
    add_start_outside_bounds_refusals(cases, base, vec({-0.5, 0.5}));
    expect_each_refused_before_any_call(mala_sampler, cases);
}

// Inputs that must still run: a matrix of the wrong size falls back to the identity; bounds go
// with a diagonal preconditioner; a start exactly on a bound is allowed.
TEST(MalaInput, AcceptedEdgeInputsRun)
{
    expect_wrong_sized_preconditioner_falls_back_to_the_identity(mala_sampler, mala_settings(5, 20, 1.0, 3));
    expect_bounded_run_with_a_preconditioner(mala_sampler, mala_settings(5, 20, 0.5, 3), mat2(2.0, 0.0, 0.0, 0.5),
                                             vec({0.0, 0.0}));
}

// ---------------------------------------------------------------------------------------
// Statistics

TEST(MalaStatistics, RecoversACorrelatedGaussianWithAPreconditioner)
{
    algo_settings_t settings = mala_settings(1000, 20000, 1.2, 11);
    settings.mala_settings.precond_mat = corr_cov();
    expect_recovers_the_correlated_gaussian(mala_sampler, settings, "MALA");
}

TEST(MalaStatistics, RecoversABoundedTargetThroughBoxConstraints)
{
    expect_recovers_the_bounded_target(mala_sampler, wide_bounded_target(), mala_settings(1000, 30000, 0.6, 12),
                                       "MALA bounded");
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

// Every kernel of the table, a spoiled gradient included, keeps MALA out of the bad region.
TEST(MalaDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    expect_bad_kernels_keep_the_draws_finite(
        mala_sampler, mala_settings(50, 300, 2.0, 5),
        [](const bad_kernel_case_t& c, const Mat_t& draws, const algo_settings_t&) {
            expect_no_draw_in_the_bad_region(draws, c.label, "accepted");
        });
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
