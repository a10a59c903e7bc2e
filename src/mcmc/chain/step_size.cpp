/*
 * Finds a workable step size, tunes it through warm-up and varies it afterwards. The search
 * settles a starting value by trial leapfrog steps; a restart seeds dual averaging with a step
 * size, and each learning call then feeds in one acceptance statistic and returns the next step
 * size. The averaging state and its count live in the warm-up state and must be reset together.
 */
#include "mcmc/chain/step_size.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mcmc/chain/leapfrog.hpp"
#include "stats/runif.hpp"

namespace mcmc::chain {

// Tries one leapfrog step at a time, redrawing the momentum, and doubles or halves until
// acceptance crosses 0.8. If 1.0 and 2.0 pass but 4.0 does not, it returns 4.0, the size that
// crossed. The start must not refer to ws.fwd, which each trial overwrites.
fp_t find_initial_step_size(fp_t step_size, const metric_t& metric, point_ref_t start, rand_engine_t& engine,
                            const target_view_t& target, chain_workspace_t& ws)
{
    // The negated test also catches NaN; such sizes come back unchanged, with no momentum drawn.
    if (!(step_size > 0.0) || step_size > 1e7 || !std::isfinite(step_size)) {
        return step_size;
    }
    phase_point_t& z = ws.fwd;
    const auto one_step_log_accept = [&]() {
        z.q = start.q;
        z.grad = start.grad;
        z.lp = start.lp;
        draw_momentum(metric, engine, z.p, z.velocity);
        const fp_t h0 = hamiltonian(z);
        return h0 - leapfrog_leaf(metric, target, z, step_size,
                                   leaf_copies_t{ws.p_fwd_bck.data(), ws.p_sharp_fwd_bck.data(), nullptr, nullptr});
    };
    const fp_t log_target = std::log(0.8);
    const int direction = one_step_log_accept() > log_target ? 1 : -1;
    for (;;) {
        const fp_t delta_h = one_step_log_accept();
        if (direction == 1 && !(delta_h > log_target)) {
            break;
        }
        if (direction == -1 && !(delta_h < log_target)) {
            break;
        }
        step_size = direction == 1 ? 2.0 * step_size : 0.5 * step_size;
        if (step_size > 1e7) {
            throw std::runtime_error(
                "The step size grew past 1e7 without the acceptance falling: the target looks improper. Check "
                "that its log density is bounded above.");
        }
        // Repeated halving underflows to exactly zero, which bounds the downward search.
        if (step_size == 0.0) {
            throw std::runtime_error(
                "No acceptably small step size could be found. Check that the log density and its gradient are "
                "continuous and agree with each other.");
        }
    }
    return step_size;
}

void restart_step_size_adaptation(warmup_state_t& warmup, fp_t step_size)
{
    warmup.dual_averaging = internal::dual_averaging_start(step_size);
    warmup.dual_averaging_count = 0;
}

fp_t learn_step_size(warmup_state_t& warmup, fp_t target_accept, fp_t accept_stat)
{
    internal::dual_averaging_settings_t settings;
    settings.target_accept = target_accept;
    // Incremented first, so the first update after a restart counts as 1.
    ++warmup.dual_averaging_count;
    return internal::dual_averaging_learn(warmup.dual_averaging, settings,
                                          static_cast<fp_t>(warmup.dual_averaging_count), std::min(1.0, accept_stat));
}

fp_t settled_step_size(const warmup_state_t& warmup)
{
    return internal::dual_averaging_final_step_size(warmup.dual_averaging);
}

fp_t transition_step_size(fp_t step_size, bool in_warmup, rand_engine_t& engine)
{
    constexpr fp_t jitter = 0.2;
    if (in_warmup) {
        return step_size;
    }
    // A uniform draw on 0 to 1 scales the step by 0.8 to 1.2: 0.5 becomes 0.4 to 0.6.
    return step_size * (1.0 + jitter * (2.0 * runif(engine) - 1.0));
}

}  // namespace mcmc::chain
