/*
 * Splits warm-up into an initial buffer, a run of doubling windows for the metric and a closing
 * buffer. One function fixes the buffers and first window, two predicates place an iteration in
 * that layout, and the last moves the shared window_end forward once a window closes.
 */
#include "mcmc/chain/window_schedule.hpp"

#include <algorithm>

#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

namespace {

constexpr uint64_t init_buffer_default = 75;
constexpr uint64_t term_buffer_default = 50;
constexpr uint64_t base_window_default = 25;
constexpr fp_t draws_and_gradients_term_share = 0.25;
// Below this many warm-up iterations only the step size adapts.
constexpr uint64_t min_warmup_for_metric = 20;

}  // namespace

window_schedule_t make_window_schedule(uint64_t warmup, bool metric_adapts, bool draws_and_gradients)
{
    window_schedule_t s;
    s.adapt_metric = metric_adapts && warmup >= min_warmup_for_metric;
    uint64_t init_buffer = init_buffer_default;
    uint64_t term_buffer = term_buffer_default;
    uint64_t base_window = base_window_default;
    if (draws_and_gradients) {
        init_buffer = 0;
        term_buffer = static_cast<uint64_t>(draws_and_gradients_term_share * static_cast<fp_t>(warmup));
        // Capped so that the window and closing buffer never exceed warmup; the fallback below is
        // then not taken.
        base_window = std::min(base_window, warmup - term_buffer);
    }
    // Too short for the defaults: 100 iterations become 15, 75 and 10, a single window ending at
    // 89.
    if (init_buffer + base_window + term_buffer > warmup) {
        init_buffer = static_cast<uint64_t>(0.15 * static_cast<fp_t>(warmup));
        term_buffer = static_cast<uint64_t>(0.1 * static_cast<fp_t>(warmup));
        base_window = warmup - (init_buffer + term_buffer);
    }
    s.init_buffer = init_buffer;
    s.term_buffer = term_buffer;
    s.window_size = base_window;
    s.window_end = init_buffer + base_window - 1;
    return s;
}

bool in_adaptation_window(const window_schedule_t& s, uint64_t warmup, uint64_t it)
{
    return it >= s.init_buffer && it + s.term_buffer < warmup;
}

bool at_window_end(const window_schedule_t& s, uint64_t warmup, uint64_t it)
{
    return s.adapt_metric && it == s.window_end && it != warmup;
}

void next_window(window_schedule_t& s, uint64_t warmup, uint64_t it)
{
    const uint64_t last = warmup - s.term_buffer - 1;
    if (s.window_end == last) {
        return;
    }
    s.window_size *= 2;
    // Counts from it, so the call must come at the window's own last iteration.
    s.window_end = it + s.window_size;
    if (s.window_end != last) {
        const uint64_t next_boundary = s.window_end + 2 * s.window_size;
        // If the following, doubled window would not fit, this one absorbs the remainder: with
        // 1000 iterations and default buffers, 849 becomes 949.
        if (next_boundary >= warmup - s.term_buffer) {
            s.window_end = last;
        }
    }
}

}  // namespace mcmc::chain
