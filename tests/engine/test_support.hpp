// Helpers shared by all engine tests: constants, records, reference random draws straight from
// the standard library, a recording value-only kernel, a random-walk chain re-computed with
// plain loops, and Monte-Carlo checks whose tolerances come from an effective-sample-size
// estimate.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "misc/mcmc_structs.hpp"

namespace test_support {

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;

inline constexpr double eps = std::numeric_limits<double>::epsilon();
inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan_val = std::numeric_limits<double>::quiet_NaN();

inline ColVec_t vec(std::initializer_list<double> vals)
{
    ColVec_t out(static_cast<Eigen::Index>(vals.size()));
    Eigen::Index i = 0;
    for (double v : vals) {
        out(i++) = v;
    }
    return out;
}

// A record with a seeded engine whose sampler part (`part`, e.g. &algo_settings_t::hmc_settings)
// runs n_burnin + n_keep iterations; everything else keeps its default.
template <typename Part>
algo_settings_t seeded_record(Part algo_settings_t::*part, size_t n_burnin, size_t n_keep, uint64_t seed)
{
    algo_settings_t s;
    s.rand_engine.seed(seed);
    (s.*part).n_burnin_draws = n_burnin;
    (s.*part).n_keep_draws = n_keep;
    return s;
}

// ---------------------------------------------------------------------------------------
// Reference draws, built as the engine's random source must build them: one uniform on
// [nextafter(0, 1), 1) or one standard normal, each from a fresh distribution object.

inline double ref_uniform(rand_engine_t& engine)
{
    std::uniform_real_distribution<double> dist(std::nextafter(0.0, 1.0), 1.0);
    return dist(engine);
}

inline double ref_normal(rand_engine_t& engine)
{
    std::normal_distribution<double> dist(0.0, 1.0);
    return dist(engine);
}

// ---------------------------------------------------------------------------------------
// Random-walk Metropolis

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

struct reference_chain {
    Mat_t draws;
    size_t n_accept = 0;
};

// Random-walk Metropolis written out with plain loops: `chol` is the already scaled lower
// factor of the proposal covariance, `log_kernel` the log kernel of the space the chain moves
// in, and `to_output` maps each stored state to the space of the returned rows.
inline reference_chain reference_rwmh(rand_engine_t engine, const ColVec_t& start, const Mat_t& chol,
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
            z(i) = ref_normal(engine);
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
            prop_lp = -inf;
        }
        const double diff = prop_lp - state_lp;
        const double log_ratio = diff < 0.0 ? diff : 0.0;
        const double u = ref_uniform(engine);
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

// ---------------------------------------------------------------------------------------
// Monte-Carlo checks

// Effective sample size by Geyer's initial monotone positive sequence: autocorrelations are
// summed in adjacent pairs, each pair capped at the one before, until a pair sum turns
// non-positive. Capped at the chain length, so a tolerance built from it is never tighter than
// the independent-draws one, even for antithetic chains.
inline double effective_sample_size(const std::vector<double>& x)
{
    const size_t n = x.size();
    double mean = 0.0;
    for (double v : x) {
        mean += v;
    }
    mean /= static_cast<double>(n);
    auto autocov = [&](size_t lag) {
        double s = 0.0;
        for (size_t i = 0; i + lag < n; ++i) {
            s += (x[i] - mean) * (x[i + lag] - mean);
        }
        return s / static_cast<double>(n);
    };
    const double c0 = autocov(0);
    if (!(c0 > 0.0)) {
        return 1.0;
    }
    double tau = -1.0;
    double prev_pair = inf;
    for (size_t k = 0; 2 * k + 1 < n; ++k) {
        double pair = (autocov(2 * k) + autocov(2 * k + 1)) / c0;
        if (pair <= 0.0) {
            break;
        }
        pair = std::min(pair, prev_pair);
        tau += 2.0 * pair;
        prev_pair = pair;
    }
    const double ess = static_cast<double>(n) / std::max(tau, 1e-3);
    return std::min(ess, static_cast<double>(n));
}

// Sample mean of a chain of values, its Monte Carlo standard error and the effective sample
// size behind it.
struct mc_estimate {
    double mean = 0.0;
    double std_error = 0.0;
    double ess = 0.0;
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
    const double ess = effective_sample_size(x);
    return {mean, std::sqrt(var / ess), ess};
}

// Checks that the chain average of `series` matches `truth` within z Monte-Carlo standard
// errors, and that the chain is not stuck (an effective sample size of at least min_ess).
inline void expect_mc_mean(const std::vector<double>& series, double truth, const std::string& label,
                           double z = 4.0, double min_ess = 200.0)
{
    const mc_estimate est = mc_mean(series);
    EXPECT_GE(est.ess, min_ess) << label << ": the chain barely moves";
    EXPECT_LE(std::abs(est.mean - truth), z * est.std_error)
        << label << ": estimate " << est.mean << ", true " << truth << ", MC s.e. " << est.std_error << ", ESS "
        << est.ess;
}

// Means, variances and covariances of a two-dimensional sample against the truth; the second
// moments are checked as averages of products centred at the true mean.
inline void expect_moments_2d(const Mat_t& draws, const ColVec_t& mean, const Mat_t& cov, const std::string& label,
                              double z = 4.0)
{
    const auto n = static_cast<size_t>(draws.rows());
    ASSERT_EQ(draws.cols(), 2);
    std::vector<double> s[2], sq[2], cross(n);
    for (int j = 0; j < 2; ++j) {
        s[j].resize(n);
        sq[j].resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        const double d0 = draws(r, 0) - mean(0);
        const double d1 = draws(r, 1) - mean(1);
        s[0][i] = draws(r, 0);
        s[1][i] = draws(r, 1);
        sq[0][i] = d0 * d0;
        sq[1][i] = d1 * d1;
        cross[i] = d0 * d1;
    }
    expect_mc_mean(s[0], mean(0), label + " mean[0]", z);
    expect_mc_mean(s[1], mean(1), label + " mean[1]", z);
    expect_mc_mean(sq[0], cov(0, 0), label + " var[0]", z);
    expect_mc_mean(sq[1], cov(1, 1), label + " var[1]", z);
    expect_mc_mean(cross, cov(0, 1), label + " cov[0,1]", z);
}

}  // namespace test_support
