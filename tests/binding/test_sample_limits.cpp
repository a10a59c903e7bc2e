// Starts and counts that no run can use: every sample function refuses them before its first
// callback, leaving the object's point, acceptance count and engine as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "ludra/samplers.hpp"
#include "refused_run_cases.hpp"

namespace {

using mcmc::ColVec_t;

// Both callables count into the same n_calls, so a single check for zero covers the density and
// the gradient. The lambdas capture this, so the object must stay in place and outlive every
// callable it hands out.
struct counted_callables {
    size_t n_calls = 0;
    ludra::log_density_fn_t log_density()
    {
        return [this](const ColVec_t& x) {
            ++n_calls;
            return -0.5 * x.squaredNorm();
        };
    }
    ludra::grad_log_density_fn_t gradient()
    {
        return [this](const ColVec_t& x, ColVec_t& grad_out) {
            ++n_calls;
            // The exact gradient of the density above, so the pair stays consistent if a sampler
            // does get to run.
            grad_out = -x;
        };
    }
};

// Runs one sample function on a fresh object started at `start`, with the given counts
// (and, for the adapting samplers, no adaptation), and checks what it refused with.
template <typename Sampler, typename Sub, typename Run>
void expect_refused(const char* label, Sub mcmc::algo_settings_t::*sub_record, const ColVec_t& start,
                    size_t n_burnin, size_t n_samples, const std::string& message, Run run)
{
    SCOPED_TRACE(label);
    Sampler sampler;
    // The stored point 0.25 differs from the 0.5 that fills each start, and 3 differs from a
    // zeroed count, so an overwrite or a reset before the refusal would show in the checks below.
    sampler.current_val = ColVec_t::Constant(1, 0.25);
    (sampler.settings.*sub_record).n_accept_draws = 3;
    // Taken by value: a reference would follow the sampler's engine, and the comparison at the end
    // could not fail.
    const auto engine = sampler.settings.rand_engine;
    counted_callables f;
    // Only std::invalid_argument is caught. Another exception type leaves this function and fails
    // the test without reaching the state checks.
    try {
        run(sampler, f, start, n_burnin, n_samples);
        // Non-fatal, so the checks after the try block still report what an accepted run changed.
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(f.n_calls, 0u);
    EXPECT_EQ(*sampler.current_val, ColVec_t::Constant(1, 0.25));
    EXPECT_EQ((sampler.settings.*sub_record).n_accept_draws, 3u);
    EXPECT_TRUE(sampler.settings.rand_engine == engine);
}

TEST(SampleLimits, EverySampleFunctionRefusesBeforeAnyCallback)
{
    using mcmc::algo_settings_t;
    for (const auto& c : test_support::refused_run_cases()) {
        SCOPED_TRACE(c.name);
        const ColVec_t start = ColVec_t::Constant(c.start_length, 0.5);
        // Only the sampler type is spelled out; the settings record and the callable's type are
        // deduced from the arguments.
        expect_refused<ludra::rwmh_t>("RWMH", &algo_settings_t::rwmh_settings, start, c.n_burnin, c.n_samples,
                                      c.message, [](auto& s, auto& f, const ColVec_t& x0, size_t b, size_t n) {
                                          // The sample function takes n before b, the reverse of
                                          // the lambda's own parameters. Both are size_t, so the
                                          // compiler would not notice a swap.
                                          ludra::sample_rwmh(s, f.log_density(), std::nullopt, x0, n, b);
                                      });
        expect_refused<ludra::mala_t>("MALA", &algo_settings_t::mala_settings, start, c.n_burnin, c.n_samples,
                                      c.message, [](auto& s, auto& f, const ColVec_t& x0, size_t b, size_t n) {
                                          ludra::sample_mala(s, f.log_density(), f.gradient(), x0, n, b);
                                      });
        expect_refused<ludra::hmc_t>("HMC", &algo_settings_t::hmc_settings, start, c.n_burnin, c.n_samples,
                                     c.message, [](auto& s, auto& f, const ColVec_t& x0, size_t b, size_t n) {
                                         ludra::sample_hmc(s, f.log_density(), f.gradient(), x0, n, b);
                                     });
        // NUTS draws from the object's own engine, so a late refusal would show there.
        expect_refused<ludra::nuts_t>("NUTS", &algo_settings_t::nuts_settings, start, c.n_burnin, c.n_samples,
                                      c.message, [](auto& s, auto& f, const ColVec_t& x0, size_t b, size_t n) {
                                          // The trailing 0 asks for no adaptation, which leaves
                                          // the start and the two counts as what varies between
                                          // cases.
                                          ludra::sample_nuts(s, f.log_density(), f.gradient(), x0, n, b, 0);
                                      });
        expect_refused<ludra::automala_t>(
            "autoMALA", &algo_settings_t::automala_settings, start, c.n_burnin, c.n_samples, c.message,
            [](auto& s, auto& f, const ColVec_t& x0, size_t b, size_t n) {
                ludra::sample_automala(s, f.log_density(), f.gradient(), x0, n, b, 0);
            });
    }
}

}  // namespace
