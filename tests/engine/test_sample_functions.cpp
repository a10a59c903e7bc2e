// The binding layer without Python: sample_rwmh's steps and failure rules.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ludra/samplers.hpp"
#include "test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::Mat_t;
using test_support::reference_rwmh;
using test_support::vec;

// An object as the Python constructor leaves it: seed 42, no burn-in, 1000 kept draws.
ludra::rwmh_t new_rwmh(std::optional<ColVec_t> x0 = std::nullopt)
{
    ludra::rwmh_t s;
    s.current_val = std::move(x0);
    s.settings.rng_seed_value = 42;
    // The engine itself is seeded here because the expected chains below start from
    // std::mt19937_64(42) and are compared draw for draw.
    s.settings.rand_engine = mcmc::rand_engine_t(42);
    s.settings.rwmh_settings.n_burnin_draws = 0;
    s.settings.rwmh_settings.n_keep_draws = 1000;
    s.settings.rwmh_settings.omp_n_threads = 1;
    return s;
}

// Log density up to its constant, which cancels in the acceptance difference; (0.5, -0.25) gives
// -0.5 * 0.3125 = -0.15625.
double std_normal(const ColVec_t& x)
{
    return -0.5 * x.squaredNorm();
}

// Counts target calls; the gradient must never be asked for.
struct callables {
    size_t n_calls = 0;
    size_t n_grad_calls = 0;
    // Copies in call order, so the front is the point evaluated first in a run.
    std::vector<ColVec_t> points;
    ludra::log_density_fn_t log_density()
    {
        // The lambda captures this, so the callables object must stay alive and in place while a
        // sampler uses the function.
        return [this](const ColVec_t& x) {
            ++n_calls;
            points.push_back(x);
            return std_normal(x);
        };
    }
    ludra::grad_log_density_fn_t gradient()
    {
        return [this](const ColVec_t& x, ColVec_t& grad_out) {
            ++n_grad_calls;
            grad_out = -x;
        };
    }
};

