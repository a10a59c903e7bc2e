// The schedule of the metric's slow windows over a warm-up of W iterations: an initial buffer
// (step size only), windows that double in length, each ending with a metric update, and a
// terminal buffer (step size only). Stan's defaults are 75 / 25 / 50 iterations; a warm-up
// shorter than their sum takes 15% / 75% / 10% of W. A window whose successor would not fit
// before the terminal buffer absorbs it.
// The draws-and-gradients estimate needs no initial buffer (it follows the chain from its
// first draws) and ends with a terminal buffer of 25% of W, whose step size adapts afresh
// (warmup.cpp). Against 15%, both at W = 300 and 5 seeds: ESS per gradient 114 against 106 on
// normal100 and 54 against 46 on eight schools (bench/peers.py's targets), the step size nearer
// the target acceptance (0.84 against 0.86 after warm-up); non-centred eight schools diverged in
// 20% of 100 simulated data sets against 12% (Stan's windows: 22-25%).
#pragma once

#include <cstdint>

namespace mcmc::chain {

struct window_schedule_t {
    bool adapt_metric = false;  // false for the unit metric and for warm-ups under 20 iterations
    uint64_t init_buffer = 0;
    uint64_t term_buffer = 0;
    uint64_t window_size = 0;
    uint64_t window_end = 0;  // last iteration of the current slow window
};

window_schedule_t make_window_schedule(uint64_t warmup, bool metric_adapts, bool draws_and_gradients);

// Whether warm-up iteration it feeds the metric estimators.
bool in_adaptation_window(const window_schedule_t& s, uint64_t warmup, uint64_t it);

// Whether iteration it ends a slow window (the metric is updated after it).
bool at_window_end(const window_schedule_t& s, uint64_t warmup, uint64_t it);

// Moves to the window after the one ending at it.
void next_window(window_schedule_t& s, uint64_t warmup, uint64_t it);

}  // namespace mcmc::chain
