// The production chain's warm-up windows: for each warm-up length, the iterations that end a
// slow window and the first and last iteration that feed the estimators, worked out by hand from
// the rule in mcmc/chain/window_schedule.hpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mcmc/chain/window_schedule.hpp"

namespace {

using mcmc::chain::window_schedule_t;

struct schedule_case_t {
    uint64_t warmup;
    bool metric_adapts;
    std::vector<uint64_t> window_ends;
    uint64_t first_fed, last_fed;  // in_adaptation_window's range; unused when nothing adapts
    bool draws_and_gradients = false;
};

// W >= 150: buffers 75 / 50 and windows 25, 50, 100, ... from iteration 75; a window whose
// successor would end past W - 51 runs to W - 51. Below 150: buffers floor(0.15 W) and
// floor(0.1 W), one window between them. Below 20, or for the unit metric, no window.
const schedule_case_t schedule_cases[] = {
    {2000, true, {99, 149, 249, 449, 849, 1949}, 75, 1949},
    {1000, true, {99, 149, 249, 449, 949}, 75, 949},  // Stan's 75 / 25, 50, 100, 200, 500 / 50
    {500, true, {99, 149, 249, 449}, 75, 449},
    {300, true, {99, 149, 249}, 75, 249},
    {200, true, {99, 149}, 75, 149},
    {150, true, {99}, 75, 99},
    {149, true, {134}, 22, 134},  // 22 + 113 + 14
    {100, true, {89}, 15, 89},    // 15 + 75 + 10
    {20, true, {17}, 3, 17},      // 3 + 15 + 2
    {19, true, {}, 0, 0},  // too short for the metric
    {1000, false, {}, 0, 0},  // the unit metric
    // Draws and gradients: no initial buffer, a terminal one of floor(0.25 W), windows 25, 50, ...
    {1000, true, {24, 74, 174, 749}, 0, 749, true},  // 374 + 2 * 200 passes 749: runs to 749
    {300, true, {24, 74, 224}, 0, 224, true},        // buffer 75; 174 + 2 * 100 passes 224
    {100, true, {24, 74}, 0, 74, true},              // buffer 25
    {20, true, {14}, 0, 14, true},                   // buffer 5, one window of 15
};

class WindowSchedule : public ::testing::TestWithParam<schedule_case_t> {};

TEST_P(WindowSchedule, EndsWindowsAndFeedsEstimatorsAtTheHandDerivedIterations)
{
    const schedule_case_t& c = GetParam();
    window_schedule_t s = mcmc::chain::make_window_schedule(c.warmup, c.metric_adapts, c.draws_and_gradients);
    EXPECT_EQ(s.adapt_metric, !c.window_ends.empty());
    std::vector<uint64_t> ends;
    std::vector<uint64_t> fed;
    for (uint64_t it = 0; it < c.warmup; ++it) {
        if (mcmc::chain::in_adaptation_window(s, c.warmup, it)) {
            fed.push_back(it);
        }
        if (mcmc::chain::at_window_end(s, c.warmup, it)) {
            ends.push_back(it);
            mcmc::chain::next_window(s, c.warmup, it);
        }
    }
    EXPECT_EQ(ends, c.window_ends);
    if (s.adapt_metric) {
        ASSERT_FALSE(fed.empty());
        EXPECT_EQ(fed.front(), c.first_fed);
        EXPECT_EQ(fed.back(), c.last_fed);
        EXPECT_EQ(fed.size(), c.last_fed - c.first_fed + 1);  // one unbroken stretch
    }
}

INSTANTIATE_TEST_SUITE_P(WarmupLengths, WindowSchedule, ::testing::ValuesIn(schedule_cases),
                         [](const ::testing::TestParamInfo<schedule_case_t>& info) {
                             return "warmup_" + std::to_string(info.param.warmup) +
                                    (info.param.metric_adapts ? "" : "_unit_metric") +
                                    (info.param.draws_and_gradients ? "_draws_and_gradients" : "");
                         });

}  // namespace