// Passes only if the call throws std::invalid_argument with exactly this text. Another exception
// type escapes the helper and fails the running test.
void expect_invalid_argument(const std::function<void()>& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(SampleRwmh, NoStartingPointChangesNothing)
{
    auto sampler = new_rwmh();
    callables f;
    expect_invalid_argument(
        [&] { ludra::sample_rwmh(sampler, f.log_density(), std::nullopt, std::nullopt, 5, 3); },
        "No starting point supplied.");
    // Raised before the overrides are stored.
    EXPECT_EQ(sampler.settings.rwmh_settings.n_keep_draws, 1000u);
    EXPECT_EQ(sampler.settings.rwmh_settings.n_burnin_draws, 0u);
    EXPECT_FALSE(sampler.current_val.has_value());
    EXPECT_EQ(f.n_calls, 0u);
}

TEST(SampleRwmh, ZeroSamplesRejectedAfterOverridesAreStored)
{
    // A zero count can arrive two ways: an argument of 0 replaces the stored 1000, or an omitted
    // argument leaves a stored 0 in force. Both must end with a stored count of 0.
    struct zero_case {
        const char* name;
        std::optional<size_t> n_samples;
        size_t stored_keep;
    };
    const zero_case cases[] = {{"given in the call", 0, 1000}, {"stored earlier", std::nullopt, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sampler = new_rwmh(vec({1.0, 2.0}));
        sampler.settings.rwmh_settings.n_keep_draws = c.stored_keep;
        // A non-zero marker, so a reset of the counter by the rejected call would show.
        sampler.settings.rwmh_settings.n_accept_draws = 4;
        callables f;
        expect_invalid_argument(
            [&] { ludra::sample_rwmh(sampler, f.log_density(), std::nullopt, std::nullopt, c.n_samples, 7); },
            "Number of samples n_samples needs to be larger equal 1.");
        EXPECT_EQ(sampler.settings.rwmh_settings.n_keep_draws, 0u);
        // The burn-in override of 7 is stored even though the call is rejected.
        EXPECT_EQ(sampler.settings.rwmh_settings.n_burnin_draws, 7u);
        EXPECT_EQ(*sampler.current_val, vec({1.0, 2.0}));
        EXPECT_EQ(sampler.settings.rwmh_settings.n_accept_draws, 4u);
        EXPECT_EQ(f.n_calls, 0u);
    }
}

TEST(SampleRwmh, RunsChainStoresOverridesAndRemembersLastDraw)
{
    auto sampler = new_rwmh();
    callables f;
    const ColVec_t start = vec({0.5, -0.25});
    const Mat_t draws = ludra::sample_rwmh(sampler, f.log_density(), f.gradient(), start, 5, 3);

    ASSERT_EQ(draws.rows(), 5);
    ASSERT_EQ(draws.cols(), 2);
    EXPECT_EQ(sampler.settings.rwmh_settings.n_keep_draws, 5u);
    EXPECT_EQ(sampler.settings.rwmh_settings.n_burnin_draws, 3u);
    // One evaluation at the start plus one per iteration: 1 + 3 burn-in + 5 kept = 9.
    EXPECT_EQ(f.n_calls, 9u);
    EXPECT_EQ(f.n_grad_calls, 0u);

    // The object's seed-42 engine, identity proposal, scale 1.
    const auto expected = reference_rwmh(std::mt19937_64(42), start, Mat_t::Identity(2, 2), 3, 5, std_normal);
    // Exact equality holds only if both chains use random numbers in the same order: in each
    // iteration one normal per coordinate, then one uniform, drawn even when the proposal is sure
    // to be accepted.
    EXPECT_EQ(draws, expected.draws);
    EXPECT_EQ(sampler.settings.rwmh_settings.n_accept_draws, expected.n_accept);
    ASSERT_TRUE(sampler.current_val.has_value());
    EXPECT_EQ(*sampler.current_val, ColVec_t(draws.row(4).transpose()));
    // The run leaves the stored engine at its seeded state, which is why the later calls can be
    // compared with a fresh seed-42 engine.
    EXPECT_TRUE(sampler.settings.rand_engine == mcmc::rand_engine_t(42));

    // Without a start the chain continues from the last draw, with the same random numbers.
    callables g;
    // With all the optional arguments omitted, the stored 5 kept and 3 burn-in draws from the
    // first call apply again.
    const Mat_t next = ludra::sample_rwmh(sampler, g.log_density(), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt);
    EXPECT_EQ(g.points.front(), ColVec_t(draws.row(4).transpose()));
    EXPECT_EQ(next, reference_rwmh(std::mt19937_64(42), draws.row(4).transpose(), Mat_t::Identity(2, 2), 3, 5,
                                   std_normal)
                        .draws);

    // The same explicit start twice gives the same draws.
    callables h;
    // The explicit start takes precedence over the remembered last draw of the previous run.
    EXPECT_EQ(ludra::sample_rwmh(sampler, h.log_density(), std::nullopt, start, std::nullopt, std::nullopt), draws);
}

// A distinct type lets the test tell the callable's own exception from one raised by the sampler.
struct target_failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(SampleRwmh, ExceptionFromCallableLeavesObjectAsItWas)
{
    // With 2 burn-in draws, call 1 is the start, calls 2 and 3 are burn-in proposals, and call 4
    // is the first kept iteration.
    for (size_t throw_at : {1u, 4u}) {  // at the start point, and mid-run
        SCOPED_TRACE(testing::Message() << "throws on call " << throw_at);
        auto sampler = new_rwmh();
        callables ok;
        // A successful run first, so there is a remembered draw and an acceptance count that the
        // failing call could overwrite.
        ludra::sample_rwmh(sampler, ok.log_density(), std::nullopt, vec({0.0, 0.0}), 20, 0);
        const ColVec_t last = *sampler.current_val;
        const size_t accepted = sampler.settings.rwmh_settings.n_accept_draws;
        // The runs keep 20 and 9 draws, so neither can count this many acceptances; a reset or a
        // partial count would be noticed.
        sampler.settings.rwmh_settings.n_accept_draws = accepted + 1000;  // a value no run produces here
        const auto engine = sampler.settings.rand_engine;

        size_t n_calls = 0;
        const ludra::log_density_fn_t failing = [&](const ColVec_t& x) {
            if (++n_calls == throw_at) {
                throw target_failure("boom");
            }
            return std_normal(x);
        };
        try {
            // The start differs from the remembered draw, so storing it before the run completes
            // would fail the check on current_val.
            ludra::sample_rwmh(sampler, failing, std::nullopt, vec({3.0, 3.0}), 9, 2);
            ADD_FAILURE() << "no exception";
        } catch (const target_failure& e) {
            EXPECT_STREQ(e.what(), "boom");
        }
        EXPECT_EQ(*sampler.current_val, last);
        EXPECT_EQ(sampler.settings.rwmh_settings.n_accept_draws, accepted + 1000);
        EXPECT_TRUE(sampler.settings.rand_engine == engine);
        // The overrides of the failed call persist.
        EXPECT_EQ(sampler.settings.rwmh_settings.n_keep_draws, 9u);
        EXPECT_EQ(sampler.settings.rwmh_settings.n_burnin_draws, 2u);
    }
}

}  // namespace
