// One NUTS transition: a trajectory doubled in random directions until it turns back, diverges or
// reaches the maximum depth, with a multinomial choice of the next point among its leaves
// (Betancourt 2017, "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A).
#pragma once

#include <cstdint>

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// One NUTS transition from the chain's point, and its statistics (all but lp, which is the new
// point's). The new point is left in ws.sample (whose is_start says the chain stays where it was);
// the chain's own point is untouched. It draws from engine and counts the target's evaluations.
draw_stats_t transition(const chain_config_t& config, const sampler_t& sampler, bool in_warmup,
                        const position_t& point, rand_engine_t& engine, const target_view_t& target,
                        chain_workspace_t& ws);

}  // namespace mcmc::chain
