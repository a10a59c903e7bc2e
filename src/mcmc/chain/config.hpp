// What a production chain is given: the target's signature, and the settings and output
// buffers of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// The settings' names, indexed by their enums' values.
inline constexpr const char* metric_names[] = {"unit", "diag", "dense", "lowrank"};
inline constexpr const char* adaptation_names[] = {"stan_windows", "draws_and_gradients"};

// A run's settings with their defaults: the one place that states them (the Python binding, and
// through it sample(), read them from here).
struct chain_config_t {
    uint64_t warmup = 300;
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

// A setting's name to its value, or std::invalid_argument listing the names allowed.
metric_kind_t parse_metric(const std::string& name);
metric_adaptation_t parse_adaptation(const std::string& name);

// The first setting a chain of dimension d cannot run with: its field, and a message that says
// what it must be. The one validation of the settings, for new chains and for state bytes.
struct setting_fault_t {
    const char* field;
    std::string message;
};
std::optional<setting_fault_t> setting_fault(const chain_config_t& config, int64_t d);

// Throws std::invalid_argument with setting_fault's message, if there is one.
void check_settings(const chain_config_t& config, int64_t d);

// One iteration's statistics: the row each iteration writes beside its draw.
struct draw_stats_t {
    fp_t lp = 0.0;  // log density in the unconstrained space (the bounds' log-Jacobian included)
    fp_t acceptance_rate = 0.0;  // mean of min(1, exp(H0 - H)) over the trajectory's leaves
    fp_t step_size = 0.0;
    int64_t tree_depth = 0;
    int64_t n_steps = 0;
    bool diverging = false;
    fp_t energy = 0.0;  // H at the chosen point
    // H at the chosen point minus H0 at the transition's start (with the momentum drawn there):
    // how far the integrator strayed from the energy at the point it settled on. Zero when the
    // chain stays where it was.
    fp_t energy_error = 0.0;
};

// The columns of draw_stats_t, described once for whoever reads rows of them (the Python
// binding builds its arrays, its stub and its result from this table). dtype is NumPy's code.
struct stat_column_t {
    const char* name;
    const char* dtype;
    size_t offset;
    const char* meaning;
};

inline constexpr stat_column_t stat_columns[] = {
    {"lp", "f8", offsetof(draw_stats_t, lp),
     "log density in the unconstrained space, the bounds' log-Jacobian included"},
    {"acceptance_rate", "f8", offsetof(draw_stats_t, acceptance_rate), "the tree's mean acceptance statistic"},
    {"step_size", "f8", offsetof(draw_stats_t, step_size), "the leap-frog step size of the draw's transition"},
    {"tree_depth", "i8", offsetof(draw_stats_t, tree_depth), "doublings of the draw's trajectory"},
    {"n_steps", "i8", offsetof(draw_stats_t, n_steps), "leap-frog steps of the draw's trajectory"},
    {"diverging", "?", offsetof(draw_stats_t, diverging), "whether the trajectory diverged"},
    {"energy", "f8", offsetof(draw_stats_t, energy), "the Hamiltonian at the draw"},
    {"energy_error", "f8", offsetof(draw_stats_t, energy_error),
     "the energy change of the draw's transition"},
};

// Caller-owned buffers for n_iter iterations; row i is written when iteration i completes.
// draws is row-major (n_iter x d) in the constrained space. Either pointer may be null.
struct chain_output_t {
    double* draws = nullptr;
    draw_stats_t* stats = nullptr;
};

}  // namespace mcmc::chain
