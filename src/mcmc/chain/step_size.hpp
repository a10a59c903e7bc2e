// The step size's warm-up: a first guess by doubling or halving (Hoffman & Gelman 2014,
// algorithm 4), then Nesterov dual averaging of log(step size) (mcmc/dual_averaging.hpp), restarted
// from a new guess whenever the metric changes at a window's end.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Doubles or halves the chain's step size until one leap-frog step's acceptance crosses 0.8,
// from the chain's point with fresh momenta. Throws std::runtime_error when the step size runs
// past 1e7 or down to 0 (an improper or inconsistent target).
void find_initial_step_size(chain_t& chain, const target_t& target);

// Dual averaging starts afresh around the chain's current step size.
void restart_step_size_adaptation(chain_t& chain);

// Learns from one warm-up transition with mean acceptance statistic accept_stat and sets the
// chain's next step size.
void learn_step_size(chain_t& chain, fp_t accept_stat);

// The step size to keep once warm-up ends: the averaged iterate.
void settle_step_size(chain_t& chain);

// The step size of the next transition: the chain's own in warm-up, and after it the settled one
// times a uniform factor in [0.8, 1.2] (one uniform draw), so that no trajectory length resonates
// with the target's periods. Measured against nutpie (bench/peers.py, ESS per gradient with the
// warm-up), widths 0.1 / 0.15 / 0.2: normal10 0.98 / 1.03 / 1.11 and illcond10 1.00 / 1.03 /
// 1.11 (16 seeds), eight_schools 1.01 / 0.95 / 0.96 and normal100 0.99 / 0.97 / 0.96 (32 seeds;
// its shorter steps sometimes need a fourth doubling): the widest puts the median of the
// benchmark's five targets at 1.11 rather than 1.00, every one above 0.95.
fp_t transition_step_size(chain_t& chain);

}  // namespace mcmc::chain
