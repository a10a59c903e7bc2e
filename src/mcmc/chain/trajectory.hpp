// One NUTS transition: a trajectory doubled in random directions until it turns back, diverges or
// reaches the maximum depth, with a multinomial choice of the next point among its leaves
// (Betancourt 2017, "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A).
#pragma once

#include <cstdint>

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// One NUTS transition from the chain's point, and its statistics (all but lp, which is the new
// point's). The new point is left in workspace.sample (whose is_start says the chain stays where
// it was); the chain's own point is untouched, so a throwing target leaves the chain as it was.
draw_stats_t transition(chain_t& chain, const target_t& target);

}  // namespace mcmc::chain
