// One warm-up iteration's adaptation, in Stan's order: the step size learns from the transition,
// the metric estimators take the new point inside a slow window, and at a window's end the
// metric is updated and the step size searched and restarted (for the draws-and-gradients metric
// only at the ends of its short first windows; see warmup.cpp). The draws-and-gradients metric
// also searches and restarts the step size when its first estimate replaces the start's guess
// (on normal100 the step size otherwise stayed at the guess's small one for tens of iterations).
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Empties the estimators for the chain's dimension and metric.
void reset_estimators(chain_t& chain);

// Before warm-up's first transition: the first metric guess and the first step size.
void start_warmup(chain_t& chain, const target_t& target);

// After warm-up iteration it, whose transition gave accept_stat.
void adapt(chain_t& chain, const target_t& target, uint64_t it, fp_t accept_stat);

// Whether iteration it may search a new step size (and so changes the adaptation's state before
// it calls the target).
bool searches_step_size(const chain_t& chain, uint64_t it);

}  // namespace mcmc::chain
