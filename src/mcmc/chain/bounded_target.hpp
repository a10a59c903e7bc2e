// The target seen from the unconstrained space the chain moves in: the box transforms of
// misc/box_constraints carry a point to the target's own space, and the log-Jacobian and its
// gradient correct the density and the force.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Log density at q of the unconstrained space (log-Jacobian included) and its full gradient
// there, in grad_out: the target's gradient through the Jacobian plus the log-Jacobian's. A
// non-finite value gives -inf (outside the support). Counts one gradient evaluation.
fp_t unconstrained_log_density(const target_view_t& target, const ColVec_t& q, ColVec_t& grad_out);

// The box of a configuration's bounds for d coordinates (no bounds when both are empty).
box_constraints_t box_of(const chain_config_t& config, int64_t d);

// The one home of the chains' box transforms (the engine, its jittered starts and the binding's
// to_constrained/to_unconstrained all use these two).
// The target's point for an unconstrained q, written into x (sized d) without reallocating it;
// always strictly inside the box: a back-map that rounds onto or past a bound is moved to the
// nearest double inside it.
void to_constrained(const box_constraints_t& box, const ColVec_t& q, ColVec_t& x);

// The unconstrained point of x, which lies strictly inside the box.
ColVec_t to_unconstrained(const box_constraints_t& box, const ColVec_t& x);

}  // namespace mcmc::chain
