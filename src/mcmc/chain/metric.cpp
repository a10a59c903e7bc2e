#include "mcmc/chain/metric.hpp"

#include <random>

namespace mcmc::chain {

metric_t identity_metric(metric_kind_t kind, int64_t d)
{
    metric_t metric;
    metric.kind = kind;
    metric.inv_diag = ColVec_t::Ones(d);
    if (kind == metric_kind_t::dense) {
        metric.inv_dense = Mat_t::Identity(d, d);
        metric.inv_chol = Mat_t::Identity(d, d);
    }
    if (kind == metric_kind_t::lowrank) {
        metric.sqrt_inv_diag = ColVec_t::Ones(d);
    }
    return metric;
}

void set_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity)
{
    switch (metric.kind) {
        case metric_kind_t::unit:
            velocity = p;
            return;
        case metric_kind_t::diag:
            velocity = metric.inv_diag.cwiseProduct(p);
            return;
        case metric_kind_t::dense:
            dense_velocity(metric, p, velocity);
            return;
        case metric_kind_t::lowrank:
            lowrank_velocity(metric, p, velocity);
            return;
    }
}

// p = z for unit, z / sqrt(M^-1_ii) for diag, and the dense kind's own map of z.
void draw_momentum(const metric_t& metric, rand_engine_t& engine, ColVec_t& p, ColVec_t& velocity)
{
    std::normal_distribution<fp_t> standard_normal(0.0, 1.0);
    for (Eigen::Index i = 0; i < p.size(); ++i) {
        p(i) = standard_normal(engine);
    }
    switch (metric.kind) {
        case metric_kind_t::unit:
            break;
        case metric_kind_t::diag:
            p = p.cwiseQuotient(metric.inv_diag.cwiseSqrt());
            break;
        case metric_kind_t::dense:
            dense_momentum_from_standard_normal(metric, p);
            break;
        case metric_kind_t::lowrank:
            lowrank_momentum_from_standard_normal(metric, p);
            break;
    }
    set_velocity(metric, p, velocity);
}

}  // namespace mcmc::chain
