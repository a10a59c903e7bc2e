// ESS per gradient of the production NUTS for its two metric adaptations, on a 100-d iid
// normal, a 10-d normal with standard deviations 0.01 .. 100 and the non-centred 8-schools
// posterior. Diagonal metric, 4 chains of 1000 warm-up and 1000 kept draws, several seeds.
//
// ESS is the standard multi-chain estimate (split-free): within- and between-chain variances,
// autocorrelations averaged over chains, summed by Geyer's initial monotone positive sequence.
// Reported per coordinate of the draws (min and mean over coordinates) and of their squares
// (min), each divided by the gradients the sampling phase spent, and by all gradients
// (warm-up included).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mcmc/chain/chain.hpp"

namespace {

using mcmc::ColVec_t;

// data points to n precisions (1 / variance), one per coordinate. The gradient is stored first and
// reused for the log density, since 0.5 * x * grad is -0.5 * precision * x^2: x = 0.5 with
// precision 1 gives grad -0.5 and adds -0.125. Normalising constants are dropped.
double gaussian_diag(int64_t n, const double* x, double* grad, void* data)
{
    const double* precision = static_cast<const double*>(data);
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        grad[i] = -precision[i] * x[i];
        lp += 0.5 * x[i] * grad[i];
    }
    return lp;
}

// Non-centred 8 schools: x = (mu, tau, theta_tilde[8]); mu ~ N(0, 5), tau ~ half-Cauchy(0, 5),
// theta_tilde ~ N(0, 1), y_j ~ N(mu + tau theta_tilde_j, sigma_j).
double eight_schools(int64_t, const double* x, double* grad, void*)
{
    static constexpr double y[8] = {28, 8, -3, 7, -1, 1, 18, 12};
    static constexpr double sigma[8] = {15, 10, 16, 11, 9, 11, 10, 18};
    const double mu = x[0];
    const double tau = x[1];
    // Log priors without their constants. Nothing here keeps tau at or above 0; the half of the
    // Cauchy comes from the lower bound that main sets on x[1].
    double lp = -mu * mu / 50.0 - std::log1p((tau / 5.0) * (tau / 5.0));
    grad[0] = -mu / 25.0;
    grad[1] = -(2.0 * tau / 25.0) / (1.0 + (tau / 5.0) * (tau / 5.0));
    for (int j = 0; j < 8; ++j) {
        const double tt = x[2 + j];
        // r is the residual over the variance, the derivative of the school's log likelihood in
        // its mean mu + tau * tt. The chain rule then gives the factors below: 1 for mu, tt for
        // tau and tau for tt.
        const double r = (y[j] - mu - tau * tt) / (sigma[j] * sigma[j]);
        lp += -0.5 * tt * tt - 0.5 * (y[j] - mu - tau * tt) * r;
        grad[0] += r;
        grad[1] += r * tt;
        grad[2 + j] = -tt + r * tau;
    }
    return lp;
}

