#include "mcmc/chain/warmup.hpp"

#include "mcmc/chain/metric_estimate.hpp"
#include "mcmc/chain/step_size.hpp"

namespace mcmc::chain {

void reset_estimators(warmup_state_t& warmup, const chain_config_t& config, int64_t d)
{
    welford_reset(warmup.draws_estimator, d, config.metric == metric_kind_t::dense);
    for (welford_t* w : {&warmup.older_draws, &warmup.older_grads, &warmup.newer_draws, &warmup.newer_grads}) {
        welford_reset(*w, d, false);
    }
}

namespace {

// A window's end restarts the step size's adaptation (a search, then fresh dual averaging) where
// the metric changes there by much: always for Stan's windows, whose metric changes only there;
// for the draws-and-gradients metric, which follows every iteration, at the ends of its short
// first windows and at the last one. Its middle restarts sent the step size through wild
// excursions (steps of 4 to 9 times the settled one, then tiny ones that cost deep trees)
// (bench/peers.py, normal100, 8 seeds). Without the last one the final phase averaged step sizes
// learnt under metrics it no longer has: non-centred eight schools on 100 simulated data sets
// (bench/eight_schools_divergences.py, warm-up 300) diverged in 30% of runs, 20% with it (and a
// final phase of 25%), where Stan's windows give 22-25%, at equal or better ESS per gradient.
constexpr uint64_t restart_below_window_size = 100;

// The search and the fresh dual averaging after a change of the metric.
void restart_step_size(point_ref_t point, sampler_t& sampler, warmup_state_t& warmup, rand_engine_t& engine,
                       const target_view_t& target, chain_workspace_t& ws)
{
    sampler.step_size = find_initial_step_size(sampler.step_size, sampler.metric, point, engine, target, ws);
    restart_step_size_adaptation(warmup, sampler.step_size);
}

}  // namespace

adaptation_plan_t plan_adaptation(const chain_config_t& config, const warmup_state_t& warmup, uint64_t it)
{
    adaptation_plan_t plan;
    const uint64_t n_warmup = config.warmup;
    if (it >= n_warmup) {
        return plan;
    }
    const window_schedule_t& windows = warmup.windows;
    const bool by_draws_and_gradients = uses_draws_and_gradients(config);
    plan.in_warmup = true;
    plan.start = it == 0;
    plan.window_end = at_window_end(windows, n_warmup, it);
    plan.ends_last_window = plan.window_end && it + windows.term_buffer + 1 == n_warmup;
    plan.window_end_restart = plan.window_end && (!by_draws_and_gradients ||
                                                  windows.window_size < restart_below_window_size ||
                                                  plan.ends_last_window);
    // The first draws-and-gradients estimate, in place of the start's guess: a change as large as
    // a window end's, so the step size is searched again.
    plan.first_estimate = by_draws_and_gradients && windows.adapt_metric &&
                          in_adaptation_window(windows, n_warmup, it) && !plan.window_end &&
                          it < windows.window_end && warmup.older_draws.n + 1 == min_draws_for_update;
    return plan;
}

void start_warmup(const chain_config_t& config, point_ref_t point, sampler_t& sampler, const warmup_state_t& warmup,
                  rand_engine_t& engine, const target_view_t& target, chain_workspace_t& ws)
{
    if (warmup.windows.adapt_metric && uses_draws_and_gradients(config)) {
        set_metric_from_start_gradient(sampler.metric, point.grad);
    }
    sampler.step_size = find_initial_step_size(sampler.step_size, sampler.metric, point, engine, target, ws);
}

void adapt(const chain_config_t& config, const adaptation_plan_t& plan, uint64_t it, point_ref_t point,
           fp_t accept_stat, sampler_t& sampler, warmup_state_t& warmup, rand_engine_t& engine,
           const target_view_t& target, chain_workspace_t& ws)
{
    const uint64_t n_warmup = config.warmup;
    const bool by_draws_and_gradients = uses_draws_and_gradients(config);
    sampler.step_size = learn_step_size(warmup, config.target_accept, accept_stat);

    if (warmup.windows.adapt_metric && in_adaptation_window(warmup.windows, n_warmup, it)) {
        if (by_draws_and_gradients) {
            // A draw whose squares would overflow an estimator is left out of all four (they
            // count the same draws), and the metric stays as it was: each addition is staged in
            // one pass and all four are kept only if every one stays finite.
            welford_t* const estimators[] = {&warmup.older_draws, &warmup.older_grads, &warmup.newer_draws,
                                             &warmup.newer_grads};
            const ColVec_t* const observations[] = {&point.q, &point.grad, &point.q, &point.grad};
            bool finite = true;
            for (size_t k = 0; k < 4 && finite; ++k) {
                finite = welford_stage(*estimators[k], *observations[k], ws.staged_estimates[k]);
            }
            if (finite) {
                for (size_t k = 0; k < 4; ++k) {
                    welford_commit(*estimators[k], *observations[k], ws.staged_estimates[k]);
                }
                add_recent_draw(warmup, sampler.metric.kind, point.q, point.grad);
                update_metric_from_draws_and_gradients(warmup, sampler.metric, ws.metric_candidate);
            } else {
                ++warmup.skipped_metric_updates;
            }
            if (plan.first_estimate) {
                restart_step_size(point, sampler, warmup, engine, target, ws);
            }
        } else if (welford_stage(warmup.draws_estimator, point.q, ws.staged_estimates[0])) {
            welford_commit(warmup.draws_estimator, point.q, ws.staged_estimates[0]);
        } else {
            ++warmup.skipped_metric_updates;
        }
    }
    if (plan.window_end) {
        next_window(warmup.windows, n_warmup, it);
        const int64_t d = point.q.size();
        if (by_draws_and_gradients) {
            // The older pair held the last two windows; the newer (this window) takes its place.
            warmup.older_draws = warmup.newer_draws;
            warmup.older_grads = warmup.newer_grads;
            welford_reset(warmup.newer_draws, d, false);
            welford_reset(warmup.newer_grads, d, false);
            update_metric_from_draws_and_gradients(warmup, sampler.metric, ws.metric_candidate);
            update_lowrank_correction(warmup, sampler.metric, warmup.skipped_metric_updates);
            if (plan.ends_last_window) {
                release_recent_draws(warmup);  // nothing reads them again
            }
        } else {
            update_metric_from_window(warmup.draws_estimator, sampler.metric, warmup.skipped_metric_updates);
            welford_reset(warmup.draws_estimator, d, config.metric == metric_kind_t::dense);
        }
        if (plan.window_end_restart) {
            restart_step_size(point, sampler, warmup, engine, target, ws);
        }
    }
    if (it + 1 == n_warmup) {
        sampler.step_size = settled_step_size(warmup);
    }
}

}  // namespace mcmc::chain
