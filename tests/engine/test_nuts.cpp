// NUTS: the step-size search and the subtree builder driven by mock integrators, and whole runs:
// kernel calls per leaf and per adoption, the caller's engine and step size, adaptation edge
// cases, refused inputs, statistics and divergent kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "dual_averaging_reference.hpp"
#include "gradient_sampler_checks.hpp"
#include "mcmc/exact/nuts.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::leap_frog_fn_t;
using mcmc::internal::nuts_build_tree;
using mcmc::internal::nuts_find_initial_step_size;

const gradient_sampler_t<mcmc::nuts_settings_t> nuts_sampler{"NUTS", &algo_settings_t::nuts_settings, mcmc::nuts,
                                                             mcmc::internal::nuts_impl};

algo_settings_t nuts_settings(size_t n_burnin, size_t n_keep, uint64_t seed)
{
    return nuts_sampler.record(n_burnin, n_keep, seed);
}

// ---------------------------------------------------------------------------------------
// Mock integrator: moves the position by step * momentum (first coordinate), leaves the
// momentum alone unless told to flip it, and records each call with the engine's state.

struct leap_record_t {
    fp_t step_size;
    size_t n_leap_steps;
    ColVec_t start;
    rand_engine_t engine;
};

struct mock_integrator_t {
    std::vector<leap_record_t> calls;
    const rand_engine_t* engine = nullptr;
    size_t flip_momentum_at_call = static_cast<size_t>(-1);

    leap_frog_fn_t fn()
    {
        return [this](fp_t step, size_t n_leap, ColVec_t& pos, ColVec_t& mntm, void*) {
            calls.push_back({step, n_leap, pos, engine ? *engine : rand_engine_t()});
            pos(0) += step * mntm(0);
            if (calls.size() - 1 == flip_momentum_at_call) {
                mntm(0) = -mntm(0);
            }
        };
    }
};

// Box log kernel of the mocks: a function of the position, recorded; never asked for a gradient.
struct mock_kernel_t {
    std::function<fp_t(const ColVec_t&)> value;
    std::vector<ColVec_t> points;

    grad_log_kernel_t fn()
    {
        return [this](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
            EXPECT_EQ(grad, nullptr);
            points.push_back(x);
            return value(x);
        };
    }
};

struct tree_out_t {
    ColVec_t draw, draw_pos, draw_neg, mntm_pos, mntm_neg;
    size_t n_val = 99, s_val = 99, n_alpha_val = 99;
    fp_t alpha_val = -1.0;
};

tree_out_t build(int direction, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K, const ColVec_t& x,
                 const ColVec_t& p, mock_kernel_t& kernel, mock_integrator_t& integrator, size_t depth,
                 rand_engine_t& engine)
{
    tree_out_t o;
    integrator.engine = &engine;
    const Mat_t inv_m = Mat_t::Identity(x.size(), x.size());
    nuts_build_tree(direction, step_size, log_rand_val, prev_U, prev_K, x, p, inv_m, kernel.fn(), integrator.fn(),
                    depth, o.draw, o.draw_pos, o.draw_neg, o.mntm_pos, o.mntm_neg, o.n_val, o.s_val, o.alpha_val,
                    o.n_alpha_val, engine, nullptr);
    return o;
}

rand_engine_t advanced(rand_engine_t engine, unsigned long long n)
{
    engine.discard(n);
    return engine;
}

// ---------------------------------------------------------------------------------------
// Subtree builder

