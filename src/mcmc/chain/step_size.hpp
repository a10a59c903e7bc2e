// The step size's warm-up: a first guess by doubling or halving (Hoffman & Gelman 2014,
// algorithm 4), then Nesterov dual averaging of log(step size) (mcmc/dual_averaging.hpp), restarted
// from a new guess whenever the metric changes at a window's end.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Doubles or halves step_size until one leap-frog step's acceptance crosses 0.8, from start with
// fresh momenta, and returns it. The only step of the warm-up that calls the target. Throws
// std::runtime_error when the step size runs past 1e7 or down to 0 (an improper or inconsistent
// target).
fp_t find_initial_step_size(fp_t step_size, const metric_t& metric, point_ref_t start, rand_engine_t& engine,
                            const target_view_t& target, chain_workspace_t& ws);

// Dual averaging starts afresh around step_size.
void restart_step_size_adaptation(warmup_state_t& warmup, fp_t step_size);

// Learns from one warm-up transition with mean acceptance statistic accept_stat; returns the next
// step size.
fp_t learn_step_size(warmup_state_t& warmup, fp_t target_accept, fp_t accept_stat);

// The step size to keep once warm-up ends: the averaged iterate.
fp_t settled_step_size(const warmup_state_t& warmup);

// The step size of the next transition: step_size itself in warm-up, and after it the settled one
// times a uniform factor in [0.8, 1.2] (one uniform draw), so that no trajectory length resonates
// with the target's periods. Measured against nutpie (bench/peers.py, ESS per gradient with the
// warm-up), widths 0.1 / 0.15 / 0.2: normal10 0.98 / 1.03 / 1.11 and illcond10 1.00 / 1.03 /
// 1.11 (16 seeds), eight_schools 1.01 / 0.95 / 0.96 and normal100 0.99 / 0.97 / 0.96 (32 seeds;
// its shorter steps sometimes need a fourth doubling): the widest puts the median of the
// benchmark's five targets at 1.11 rather than 1.00, every one above 0.95.
fp_t transition_step_size(fp_t step_size, bool in_warmup, rand_engine_t& engine);

}  // namespace mcmc::chain
