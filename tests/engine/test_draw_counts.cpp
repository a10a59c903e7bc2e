// Starts and run lengths no run can use: every engine entry refuses them before its first kernel
// call or random draw, with the words the Python objects use.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "gradient_test_support.hpp"
#include "mcmc/exact/automala.hpp"
#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/mala.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"
#include "misc/draw_counts.hpp"
#include "refused_run_cases.hpp"

namespace {

using gradient_test::counting_kernel;
using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::Mat_t;

constexpr size_t max_count = std::numeric_limits<size_t>::max();
constexpr size_t two_to_63 = size_t{1} << 63;

// One engine entry: sets the run's counts in its own part of the record, and runs on a kernel
// that counts its calls.
struct entry_t {
    const char* name;
    std::function<void(algo_settings_t&, size_t n_burnin, size_t n_keep)> set_counts;
    std::function<void(const ColVec_t&, std::shared_ptr<size_t>, Mat_t&, algo_settings_t&)> run;
};

template <typename Part>
std::function<void(algo_settings_t&, size_t, size_t)> counts_of(Part algo_settings_t::*part)
{
    return [part](algo_settings_t& s, size_t n_burnin, size_t n_keep) {
        (s.*part).n_burnin_draws = n_burnin;
        (s.*part).n_keep_draws = n_keep;
    };
}

template <typename Entry>
auto gradient_run(Entry entry)
{
    return [entry](const ColVec_t& start, std::shared_ptr<size_t> n_calls, Mat_t& draws, algo_settings_t& s) {
        entry(start, counting_kernel(n_calls), draws, nullptr, s);
    };
}

const entry_t entries[] = {
    {"rwmh", counts_of(&algo_settings_t::rwmh_settings),
     [](const ColVec_t& start, std::shared_ptr<size_t> n_calls, Mat_t& draws, algo_settings_t& s) {
         const mcmc::log_kernel_t kernel = [n_calls](const ColVec_t& x, void*) {
             ++*n_calls;
             return -0.5 * x.squaredNorm();
         };
         mcmc::rwmh(start, kernel, draws, nullptr, s);
     }},
    {"mala", counts_of(&algo_settings_t::mala_settings), gradient_run(mcmc::mala)},
    {"hmc", counts_of(&algo_settings_t::hmc_settings), gradient_run(mcmc::hmc)},
    {"nuts", counts_of(&algo_settings_t::nuts_settings), gradient_run(mcmc::nuts)},
    {"automala", counts_of(&algo_settings_t::automala_settings), gradient_run(mcmc::automala)},
};

TEST(DrawCounts, EveryEntryRefusesBeforeAnyKernelCallOrDraw)
{
    for (const auto& entry : entries) {
        for (const auto& c : test_support::refused_run_cases()) {
            SCOPED_TRACE(testing::Message() << entry.name << ", " << c.name);
            algo_settings_t settings;
            settings.rand_engine.seed(17);
            // No adaptation, so autoMALA's adaptation-within-burn-in check passes for every case.
            settings.nuts_settings.n_adapt_draws = 0;
            settings.automala_settings.n_adapt_draws = 0;
            entry.set_counts(settings, c.n_burnin, c.n_samples);
            const auto engine = settings.rand_engine;
            const Mat_t untouched = Mat_t::Constant(1, 1, 0.5);
            Mat_t draws = untouched;
            auto n_calls = std::make_shared<size_t>(0);
            try {
                entry.run(ColVec_t::Constant(c.start_length, 0.25), n_calls, draws, settings);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
            EXPECT_EQ(*n_calls, 0u);
            // NUTS draws its first momentum from the caller's engine before its first kernel
            // call; the copying samplers call the kernel before their first draw.
            EXPECT_TRUE(settings.rand_engine == engine);
            EXPECT_EQ(draws, untouched);
        }
    }
}

TEST(DrawCounts, LargestCountsThatFitAreAccepted)
{
    EXPECT_EQ(mcmc::checked_total_draws(0, two_to_63 - 1), two_to_63 - 1);
    EXPECT_EQ(mcmc::checked_total_draws(two_to_63, two_to_63 - 1), max_count);
    EXPECT_EQ(mcmc::checked_total_draws(max_count, 0), max_count);
}

}  // namespace
