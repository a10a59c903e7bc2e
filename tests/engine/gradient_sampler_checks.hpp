// Checks that HMC, MALA, NUTS and autoMALA share, written once and driven through a small
// adapter per sampler. Each test file states the record it runs with and keeps its sampler's own
// checks next to the call, so what differs between the samplers stays visible there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gradient_test_support.hpp"

namespace gradient_test {

// What the shared checks need of a sampler: its two entry points and its part of the record.
template <typename Part>
struct gradient_sampler_t {
    const char* name;
    Part algo_settings_t::*part;
    std::function<bool(const ColVec_t&, grad_log_kernel_t, Mat_t&, void*, algo_settings_t&)> entry;
    std::function<bool(const ColVec_t&, grad_log_kernel_t, Mat_t&, void*, algo_settings_t*)> entry_impl;

    Part& of(algo_settings_t& settings) const { return settings.*part; }

    algo_settings_t record(size_t n_burnin, size_t n_keep, uint64_t seed) const
    {
        return test_support::seeded_record(part, n_burnin, n_keep, seed);
    }

    bool run(const ColVec_t& x0, const grad_log_kernel_t& kernel, Mat_t& draws, algo_settings_t& settings) const
    {
        return entry(x0, kernel, draws, nullptr, settings);
    }
};

// ---------------------------------------------------------------------------------------
// The caller's record

// Without a record the run uses a default one (engine seed 5489, 1000 kept draws).
template <typename Part>
void expect_null_record_runs_as_a_default_one(const gradient_sampler_t<Part>& s)
{
    SCOPED_TRACE(s.name);
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    algo_settings_t defaults;
    Mat_t with_defaults, with_null;
    s.run(vec({0.5, 0.5}), kernel, with_defaults, defaults);
    EXPECT_TRUE(s.entry_impl(vec({0.5, 0.5}), kernel, with_null, nullptr, nullptr));
    EXPECT_TRUE(same(with_null, with_defaults));
    EXPECT_EQ(with_null.rows(), 1000);
}

// For the samplers that draw from a private copy: the caller's engine stays put, so a second
// run repeats the first; only the acceptance count is written back. A null record behaves as a
// default one.
template <typename Part>
void expect_runs_on_a_private_copy_of_the_engine(const gradient_sampler_t<Part>& s, algo_settings_t settings)
{
    SCOPED_TRACE(s.name);
    s.of(settings).n_accept_draws = 12345;
    const rand_engine_t engine_before = settings.rand_engine;
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();

    Mat_t first, second;
    EXPECT_TRUE(s.run(vec({0.0, 0.0}), kernel, first, settings));
    EXPECT_EQ(settings.rand_engine, engine_before);
    const size_t n_accept = s.of(settings).n_accept_draws;
    EXPECT_LE(n_accept, s.of(settings).n_keep_draws);
    EXPECT_NE(n_accept, 12345u);
    s.run(vec({0.0, 0.0}), kernel, second, settings);
    EXPECT_TRUE(same(first, second));
    EXPECT_EQ(s.of(settings).n_accept_draws, n_accept);

    expect_null_record_runs_as_a_default_one(s);
}

// ---------------------------------------------------------------------------------------
// Inputs

// A run that must be refused: its record and start, and a word of the expected message.
struct refusal_case_t {
    std::string label;
    algo_settings_t settings;
    ColVec_t x0;
    std::string message_part;
};

// Each preconditioner of bad_precond_cases() put into `base`, from a two-dimensional start.
template <typename Part>
std::vector<refusal_case_t> bad_precond_refusals(const gradient_sampler_t<Part>& s, const algo_settings_t& base)
{
    std::vector<refusal_case_t> cases;
    for (const auto& bad : bad_precond_cases()) {
        algo_settings_t settings = base;
        s.of(settings).precond_mat = bad.matrix;
        cases.push_back({std::string("precond ") + bad.label, settings, vec({0.1, 0.2}), bad.message_part});
    }
    return cases;
}

// Starts outside wide_bounded_target()'s bounds: `below` under a lower bound, and one above the
// upper bound 10 of the second coordinate.
inline void add_start_outside_bounds_refusals(std::vector<refusal_case_t>& cases, algo_settings_t base,
                                              const ColVec_t& below)
{
    wide_bounded_target().set_bounds(base);
    cases.push_back({"start below the lower bound", base, below, "outside"});
    cases.push_back({"start above the upper bound", base, vec({1.0, 10.5}), "outside"});
}

// Each case fails with std::invalid_argument before the target is touched, and without a draw
// from the caller's engine.
template <typename Part>
void expect_each_refused_before_any_call(const gradient_sampler_t<Part>& s, std::vector<refusal_case_t>& cases)
{
    SCOPED_TRACE(s.name);
    for (auto& c : cases) {
        const rand_engine_t engine_before = c.settings.rand_engine;
        expect_refused_before_any_call(
            c.label,
            [&](grad_log_kernel_t kernel) {
                Mat_t draws;
                s.run(c.x0, kernel, draws, c.settings);
            },
            c.message_part);
        EXPECT_EQ(c.settings.rand_engine, engine_before) << c.label;
    }
}

// A preconditioner of the wrong size falls back to the identity.
template <typename Part>
void expect_wrong_sized_preconditioner_falls_back_to_the_identity(const gradient_sampler_t<Part>& s,
                                                                   const algo_settings_t& plain)
{
    SCOPED_TRACE(s.name);
    const auto kernel = gaussian_target(corr_mean(), corr_cov()).kernel();
    algo_settings_t plain_run = plain;
    algo_settings_t wrong_size = plain;
    s.of(wrong_size).precond_mat = Mat_t::Identity(3, 3) * 5.0;
    Mat_t a, b;
    s.run(vec({0.0, 0.0}), kernel, a, plain_run);
    s.run(vec({0.0, 0.0}), kernel, b, wrong_size);
    EXPECT_TRUE(same(a, b));
}

// Bounds go with `precond`, and a start exactly on a bound is allowed.
template <typename Part>
void expect_bounded_run_with_a_preconditioner(const gradient_sampler_t<Part>& s, algo_settings_t bounded,
                                              const Mat_t& precond, const ColVec_t& x0_on_a_bound)
{
    SCOPED_TRACE(s.name);
    wide_bounded_target().set_bounds(bounded);
    s.of(bounded).precond_mat = precond;
    Mat_t c;
    EXPECT_NO_THROW(s.run(x0_on_a_bound, wide_bounded_target().target().kernel(), c, bounded));
    EXPECT_EQ(c.rows(), static_cast<Eigen::Index>(s.of(bounded).n_keep_draws));
    EXPECT_TRUE(c.allFinite());
}

// ---------------------------------------------------------------------------------------
// Whole runs

// A kernel log whose every iteration makes `per_iter` calls, after one value call at the start.
// `check_iteration(calls, base, current, k)` checks iteration k's calls, which begin at
// calls[base] from the point `current`, and returns the point that iteration proposed.
using iteration_check_fn =
    std::function<ColVec_t(const std::vector<kernel_call_t>& calls, size_t base, const ColVec_t& current, size_t k)>;

template <typename Part>
void expect_fixed_kernel_calls_per_iteration(const gradient_sampler_t<Part>& s, algo_settings_t settings,
                                             size_t per_iter, const iteration_check_fn& check_iteration)
{
    SCOPED_TRACE(s.name);
    const size_t n_burnin = s.of(settings).n_burnin_draws;
    const size_t n_keep = s.of(settings).n_keep_draws;
    const size_t n_total = n_burnin + n_keep;
    auto log = std::make_shared<call_log_t>();
    const ColVec_t x0 = vec({0.3, -1.1});
    Mat_t draws;
    s.run(x0, recording(gaussian_target(corr_mean(), corr_cov()).kernel(), log), draws, settings);

    const auto& c = log->calls;
    ASSERT_EQ(c.size(), 1 + per_iter * n_total);
    EXPECT_FALSE(c[0].gradient);
    EXPECT_TRUE(same(c[0].point, x0));

    ColVec_t current = x0;
    size_t n_accept = 0;
    for (size_t k = 0; k < n_total; ++k) {
        const size_t base = 1 + per_iter * k;
        const ColVec_t proposal = check_iteration(c, base, current, k);
        // The next iteration's current point tells whether this proposal was taken.
        const ColVec_t next = (k + 1 < n_total) ? c[base + per_iter].point : row_of(draws, n_keep - 1);
        ASSERT_TRUE(same(next, current) || same(next, proposal)) << "iteration " << k;
        if (k >= n_burnin) {
            EXPECT_TRUE(same(row_of(draws, k - n_burnin), next));
            n_accept += same(next, proposal) ? 1 : 0;
        }
        current = next;
    }
    EXPECT_EQ(s.of(settings).n_accept_draws, n_accept);
}

// A one-dimensional run to recompute with scalar arithmetic: step size, 1 x 1 preconditioner
// and start in the target's own space.
struct scalar_chain_case_t {
    const char* label;
    scalar_space_t space;
    fp_t eps, m, t0;
};

// A proposal of a recomputed chain, in the sampling space: the point, the value the chain
// carries along with its state (a potential or a log kernel) and the log acceptance ratio.
struct scalar_proposal_t {
    fp_t x, carried, log_ratio;
};

// Proposes from the state x with its carried value, drawing from `engine`.
using scalar_proposal_fn = std::function<scalar_proposal_t(fp_t x, fp_t carried, rand_engine_t& engine)>;

// Runs `s` on the case, then replays the chain on the run's reference draws: `propose` makes
// each proposal, which is taken when its log ratio exceeds the log of the next uniform. Each
// stored row must agree with the replayed state to the bit, and both outcomes must occur.
template <typename Part>
void expect_matches_a_scalar_recomputation(const gradient_sampler_t<Part>& s, const scalar_chain_case_t& c,
                                           algo_settings_t settings, fp_t carried_at_start,
                                           const scalar_proposal_fn& propose)
{
    SCOPED_TRACE(s.name);
    const scalar_space_t& sp = c.space;
    s.of(settings).precond_mat = Mat_t::Constant(1, 1, c.m);
    sp.set_bounds(settings);
    Mat_t draws;
    s.run(vec({c.t0}), sp.kernel(), draws, settings);

    const size_t n_burnin = s.of(settings).n_burnin_draws;
    const size_t n_keep = s.of(settings).n_keep_draws;
    rand_engine_t engine = settings.rand_engine;
    fp_t x = sp.to_x(c.t0);
    fp_t carried = carried_at_start;
    size_t n_accept = 0, n_reject = 0, n_burnin_accept = 0;
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        const scalar_proposal_t prop = propose(x, carried, engine);
        const bool accept = prop.log_ratio > std::log(ref_uniform(engine));
        if (accept) {
            x = prop.x;
            carried = prop.carried;
        }
        if (it < n_burnin) {
            n_burnin_accept += accept ? 1 : 0;
        } else {
            (accept ? n_accept : n_reject) += 1;
            ASSERT_EQ(row_of(draws, it - n_burnin)(0), sp.to_t(x)) << c.label << " row " << it - n_burnin;
        }
    }
    EXPECT_EQ(s.of(settings).n_accept_draws, n_accept) << c.label;
    EXPECT_GT(n_accept, 0u) << c.label;
    EXPECT_GT(n_reject, 0u) << c.label;
    EXPECT_GT(n_burnin_accept, 0u) << c.label;
}

