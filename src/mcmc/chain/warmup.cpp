#include "mcmc/chain/warmup.hpp"

#include "mcmc/chain/metric_estimate.hpp"
#include "mcmc/chain/step_size.hpp"

namespace mcmc::chain {

void reset_estimators(chain_t& chain)
{
    const int64_t d = chain_dim(chain);
    welford_reset(chain.draws_estimator, d, chain.config.metric == metric_kind_t::dense);
    for (welford_t* w : {&chain.older_draws, &chain.older_grads, &chain.newer_draws, &chain.newer_grads}) {
        welford_reset(*w, d, false);
    }
}

void start_warmup(chain_t& chain, const target_t& target)
{
    if (chain.windows.adapt_metric && uses_draws_and_gradients(chain)) {
        set_metric_from_start_gradient(chain);
    }
    find_initial_step_size(chain, target);
}

namespace {

// Whether iteration it brings the first draws-and-gradients estimate, in place of the start's
// guess: a change as large as a window end's, so the step size is searched again.
bool brings_first_estimate(const chain_t& chain, uint64_t it)
{
    return uses_draws_and_gradients(chain) && chain.windows.adapt_metric &&
           in_adaptation_window(chain.windows, chain.config.warmup, it) &&
           !at_window_end(chain.windows, chain.config.warmup, it) && it < chain.windows.window_end &&
           chain.older_draws.n + 1 == min_draws_for_update;
}

// A window's end restarts the step size's adaptation (a search, then fresh dual averaging) where
// the metric changes there by much: always for Stan's windows, whose metric changes only there;
// for the draws-and-gradients metric, which follows every iteration, only at the ends of its
// short first windows. Its later restarts, the last one at the final phase's start most of all,
// sent the step size through wild excursions (steps of 4 to 9 times the settled one, then tiny
// ones that cost deep trees), and their average settled a step too small: acceptance 0.84 in
// sampling against the aim of 0.8 (bench/peers.py, normal100, 8 seeds).
constexpr uint64_t restart_below_window_size = 100;

bool window_end_restarts_step_size(const chain_t& chain, uint64_t it)
{
    return at_window_end(chain.windows, chain.config.warmup, it) &&
           (!uses_draws_and_gradients(chain) || chain.windows.window_size < restart_below_window_size);
}

}  // namespace

bool searches_step_size(const chain_t& chain, uint64_t it)
{
    const uint64_t warmup = chain.config.warmup;
    return it < warmup && (it == 0 || window_end_restarts_step_size(chain, it) || brings_first_estimate(chain, it));
}

void adapt(chain_t& chain, const target_t& target, uint64_t it, fp_t accept_stat)
{
    const uint64_t warmup = chain.config.warmup;
    const bool first_estimate = brings_first_estimate(chain, it);
    const bool window_end_restart = window_end_restarts_step_size(chain, it);
    learn_step_size(chain, accept_stat);

    if (chain.windows.adapt_metric && in_adaptation_window(chain.windows, warmup, it)) {
        if (uses_draws_and_gradients(chain)) {
            // A draw whose squares would overflow an estimator is left out of all four (they
            // count the same draws), and the metric stays as it was.
            if (welford_stays_finite(chain.older_draws, chain.q) && welford_stays_finite(chain.older_grads, chain.grad) &&
                welford_stays_finite(chain.newer_draws, chain.q) && welford_stays_finite(chain.newer_grads, chain.grad)) {
                welford_add(chain.older_draws, chain.q);
                welford_add(chain.older_grads, chain.grad);
                welford_add(chain.newer_draws, chain.q);
                welford_add(chain.newer_grads, chain.grad);
                add_recent_draw(chain);
                update_metric_from_draws_and_gradients(chain);
            } else {
                ++chain.skipped_metric_updates;
            }
            if (first_estimate) {
                find_initial_step_size(chain, target);
                restart_step_size_adaptation(chain);
            }
        } else if (welford_stays_finite(chain.draws_estimator, chain.q)) {
            welford_add(chain.draws_estimator, chain.q);
        } else {
            ++chain.skipped_metric_updates;
        }
    }
    if (at_window_end(chain.windows, warmup, it)) {
        next_window(chain.windows, warmup, it);
        const int64_t d = chain_dim(chain);
        if (uses_draws_and_gradients(chain)) {
            // The older pair held the last two windows; the newer (this window) takes its place.
            chain.older_draws = chain.newer_draws;
            chain.older_grads = chain.newer_grads;
            welford_reset(chain.newer_draws, d, false);
            welford_reset(chain.newer_grads, d, false);
            update_metric_from_draws_and_gradients(chain);
            update_lowrank_correction(chain);
            if (chain.windows.window_end == it) {
                release_recent_draws(chain);  // the last window has ended: nothing reads them again
            }
        } else {
            update_metric_from_window(chain);
            welford_reset(chain.draws_estimator, d, chain.config.metric == metric_kind_t::dense);
        }
        if (window_end_restart) {
            find_initial_step_size(chain, target);
            restart_step_size_adaptation(chain);
        }
    }
    if (it + 1 == warmup) {
        settle_step_size(chain);
    }
}

}  // namespace mcmc::chain
