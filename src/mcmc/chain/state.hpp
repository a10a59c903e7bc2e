// The whole state of a production NUTS chain, as one copyable record of parts by role. Everything
// but the scratch workspace is serialised; the workspace only saves allocations inside a transition.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mcmc/chain/config.hpp"
#include "mcmc/chain/metric.hpp"
#include "mcmc/chain/welford.hpp"
#include "mcmc/chain/window_schedule.hpp"
#include "mcmc/dual_averaging.hpp"
#include "misc/box_constraints.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

// A point of phase space with what the trajectory needs of it: velocity = M^-1 p.
struct phase_point_t {
    ColVec_t q;
    ColVec_t p;
    ColVec_t grad;
    ColVec_t velocity;
    fp_t lp = 0.0;
};

// A leaf kept as a multinomial choice: what the chain needs to continue from it, and its energy.
struct sample_point_t {
    ColVec_t q;
    ColVec_t grad;
    fp_t lp = 0.0;
    fp_t h = 0.0;
    bool is_start = false;  // the transition's start: q and grad are the chain's own, not copied here
};

// Buffers of one level of the tree recursion (level j serves a subtree of depth j).
struct tree_level_t {
    ColVec_t p_sharp_init_end, p_init_end, rho_init;
    ColVec_t p_sharp_final_beg, p_final_beg, rho_final;
};

// Scratch buffers of one transition, sized once per chain.
struct chain_workspace_t {
    phase_point_t fwd, bck;      // the trajectory's two ends once they leave the start
    ColVec_t p_start, v_start;   // the momentum drawn at the start, and its velocity
    sample_point_t sample, propose;
    ColVec_t p_sharp_fwd_bck, p_sharp_bck_fwd, p_fwd_bck, p_bck_fwd;
    ColVec_t rho, rho_fwd, rho_bck;
    std::vector<tree_level_t> levels;
    ColVec_t x_constrained, grad_constrained;  // the target's own space
    ColVec_t metric_candidate;                 // diagonal estimate under construction
    // The metric estimators' next values, checked before they are kept: the four of the
    // draws-and-gradients metric, or the first for a window's estimator. Sized at first use.
    std::array<welford_staged_t, 4> staged_estimates;
};

// The chain's point in the unconstrained space: log density (log-Jacobian included) and gradient.
struct position_t {
    ColVec_t q;
    fp_t lp = 0.0;
    ColVec_t grad;
};

// What a transition samples with.
struct sampler_t {
    fp_t step_size = 1.0;
    metric_t metric;
};

// What warm-up learns from, kept between its iterations.
struct warmup_state_t {
    // Step-size adaptation: dual averaging and its iteration count since the last restart.
    internal::dual_averaging_t dual_averaging;
    uint64_t dual_averaging_count = 0;

    window_schedule_t windows;  // counts in warm-up iterations

    // Metric estimators: the current window's draws, and for draws_and_gradients the draws and
    // gradients since the previous window end (older) and since the last one (newer).
    welford_t draws_estimator;
    welford_t older_draws, older_grads, newer_draws, newer_grads;

    // lowrank: the latest draws and gradients of the slow windows as columns, a ring of
    // lowrank_history, for the correction at each window end; recent_count counts all added.
    Mat_t recent_draws, recent_grads;
    uint64_t recent_count = 0;

    // Warm-up draws left out of the metric's estimators (their squares would overflow), and
    // window-end estimates refused for not being finite or positive definite: the metric stayed.
    uint64_t skipped_metric_updates = 0;
};

struct counters_t {
    uint64_t iteration = 0;     // iterations completed, warm-up included
    uint64_t n_grad_evals = 0;  // target evaluations, the start's included
};

// A chain by role: functions take the parts they read or change, so that a signature says what a
// call may change (the random engine, the counters, the warm-up's state, ...).
struct chain_t {
    chain_config_t config;
    box_constraints_t box;  // built from config's bounds
    position_t point;
    rand_engine_t engine;
    sampler_t sampler;
    warmup_state_t warmup_state;
    counters_t counters;
    chain_workspace_t workspace;  // scratch, not part of the state
};

// The target seen from the unconstrained space: each evaluation maps a point through box (into
// x_constrained, the gradient there into grad_constrained) and adds one to n_grad_evals.
struct target_view_t {
    const target_t& target;
    const box_constraints_t& box;
    uint64_t& n_grad_evals;
    ColVec_t& x_constrained;
    ColVec_t& grad_constrained;
};

inline target_view_t target_view(chain_t& chain, const target_t& target)
{
    return target_view_t{target, chain.box, chain.counters.n_grad_evals, chain.workspace.x_constrained,
                         chain.workspace.grad_constrained};
}

// A point with its log density and gradient, wherever they are kept (the chain's position, or a
// transition's chosen leaf before the chain moves there).
struct point_ref_t {
    const ColVec_t& q;
    fp_t lp;
    const ColVec_t& grad;
};

// Columns of the lowrank kind's ring of recent draws and gradients.
constexpr int64_t lowrank_history = 100;

// Sizes the scratch buffers of a chain whose dimension and max_tree_depth are set.
void allocate_workspace(chain_t& chain);

inline int64_t chain_dim(const chain_t& chain)
{
    return static_cast<int64_t>(chain.point.q.size());
}

inline bool chain_in_warmup(const chain_t& chain)
{
    return chain.counters.iteration < chain.config.warmup;
}

}  // namespace mcmc::chain
