// One warm-up iteration's adaptation, in Stan's order: the step size learns from the transition,
// the metric estimators take the new point inside a slow window, and at a window's end the
// metric is updated and the step size searched and restarted (for the draws-and-gradients metric
// only at the ends of its short first windows; see warmup.cpp). The draws-and-gradients metric
// also searches and restarts the step size when its first estimate replaces the start's guess
// (on normal100 the step size otherwise stayed at the guess's small one for tens of iterations).
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Empties the estimators for dimension d and the configured metric.
void reset_estimators(warmup_state_t& warmup, const chain_config_t& config, int64_t d);

// What one iteration's adaptation does, decided once before it runs: adapt follows it, and the
// caller knows from it whether the iteration calls the target outside its transition (a step
// size search), and so must be able to roll back the sampler and warm-up state it changes first.
struct adaptation_plan_t {
    bool in_warmup = false;
    bool start = false;           // warm-up's first iteration: first metric guess and step size
    bool first_estimate = false;  // the first draws-and-gradients estimate replaces the start's guess
    bool window_end = false;
    bool ends_last_window = false;    // the last slow window ends here: only the step size adapts after
    bool window_end_restart = false;  // the window's end restarts the step size's adaptation
    bool searches_step_size() const { return start || first_estimate || window_end_restart; }
};

adaptation_plan_t plan_adaptation(const chain_config_t& config, const warmup_state_t& warmup, uint64_t it);

// Before warm-up's first transition (plan.start): the first metric guess and the first step size.
void start_warmup(const chain_config_t& config, point_ref_t point, sampler_t& sampler, const warmup_state_t& warmup,
                  rand_engine_t& engine, const target_view_t& target, chain_workspace_t& ws);

// After warm-up iteration it, whose transition moved the chain to point and gave accept_stat:
// everything plan says, and nothing else.
void adapt(const chain_config_t& config, const adaptation_plan_t& plan, uint64_t it, point_ref_t point,
           fp_t accept_stat, sampler_t& sampler, warmup_state_t& warmup, rand_engine_t& engine,
           const target_view_t& target, chain_workspace_t& ws);

}  // namespace mcmc::chain
