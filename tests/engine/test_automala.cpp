// autoMALA: the leap-frog step and the step-size search on hand-derived examples, searches that
// must end early, whole runs against an independent re-computation, kernel calls, the private
// engine, refused inputs, the bounds error, statistics and divergent kernels.
//
// On N(0, 1) from x = 0 with momentum 1 and identity mass, one leap-frog step of size e lands at
// x' = e with returned momentum -(1 - e^2/2) and log kernel -e^2/2; its log ratio is -e^4/8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "gradient_sampler_checks.hpp"
#include "mcmc/exact/automala.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::automala_leap_frog;
using mcmc::internal::automala_log_ratio;
using mcmc::internal::automala_select_step_size;

const gradient_sampler_t<mcmc::automala_settings_t> automala_sampler{
    "autoMALA", &algo_settings_t::automala_settings, mcmc::automala, mcmc::internal::automala_impl};

algo_settings_t automala_settings(size_t n_adapt, size_t n_burnin, size_t n_keep, fp_t step_size, uint64_t seed)
{
    algo_settings_t s = automala_sampler.record(n_burnin, n_keep, seed);
    s.automala_settings.n_adapt_draws = n_adapt;
    s.automala_settings.step_size = step_size;
    return s;
}

const Mat_t identity_1 = Mat_t::Identity(1, 1);

// ---------------------------------------------------------------------------------------
// Leap-frog step

TEST(AutomalaLeapFrog, OneStepOfAStandardNormal)
{
    auto log = std::make_shared<call_log_t>();
    const auto kernel = recording(std_normal_1d().kernel(), log);
    const auto r = automala_leap_frog(vec({0.0}), nullptr, vec({1.0}), identity_1, 1.0, kernel, false);
    EXPECT_TRUE(same(r.x_prime, vec({1.0})));
    EXPECT_TRUE(same(r.p_prime, vec({-0.5})));
    EXPECT_EQ(r.logp, -0.5);
    EXPECT_NEAR(automala_log_ratio(0.0, r.logp, vec({1.0}), r.p_prime, identity_1), -0.125, 1e-15);
    // Two gradient calls: at the start (value unused), then at the end (value is logp).
    ASSERT_EQ(log->calls.size(), 2u);
    EXPECT_TRUE(log->calls[0].gradient && log->calls[1].gradient);
    EXPECT_TRUE(same(log->calls[0].point, vec({0.0})));
    EXPECT_TRUE(same(log->calls[1].point, vec({1.0})));
}

