// The leap-frog step of a trajectory leaf: half kick, drift, the target at the new point, half
// kick, and the leaf's copies of its momentum and velocity for the U-turn checks.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Where a leaf's momentum and velocity go besides its phase point: into (p_beg, v_beg) always
// (it may be its subtree's first leaf), and into (p_end, v_end) when it ends the first half of a
// subtree, in place of a copy after that half.
struct leaf_copies_t {
    fp_t* p_beg;
    fp_t* v_beg;
    fp_t* p_end;  // null when no first half ends at this leaf
    fp_t* v_end;
};

// H = -log p(q) + p . M^-1 p / 2; NaN counts as +inf (a divergence).
fp_t hamiltonian(const phase_point_t& z);

// One leap-frog step of z with step epsilon (its sign the direction), then the leaf's copies.
// Returns H at the new point; NaN counts as +inf (a divergence).
fp_t leapfrog_leaf(chain_t& chain, const target_t& target, phase_point_t& z, fp_t epsilon, const leaf_copies_t& to);

}  // namespace mcmc::chain