// Multi-chain ESS of one scalar quantity: series[c][i].
double ess(const std::vector<std::vector<double>>& series)
{
    // Needs at least two chains and two draws, because of the divisions by m - 1 and n - 1, and
    // chains of equal length, since n is read from the first alone.
    const size_t m = series.size();
    const size_t n = series[0].size();
    std::vector<double> means(m), vars(m);
    for (size_t c = 0; c < m; ++c) {
        double s = 0.0;
        for (double v : series[c]) s += v;
        means[c] = s / static_cast<double>(n);
        double ss = 0.0;
        for (double v : series[c]) ss += (v - means[c]) * (v - means[c]);
        vars[c] = ss / static_cast<double>(n - 1);
    }
    double grand = 0.0, w = 0.0;
    for (size_t c = 0; c < m; ++c) {
        grand += means[c] / static_cast<double>(m);
        w += vars[c] / static_cast<double>(m);
    }
    double b = 0.0;
    for (size_t c = 0; c < m; ++c) b += (means[c] - grand) * (means[c] - grand);
    b *= static_cast<double>(n) / static_cast<double>(m - 1);
    // With n = 1000 this is 0.999 * w + b / 1000, so chains that settled at different means raise
    // it above w.
    const double var_plus = (static_cast<double>(n) - 1.0) / static_cast<double>(n) * w + b / static_cast<double>(n);
    // Written as a negation so that NaN returns 0 too, like a series that never moves.
    if (!(var_plus > 0.0)) return 0.0;
    // Mean over chains of the lag-t autocovariance (biased form, divided by n).
    const auto acov = [&](size_t t) {
        double s = 0.0;
        for (size_t c = 0; c < m; ++c) {
            double a = 0.0;
            for (size_t i = 0; i + t < n; ++i) a += (series[c][i] - means[c]) * (series[c][i + t] - means[c]);
            // The second factor turns the divisor into n - 1, matching vars, so acov(0) equals w
            // up to rounding.
            s += a / static_cast<double>(n) * (static_cast<double>(n) / static_cast<double>(n - 1));
        }
        return s / static_cast<double>(m);
    };
    // When chains disagree, w / var_plus falls below 1 and rho stays positive even at long lags,
    // which lowers the ESS.
    const auto rho = [&](size_t t) { return 1.0 - (w - acov(t)) / var_plus; };
    // Starts at -1 because the doubled pairs count lag 0 twice. Independent draws have rho(0) = 1
    // and about 0 elsewhere, so tau ends near 1 and the ESS near m * n.
    double tau = -1.0;
    double prev = 1e300;
    for (size_t k = 0; 2 * k + 1 < n; ++k) {
        double pair = rho(2 * k) + rho(2 * k + 1);
        if (pair < 0.0) break;
        // Capping each pair at the one before keeps the sequence from rising again on noise in the
        // long lags.
        pair = std::min(pair, prev);
        tau += 2.0 * pair;
        prev = pair;
    }
    // Antithetic draws can push tau towards 0 or below, so it has a floor: for 4 x 1000 draws 1 /
    // log10(4000) is about 0.278, which caps the ESS near 14400.
    return static_cast<double>(m * n) / std::max(tau, 1.0 / std::log10(static_cast<double>(m * n)));
}

// The target carries a raw pointer to its data, so whatever it points to must outlive the problem.
// The bounds stay empty for the unbounded targets.
struct problem_t {
    const char* name;
    int64_t d;
    mcmc::target_t target;
    ColVec_t x0;
    ColVec_t lower, upper;
};

// run fills this with one seed's raw figures; main reuses it to add up ratios over seeds, where
// the fields mean something else.
struct figures_t {
    double min_ess = 0, mean_ess = 0, min_ess_sq = 0, grads_sampling = 0, grads_all = 0, divergences = 0;
};

figures_t run(const problem_t& pb, mcmc::metric_adaptation_t adaptation, uint64_t seed)
{
    // main divides by 4000 = draws * chains to get gradients per draw, so a change here must be
    // made there too.
    const uint64_t warmup = 1000, draws = 1000, chains = 4;
    mcmc::chain_config_t config;
    config.warmup = warmup;
    config.metric = mcmc::metric_kind_t::diag;
    config.adaptation = adaptation;
    config.lower_bounds = pb.lower;
    config.upper_bounds = pb.upper;
    const auto d = static_cast<size_t>(pb.d);
    // Indexed by coordinate, chain, draw, so that x[j] is just the series[c][i] that ess takes.
    std::vector<std::vector<std::vector<double>>> x(d), x2(d);
    for (size_t j = 0; j < d; ++j) {
        x[j].assign(chains, std::vector<double>(draws));
        x2[j].assign(chains, std::vector<double>(draws));
    }
    figures_t f;
    for (uint64_t c = 0; c < chains; ++c) {
        mcmc::chain_t chain = mcmc::make_chain(config, pb.x0, seed, c, pb.target);
        mcmc::advance(chain, pb.target, warmup, mcmc::chain_output_t{});
        // The counter runs on through both phases, so the warm-up's share is noted here and
        // subtracted after sampling.
        const double after_warmup = static_cast<double>(chain.counters.n_grad_evals);
        std::vector<double> out(draws * d);
        std::vector<mcmc::chain::draw_stats_t> stats(draws);
        mcmc::chain_output_t o;
        o.draws = out.data();
        o.stats = stats.data();
        mcmc::advance(chain, pb.target, draws, o);
        f.grads_sampling += static_cast<double>(chain.counters.n_grad_evals) - after_warmup;
        f.grads_all += static_cast<double>(chain.counters.n_grad_evals);
        for (const mcmc::chain::draw_stats_t& s : stats) f.divergences += s.diverging ? 1 : 0;
        for (size_t i = 0; i < draws; ++i) {
            for (size_t j = 0; j < d; ++j) {
                x[j][c][i] = out[i * d + j];
                x2[j][c][i] = out[i * d + j] * out[i * d + j];
            }
        }
    }
    // The fields default to 0, which would win every minimum.
    f.min_ess = 1e300;
    f.min_ess_sq = 1e300;
    for (size_t j = 0; j < d; ++j) {
        const double e = ess(x[j]);
        f.min_ess = std::min(f.min_ess, e);
        f.mean_ess += e / static_cast<double>(d);
        f.min_ess_sq = std::min(f.min_ess_sq, ess(x2[j]));
    }
    return f;
}

}  // namespace

