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

bool uses_draws_and_gradients(const chain_t& chain)
{
    return uses_draws_and_gradients(chain.config);
}

void update_metric_from_window(chain_t& chain)
{
    const welford_t& w = chain.draws_estimator;
    const uint64_t n = w.n;
    if (n < 2) {
        return;
    }
    const fp_t denom = static_cast<fp_t>(n - 1);
    if (chain.config.metric == metric_kind_t::dense) {
        Mat_t cov = (shrink_weight(n) * (w.m2_dense / denom));
        cov.diagonal().array() += shrink_ridge(n);
        // Without a factor the previous metric stays; the regularised estimate is positive
        // definite in practice.
        if (!set_dense_inverse_metric(chain.metric, cov)) {
            ++chain.skipped_metric_updates;
        }
    } else {
        chain.metric.inv_diag = (shrink_weight(n) * (w.m2_diag / denom)).array() + shrink_ridge(n);
    }
}

void update_metric_from_draws_and_gradients(chain_t& chain)
{
    const welford_t& wx = chain.older_draws;
    const welford_t& wg = chain.older_grads;
    const uint64_t n = wx.n;
    if (n < min_draws_for_update) {
        return;
    }
    ColVec_t& m = chain.workspace.metric_candidate;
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
    if (chain.metric.kind == metric_kind_t::lowrank) {
        set_lowrank_diagonal(chain.metric, m);
    } else {
        chain.metric.inv_diag = m;
    }
}

void add_recent_draw(chain_t& chain)
{
    if (chain.metric.kind != metric_kind_t::lowrank) {
        return;
    }
    const int64_t d = chain_dim(chain);
    if (chain.recent_draws.cols() != lowrank_history) {
        // Zeros, not whatever the heap held: the ring is serialised whole, unwritten columns too.
        chain.recent_draws.setZero(d, lowrank_history);
        chain.recent_grads.setZero(d, lowrank_history);
    }
    const auto column = static_cast<Eigen::Index>(chain.recent_count % static_cast<uint64_t>(lowrank_history));
    chain.recent_draws.col(column) = chain.q;
    chain.recent_grads.col(column) = chain.grad;
    ++chain.recent_count;
}

void update_lowrank_correction(chain_t& chain)
{
    if (chain.metric.kind != metric_kind_t::lowrank) {
        return;
    }
    // The draws of the window that just ended (the older pair's), the latest lowrank_history.
    const uint64_t n = std::min({chain.older_draws.n, chain.recent_count, static_cast<uint64_t>(lowrank_history)});
    const int64_t d = chain_dim(chain);
    Mat_t draws(d, static_cast<Eigen::Index>(n));
    Mat_t grads(d, static_cast<Eigen::Index>(n));
    for (uint64_t j = 0; j < n; ++j) {
        const uint64_t added = chain.recent_count - n + j;
        const auto column = static_cast<Eigen::Index>(added % static_cast<uint64_t>(lowrank_history));
        draws.col(static_cast<Eigen::Index>(j)) = chain.recent_draws.col(column);
        grads.col(static_cast<Eigen::Index>(j)) = chain.recent_grads.col(column);
    }
    // Draws far out (near 1e154) overflow the products of the estimate; its correction is then
    // not finite, and the previous one stays.
    Mat_t previous_basis = std::move(chain.metric.lowrank_basis);
    ColVec_t previous_eigenvalues = std::move(chain.metric.lowrank_eigenvalues);
    set_lowrank_from_draws_and_gradients(chain.metric, draws, grads, lowrank_settings_t{});
    const metric_t& m = chain.metric;
    if (!m.lowrank_basis.allFinite() || !m.lowrank_eigenvalues.allFinite() ||
        !(m.lowrank_eigenvalues.array() > 0.0).all()) {
        chain.metric.lowrank_basis = std::move(previous_basis);
        chain.metric.lowrank_eigenvalues = std::move(previous_eigenvalues);
        chain.metric.lowrank_scratch.resize(chain.metric.lowrank_basis.cols());
        ++chain.skipped_metric_updates;
    }
}

void release_recent_draws(chain_t& chain)
{
    chain.recent_draws.resize(0, 0);
    chain.recent_grads.resize(0, 0);
    chain.recent_count = 0;
}

// For a normal seen from a point at unit distance off its mode, 1 / |grad log p| is its
// variance. It spares the first window most of the tiny steps that a unit metric forces on badly
// scaled targets.
void set_metric_from_start_gradient(chain_t& chain)
{
    for (Eigen::Index i = 0; i < chain.q.size(); ++i) {
        const fp_t magnitude = std::abs(chain.grad(i));
        chain.metric.inv_diag(i) = magnitude > 0.0 && std::isfinite(magnitude)
                                       ? std::min(std::max(1.0 / magnitude, 1e-6), 1e6)
                                       : 1.0;
    }
    if (chain.metric.kind == metric_kind_t::lowrank) {
        set_lowrank_diagonal(chain.metric, chain.metric.inv_diag);
    }
}

}  // namespace mcmc::chain
