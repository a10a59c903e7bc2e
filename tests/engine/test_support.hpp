// Small helpers shared by the engine tests: a recording target kernel, a chain re-computed
// directly with the standard library, and Monte Carlo error estimates for statistical checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "misc/mcmc_structs.hpp"

namespace test_support {

using mcmc::ColVec_t;
using mcmc::Mat_t;

// Wraps a log density into the engine's value-only kernel and records every call: the point
// and the user-data pointer it was handed.
struct recording_kernel {
    std::function<double(const ColVec_t&)> log_density;
    std::vector<ColVec_t> points;
    std::vector<void*> data_ptrs;

    explicit recording_kernel(std::function<double(const ColVec_t&)> f) : log_density(std::move(f)) {}

    mcmc::log_kernel_t kernel()
    {
        return [this](const ColVec_t& x, void* data) {
            points.push_back(x);
            data_ptrs.push_back(data);
            return log_density(x);
        };
    }

    size_t n_calls() const { return points.size(); }
};

// One uniform on [nextafter(0, 1), 1) and one standard normal, each from a fresh
// distribution object, as the engine's random source must draw them.
inline double std_runif(std::mt19937_64& engine)
{
    std::uniform_real_distribution<double> dist(std::nextafter(0.0, 1.0), 1.0);
    return dist(engine);
}

inline double std_rnorm(std::mt19937_64& engine)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    return dist(engine);
}

struct reference_chain {
    Mat_t draws;
    size_t n_accept = 0;
};

// Random-walk Metropolis written out with plain loops: `chol` is the already scaled lower
// factor of the proposal covariance, `log_kernel` the log kernel of the space the chain moves
// in, and `to_output` maps each stored state to the space of the returned rows.
inline reference_chain reference_rwmh(std::mt19937_64 engine, const ColVec_t& start, const Mat_t& chol,
                                      size_t n_burnin, size_t n_keep,
                                      const std::function<double(const ColVec_t&)>& log_kernel,
                                      const std::function<ColVec_t(const ColVec_t&)>& to_output = nullptr)
{
    const Eigen::Index n = start.size();
    reference_chain out;
    out.draws.resize(static_cast<Eigen::Index>(n_keep), n);
    ColVec_t state = start;
    double state_lp = log_kernel(state);
    ColVec_t z(n);
    ColVec_t prop(n);
    for (size_t it = 0; it < n_burnin + n_keep; ++it) {
        for (Eigen::Index i = 0; i < n; ++i) {
            z(i) = std_rnorm(engine);
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            double step = 0.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                step += chol(i, j) * z(j);
            }
            prop(i) = state(i) + step;
        }
        double prop_lp = log_kernel(prop);
        if (!std::isfinite(prop_lp)) {
            prop_lp = -std::numeric_limits<double>::infinity();
        }
        const double diff = prop_lp - state_lp;
        const double log_ratio = diff < 0.0 ? diff : 0.0;
        const double u = std_runif(engine);
        const bool kept = it >= n_burnin;
        if (std::exp(log_ratio) > u) {
            state = prop;
            state_lp = prop_lp;
            out.n_accept += kept ? 1 : 0;
        }
        if (kept) {
            out.draws.row(static_cast<Eigen::Index>(it - n_burnin)) =
                (to_output ? to_output(state) : state).transpose();
        }
    }
    return out;
}

// Effective sample size by Geyer's initial positive sequence: autocorrelations are summed in
// adjacent pairs until a pair sum turns non-positive. Capped at the chain length, so a
// tolerance built from it is never tighter than the independent-draws one.
inline double effective_sample_size(const std::vector<double>& x)
{
    const size_t n = x.size();
    double mean = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    std::vector<double> c(n);
    for (size_t i = 0; i < n; ++i) {
        c[i] = x[i] - mean;
    }
    auto autocov = [&](size_t lag) {
        double s = 0.0;
        for (size_t i = 0; i + lag < n; ++i) {
            s += c[i] * c[i + lag];
        }
        return s / static_cast<double>(n);
    };
    const double c0 = autocov(0);
    double pair_sum = 0.0;
    for (size_t m = 0; 2 * m + 1 < n; ++m) {
        const double g = (autocov(2 * m) + autocov(2 * m + 1)) / c0;
        if (g <= 0.0) {
            break;
        }
        pair_sum += g;
    }
    const double tau = -1.0 + 2.0 * pair_sum;
    return std::min(static_cast<double>(n), static_cast<double>(n) / tau);
}

// Sample mean of a chain of values and its Monte Carlo standard error.
struct mc_estimate {
    double mean = 0.0;
    double std_error = 0.0;
};

inline mc_estimate mc_mean(const std::vector<double>& x)
{
    const double n = static_cast<double>(x.size());
    double mean = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= n;
    double var = 0.0;
    for (double v : x) {
        var += (v - mean) * (v - mean);
    }
    var /= n - 1.0;
    return {mean, std::sqrt(var / effective_sample_size(x))};
}

}  // namespace test_support
