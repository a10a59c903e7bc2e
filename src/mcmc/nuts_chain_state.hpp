// The whole state of a production NUTS chain, as one copyable record. Everything but the
// scratch workspace is serialised; the workspace only saves allocations inside a transition.
#pragma once

#include <cstdint>
#include <vector>

#include "mcmc/dual_averaging.hpp"
#include "mcmc/nuts_chain.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// Running mean and sum of squared deviations (Welford). m2_diag is kept for diagonal use and
// m2_dense for dense use; the other stays empty.
struct welford_t {
    uint64_t n = 0;
    ColVec_t mean;
    ColVec_t m2_diag;
    Mat_t m2_dense;
};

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
};

// Buffers of one level of the tree recursion (level j serves a subtree of depth j).
struct tree_level_t {
    ColVec_t p_sharp_init_end, p_init_end, rho_init;
    ColVec_t p_sharp_final_beg, p_final_beg, rho_final;
};

struct nuts_workspace_t {
    phase_point_t fwd, bck;  // the trajectory's two ends
    sample_point_t sample, propose;
    ColVec_t p_sharp_fwd_bck, p_sharp_bck_fwd, p_fwd_bck, p_bck_fwd;
    ColVec_t rho, rho_fwd, rho_bck;
    std::vector<tree_level_t> levels;
    ColVec_t x_constrained, grad_constrained;  // the target's own space
    ColVec_t metric_candidate;                 // diagonal estimate under construction
};

}  // namespace internal

struct chain_t {
    chain_config_t config;
    ColVecInt_t bounds_type;  // per-coordinate codes of determine_bounds_type
    bool bounded = false;

    // Current point in the unconstrained space: log density (with log-Jacobian) and its gradient.
    ColVec_t q;
    fp_t lp = 0.0;
    ColVec_t grad;

    rand_engine_t engine;
    uint64_t iteration = 0;
    fp_t step_size = 1.0;
    uint64_t n_grad_evals = 0;

    // Inverse metric M^-1 (the estimated covariance): inv_metric_diag for unit and diag metrics,
    // inv_metric_dense and its lower Cholesky factor for the dense metric.
    ColVec_t inv_metric_diag;
    Mat_t inv_metric_dense;
    Mat_t inv_metric_chol;

    // Step-size adaptation: dual averaging and its iteration count since the last restart.
    internal::dual_averaging_t dual_averaging;
    uint64_t dual_averaging_count = 0;

    // Windowed schedule of the metric adaptation (counts in warm-up iterations).
    uint64_t init_buffer = 0;
    uint64_t term_buffer = 0;
    uint64_t window_size = 0;
    uint64_t window_end = 0;  // last iteration of the current slow window
    bool adapt_metric = false;

    // Metric estimators: the current window's draws, and for draws_and_gradients the draws and
    // gradients since the previous window end (older) and since the last one (newer).
    internal::welford_t draws_estimator;
    internal::welford_t older_draws, older_grads, newer_draws, newer_grads;

    internal::nuts_workspace_t workspace;
};

namespace internal {

// Sizes the scratch buffers of a chain whose dimension and max_tree_depth are set.
void allocate_workspace(chain_t& chain);

// Log density at q of the unconstrained space (log-Jacobian included) and its full gradient
// there, in grad_out: the target's gradient through the Jacobian plus the log-Jacobian's. A
// non-finite value gives -inf (outside the support). Counts one gradient evaluation.
fp_t unconstrained_log_density(chain_t& chain, const target_t& target, const ColVec_t& q, ColVec_t& grad_out);

}  // namespace internal

// The current point in the target's own (constrained) space.
ColVec_t chain_point(const chain_t& chain);

// Dimension of the chain's target.
inline int64_t chain_dim(const chain_t& chain)
{
    return static_cast<int64_t>(chain.q.size());
}

// True while the chain's next iteration is a warm-up iteration.
inline bool chain_in_warmup(const chain_t& chain)
{
    return chain.iteration < chain.config.warmup;
}

}  // namespace mcmc
