// Step-size adaptation of the classic NUTS, written from Hoffman & Gelman (2014), eq. (6), for
// the tests' chain recomputations: after iteration m with mean acceptance statistic a,
//   H_m = (delta - a - H_{m-1}) / (m + t0) + H_{m-1},
//   log eps_m = mu - sqrt(m) H_m / gamma,   mu = log(10 eps_1),
//   log eps_bar_m = m^-kappa (log eps_m - log eps_bar_{m-1}) + log eps_bar_{m-1},
// and exp(log eps_bar) once adaptation is over. A step size above 1e10 restarts at 1 with H and
// log eps_bar at 0. Groupings are the engine's, since the draws depend on them bit for bit.
#pragma once

#include <cmath>

#include "misc/mcmc_structs.hpp"

namespace test_support {

struct dual_averaging_reference_t {
    double delta = 0.55, gamma = 0.05, t0 = 10.0, kappa = 0.75;
    double mu = 0.0, H = 0.0, log_eps_bar = 0.0;
    size_t n_restarts = 0;

    void start(double eps) { mu = std::log(eps * 10.0); }

    // The step size after iteration m (1-based) with mean acceptance statistic accept_stat.
    double next(double m, bool adapting, double accept_stat)
    {
        double eps = 0.0;
        if (adapting) {
            H = ((delta - accept_stat) - H) * (1.0 / (m + t0)) + H;
            const double log_eps = mu - (std::sqrt(m) * H) / gamma;
            log_eps_bar = log_eps_bar + std::pow(m, -kappa) * (log_eps - log_eps_bar);
            eps = std::exp(log_eps);
        } else {
            eps = std::exp(log_eps_bar);
        }
        if (eps > 1e10) {
            ++n_restarts;
            H = 0.0;
            log_eps_bar = 0.0;
            eps = 1.0;
        }
        return eps;
    }
};

}  // namespace test_support
