// The leap-frog step of a trajectory leaf: half kick, drift, the target at the new point, half
// kick, and the leaf's copies of its momentum and velocity for the U-turn checks.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Where a leaf's step starts when not from its phase point's own buffers: the first leaf of a
// doubling starts from the trajectory's old end, whose momentum stays put for the seam's checks
// and, while that end is still the transition's start, whose position and gradient are the
// chain's own. Reading them there spares copying them into the phase point first.
struct leaf_start_t {
    const fp_t* q;
    const fp_t* p;
    const fp_t* grad;
};

// Where a leaf's momentum and velocity go besides its phase point: into (p_beg, v_beg) (it may
// be its subtree's first leaf), and into (p_end, v_end) when it ends the first half of a
// subtree, in place of a copy after that half. A leaf that ends a subtree of two leaves instead
// gets the first leaf's momentum and velocity (p_first, v_first): in the same pass it writes the
// pair's summed momentum to rho and whether the pair makes no U-turn to no_u_turn, and it needs
// no (p_beg, v_beg).
struct leaf_copies_t {
    fp_t* p_beg;
    fp_t* v_beg;
    fp_t* p_end;  // null when no first half ends at this leaf
    fp_t* v_end;
    const fp_t* p_first = nullptr;  // null when the leaf ends no pair
    const fp_t* v_first = nullptr;
    fp_t* rho = nullptr;
    bool* no_u_turn = nullptr;
    const leaf_start_t* from = nullptr;  // null: the step starts from z itself
};

// H = -log p(q) + p . M^-1 p / 2; NaN counts as +inf (a divergence).
fp_t hamiltonian(fp_t lp, const ColVec_t& p, const ColVec_t& velocity);
fp_t hamiltonian(const phase_point_t& z);

// One leap-frog step of z with step epsilon (its sign the direction), then the leaf's copies
// and, for the second leaf of a pair, the pair's check. Returns H at the new point; NaN counts
// as +inf (a divergence).
fp_t leapfrog_leaf(const metric_t& metric, const target_view_t& target, phase_point_t& z, fp_t epsilon,
                   const leaf_copies_t& to);

}  // namespace mcmc::chain