// ---------------------------------------------------------------------------------------
// Statistics

// The correlated two-dimensional Gaussian from the origin; any preconditioner is in `settings`.
template <typename Part>
void expect_recovers_the_correlated_gaussian(const gradient_sampler_t<Part>& s, algo_settings_t settings,
                                             const std::string& label)
{
    Mat_t draws;
    s.run(vec({0.0, 0.0}), gaussian_target(corr_mean(), corr_cov()).kernel(), draws, settings);
    expect_moments_2d(draws, corr_mean(), corr_cov(), label);
}

// Through box constraints from the target's mean; the target is only ever called inside its
// support.
template <typename Part>
void expect_recovers_the_bounded_target(const gradient_sampler_t<Part>& s, const bounded_target_t& target,
                                        algo_settings_t settings, const std::string& label)
{
    target.set_bounds(settings);
    auto n_outside = std::make_shared<size_t>(0);
    Mat_t draws;
    s.run(target.mean(), support_checking(target, n_outside), draws, settings);
    expect_bounded_target_moments(target, draws, label);
    EXPECT_EQ(*n_outside, 0u) << label;
}

// ---------------------------------------------------------------------------------------
// Divergent kernels

// Runs `s` from 0 with a fresh copy of `settings` on each kernel of bad_kernel_cases(): no
// exception and only finite draws. `also(c, draws, settings_after)` adds the sampler's own checks.
using bad_kernel_check_fn =
    std::function<void(const bad_kernel_case_t& c, const Mat_t& draws, const algo_settings_t& settings_after)>;

template <typename Part>
void expect_bad_kernels_keep_the_draws_finite(const gradient_sampler_t<Part>& s, const algo_settings_t& settings,
                                              const bad_kernel_check_fn& also = nullptr)
{
    SCOPED_TRACE(s.name);
    for (const auto& c : bad_kernel_cases()) {
        algo_settings_t run_settings = settings;
        Mat_t draws;
        ASSERT_NO_THROW(s.run(vec({0.0}), bad_kernel(c), draws, run_settings)) << c.label;
        EXPECT_TRUE(draws.allFinite()) << c.label;
        if (also) {
            also(c, draws, run_settings);
        }
    }
}

// The bad kernels' region lies above 1.5; `verb` says how a sampler would have taken a point of it.
inline void expect_no_draw_in_the_bad_region(const Mat_t& draws, const std::string& label, const char* verb)
{
    EXPECT_TRUE((draws.col(0).array() <= 1.5).all()) << label << ": " << verb << " a point of the bad region";
}

}  // namespace gradient_test
