// What a production chain is given: the target's signature, and the settings and output
// buffers of a run.
#pragma once

#include <cstdint>

#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

// The one target signature: returns log p(x) and writes the gradient into grad[0..n). A
// non-finite return means "outside the support" (the gradient is then ignored). Adapters for
// interpreted callables may throw; compiled functions must not.
using logp_grad_fn_t = double (*)(int64_t n, const double* x, double* grad, void* user_data);

struct target_t {
    logp_grad_fn_t fn = nullptr;
    void* user_data = nullptr;
};

// lowrank: a diagonal plus a low-rank correction (lowrank_metric.cpp), O(d k) per step; its
// diagonal follows the draws-and-gradients rule and its correction is estimated at window ends.
enum class metric_kind_t : int { unit = 0, diag = 1, dense = 2, lowrank = 3 };

// stan_windows: Welford estimates at the ends of Stan's doubling windows.
// draws_and_gradients: diagonal sqrt(var(x) / var(grad log p)), first guessed from the gradient
// at the start, then updated every warm-up iteration from the draws and gradients of the last
// two windows (the default: at least Stan's ESS per gradient on the benchmark targets, and a far
// cheaper warm-up on badly scaled ones). It applies to the diagonal metric; the dense metric
// always uses stan_windows, the unit metric adapts only its step size.
enum class metric_adaptation_t : int { stan_windows = 0, draws_and_gradients = 1 };

struct chain_config_t {
    uint64_t warmup = 1000;
    metric_kind_t metric = metric_kind_t::diag;
    metric_adaptation_t adaptation = metric_adaptation_t::draws_and_gradients;
    fp_t target_accept = 0.8;
    uint32_t max_tree_depth = 10;
    fp_t max_energy_error = 1000.0;
    fp_t initial_step_size = 1.0;
    // Empty for an unbounded target; otherwise d entries each, +-inf for a free side.
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;
};

// Caller-owned buffers for n_iter iterations; row i is written when iteration i completes.
// draws is row-major (n_iter x d) in the constrained space. Any pointer may be null.
struct chain_output_t {
    double* draws = nullptr;
    double* lp = nullptr;
    double* step_size = nullptr;
    int64_t* tree_depth = nullptr;
    int64_t* n_steps = nullptr;
    uint8_t* diverging = nullptr;
    double* energy = nullptr;           // H at the draw
    double* acceptance_rate = nullptr;  // the tree's mean acceptance statistic
    double* energy_error = nullptr;     // H at the draw minus H at the transition's start
};

}  // namespace mcmc::chain