// One leaf: a single step of direction * step size, no random draw, and the slice, divergence
// and acceptance-statistic rules at their edges. K = p^2 / 2 with the identity mass.
TEST(NutsTree, DepthZeroBuildsOneLeafWithItsStatistics)
{
    struct Case {
        const char* label;
        int direction;
        fp_t log_rand_val, prev_U, prev_K;
        fp_t leaf_log_kernel;  // box log kernel at the leaf
        fp_t mntm;
        size_t n_val, s_val;
        fp_t alpha_val;
    };
    const Case cases[] = {
        {"lower energy: alpha 1", 1, -2.0, 1.0, 0.5, -0.5, 1.0, 1, 1, 1.0},
        {"higher energy: alpha exp(-2), outside the slice", -1, -2.0, 0.0, 0.5, -2.0, 1.0, 0, 1, std::exp(-2.0)},
        {"exactly on the slice level counts as inside", 1, -2.0, 1.5, 0.5, -1.5, 1.0, 1, 1, 1.0},
        {"1000 above the slice level diverges", 1, 0.0, 1000.0, 0.0, -1000.0, 0.0, 0, 0, 1.0},
        {"just under 1000 above does not", -1, 0.0, 999.5, 0.0, -999.5, 0.0, 0, 1, 1.0},
        {"NaN kernel: infinite potential", 1, -2.0, 0.0, 0.5, nan_val, 1.0, 0, 0, 0.0},
        {"+inf kernel: infinite potential", 1, -2.0, 0.0, 0.5, inf, 1.0, 0, 0, 0.0},
        {"NaN energy difference counts as rejected", 1, -2.0, inf, 0.5, nan_val, 1.0, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        mock_kernel_t kernel{[&](const ColVec_t&) { return c.leaf_log_kernel; }, {}};
        mock_integrator_t integrator;
        rand_engine_t engine(3);
        const rand_engine_t engine_before = engine;
        const tree_out_t o = build(c.direction, 0.25, c.log_rand_val, c.prev_U, c.prev_K, vec({1.0}), vec({c.mntm}),
                                   kernel, integrator, 0, engine);
        ASSERT_EQ(integrator.calls.size(), 1u) << c.label;
        EXPECT_EQ(integrator.calls[0].step_size, c.direction * 0.25) << c.label;
        EXPECT_EQ(integrator.calls[0].n_leap_steps, 1u) << c.label;
        EXPECT_EQ(kernel.points.size(), 1u) << c.label;
        EXPECT_EQ(engine, engine_before) << c.label;
        EXPECT_EQ(o.n_val, c.n_val) << c.label;
        EXPECT_EQ(o.s_val, c.s_val) << c.label;
        EXPECT_DOUBLE_EQ(o.alpha_val, c.alpha_val) << c.label;
        EXPECT_EQ(o.n_alpha_val, 1u) << c.label;
        const ColVec_t leaf = vec({1.0 + c.direction * 0.25 * c.mntm});
        EXPECT_TRUE(same(o.draw, leaf)) << c.label;
        EXPECT_TRUE(same(o.draw_pos, leaf)) << c.label;
        EXPECT_TRUE(same(o.draw_neg, leaf)) << c.label;
        EXPECT_TRUE(same(o.mntm_pos, vec({c.mntm}))) << c.label;
        EXPECT_TRUE(same(o.mntm_neg, vec({c.mntm}))) << c.label;
    }
}

// Depth 2 visits the states 1, 2, 3, 4 steps away in order. One uniform is drawn after leaf 2
// (first half), one after leaf 4 (second half), one for the root: post-order. Leaf 3 lies outside
// the slice, so the three choices have probabilities 1/2, 1 and 1/3; the candidate must follow
// them under the reference uniforms, for many engine states.
TEST(NutsTree, DepthTwoVisitsFourLeavesAndDrawsInPostOrder)
{
    const fp_t eps = 0.5;
    std::set<fp_t> candidates_seen;
    for (const int direction : {1, -1}) {
        for (uint64_t seed = 1; seed <= 24; ++seed) {
            const fp_t leaf3 = direction * 3 * eps;
            mock_kernel_t kernel{[&](const ColVec_t& x) { return x(0) == leaf3 ? -50.0 : 0.0; }, {}};
            mock_integrator_t integrator;
            rand_engine_t engine(seed);
            const rand_engine_t start = engine;
            const tree_out_t o = build(direction, eps, -10.0, 0.0, 0.5, vec({0.0}), vec({1.0}), kernel, integrator, 2,
                                       engine);

            ASSERT_EQ(integrator.calls.size(), 4u);
            for (size_t k = 0; k < 4; ++k) {
                EXPECT_EQ(integrator.calls[k].step_size, direction * eps);
                EXPECT_TRUE(same(integrator.calls[k].start, vec({direction * eps * static_cast<fp_t>(k)})));
                // No draw before leaf 3 starts; one draw between leaf 2 and leaf 3.
                EXPECT_EQ(integrator.calls[k].engine, advanced(start, k < 2 ? 0 : 1)) << "leaf " << k + 1;
            }
            EXPECT_EQ(engine, advanced(start, 3));

            rand_engine_t ref = start;
            const fp_t u1 = ref_uniform(ref), u2 = ref_uniform(ref), u3 = ref_uniform(ref);
            const fp_t leaf[5] = {0.0, direction * eps, direction * 2 * eps, leaf3, direction * 4 * eps};
            const fp_t cand_a = (1.0 / 2.0 > u1) ? leaf[2] : leaf[1];
            const fp_t cand_b = (1.0 / 1.0 > u2) ? leaf[4] : leaf[3];
            const fp_t cand = (1.0 / 3.0 > u3) ? cand_b : cand_a;
            EXPECT_TRUE(same(o.draw, vec({cand}))) << "seed " << seed;
            candidates_seen.insert(std::abs(cand));

            EXPECT_EQ(o.n_val, 3u);
            EXPECT_EQ(o.s_val, 1u);
            EXPECT_EQ(o.n_alpha_val, 4u);
            EXPECT_DOUBLE_EQ(o.alpha_val, 3.0 + std::exp(-50.0));
            const fp_t far = leaf[4], near = leaf[1];
            EXPECT_TRUE(same(o.draw_pos, vec({direction > 0 ? far : near})));
            EXPECT_TRUE(same(o.draw_neg, vec({direction > 0 ? near : far})));
        }
    }
    // The seeds reach every possible candidate: leaf 1, leaf 2 and leaf 4.
    EXPECT_EQ(candidates_seen.size(), 3u);
}

// A first half that stops is not followed by a second half, and no uniform is drawn at that node.
TEST(NutsTree, StoppedFirstHalfEndsTheSubtreeWithoutADraw)
{
    {
        // Depth 1, the first leaf diverges: one leaf, no draw.
        mock_kernel_t kernel{[](const ColVec_t&) { return nan_val; }, {}};
        mock_integrator_t integrator;
        rand_engine_t engine(4);
        const rand_engine_t start = engine;
        const tree_out_t o = build(1, 0.5, -10.0, 0.0, 0.5, vec({0.0}), vec({1.0}), kernel, integrator, 1, engine);
        EXPECT_EQ(integrator.calls.size(), 1u);
        EXPECT_EQ(engine, start);
        EXPECT_EQ(o.s_val, 0u);
        EXPECT_EQ(o.n_val, 0u);
        EXPECT_EQ(o.n_alpha_val, 1u);
        EXPECT_EQ(o.alpha_val, 0.0);
        EXPECT_TRUE(same(o.draw, vec({0.5})));
    }
    {
        // Depth 2: the momentum turns back at leaf 2, so the first half (depth 1) ends in a U-turn
        // after its own draw; the root builds no second half and draws nothing more.
        mock_kernel_t kernel{[](const ColVec_t&) { return 0.0; }, {}};
        mock_integrator_t integrator;
        integrator.flip_momentum_at_call = 1;
        rand_engine_t engine(4);
        const rand_engine_t start = engine;
        const tree_out_t o = build(1, 0.5, -10.0, 0.0, 0.5, vec({0.0}), vec({1.0}), kernel, integrator, 2, engine);
        EXPECT_EQ(integrator.calls.size(), 2u);
        EXPECT_EQ(engine, advanced(start, 1));
        EXPECT_EQ(o.s_val, 0u);
        EXPECT_EQ(o.n_val, 2u);
        EXPECT_EQ(o.n_alpha_val, 2u);
        EXPECT_TRUE(same(o.draw_pos, vec({1.0})));
        EXPECT_TRUE(same(o.mntm_pos, vec({-1.0})));
    }
}

// ---------------------------------------------------------------------------------------
// Step-size search

// The mock integrator puts the trial step size into the position, so the box log kernel
// -(s / scale)^2 gives the energy difference -(s / scale)^2: the search doubles while that stays
// above -ln 2. The second coordinate counts trials, to see that each continues from the last.
TEST(NutsSearch, DoublesUntilTheEnergyDropsAndEndsOnDegenerateTargets)
{
    struct Case {
        const char* label;
        fp_t start;
        std::function<fp_t(const ColVec_t&)> log_kernel;
        fp_t want;
        fp_t tolerance;
        size_t min_trials, max_trials;
    };
    auto quadratic = [](fp_t scale) {
        return [scale](const ColVec_t& x) { return -(x(0) / scale) * (x(0) / scale); };
    };
    const Case cases[] = {
        // 0.1, 0.2, 0.4, 0.8 keep the loss under ln 2; 1.6 does not.
        {"four doublings", 0.1, quadratic(1.0), 1.6, 1e-14, 5, 5},
        // The first trial already loses more than ln 2: the start comes back as exp(log(start)).
        {"first trial too large", 3.0, quadratic(1.0), std::exp(std::log(3.0)), 0.0, 1, 1},
        // A search that needs 1002 doublings from 2^-1000 to 4 must not be cut short.
        {"1002 doublings", std::ldexp(1.0, -1000), quadratic(4.0), 4.0, 1e-8, 1003, 1003},
        // No step size is ever too large on a flat target, and a zero step never moves: both end
        // with the fallback 1.0.
        {"constant density", 1.0, [](const ColVec_t&) { return 0.0; }, 1.0, 0.0, 1000, 1100},
        {"zero start", 0.0, quadratic(1.0), 1.0, 0.0, 1, 1100},
        // A NaN start gives a NaN difference, which ends the loop at once.
        {"NaN everywhere", 0.7, [](const ColVec_t&) { return nan_val; }, std::exp(std::log(0.7)), 0.0, 1, 1},
    };
    for (const auto& c : cases) {
        mock_kernel_t kernel{c.log_kernel, {}};
        mock_integrator_t integrator;
        const leap_frog_fn_t leap = [&](fp_t step, size_t n_leap, ColVec_t& pos, ColVec_t& mntm, void* data) {
            integrator.calls.push_back({step, n_leap, pos, rand_engine_t()});
            pos(0) = step;
            pos(1) += 1.0;
            (void)mntm;
            (void)data;
        };
        const fp_t got = nuts_find_initial_step_size(vec({0.0, 0.0}), vec({0.0, 0.0}), Mat_t::Identity(2, 2),
                                                     kernel.fn(), leap, nullptr, c.start);
        EXPECT_TRUE(std::isfinite(got) && got > 0.0) << c.label << ": " << got;
        EXPECT_NEAR(got, c.want, c.tolerance) << c.label;
        const size_t n_trials = integrator.calls.size();
        EXPECT_GE(n_trials, c.min_trials) << c.label;
        EXPECT_LE(n_trials, c.max_trials) << c.label;
        EXPECT_EQ(kernel.points.size(), 1 + n_trials) << c.label;
        for (size_t k = 0; k < n_trials; ++k) {
            EXPECT_EQ(integrator.calls[k].start(1), static_cast<fp_t>(k)) << c.label << " trial " << k;
            EXPECT_EQ(integrator.calls[k].n_leap_steps, 1u);
        }
        if (n_trials >= 2 && c.start > 0.0) {
            EXPECT_NEAR(integrator.calls[1].step_size, 2.0 * c.start, 1e-12 * c.start) << c.label;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole runs

// With depth 1 every iteration builds exactly one leaf (gradient, gradient, value at the leaf)
// and adopts it with one more value call when it lies in the slice. The log is parsed as: value
// at the start, the search's trials, value at the start again, then the iterations.
TEST(NutsRun, KernelCallsPerLeafAndPerAdoption)
{
    const size_t n_burnin = 3, n_keep = 8, n_total = n_burnin + n_keep;
    algo_settings_t settings = nuts_settings(n_burnin, n_keep, 31);
    settings.nuts_settings.max_tree_depth = 1;
    auto log = std::make_shared<call_log_t>();
    const ColVec_t x0 = vec({0.4, -1.5});
    Mat_t draws;
    mcmc::nuts(x0, recording(gaussian_target(corr_mean(), corr_cov()).kernel(), log), draws, nullptr, settings);
    const auto& c = log->calls;

    ASSERT_GE(c.size(), 5u);
    EXPECT_FALSE(c[0].gradient);
    EXPECT_TRUE(same(c[0].point, x0));
    size_t i = 1;
    size_t n_trials = 0;
    while (i + 2 < c.size() && c[i].gradient) {
        EXPECT_TRUE(c[i + 1].gradient && !c[i + 2].gradient) << "trial " << n_trials;
        EXPECT_TRUE(same(c[i + 2].point, c[i + 1].point)) << "trial " << n_trials;
        i += 3;
        ++n_trials;
    }
    EXPECT_GE(n_trials, 1u);
    ASSERT_LT(i, c.size());
    EXPECT_FALSE(c[i].gradient);
    EXPECT_TRUE(same(c[i].point, x0));
    ++i;

    ColVec_t current = x0;
    size_t n_accept = 0, n_adopted = 0;
    for (size_t k = 0; k < n_total; ++k) {
        ASSERT_LE(i + 3, c.size()) << "iteration " << k;
        EXPECT_TRUE(c[i].gradient && c[i + 1].gradient && !c[i + 2].gradient) << "iteration " << k;
        EXPECT_TRUE(same(c[i].point, current)) << "iteration " << k;
        EXPECT_TRUE(same(c[i + 2].point, c[i + 1].point)) << "iteration " << k;
        const ColVec_t leaf = c[i + 2].point;
        i += 3;
        const bool adopted = i < c.size() && !c[i].gradient;
        if (adopted) {
            EXPECT_TRUE(same(c[i].point, leaf)) << "iteration " << k;
            current = leaf;
            ++i;
            ++n_adopted;
        }
        if (k >= n_burnin) {
            EXPECT_TRUE(same(row_of(draws, k - n_burnin), current));
            n_accept += adopted ? 1 : 0;
        }
    }
    EXPECT_EQ(i, c.size());
    EXPECT_GT(n_adopted, 0u);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_accept);
}

// With depth 1 an iteration is one leap-frog step in a random direction, so the whole run, the
// step-size search and the dual averaging included, can be recomputed with scalar arithmetic and
// reference draws. Rows, acceptance count and final step size must agree to the bit. The last
// iterations run after adaptation, on exp(log_epsilon_bar). On a flat target the search finds
// no step size too large and falls back to 1.0, and the adaptation keeps growing the step size
// until it passes 1e10 and is reset.
TEST(NutsRun, DepthOneChainMatchesAnIndependentRecomputation)
{
    struct Case {
        const char* label;
        std::function<fp_t(fp_t)> log_k, grad;
        fp_t x0, eps0;
        bool flat;
    };
    const Case cases[] = {
        {"N(0, 1)", [](fp_t x) { return -(x * x) / 2.0; }, [](fp_t x) { return -x; }, 0.9, 0.4, false},
        {"flat", [](fp_t) { return 0.0; }, [](fp_t) { return 0.0; }, 0.9, 0.4, true},
    };
    const size_t n_burnin = 30, n_keep = 40, n_adapt = 50;
    const fp_t ln2 = 0.6931471805599453;
    for (const auto& c : cases) {
        algo_settings_t settings = nuts_settings(n_burnin, n_keep, 123);
        settings.nuts_settings.max_tree_depth = 1;
        settings.nuts_settings.n_adapt_draws = n_adapt;
        settings.nuts_settings.step_size = c.eps0;
        rand_engine_t engine = settings.rand_engine;

        const auto log_k = c.log_k, grad = c.grad;
        const grad_log_kernel_t kernel = [log_k, grad](const ColVec_t& x, ColVec_t* g, void*) -> fp_t {
            if (g) {
                *g = vec({grad(x(0))});
            }
            return log_k(x(0));
        };
        Mat_t draws;
        mcmc::nuts(vec({c.x0}), kernel, draws, nullptr, settings);

        auto U = [&](fp_t x) {
            const fp_t u = -log_k(x);
            return std::isfinite(u) ? u : inf;
        };
        auto K = [](fp_t p) { return p * p / 2.0; };
        auto leap_frog = [&](fp_t eps, fp_t& x, fp_t& p) {
            p = p + (eps * grad(x)) / 2.0;
            x = x + eps * p;
            p = p + (eps * grad(x)) / 2.0;
        };

        // Step-size search from the start with one momentum draw.
        const fp_t p0 = ref_normal(engine);
        fp_t log_eps = std::log(c.eps0);
        fp_t xs = c.x0, ps = p0;
        leap_frog(std::exp(log_eps), xs, ps);
        fp_t d = (U(c.x0) + K(p0)) - (U(xs) + K(ps));
        bool gave_up = false;
        while (d > -ln2 && !gave_up) {
            log_eps += ln2;
            gave_up = !std::isfinite(std::exp(log_eps));
            if (!gave_up) {
                leap_frog(std::exp(log_eps), xs, ps);
                d = (U(c.x0) + K(p0)) - (U(xs) + K(ps));
            }
        }
        fp_t eps = gave_up ? 1.0 : std::exp(log_eps);
        EXPECT_EQ(gave_up, c.flat) << c.label;
        test_support::dual_averaging_reference_t adaptation;
        adaptation.start(eps);

        fp_t x = c.x0, prev_U = -log_k(c.x0);
        size_t n_accept = 0, n_adopted = 0;
        for (size_t it = 0; it < n_burnin + n_keep; ++it) {
            const fp_t p = ref_normal(engine);
            const fp_t prev_K = K(p);
            const fp_t log_rand = (std::log(ref_uniform(engine)) - prev_U) - prev_K;
            const int dir = ref_uniform(engine) <= 0.5 ? -1 : 1;
            fp_t y = x, q = p;
            leap_frog(dir * eps, y, q);
            const fp_t leaf_U = U(y), leaf_K = K(q);
            const size_t n_leaf = ((-leaf_U) - leaf_K >= log_rand) ? 1 : 0;
            const bool s_leaf = (1000.0 - leaf_U) - leaf_K > log_rand;
            const fp_t diff_H = (prev_U + prev_K) - (leaf_U + leaf_K);
            const fp_t alpha = std::exp(diff_H < 0.0 ? diff_H : 0.0);
            bool adopted = false;
            if (s_leaf && static_cast<fp_t>(n_leaf) / 1.0 > ref_uniform(engine)) {
                x = y;
                prev_U = U(y);
                adopted = true;
                ++n_adopted;
            }
            eps = adaptation.next(static_cast<fp_t>(it + 1), it < n_adapt, alpha / 1.0);
            if (it >= n_burnin) {
                ASSERT_EQ(row_of(draws, it - n_burnin)(0), x) << c.label << " row " << it - n_burnin;
                n_accept += adopted ? 1 : 0;
            }
        }
        EXPECT_EQ(settings.nuts_settings.n_accept_draws, n_accept) << c.label;
        EXPECT_EQ(settings.nuts_settings.step_size, eps) << c.label;
        EXPECT_EQ(settings.rand_engine, engine) << c.label;
        EXPECT_GT(n_adopted, 0u) << c.label;
        EXPECT_EQ(adaptation.n_restarts > 0, c.flat) << c.label;
        if (!c.flat) {
            EXPECT_LT(n_adopted, n_burnin + n_keep) << c.label;
        }
    }
}

// NUTS works on the caller's record: the engine advances and the tuned step size stays. A second
// run therefore starts where the first left off, exactly as a run on a copy of that record would.
TEST(NutsRun, AdvancesTheCallersEngineAndContinuesOneStream)
{
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    algo_settings_t settings = nuts_settings(50, 40, 5);
    settings.nuts_settings.n_adapt_draws = 50;
    const rand_engine_t engine_before = settings.rand_engine;

    Mat_t first;
    mcmc::nuts(vec({0.0, 0.0}), kernel, first, nullptr, settings);
    EXPECT_NE(settings.rand_engine, engine_before);
    const fp_t tuned = settings.nuts_settings.step_size;
    EXPECT_NE(tuned, 1.0);
    EXPECT_TRUE(std::isfinite(tuned) && tuned > 0.0);
    EXPECT_GT(settings.nuts_settings.n_accept_draws, 0u);

    const ColVec_t last = first.row(first.rows() - 1).transpose();
    algo_settings_t snapshot = settings;
    Mat_t second, on_snapshot;
    mcmc::nuts(last, kernel, second, nullptr, settings);
    mcmc::nuts(last, kernel, on_snapshot, nullptr, snapshot);
    EXPECT_TRUE(same(second, on_snapshot));
    EXPECT_EQ(settings.rand_engine, snapshot.rand_engine);
    EXPECT_EQ(settings.nuts_settings.step_size, snapshot.nuts_settings.step_size);

    // From the original engine state the same start gives another chain.
    algo_settings_t fresh = nuts_settings(50, 40, 5);
    fresh.nuts_settings.n_adapt_draws = 50;
    fresh.nuts_settings.step_size = tuned;
    Mat_t restarted;
    mcmc::nuts(last, kernel, restarted, nullptr, fresh);
    EXPECT_FALSE(same(restarted, second));
}

// Edge cases of the adaptation, each compared with what the record must hold afterwards.
TEST(NutsRun, AdaptationEdgeCases)
{
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    const ColVec_t x0 = vec({0.2, -0.7});

    // The searched step size alone: a run without iterations stores it and nothing else.
    algo_settings_t base = nuts_settings(0, 0, 9);
    base.nuts_settings.step_size = 0.3;
    algo_settings_t search_only = base;
    auto search_log = std::make_shared<call_log_t>();
    Mat_t none;
    mcmc::nuts(x0, recording(kernel, search_log), none, nullptr, search_only);
    const fp_t searched = search_only.nuts_settings.step_size;
    EXPECT_EQ(none.rows(), 0);
    EXPECT_TRUE(std::isfinite(searched) && searched > 0.0);

    {
        // Without adaptation only the searched step size serves the first iteration; then exp(0).
        algo_settings_t s = base;
        s.nuts_settings.n_burnin_draws = 5;
        s.nuts_settings.n_keep_draws = 5;
        s.nuts_settings.n_adapt_draws = 0;
        Mat_t draws;
        mcmc::nuts(x0, kernel, draws, nullptr, s);
        EXPECT_EQ(s.nuts_settings.step_size, 1.0);
    }
    {
        // max_tree_depth 0 builds no leaf: nothing to adapt on, the searched step size stays, the
        // chain stays at the start. Each iteration draws n normals and the slice uniform only.
        algo_settings_t s = base;
        s.nuts_settings.n_burnin_draws = 4;
        s.nuts_settings.n_keep_draws = 6;
        s.nuts_settings.max_tree_depth = 0;
        auto log = std::make_shared<call_log_t>();
        Mat_t draws;
        mcmc::nuts(x0, recording(kernel, log), draws, nullptr, s);
        EXPECT_EQ(s.nuts_settings.step_size, searched);
        ASSERT_EQ(draws.rows(), 6);
        for (Eigen::Index r = 0; r < 6; ++r) {
            EXPECT_TRUE(same(row_of(draws, static_cast<size_t>(r)), x0));
        }
        EXPECT_EQ(s.nuts_settings.n_accept_draws, 0u);
        // The search and the start's value call, nothing per iteration.
        EXPECT_EQ(log->calls.size(), search_log->calls.size());

        rand_engine_t ref = base.rand_engine;
        for (int k = 0; k < 2; ++k) {
            ref_normal(ref);
        }
        for (int it = 0; it < 10; ++it) {
            ref_normal(ref);
            ref_normal(ref);
            ref_uniform(ref);
        }
        EXPECT_EQ(s.rand_engine, ref);
    }
    {
        // When the last iteration still adapts, the record keeps that iteration's exp(log_step_size);
        // when it does not, the average exp(log_epsilon_bar). The draws cannot tell the two apart,
        // since the last step size is never used. An n_adapt_draws beyond the run's length adapts
        // every iteration.
        algo_settings_t to_end = base;
        to_end.nuts_settings.n_burnin_draws = 20;
        to_end.nuts_settings.n_keep_draws = 20;
        to_end.nuts_settings.n_adapt_draws = 40;
        algo_settings_t beyond = to_end;
        beyond.nuts_settings.n_adapt_draws = 1000;
        algo_settings_t one_short = to_end;
        one_short.nuts_settings.n_adapt_draws = 39;
        Mat_t a, b, c;
        mcmc::nuts(x0, kernel, a, nullptr, to_end);
        mcmc::nuts(x0, kernel, b, nullptr, beyond);
        mcmc::nuts(x0, kernel, c, nullptr, one_short);
        EXPECT_TRUE(same(a, b));
        EXPECT_TRUE(same(a, c));
        EXPECT_EQ(to_end.nuts_settings.step_size, beyond.nuts_settings.step_size);
        EXPECT_NE(to_end.nuts_settings.step_size, one_short.nuts_settings.step_size);
    }
}

// Without a record the run uses a default one and writes nothing back.
TEST(NutsRun, NullSettingsPointerRunsOnADefaultRecord)
{
    expect_null_record_runs_as_a_default_one(nuts_sampler);
}

// ---------------------------------------------------------------------------------------
// Inputs

// Refused inputs fail before any draw from the caller's engine and before any kernel call; as
// NUTS tunes the caller's step size in place, that must stay as well.
TEST(NutsInput, RefusedInputsLeaveTheCallersRecordUntouched)
{
    algo_settings_t base = nuts_settings(5, 5, 1);
    base.nuts_settings.step_size = 0.37;
    auto cases = bad_precond_refusals(nuts_sampler, base);
    add_start_outside_bounds_refusals(cases, base, vec({-0.5, 3.0}));
    expect_each_refused_before_any_call(nuts_sampler, cases);
    for (const auto& c : cases) {
        EXPECT_EQ(c.settings.nuts_settings.step_size, 0.37) << c.label;
    }
}

TEST(NutsInput, WrongSizedPreconditionerFallsBackToTheIdentity)
{
    expect_wrong_sized_preconditioner_falls_back_to_the_identity(nuts_sampler, nuts_settings(10, 20, 3));
}

// ---------------------------------------------------------------------------------------
// Statistics

TEST(NutsStatistics, RecoversACorrelatedGaussian)
{
    expect_recovers_the_correlated_gaussian(nuts_sampler, nuts_settings(1000, 5000, 41), "NUTS");
}

TEST(NutsStatistics, RecoversACorrelatedGaussianWithAMassMatrix)
{
    algo_settings_t settings = nuts_settings(1000, 5000, 43);
    settings.nuts_settings.precond_mat = corr_cov().inverse();
    expect_recovers_the_correlated_gaussian(nuts_sampler, settings, "NUTS with mass matrix");
}

TEST(NutsStatistics, RecoversABoundedTargetThroughBoxConstraints)
{
    expect_recovers_the_bounded_target(nuts_sampler, narrow_bounded_target(), nuts_settings(1000, 10000, 42),
                                       "NUTS bounded");
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

// A target that returns NaN, value and gradient, outside the box [-1, 1]^2, as hand-written
// models do where they cannot be evaluated. Started near the edge with a large step size, the
// adaptation must shrink the step size (NaN leaves count as rejected) and the chain must move.
TEST(NutsDivergence, NaNCliffShrinksTheStepSizeAndTheChainMoves)
{
    const grad_log_kernel_t cliff = [](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
        const bool inside = std::abs(x(0)) < 1.0 && std::abs(x(1)) < 1.0;
        if (grad) {
            *grad = inside ? ColVec_t(-x) : vec({nan_val, nan_val});
        }
        return inside ? -0.5 * x.squaredNorm() : nan_val;
    };
    const fp_t start_step_size = 10.0;
    algo_settings_t settings = nuts_settings(300, 500, 17);
    settings.nuts_settings.n_adapt_draws = 300;
    settings.nuts_settings.step_size = start_step_size;
    Mat_t draws;
    mcmc::nuts(vec({0.95, -0.95}), cliff, draws, nullptr, settings);

    const fp_t adapted = settings.nuts_settings.step_size;
    EXPECT_TRUE(std::isfinite(adapted)) << adapted;
    EXPECT_LT(adapted, start_step_size);
    size_t n_moves = 0;
    for (Eigen::Index r = 1; r < draws.rows(); ++r) {
        n_moves += (draws.row(r) != draws.row(r - 1)) ? 1 : 0;
    }
    // A working chain moves in most kept iterations; a locked one in none.
    EXPECT_GT(n_moves, static_cast<size_t>(draws.rows()) / 4) << "moves " << n_moves;
    EXPECT_GT(settings.nuts_settings.n_accept_draws, static_cast<size_t>(draws.rows()) / 4);
}

// The step size the run leaves in the caller's record must stay usable too.
TEST(NutsDivergence, BadKernelValuesNeverLeaveTheFiniteRange)
{
    algo_settings_t settings = nuts_settings(50, 300, 5);
    settings.nuts_settings.step_size = 2.0;
    expect_bad_kernels_keep_the_draws_finite(
        nuts_sampler, settings, [](const bad_kernel_case_t& c, const Mat_t& draws, const algo_settings_t& after) {
            const fp_t eps = after.nuts_settings.step_size;
            EXPECT_TRUE(std::isfinite(eps) && eps > 0.0) << c.label;
            if (c.spoil_value) {
                expect_no_draw_in_the_bad_region(draws, c.label, "adopted");
            }
        });
}

}  // namespace