TEST(AutomalaLeapFrog, BoundsAreRefusedBeforeAnyKernelCall)
{
    auto n_calls = std::make_shared<size_t>(0);
    try {
        automala_leap_frog(vec({0.0}), nullptr, vec({1.0}), identity_1, 1.0, counting_kernel(n_calls), true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bounds not yet supported for autoMALA.");
    }
    EXPECT_EQ(*n_calls, 0u);
}

// ---------------------------------------------------------------------------------------
// Step-size search

// Doubling k times costs k + 2 leap-frogs and returns 2^(k-1) e0; halving k times costs k + 1 and
// returns 2^-k e0; a first ratio between log a and log b costs one and returns e0.
TEST(AutomalaSearch, HandDerivedSearchesOnAStandardNormal)
{
    struct Case {
        const char* label;
        fp_t eps0, a, b;
        fp_t eps;
        fp_t j;
        size_t n_leap_frogs;
    };
    const Case cases[] = {
        {"ratio inside (log a, log b)", 1.0, 0.5, 0.9, 1.0, 0.0, 1},
        {"one doubling, step back", 1.0, 0.5, 0.8, 1.0, 0.0, 3},          // l(2) = -2 < log 0.8
        {"three halvings", 8.0, 0.5, 0.9, 1.0, -3.0, 4},                   // l(8), l(4), l(2) <= log 0.5
        {"three doublings, step back", 0.125, 0.5, 0.9, 0.5, 2.0, 5},      // l(1) = -1/8 < log 0.9
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<call_log_t>();
        const auto r = automala_select_step_size(vec({0.0}), vec({1.0}), c.a, c.b, c.eps0, 0.0, nullptr, identity_1,
                                                 recording(std_normal_1d().kernel(), log), false);
        EXPECT_TRUE(r.found) << c.label;
        EXPECT_EQ(r.eps, c.eps) << c.label;
        EXPECT_EQ(r.j, c.j) << c.label;
        EXPECT_TRUE(same(r.x_prime, vec({c.eps}))) << c.label;
        EXPECT_TRUE(same(r.p_prime, vec({-(1.0 - c.eps * c.eps / 2.0)}))) << c.label;
        EXPECT_EQ(r.logp_prime, -(c.eps * c.eps) / 2.0) << c.label;
        EXPECT_EQ(log->calls.size(), 2 * c.n_leap_frogs) << c.label;
        EXPECT_EQ(log->count(true), log->calls.size()) << c.label;
    }
}

// Searches that could never meet their stop tests end at once instead of running on: a NaN log
// ratio inside the loop (a divergence), or a step size that doubled to infinity or halved to 0.
// A NaN at the very first step is no search at all: e0 with j = 0.
TEST(AutomalaSearch, EndsEarlyOnDivergenceOrADegenerateStepSize)
{
    auto flat_until = [](fp_t edge) {
        return [edge](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
            if (g) {
                *g = vec({0.0});
            }
            return std::abs(x(0)) <= edge ? 0.0 : nan_val;
        };
    };
    const grad_log_kernel_t spike = [](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
        if (g) {
            *g = vec({0.0});
        }
        return x(0) == 0.0 ? 0.0 : -inf;
    };
    struct Case {
        const char* label;
        grad_log_kernel_t kernel;
        bool found;
        size_t min_leap_frogs, max_leap_frogs;
    };
    const Case cases[] = {
        // Flat, so the ratio is 0 and the search doubles: steps 1, 2, then 4 lands in the NaN region.
        {"NaN after two doublings", flat_until(3.0), false, 3, 3},
        {"NaN at the first step", flat_until(0.5), true, 1, 1},
        {"doubling to infinity", flat_until(inf), false, 1000, 1100},
        {"halving to zero", spike, false, 1000, 1100},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<call_log_t>();
        const auto r = automala_select_step_size(vec({0.0}), vec({1.0}), 0.5, 0.9, 1.0, 0.0, nullptr, identity_1,
                                                 recording(c.kernel, log), false);
        EXPECT_EQ(r.found, c.found) << c.label;
        const size_t n_leap_frogs = log->calls.size() / 2;
        EXPECT_GE(n_leap_frogs, c.min_leap_frogs) << c.label;
        EXPECT_LE(n_leap_frogs, c.max_leap_frogs) << c.label;
        if (c.found) {
            EXPECT_EQ(r.eps, 1.0) << c.label;
            EXPECT_EQ(r.j, 0.0) << c.label;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole runs

// Scalar re-implementation of a one-dimensional run with a diagonal preconditioner P = 16, so
// the momentum factor is M = 4: momenta are 4 z, the position step divides by 4 (exactly, as a
// power of two) and G is the log density of N(0, 16). Searches that end
// early make no move, but the iteration's last uniform is still drawn.
struct reference_chain_t {
    std::function<fp_t(fp_t)> log_k, grad;
    fp_t eps0;
    static constexpr fp_t m = 4.0;

    struct step_t {
        fp_t x, p, logp;
    };
    struct search_t {
        fp_t j;
        step_t step;
        bool found;
    };
    size_t n_leap_frogs = 0;

    step_t leap_frog(fp_t x, fp_t p, fp_t eps)
    {
        ++n_leap_frogs;
        const fp_t half = p + (0.5 * eps) * grad(x);
        const fp_t x1 = x + eps * (half / m);
        const fp_t logp = log_k(x1);
        return {x1, -(half + (0.5 * eps) * grad(x1)), logp};
    }
    static fp_t G(fp_t q) { return -0.5 * ((q / m) * (q / m) + 2.0 * std::log(m)); }
    static fp_t ratio(fp_t logp, const step_t& s, fp_t p) { return ((s.logp - logp) + G(s.p)) - G(p); }

    search_t search(fp_t x, fp_t p, fp_t a, fp_t b, fp_t logp)
    {
        fp_t eps = eps0;
        step_t s = leap_frog(x, p, eps);
        fp_t ell = ratio(logp, s, p);
        const int delta = (ell >= std::log(b) ? 1 : 0) - (ell <= std::log(a) ? 1 : 0);
        if (delta == 0) {
            return {0.0, s, true};
        }
        fp_t j = 0.0;
        while (true) {
            eps = (delta > 0) ? 2.0 * eps : 0.5 * eps;
            j += delta;
            if (!(eps > 0.0) || !std::isfinite(eps)) {
                return {j, s, false};
            }
            s = leap_frog(x, p, eps);
            ell = ratio(logp, s, p);
            if (std::isnan(ell)) {
                return {j, s, false};
            }
            if (delta > 0 && ell < std::log(b)) {
                return {j - 1.0, leap_frog(x, p, 0.5 * eps), true};
            }
            if (delta < 0 && ell > std::log(a)) {
                return {j, s, true};
            }
        }
    }
};

TEST(AutomalaRun, MatchesAnIndependentRecomputationBitForBit)
{
    struct Case {
        const char* label;
        std::function<fp_t(fp_t)> log_k;
        bool expect_cut_short;
    };
    const Case cases[] = {
        {"N(0, 1)", [](fp_t x) { return -(x * x) / 2.0; }, false},
        // NaN above 1.5: some searches meet a divergence inside their loop and end early.
        {"N(0, 1) spoiled above 1.5", [](fp_t x) { return x <= 1.5 ? -(x * x) / 2.0 : nan_val; }, true},
    };
    const size_t n_adapt = 3, n_burnin = 15, n_keep = 300;
    for (const auto& c : cases) {
        algo_settings_t settings = automala_settings(n_adapt, n_burnin, n_keep, 1.0, 606);
        settings.automala_settings.precond_mat = Mat_t::Constant(1, 1, 16.0);
        auto log = std::make_shared<call_log_t>();
        const auto log_k = c.log_k;
        const grad_log_kernel_t kernel = [log_k](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
            if (g) {
                *g = vec({-x(0)});
            }
            return log_k(x(0));
        };
        Mat_t draws;
        mcmc::automala(vec({0.3}), recording(kernel, log), draws, nullptr, settings);

        reference_chain_t ref{c.log_k, [](fp_t x) { return -x; }, 1.0};
        rand_engine_t engine = settings.rand_engine;
        fp_t x = 0.3, lp = c.log_k(x);
        size_t n_mismatched_j = 0, n_cut_short = 0, n_kept_accept = 0, n_burnin_accept = 0;
        for (size_t it = 0; it < n_burnin + n_keep; ++it) {
            const fp_t p = reference_chain_t::m * ref_normal(engine);
            const fp_t u1 = ref_uniform(engine), u2 = ref_uniform(engine);
            const fp_t a = std::min(u1, u2), b = std::max(u1, u2);
            const auto fwd = ref.search(x, p, a, b, lp);
            if (it < n_adapt) {
                continue;
            }
            bool reversible = fwd.found;
            if (fwd.found) {
                const auto rev = ref.search(fwd.step.x, fwd.step.p, a, b, fwd.step.logp);
                n_cut_short += rev.found ? 0 : 1;
                n_mismatched_j += (rev.found && rev.j != fwd.j) ? 1 : 0;
                reversible = rev.found && rev.j == fwd.j;
            } else {
                ++n_cut_short;
            }
            const fp_t alpha = ((fwd.step.logp - lp) + reference_chain_t::G(fwd.step.p)) - reference_chain_t::G(p);
            const fp_t z = ref_uniform(engine);
            if (reversible && alpha > std::log(z)) {
                x = fwd.step.x;
                lp = fwd.step.logp;
                n_kept_accept += (it >= n_burnin) ? 1 : 0;
                n_burnin_accept += (it < n_burnin) ? 1 : 0;
            }
            if (it >= n_burnin) {
                ASSERT_EQ(row_of(draws, it - n_burnin)(0), x) << c.label << " row " << it - n_burnin;
            }
        }
        EXPECT_EQ(settings.automala_settings.n_accept_draws, n_kept_accept) << c.label;
        // The chain exercised what it should: moves, refusals for unequal step sizes, early ends.
        EXPECT_GT(n_burnin_accept, 0u) << c.label;
        EXPECT_GT(n_mismatched_j, 0u) << c.label;
        EXPECT_EQ(n_cut_short > 0, c.expect_cut_short) << c.label;
        // Only the start is evaluated without a gradient.
        EXPECT_FALSE(log->calls[0].gradient);
        EXPECT_EQ(log->count(false), 1u) << c.label;
        if (!c.expect_cut_short) {
            EXPECT_EQ(log->count(true), 2 * ref.n_leap_frogs) << c.label;
        }
    }
}

// The adaptation phase only searches: the chain stays put and each iteration takes n normals and
// two uniforms. So 100 adapting iterations followed by 10 stored ones equal a run without
// adaptation from an engine advanced past those draws.
TEST(AutomalaRun, AdaptationIterationsOnlyConsumeTheirDraws)
{
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    const ColVec_t x0 = vec({0.7, -0.2});
    algo_settings_t adapting = automala_settings(100, 100, 10, 1.0, 12);
    Mat_t with_adaptation;
    mcmc::automala(x0, kernel, with_adaptation, nullptr, adapting);

    algo_settings_t skipped = automala_settings(0, 0, 10, 1.0, 12);
    for (int it = 0; it < 100; ++it) {
        ref_normal(skipped.rand_engine);
        ref_normal(skipped.rand_engine);
        ref_uniform(skipped.rand_engine);
        ref_uniform(skipped.rand_engine);
    }
    Mat_t without_adaptation;
    mcmc::automala(x0, kernel, without_adaptation, nullptr, skipped);

    ASSERT_EQ(with_adaptation.rows(), 10);
    EXPECT_TRUE(same(with_adaptation, without_adaptation));
    EXPECT_EQ(adapting.automala_settings.n_accept_draws, skipped.automala_settings.n_accept_draws);
    EXPECT_GT(adapting.automala_settings.n_accept_draws, 0u);
}

TEST(AutomalaRun, RunsOnAPrivateCopyOfTheEngine)
{
    expect_runs_on_a_private_copy_of_the_engine(automala_sampler, automala_settings(10, 20, 50, 1.0, 99));
}

// ---------------------------------------------------------------------------------------
// Inputs

// autoMALA takes no bounds at all (see BoundsFailInTheFirstLeapFrogStep), so its refusals are
// about the preconditioner and the adaptation length.
TEST(AutomalaInput, RefusedInputsFailBeforeAnyKernelCall)
{
    const ColVec_t x0 = vec({0.1, 0.2});
    auto cases = bad_precond_refusals(automala_sampler, automala_settings(2, 5, 5, 1.0, 1));
    {
        // The position step is defined for diagonal preconditioners only.
        algo_settings_t s = automala_settings(2, 5, 5, 1.0, 1);
        s.automala_settings.precond_mat = mat2(2.0, 0.5, 0.5, 1.0);
        cases.push_back({"non-diagonal precond", s, x0, "diagonal"});
    }
    // Stored iterations inside the adaptation phase would never be written.
    cases.push_back({"adaptation longer than burn-in", automala_settings(6, 5, 5, 1.0, 1), x0, "n_adapt_draws"});
    expect_each_refused_before_any_call(automala_sampler, cases);
}

// Bounds fail inside the first leap-frog step: after draws_out is resized and the start has been
// evaluated through the bounds, before any gradient; nothing is written back. A start outside
// the bounds meets the same error.
TEST(AutomalaInput, BoundsFailInTheFirstLeapFrogStep)
{
    for (const ColVec_t& x0 : {vec({5.0, 3.0}), vec({-1.0, 3.0})}) {
        algo_settings_t settings = automala_settings(2, 5, 7, 1.0, 1);
        wide_bounded_target().set_bounds(settings);
        settings.automala_settings.n_accept_draws = 12345;
        const rand_engine_t engine_before = settings.rand_engine;
        auto log = std::make_shared<call_log_t>();
        Mat_t draws;
        try {
            mcmc::automala(x0, recording(wide_bounded_target().target().kernel(), log), draws, nullptr, settings);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Bounds not yet supported for autoMALA.");
        }
        EXPECT_EQ(draws.rows(), 7);
        EXPECT_EQ(draws.cols(), 2);
        ASSERT_EQ(log->calls.size(), 1u);
        EXPECT_FALSE(log->calls[0].gradient);
        if (x0(0) > 0.0) {
            EXPECT_NEAR(log->calls[0].point(0), x0(0), 1e-12);
            EXPECT_NEAR(log->calls[0].point(1), x0(1), 1e-12);
        }
        EXPECT_EQ(settings.automala_settings.n_accept_draws, 12345u);
        EXPECT_EQ(settings.rand_engine, engine_before);
    }
}

// ---------------------------------------------------------------------------------------
// Statistics

TEST(AutomalaStatistics, RecoversACorrelatedGaussian)
{
    expect_recovers_the_correlated_gaussian(automala_sampler, automala_settings(100, 1000, 20000, 1.0, 51),
                                            "autoMALA");
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

TEST(AutomalaDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    expect_bad_kernels_keep_the_draws_finite(automala_sampler, automala_settings(10, 50, 300, 2.0, 5));
}

}  // namespace
