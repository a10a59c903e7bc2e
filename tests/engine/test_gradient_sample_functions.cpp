// The binding layer's gradient samplers without Python: the two-callable adapter, the count
// overrides of sample_nuts and sample_automala, and autoMALA's sampler object.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ludra/samplers.hpp"
#include "mcmc/exact/automala.hpp"
#include "test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::Mat_t;
using test_support::vec;

// A log-density/gradient pair that logs every call: 'g' for the gradient, 'v' for the value.
struct recorded_pair {
    std::string kinds;
    std::vector<ColVec_t> points;
    size_t gradient_length = 2;

    ludra::log_density_fn_t log_density()
    {
        return [this](const ColVec_t& x) {
            kinds += 'v';
            points.push_back(x);
            return -0.5 * x.squaredNorm();
        };
    }
    ludra::grad_log_density_fn_t gradient()
    {
        return [this](const ColVec_t& x, ColVec_t& grad_out) {
            kinds += 'g';
            points.push_back(x);
            grad_out = -x;
            grad_out.conservativeResize(static_cast<Eigen::Index>(gradient_length));
        };
    }
};

void expect_invalid_argument(const std::function<void()>& call, const std::string& message_part)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << e.what();
    }
}

ludra::automala_t new_automala(std::optional<ColVec_t> x0)
{
    ludra::automala_t sampler;
    sampler.current_val = std::move(x0);
    sampler.settings.rand_engine = mcmc::rand_engine_t(7);
    sampler.settings.automala_settings.n_burnin_draws = 20;
    sampler.settings.automala_settings.n_keep_draws = 30;
    sampler.settings.automala_settings.n_adapt_draws = 5;
    return sampler;
}

// Where the engine asks for a gradient, the gradient callable comes first and the value
// callable second, at the same point; value-only requests call the log density alone.
TEST(GradientAdapter, GradientThenValueAtEveryGradientPoint)
{
    recorded_pair pair;
    const mcmc::grad_log_kernel_t kernel = ludra::make_gradient_kernel(pair.log_density(), pair.gradient());
    const ColVec_t x = vec({1.0, -2.0});
    ColVec_t grad(2);

    EXPECT_DOUBLE_EQ(kernel(x, &grad, nullptr), -2.5);
    EXPECT_EQ(grad, vec({-1.0, 2.0}));
    EXPECT_EQ(kernel(x, nullptr, nullptr), -2.5);
    EXPECT_EQ(pair.kinds, "gvv");
    EXPECT_EQ(pair.points[0], pair.points[1]);

    // In a whole MALA run: every 'g' is followed by a 'v' at the same point.
    recorded_pair run_pair;
    ludra::mala_t mala;
    mala.settings.mala_settings.n_burnin_draws = 3;
    mala.settings.mala_settings.n_keep_draws = 4;
    ludra::sample_mala(mala, run_pair.log_density(), run_pair.gradient(), vec({0.5, 0.5}), std::nullopt, std::nullopt);
    ASSERT_EQ(run_pair.kinds.size(), 1u + 7u * 7u);
    for (size_t i = 0; i < run_pair.kinds.size(); ++i) {
        if (run_pair.kinds[i] == 'g') {
            ASSERT_EQ(run_pair.kinds[i + 1], 'v');
            EXPECT_EQ(run_pair.points[i], run_pair.points[i + 1]);
        }
    }
}

TEST(GradientAdapter, GradientOfTheWrongLengthNamesBothLengths)
{
    recorded_pair pair;
    pair.gradient_length = 3;
    ludra::hmc_t hmc;
    hmc.current_val = vec({0.1, 0.2});
    hmc.settings.hmc_settings.n_keep_draws = 5;
    expect_invalid_argument(
        [&] {
            ludra::sample_hmc(hmc, pair.log_density(), pair.gradient(), std::nullopt, std::nullopt, std::nullopt);
        },
        "grad_log_density returned a vector of length 3, but the point has length 2.");
    EXPECT_EQ(hmc.current_val, vec({0.1, 0.2}));
    EXPECT_EQ(hmc.settings.hmc_settings.n_accept_draws, 0u);
}

