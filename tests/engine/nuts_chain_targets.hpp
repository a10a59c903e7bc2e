// Targets in the production chain's signature, shared by its tests and benchmarks: a Gaussian
// with a given mean and precision (dense or diagonal), and Gamma / Beta log densities.
#pragma once

#include <cmath>
#include <cstdint>

#include "mcmc/chain/chain.hpp"

namespace nuts_targets {

using mcmc::ColVec_t;
using mcmc::Mat_t;

// N(mean, precision^-1); a non-empty precision_diag replaces the dense precision.
struct gaussian_t {
    ColVec_t mean;
    Mat_t precision;
    ColVec_t precision_diag;
};

inline double gaussian_logp(int64_t n, const double* x, double* grad, void* data)
{
    const auto& g = *static_cast<const gaussian_t*>(data);
    const Eigen::Map<const ColVec_t> xv(x, n);
    Eigen::Map<ColVec_t> gv(grad, n);
    if (g.precision_diag.size() > 0) {
        gv = -(g.precision_diag.cwiseProduct(xv - g.mean));
    } else {
        gv.noalias() = -(g.precision * (xv - g.mean));
    }
    return 0.5 * (xv - g.mean).dot(gv);
}

inline mcmc::target_t target_of(gaussian_t& g)
{
    return mcmc::target_t{&gaussian_logp, &g};
}

// Independent coordinates with the given standard deviations.
inline gaussian_t independent_gaussian(const ColVec_t& sds)
{
    gaussian_t g;
    g.mean = ColVec_t::Zero(sds.size());
    g.precision_diag = sds.array().square().inverse().matrix();
    return g;
}

// Gamma(shape, rate) in coordinate 0 and Beta(a, b) in coordinate 1, unnormalised.
struct gamma_beta_t {
    double shape, rate, a, b;
};

inline double gamma_beta_logp(int64_t, const double* x, double* grad, void* data)
{
    const auto& t = *static_cast<const gamma_beta_t*>(data);
    grad[0] = (t.shape - 1.0) / x[0] - t.rate;
    grad[1] = (t.a - 1.0) / x[1] - (t.b - 1.0) / (1.0 - x[1]);
    return (t.shape - 1.0) * std::log(x[0]) - t.rate * x[0] + (t.a - 1.0) * std::log(x[1]) +
           (t.b - 1.0) * std::log1p(-x[1]);
}

}  // namespace nuts_targets
