// The metric M of the kinetic energy p . M^-1 p / 2, as the trajectory uses it: the velocity
// M^-1 p, the momentum draw p ~ N(0, M), and setting M^-1 from an estimate. Each kind keeps its
// functions in a file of its own (unit and diag in metric.cpp, dense in dense_metric.cpp); the
// switches in metric.cpp are the only place that lists the kinds.
#pragma once

#include "mcmc/chain/config.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

// The inverse metric M^-1 (the estimated covariance): inv_diag for the unit and diag kinds,
// inv_dense and its lower Cholesky factor inv_chol for the dense kind, and for the lowrank kind
// M^-1 = S (I + U (diag(lambda) - I) U^T) S with S = diag(sqrt_inv_diag), U = lowrank_basis
// (d x k, orthonormal columns; empty when k = 0) and lambda = lowrank_eigenvalues.
struct metric_t {
    metric_kind_t kind = metric_kind_t::diag;
    ColVec_t inv_diag;
    Mat_t inv_dense;
    Mat_t inv_chol;
    ColVec_t sqrt_inv_diag;
    Mat_t lowrank_basis;
    ColVec_t lowrank_eigenvalues;
    mutable ColVec_t lowrank_scratch;  // U^T p, k values: spares an allocation per product
};

// Where the lowrank kind's correction is kept: eigenvalues of the scaled covariance estimate
// above cutoff or below 1 / cutoff; gamma regularises both covariance estimates.
struct lowrank_settings_t {
    fp_t gamma = 1e-5;
    fp_t cutoff = 2.0;
};

// The identity of dimension d.
metric_t identity_metric(metric_kind_t kind, int64_t d);

// velocity = M^-1 p (no allocation once velocity is sized).
void set_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity);

// p ~ N(0, M), then velocity = M^-1 p, from Boost's ziggurat normal on the chain's engine.
void draw_momentum(const metric_t& metric, rand_engine_t& engine, ColVec_t& p, ColVec_t& velocity);

// A lowrank metric whose estimate kept no direction is its diagonal part, and runs as diag:
// on targets with no strong correlations (most of them) it then costs what diag costs.
inline bool is_diagonal(const metric_t& metric)
{
    return metric.kind == metric_kind_t::diag ||
           (metric.kind == metric_kind_t::lowrank && metric.lowrank_basis.cols() == 0);
}

// The diagonal of M^-1 for a metric that acts coordinate by coordinate (is_diagonal), null for
// the unit metric; the leap-frog's fused loops use it. Other metrics take the leap-frog's
// general path.
inline const fp_t* elementwise_inverse_metric(const metric_t& metric)
{
    return is_diagonal(metric) ? metric.inv_diag.data() : nullptr;
}

inline bool acts_elementwise(const metric_t& metric)
{
    return metric.kind == metric_kind_t::unit || is_diagonal(metric);
}

// The dense kind (dense_metric.cpp).
void dense_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity);
void dense_momentum_from_standard_normal(const metric_t& metric, ColVec_t& z);
// Takes inv_metric as M^-1 when its Cholesky factor exists; returns false (and keeps the
// previous metric) when it does not.
bool set_dense_inverse_metric(metric_t& metric, const Mat_t& inv_metric);

// The lowrank kind (lowrank_metric.cpp).
void lowrank_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity);
void lowrank_momentum_from_standard_normal(const metric_t& metric, ColVec_t& z);
// M^-1 as a d x d matrix, for inspection.
Mat_t lowrank_inverse_metric(const metric_t& metric);
// Sets the diagonal part S^2 and keeps the correction.
void set_lowrank_diagonal(metric_t& metric, const ColVec_t& inv_diag);
// The correction from draws and gradients (columns): on the span of the centred draws and
// gradients, scaled by the diagonal part, the SPD geometric mean of the draws' covariance and
// the inverse of the gradients' (the covariance itself for a Gaussian).
void set_lowrank_from_draws_and_gradients(metric_t& metric, const Mat_t& draws, const Mat_t& grads,
                                          const lowrank_settings_t& settings);

}  // namespace mcmc::chain