// NUTS runs on the object's own record: n_adapt is stored, the engine advances and the step
// size the run ends with stays for the next call.
TEST(SampleNuts, StoresOverridesAndRunsInPlace)
{
    recorded_pair pair;
    ludra::nuts_t nuts;
    nuts.settings.rand_engine = mcmc::rand_engine_t(3);
    const mcmc::rand_engine_t engine_before = nuts.settings.rand_engine;

    const Mat_t draws = ludra::sample_nuts(nuts, pair.log_density(), pair.gradient(), vec({0.0, 1.0}), 6, 4, 7);
    EXPECT_EQ(draws.rows(), 6);
    EXPECT_EQ(nuts.settings.nuts_settings.n_keep_draws, 6u);
    EXPECT_EQ(nuts.settings.nuts_settings.n_burnin_draws, 4u);
    EXPECT_EQ(nuts.settings.nuts_settings.n_adapt_draws, 7u);
    EXPECT_NE(nuts.settings.rand_engine, engine_before);
    EXPECT_NE(nuts.settings.nuts_settings.step_size, 1.0);
    ASSERT_TRUE(nuts.current_val.has_value());
    EXPECT_EQ(*nuts.current_val, ColVec_t(draws.row(5).transpose()));
}

TEST(SampleAutomala, RefusesMissingStartAndZeroSamplesWithCountsStored)
{
    recorded_pair pair;
    ludra::automala_t sampler = new_automala(std::nullopt);
    expect_invalid_argument(
        [&] { ludra::sample_automala(sampler, pair.log_density(), pair.gradient(), std::nullopt, 9, 9, 9); },
        "No starting point supplied.");
    EXPECT_EQ(sampler.settings.automala_settings.n_keep_draws, 30u);

    expect_invalid_argument(
        [&] { ludra::sample_automala(sampler, pair.log_density(), pair.gradient(), vec({0.0, 0.0}), 0, 8, 2); },
        "Number of samples n_samples needs to be larger equal 1.");
    EXPECT_EQ(sampler.settings.automala_settings.n_keep_draws, 0u);
    EXPECT_EQ(sampler.settings.automala_settings.n_burnin_draws, 8u);
    EXPECT_EQ(sampler.settings.automala_settings.n_adapt_draws, 2u);
    EXPECT_FALSE(sampler.current_val.has_value());
    EXPECT_TRUE(pair.kinds.empty());
}

// The object's record drives the run; its engine is not advanced, the acceptance count is
// written back, and the last row becomes the next start.
TEST(SampleAutomala, RunsOnTheObjectsSettingsAndRemembersTheLastDraw)
{
    recorded_pair pair;
    ludra::automala_t sampler = new_automala(vec({0.3, -0.4}));
    const mcmc::rand_engine_t engine_before = sampler.settings.rand_engine;

    const Mat_t draws =
        ludra::sample_automala(sampler, pair.log_density(), pair.gradient(), std::nullopt, std::nullopt, 12, 4);
    EXPECT_EQ(draws.rows(), 30);
    EXPECT_EQ(sampler.settings.rand_engine, engine_before);
    EXPECT_EQ(sampler.settings.automala_settings.n_burnin_draws, 12u);
    EXPECT_EQ(sampler.settings.automala_settings.n_adapt_draws, 4u);
    ASSERT_TRUE(sampler.current_val.has_value());
    EXPECT_EQ(*sampler.current_val, ColVec_t(draws.row(29).transpose()));

    // The same run through the engine entry with a hand-written kernel for the same target.
    mcmc::algo_settings_t settings = sampler.settings;
    settings.automala_settings.n_accept_draws = 0;
    Mat_t direct;
    mcmc::automala(
        vec({0.3, -0.4}),
        [](const ColVec_t& x, ColVec_t* grad_out, void*) {
            if (grad_out) {
                *grad_out = -x;
            }
            return -0.5 * x.squaredNorm();
        },
        direct, nullptr, settings);
    EXPECT_EQ(draws, direct);
    EXPECT_EQ(sampler.settings.automala_settings.n_accept_draws, settings.automala_settings.n_accept_draws);
    EXPECT_GT(settings.automala_settings.n_accept_draws, 0u);
}

// Settings the engine refuses leave the object's current point and counter as they were.
TEST(SampleAutomala, EngineRefusalLeavesCurrentPointAlone)
{
    recorded_pair pair;
    ludra::automala_t sampler = new_automala(vec({1.0, 1.0}));
    sampler.settings.automala_settings.n_accept_draws = 17;
    expect_invalid_argument(
        [&] {
            ludra::sample_automala(sampler, pair.log_density(), pair.gradient(), std::nullopt, std::nullopt, 3, 10);
        },
        "n_adapt_draws (10) must not exceed n_burnin_draws (3)");
    EXPECT_EQ(*sampler.current_val, vec({1.0, 1.0}));
    EXPECT_EQ(sampler.settings.automala_settings.n_accept_draws, 17u);
    EXPECT_TRUE(pair.kinds.empty());
}

}  // namespace
