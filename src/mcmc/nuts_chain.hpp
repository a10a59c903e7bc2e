// The production NUTS: multinomial trajectories, generalised U-turn criterion, and a windowed
// warm-up of step size and metric. A chain is a value: its whole state is one record that can
// be copied, serialised and advanced in chunks; any split of a run gives the draws of one run.
#pragma once

#include <cstdint>
#include <string>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

// The one target signature: returns log p(x) and writes the gradient into grad[0..n). A
// non-finite return means "outside the support" (the gradient is then ignored). Adapters for
// interpreted callables may throw; compiled functions must not.
using logp_grad_fn_t = double (*)(int64_t n, const double* x, double* grad, void* user_data);

struct target_t {
    logp_grad_fn_t fn = nullptr;
    void* user_data = nullptr;
};

enum class metric_kind_t : int { unit = 0, diag = 1, dense = 2 };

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
    double* energy = nullptr;
    double* acceptance = nullptr;
};

struct chain_t;  // defined in nuts_chain_state.hpp: point, engine, adaptation, metric, counters

// Seeds chain chain_id of seed with std::mt19937_64 from std::seed_seq{seed low 32 bits, seed
// high 32 bits, chain_id low 32 bits, chain_id high 32 bits}, evaluates the target at x0
// (constrained space) and throws std::invalid_argument when x0 is outside the bounds, empty,
// or gives a non-finite log density or gradient.
chain_t make_chain(const chain_config_t& config, const ColVec_t& x0, uint64_t seed, uint64_t chain_id,
                   const target_t& target);

// Advances n_iter iterations (warm-up first, while the chain's iteration < warmup). When the
// target throws, the chain stays at its last completed iteration and the exception propagates;
// chain.iteration then tells how many rows of `out` were written by this call.
void advance(chain_t& chain, const target_t& target, uint64_t n_iter, const chain_output_t& out);

// Exact byte serialisation of the whole state, engine included.
std::string serialize_chain(const chain_t& chain);
chain_t deserialize_chain(const std::string& bytes);

}  // namespace mcmc

#include "mcmc/nuts_chain_state.hpp"
