// The metric's estimates during warm-up: Stan's regularised window estimate (diagonal or dense),
// and the draws-and-gradients diagonal sqrt(var(x) / var(grad log p)) with its first guess from
// the gradient at the start.
#pragma once

#include "mcmc/chain/state.hpp"

namespace mcmc::chain {

// Whether this chain's metric follows the draws-and-gradients rule (the diag metric when so
// configured, and always the lowrank metric's diagonal part).
bool uses_draws_and_gradients(const chain_config_t& config);

// Draws a draws-and-gradients estimate needs before it replaces the metric. The first estimate
// comes early, as the first guess (1 / |gradient| at the start) can be far off: on normal100,
// waiting 75 iterations for it cost about 40% of the warm-up's gradients.
constexpr uint64_t min_draws_for_update = 4;

// Stan's windowed estimate from the current window's draws, shrunk toward 1e-3 times the
// identity; unchanged with fewer than two draws or (dense) without a Cholesky factor (counted in
// skipped_metric_updates).
void update_metric_from_window(const welford_t& window, metric_t& metric, uint64_t& skipped_metric_updates);

// The diagonal sqrt(var(x) / var(grad log p)) from the older pair of estimators, shrunk and
// clamped to [1e-10, 1e10]; unchanged before they hold min_draws_for_update draws.
// candidate is scratch for the estimate.
void update_metric_from_draws_and_gradients(const warmup_state_t& warmup, metric_t& metric, ColVec_t& candidate);

// lowrank: keeps a draw and its gradient in the ring of recent draws (other kinds keep none).
void add_recent_draw(warmup_state_t& warmup, metric_kind_t kind, const ColVec_t& q, const ColVec_t& grad);

// lowrank: the correction from the draws and gradients of the window that just ended; a
// correction that is not finite leaves the previous one (counted in skipped_metric_updates).
void update_lowrank_correction(const warmup_state_t& warmup, metric_t& metric, uint64_t& skipped_metric_updates);

// lowrank: empties the ring once the last window has ended, so that the chain's state (written
// at every chunk and saved) keeps only what sampling needs.
void release_recent_draws(warmup_state_t& warmup);

// First guess of the draws-and-gradients metric, before any draw: 1 / |grad log p| at the start.
void set_metric_from_start_gradient(metric_t& metric, const ColVec_t& grad);

}  // namespace mcmc::chain
