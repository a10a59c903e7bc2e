// Nesterov dual averaging of log(step_size) (Hoffman & Gelman 2014, section 3.2), shared by the
// classic NUTS and the production NUTS. Each expression keeps its grouping: the classic
// sampler's draws depend on it bit for bit.
#pragma once

#include <cmath>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

struct dual_averaging_settings_t {
    fp_t target_accept = 0.8;
    fp_t gamma = 0.05;
    fp_t t0 = 10.0;
    fp_t kappa = 0.75;
};

struct dual_averaging_t {
    fp_t mu = 0.0;
    fp_t h = 0.0;
    fp_t log_epsilon_bar = 0.0;
};

// A fresh start around step_size: shrinks toward log(10 * step_size).
inline dual_averaging_t dual_averaging_start(fp_t step_size)
{
    return dual_averaging_t{std::log(step_size * 10.0), 0.0, 0.0};
}

// Learns from adaptation iteration m (1-based) whose mean acceptance statistic was accept_stat;
// returns the step size for the next iteration.
inline fp_t dual_averaging_learn(dual_averaging_t& state, const dual_averaging_settings_t& settings, fp_t m,
                                 fp_t accept_stat)
{
    state.h = ((settings.target_accept - accept_stat) - state.h) * (1.0 / (m + settings.t0)) + state.h;
    const fp_t log_step_size = state.mu - (std::sqrt(m) * state.h) / settings.gamma;
    const fp_t diff = std::pow(m, -settings.kappa) * (log_step_size - state.log_epsilon_bar);
    state.log_epsilon_bar = state.log_epsilon_bar + diff;
    return std::exp(log_step_size);
}

// The step size to keep once adaptation ends: the averaged iterate.
inline fp_t dual_averaging_final_step_size(const dual_averaging_t& state)
{
    return std::exp(state.log_epsilon_bar);
}

// Forgets the history but keeps mu (used when a step size runs away).
inline void dual_averaging_reset(dual_averaging_t& state)
{
    state.log_epsilon_bar = 0.0;
    state.h = 0.0;
}

}  // namespace internal

}  // namespace mcmc