int main()
{
    std::vector<double> prec100(100, 1.0), prec10(10);
    for (int i = 0; i < 10; ++i) {
        // Evenly spaced on the log scale: i = 0 gives 0.01, i = 9 gives 100, each about 2.8 times
        // the last.
        const double sd = 0.01 * std::pow(1e4, i / 9.0);
        prec10[static_cast<size_t>(i)] = 1.0 / (sd * sd);
    }
    ColVec_t lower8 = ColVec_t::Constant(10, -INFINITY), upper8 = ColVec_t::Constant(10, INFINITY);
    lower8(1) = 0.0;
    ColVec_t x0_8 = ColVec_t::Zero(10);
    // Starts tau inside its range, as 0 would lie on the bound.
    x0_8(1) = 1.0;
    const std::vector<problem_t> problems = {
        {"iid normal 100-d", 100, {&gaussian_diag, prec100.data()}, ColVec_t::Constant(100, 0.5), {}, {}},
        {"normal 10-d sd 0.01..100", 10, {&gaussian_diag, prec10.data()}, ColVec_t::Constant(10, 0.5), {}, {}},
        {"8 schools non-centred", 10, {&eight_schools, nullptr}, x0_8, lower8, upper8},
    };
    const std::vector<uint64_t> seeds = {1, 2, 3, 4, 5};
    std::printf("%-26s %-20s %10s %10s %10s %10s %10s %8s\n", "target", "adaptation", "minESS/g", "meanESS/g",
                "minESSsq/g", "minESS/gAll", "grad/draw", "diverg");
    for (const problem_t& pb : problems) {
        for (auto adaptation : {mcmc::metric_adaptation_t::stan_windows, mcmc::metric_adaptation_t::draws_and_gradients}) {
            figures_t sum;
            for (uint64_t seed : seeds) {
                const figures_t f = run(pb, adaptation, seed);
                // Each seed's ratio is taken before averaging, so seeds weigh equally however many
                // gradients they spent.
                sum.min_ess += f.min_ess / f.grads_sampling;
                sum.mean_ess += f.mean_ess / f.grads_sampling;
                sum.min_ess_sq += f.min_ess_sq / f.grads_sampling;
                // Holds the sum of min ESS per gradient with warm-up included, not a gradient
                // count.
                sum.grads_all += f.min_ess / f.grads_all;
                sum.grads_sampling += f.grads_sampling / 4000.0;
                // Printed as a total over the seeds, not divided by k like the other columns.
                sum.divergences += f.divergences;
            }
            const double k = static_cast<double>(seeds.size());
            std::printf("%-26s %-20s %10.4f %10.4f %10.4f %10.4f %10.1f %8.0f\n", pb.name,
                        adaptation == mcmc::metric_adaptation_t::stan_windows ? "stan_windows" : "draws_and_gradients",
                        sum.min_ess / k, sum.mean_ess / k, sum.min_ess_sq / k, sum.grads_all / k,
                        sum.grads_sampling / k, sum.divergences);
        }
    }
    std::printf("(means over %zu seeds; ESS/g = ESS per gradient of the sampling phase, gAll = all gradients)\n",
                seeds.size());
    return 0;
}
