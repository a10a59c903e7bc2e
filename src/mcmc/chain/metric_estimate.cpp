#include "mcmc/chain/metric_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace mcmc::chain {

namespace {


// An estimate from n draws is shrunk toward 1e-3 times the identity: weight n / (n + 5).
fp_t shrink_weight(uint64_t n)
{
    return static_cast<fp_t>(n) / (static_cast<fp_t>(n) + 5.0);
}

fp_t shrink_ridge(uint64_t n)
{
    return 1e-3 * (5.0 / (static_cast<fp_t>(n) + 5.0));
}

}  // namespace

bool uses_draws_and_gradients(const chain_config_t& config)
{
    return config.metric == metric_kind_t::lowrank ||
           (config.metric == metric_kind_t::diag && config.adaptation == metric_adaptation_t::draws_and_gradients);
}

void update_metric_from_window(const welford_t& w, metric_t& metric, uint64_t& skipped_metric_updates)
{
    const uint64_t n = w.n;
    if (n < 2) {
        return;
    }
    const fp_t denom = static_cast<fp_t>(n - 1);
    if (metric.kind == metric_kind_t::dense) {
        Mat_t cov = (shrink_weight(n) * (w.m2_dense / denom));
        cov.diagonal().array() += shrink_ridge(n);
        // Without a factor the previous metric stays; the regularised estimate is positive
        // definite in practice.
        if (!set_dense_inverse_metric(metric, cov)) {
            ++skipped_metric_updates;
        }
    } else {
        metric.inv_diag = (shrink_weight(n) * (w.m2_diag / denom)).array() + shrink_ridge(n);
    }
}

void update_metric_from_draws_and_gradients(const warmup_state_t& warmup, metric_t& metric, ColVec_t& m)
{
    const welford_t& wx = warmup.older_draws;
    const welford_t& wg = warmup.older_grads;
    const uint64_t n = wx.n;
    if (n < min_draws_for_update) {
        return;
    }
    m.resize(wx.mean.size());
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        const fp_t var_x = wx.m2_diag(i) / static_cast<fp_t>(n - 1);
        const fp_t var_g = wg.m2_diag(i) / static_cast<fp_t>(n - 1);
        fp_t est = std::sqrt(var_x / var_g);
        if (!std::isfinite(est) || !(est > 0.0)) {
            est = var_x;  // a constant gradient says nothing about the scale
        }
        m(i) = std::min(std::max(shrink_weight(n) * est + shrink_ridge(n), 1e-10), 1e10);
    }
    if (metric.kind == metric_kind_t::lowrank) {
        set_lowrank_diagonal(metric, m);
    } else {
        metric.inv_diag = m;
    }
}

void add_recent_draw(warmup_state_t& warmup, metric_kind_t kind, const ColVec_t& q, const ColVec_t& grad)
{
    if (kind != metric_kind_t::lowrank) {
        return;
    }
    const Eigen::Index d = q.size();
    if (warmup.recent_draws.cols() != lowrank_history) {
        // Zeros, not whatever the heap held: the ring is serialised whole, unwritten columns too.
        warmup.recent_draws.setZero(d, lowrank_history);
        warmup.recent_grads.setZero(d, lowrank_history);
    }
    const auto column = static_cast<Eigen::Index>(warmup.recent_count % static_cast<uint64_t>(lowrank_history));
    warmup.recent_draws.col(column) = q;
    warmup.recent_grads.col(column) = grad;
    ++warmup.recent_count;
}

void update_lowrank_correction(const warmup_state_t& warmup, metric_t& metric, uint64_t& skipped_metric_updates)
{
    if (metric.kind != metric_kind_t::lowrank) {
        return;
    }
    // The draws of the window that just ended (the older pair's), the latest lowrank_history.
    const uint64_t n = std::min({warmup.older_draws.n, warmup.recent_count, static_cast<uint64_t>(lowrank_history)});
    const Eigen::Index d = metric.inv_diag.size();
    Mat_t draws(d, static_cast<Eigen::Index>(n));
    Mat_t grads(d, static_cast<Eigen::Index>(n));
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t added = warmup.recent_count - n + j;
        const auto column = static_cast<Eigen::Index>(added % static_cast<uint64_t>(lowrank_history));
        draws.col(static_cast<Eigen::Index>(j)) = warmup.recent_draws.col(column);
        grads.col(static_cast<Eigen::Index>(j)) = warmup.recent_grads.col(column);
    }
    // Draws far out (near 1e154) overflow the products of the estimate; its correction is then
    // not finite, and the previous one stays.
    Mat_t previous_basis = std::move(metric.lowrank_basis);
    ColVec_t previous_eigenvalues = std::move(metric.lowrank_eigenvalues);
    set_lowrank_from_draws_and_gradients(metric, draws, grads, lowrank_settings_t{});
    if (!metric.lowrank_basis.allFinite() || !metric.lowrank_eigenvalues.allFinite() ||
        !(metric.lowrank_eigenvalues.array() > 0.0).all()) {
        metric.lowrank_basis = std::move(previous_basis);
        metric.lowrank_eigenvalues = std::move(previous_eigenvalues);
        metric.lowrank_scratch.resize(metric.lowrank_basis.cols());
        ++skipped_metric_updates;
    }
}

void release_recent_draws(warmup_state_t& warmup)
{
    warmup.recent_draws.resize(0, 0);
    warmup.recent_grads.resize(0, 0);
    warmup.recent_count = 0;
}

// For a normal seen from a point at unit distance off its mode, 1 / |grad log p| is its
// variance. It spares the first window most of the tiny steps that a unit metric forces on badly
// scaled targets.
void set_metric_from_start_gradient(metric_t& metric, const ColVec_t& grad)
{
    for (Eigen::Index i = 0; i < grad.size(); ++i) {
        const fp_t magnitude = std::abs(grad(i));
        metric.inv_diag(i) =
            magnitude > 0.0 && std::isfinite(magnitude) ? std::min(std::max(1.0 / magnitude, 1e-6), 1e6) : 1.0;
    }
    if (metric.kind == metric_kind_t::lowrank) {
        set_lowrank_diagonal(metric, metric.inv_diag);
    }
}

}  // namespace mcmc::chain
