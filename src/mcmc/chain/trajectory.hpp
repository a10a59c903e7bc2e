// One NUTS transition: a trajectory doubled in random directions until it turns back, diverges or
// reaches the maximum depth, with a multinomial choice of the next point among its leaves
// (Betancourt 2017, "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A).
#pragma once

#include <cstdint>

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// What one transition reports for its draw's row.
struct draw_stats_t {
    fp_t step_size = 0.0;
    int64_t tree_depth = 0;
    int64_t n_steps = 0;
    bool divergent = false;
    fp_t energy = 0.0;           // H at the chosen point
    fp_t acceptance_rate = 0.0;  // mean of min(1, exp(H0 - H)) over the trajectory's leaves
    // H at the chosen point minus H0 at the transition's start (with the momentum drawn there):
    // how far the integrator strayed from the energy at the point it settled on. Zero when the
    // chain stays where it was.
    fp_t energy_error = 0.0;
};

// One NUTS transition from the chain's point. The new point is left in workspace.sample (whose
// is_start says the chain stays where it was); the chain's own point is untouched, so a throwing
// target leaves the chain as it was.
draw_stats_t transition(chain_t& chain, const target_t& target);

}  // namespace mcmc::chain
