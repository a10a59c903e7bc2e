#include "mcmc/chain/metric.hpp"

#include <cmath>

#include <boost/random/normal_distribution.hpp>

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

// p = z for unit, z / sqrt(M^-1_ii) for a diagonal metric, and the other kinds' own maps of z;
// for unit and diagonal metrics the draw, the map and the velocity in one pass. Boost's normal
// is a ziggurat: one engine call for nearly every draw and no state kept between draws, so the
// engine alone is the stream. flatten inlines Boost's draw and the engine's step into the loops,
// which GCC otherwise keeps as a call per coordinate.
__attribute__((flatten)) void draw_momentum(const metric_t& metric, rand_engine_t& engine, ColVec_t& p, ColVec_t& velocity)
{
    boost::random::normal_distribution<fp_t> standard_normal;
    const Eigen::Index d = p.size();
    velocity.resize(d);
    const auto fill_standard_normal = [&]() {
        for (Eigen::Index i = 0; i < d; ++i) {
            p(i) = standard_normal(engine);
        }
    };
    const auto draw_diagonal = [&]() {
        for (Eigen::Index i = 0; i < d; ++i) {
            const fp_t m = metric.inv_diag(i);
            const fp_t p_i = standard_normal(engine) / std::sqrt(m);
            p(i) = p_i;
            velocity(i) = m * p_i;
        }
    };
    switch (metric.kind) {
        case metric_kind_t::unit:
            for (Eigen::Index i = 0; i < d; ++i) {
                const fp_t z = standard_normal(engine);
                p(i) = z;
                velocity(i) = z;
            }
            return;
        case metric_kind_t::diag:
            draw_diagonal();
            return;
        case metric_kind_t::dense:
            fill_standard_normal();
            dense_momentum_from_standard_normal(metric, p);
            break;
        case metric_kind_t::lowrank:
            if (is_diagonal(metric)) {
                draw_diagonal();
                return;
            }
            fill_standard_normal();
            lowrank_momentum_from_standard_normal(metric, p);
            break;
    }
    set_velocity(metric, p, velocity);
}

}  // namespace mcmc::chain
