// The production NUTS chain: recovery of known targets, its adapted metric, exact resume,
// serialisation, seeding, a hand-computed tree, and its errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/random/normal_distribution.hpp>
#include <boost/random/uniform_01.hpp>

#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/chain.hpp"
#include "nuts_chain_targets.hpp"
#include "test_support.hpp"

namespace {

using mcmc::chain_config_t;
using mcmc::chain_output_t;
using mcmc::chain_t;
using mcmc::ColVec_t;
using mcmc::Mat_t;
using mcmc::metric_adaptation_t;
using mcmc::metric_kind_t;
using mcmc::target_t;
using nuts_targets::gaussian_t;

// Everything one advance call writes.
struct run_t {
    int64_t d = 0;
    std::vector<double> draws;
    std::vector<mcmc::chain::draw_stats_t> stats;

    run_t(uint64_t n, int64_t dim) : d(dim), draws(n * static_cast<uint64_t>(dim)), stats(n) {}
    chain_output_t out(uint64_t row)
    {
        return chain_output_t{draws.data() + row * static_cast<uint64_t>(d), stats.data() + row};
    }
    Mat_t draws_matrix(uint64_t from) const
    {
        const auto n = static_cast<Eigen::Index>(stats.size() - from);
        Mat_t m(n, d);
        for (Eigen::Index i = 0; i < n; ++i) {
            for (Eigen::Index j = 0; j < d; ++j) {
                m(i, j) = draws[(from + static_cast<uint64_t>(i)) * static_cast<uint64_t>(d) + static_cast<uint64_t>(j)];
            }
        }
        return m;
    }
    bool operator==(const run_t& o) const
    {
        const auto same = [](const auto& a, const auto& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
        if (draws.size() != o.draws.size() || stats.size() != o.stats.size() ||
            std::memcmp(draws.data(), o.draws.data(), draws.size() * sizeof(double)) != 0) {
            return false;
        }
        for (size_t i = 0; i < stats.size(); ++i) {
            const mcmc::chain::draw_stats_t &a = stats[i], &b = o.stats[i];
            if (!(same(a.lp, b.lp) && same(a.acceptance_rate, b.acceptance_rate) && same(a.step_size, b.step_size) &&
                  a.tree_depth == b.tree_depth && a.n_steps == b.n_steps && a.diverging == b.diverging &&
                  same(a.energy, b.energy) && same(a.energy_error, b.energy_error))) {
                return false;
            }
        }
        return true;
    }
};

run_t run_chain(chain_t& chain, const target_t& target, uint64_t n)
{
    run_t r(n, mcmc::chain_dim(chain));
    mcmc::advance(chain, target, n, r.out(0));
    return r;
}

chain_config_t config(uint64_t warmup, metric_kind_t metric,
                      metric_adaptation_t adaptation = metric_adaptation_t::stan_windows)
{
    chain_config_t c;
    c.warmup = warmup;
    c.metric = metric;
    c.adaptation = adaptation;
    return c;
}

std::vector<double> column(const Mat_t& m, Eigen::Index j, double centre = 0.0, Eigen::Index k = -1)
{
    std::vector<double> out(static_cast<size_t>(m.rows()));
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        out[static_cast<size_t>(i)] = k < 0 ? m(i, j) : (m(i, j) - centre) * (m(i, k) - centre);
    }
    return out;
}

// Means and variances of every coordinate, and the covariances of neighbouring ones, within
// 5 Monte-Carlo standard errors (many checks per target).
void expect_gaussian_moments(const Mat_t& draws, const ColVec_t& mean, const Mat_t& cov, const std::string& label)
{
    for (Eigen::Index j = 0; j < draws.cols(); ++j) {
        const double scale = std::sqrt(cov(j, j));
        Mat_t z = (draws.rowwise() - mean.transpose()) / 1.0;
        std::vector<double> x(static_cast<size_t>(draws.rows())), sq(x.size());
        for (Eigen::Index i = 0; i < draws.rows(); ++i) {
            x[static_cast<size_t>(i)] = z(i, j) / scale;
            sq[static_cast<size_t>(i)] = (z(i, j) / scale) * (z(i, j) / scale);
        }
        test_support::expect_mc_mean(x, 0.0, label + " mean " + std::to_string(j), 5.0);
        test_support::expect_mc_mean(sq, 1.0, label + " var " + std::to_string(j), 5.0);
        if (j + 1 < draws.cols()) {
            const double scale_next = std::sqrt(cov(j + 1, j + 1));
            std::vector<double> cross(x.size());
            for (Eigen::Index i = 0; i < draws.rows(); ++i) {
                cross[static_cast<size_t>(i)] = (z(i, j) / scale) * (z(i, j + 1) / scale_next);
            }
            test_support::expect_mc_mean(cross, cov(j, j + 1) / (scale * scale_next),
                                         label + " cov " + std::to_string(j), 5.0);
        }
    }
}

ColVec_t log_spaced_sds(Eigen::Index d, double lo, double hi)
{
    ColVec_t sds(d);
    for (Eigen::Index i = 0; i < d; ++i) {
        sds(i) = lo * std::pow(hi / lo, static_cast<double>(i) / static_cast<double>(d - 1));
    }
    return sds;
}

gaussian_t dense_gaussian(const Mat_t& cov)
{
    gaussian_t g;
    g.mean = ColVec_t::LinSpaced(cov.rows(), -1.0, 1.0);
    g.precision = cov.llt().solve(Mat_t::Identity(cov.rows(), cov.cols()));
    return g;
}

// ------------------------------------------------------------------------------------------
// Recovery of known targets.

TEST(NutsChainRecovery, CorrelatedGaussian2d)
{
    Mat_t cov(2, 2);
    cov << 1.0, 1.8, 1.8, 4.0;  // correlation 0.9
    gaussian_t g = dense_gaussian(cov);
    for (metric_kind_t metric : {metric_kind_t::unit, metric_kind_t::diag, metric_kind_t::dense}) {
        chain_t chain = mcmc::make_chain(config(500, metric), ColVec_t::Zero(2), 11, 0, nuts_targets::target_of(g));
        const run_t r = run_chain(chain, nuts_targets::target_of(g), 3500);
        expect_gaussian_moments(r.draws_matrix(500), g.mean, cov, "metric " + std::to_string(int(metric)));
    }
}

TEST(NutsChainRecovery, IllConditionedGaussianAndItsDiagonalMetric)
{
    const ColVec_t sds = log_spaced_sds(10, 0.01, 100.0);
    gaussian_t g = nuts_targets::independent_gaussian(sds);
    const Mat_t cov = sds.array().square().matrix().asDiagonal();
    for (metric_adaptation_t adaptation : {metric_adaptation_t::stan_windows, metric_adaptation_t::draws_and_gradients}) {
        const std::string label = "adaptation " + std::to_string(int(adaptation));
        chain_t chain = mcmc::make_chain(config(1000, metric_kind_t::diag, adaptation), ColVec_t::Constant(10, 0.5), 5,
                                         0, nuts_targets::target_of(g));
        const run_t r = run_chain(chain, nuts_targets::target_of(g), 3000);
        expect_gaussian_moments(r.draws_matrix(1000), g.mean, cov, label);
        for (Eigen::Index i = 0; i < 10; ++i) {
            const double ratio = chain.sampler.metric.inv_diag(i) / cov(i, i);
            EXPECT_GT(ratio, 0.6) << label << " coordinate " << i;
            EXPECT_LT(ratio, 1.6) << label << " coordinate " << i;
        }
        // A well-adapted metric makes every coordinate look alike: short trees, no divergences.
        double steps = 0.0;
        for (size_t i = 1000; i < r.stats.size(); ++i) {
            steps += static_cast<double>(r.stats[i].n_steps);
            EXPECT_EQ(r.stats[i].diverging, 0);
        }
        EXPECT_LT(steps / 2000.0, 16.0) << label;
    }
}

TEST(NutsChainRecovery, StronglyCorrelatedGaussian50dDenseMetric)
{
    const Eigen::Index d = 50;
    const ColVec_t scales = log_spaced_sds(d, 0.5, 2.0);
    Mat_t corr = Mat_t::Constant(d, d, 0.9);
    corr.diagonal().setOnes();
    const Mat_t cov = scales.asDiagonal() * corr * scales.asDiagonal();
    gaussian_t g = dense_gaussian(cov);
    chain_t chain =
        mcmc::make_chain(config(1000, metric_kind_t::dense), ColVec_t::Zero(d), 3, 0, nuts_targets::target_of(g));
    const run_t r = run_chain(chain, nuts_targets::target_of(g), 3000);
    expect_gaussian_moments(r.draws_matrix(1000), g.mean, cov, "dense 50-d");
    // The adapted metric is the covariance, up to the estimation error of ~500 draws.
    EXPECT_LT((chain.sampler.metric.inv_dense - cov).norm() / cov.norm(), 0.2);
    const Mat_t chol = chain.sampler.metric.inv_chol.triangularView<Eigen::Lower>();
    EXPECT_LT((chol * chol.transpose() - chain.sampler.metric.inv_dense).norm(), 1e-9 * cov.norm());
}

TEST(NutsChainRecovery, BoundedGammaAndBeta)
{
    nuts_targets::gamma_beta_t t{3.0, 2.0, 2.0, 5.0};
    chain_config_t c = config(500, metric_kind_t::diag);
    c.lower_bounds = test_support::vec({0.0, 0.0});
    c.upper_bounds = test_support::vec({test_support::inf, 1.0});
    const target_t target{&nuts_targets::gamma_beta_logp, &t};
    chain_t chain = mcmc::make_chain(c, test_support::vec({1.0, 0.5}), 9, 0, target);
    const run_t r = run_chain(chain, target, 4500);
    const Mat_t draws = r.draws_matrix(500);
    EXPECT_GT(draws.minCoeff(), 0.0);
    EXPECT_LT(draws.col(1).maxCoeff(), 1.0);
    // Gamma(3, rate 2): mean 3/2, variance 3/4. Beta(2, 5): mean 2/7, variance 10/392.
    test_support::expect_mc_mean(column(draws, 0), 1.5, "gamma mean", 5.0);
    test_support::expect_mc_mean(column(draws, 0, 1.5, 0), 0.75, "gamma var", 5.0);
    test_support::expect_mc_mean(column(draws, 1), 2.0 / 7.0, "beta mean", 5.0);
    test_support::expect_mc_mean(column(draws, 1, 2.0 / 7.0, 1), 10.0 / 392.0, "beta var", 5.0);
}

// ------------------------------------------------------------------------------------------
// Warm-up schedule.

// Stan's windows: an initial buffer of 75, slow windows doubling from 25 (the last one
// stretched to the terminal buffer of 50), or 15% / 75% / 10% when those do not fit; no metric
// adaptation below 20 warm-up iterations. The stan_windows metric changes exactly at window
// ends, where the step size is searched anew and its dual averaging restarts.
TEST(NutsChainWarmup, MetricChangesExactlyAtStansWindowEnds)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(2, 0.5, 2.0));
    const target_t target = nuts_targets::target_of(g);
    const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> cases = {
        {1000, {99, 149, 249, 449, 949}}, {150, {99}}, {100, {89}}, {40, {35}}, {19, {}}};
    for (const auto& [warmup, ends] : cases) {
        chain_t chain = mcmc::make_chain(config(warmup, metric_kind_t::diag), ColVec_t::Ones(2), 2, 0, target);
        std::vector<uint64_t> changed, restarted;
        for (uint64_t it = 0; it < warmup + 5; ++it) {
            const ColVec_t before = chain.sampler.metric.inv_diag;
            mcmc::advance(chain, target, 1, chain_output_t{});
            if (chain.sampler.metric.inv_diag != before) {
                changed.push_back(it);
            }
            if (it < warmup && chain.warmup_state.dual_averaging_count == 0) {
                restarted.push_back(it);
            }
        }
        EXPECT_EQ(changed, ends) << "warm-up " << warmup;
        EXPECT_EQ(restarted, ends) << "warm-up " << warmup;
    }
}

// The draws-and-gradients metric starts from 1 / |gradient| and then follows every warm-up
// iteration of the slow windows once four draws are in; after warm-up it stays fixed.
TEST(NutsChainWarmup, DrawsAndGradientsMetricUpdatesThroughWarmup)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(2, 0.5, 2.0));
    const target_t target = nuts_targets::target_of(g);
    chain_t chain = mcmc::make_chain(config(300, metric_kind_t::diag, metric_adaptation_t::draws_and_gradients),
                                     test_support::vec({1.0, -2.0}), 2, 0, target);
    mcmc::advance(chain, target, 1, chain_output_t{});
    // grad log p = -x / sd^2 at the start (1, -2), sds 0.5 and 2: |grad| = 4 and 0.5.
    EXPECT_DOUBLE_EQ(chain.sampler.metric.inv_diag(0), 0.25);
    EXPECT_DOUBLE_EQ(chain.sampler.metric.inv_diag(1), 2.0);
    uint64_t changes = 0;
    for (uint64_t it = 1; it < 400; ++it) {
        const ColVec_t before = chain.sampler.metric.inv_diag;
        mcmc::advance(chain, target, 1, chain_output_t{});
        const bool changed = chain.sampler.metric.inv_diag != before;
        // Slow windows cover iterations 0 .. 224 of 300 (terminal buffer 75); estimates need 4
        // draws of a window pair.
        if (it < 3 || it >= 225) {
            EXPECT_FALSE(changed) << "iteration " << it;
        }
        changes += changed ? 1 : 0;
    }
    EXPECT_EQ(changes, 225u - 3u);
}

// The draws-and-gradients step size restarts where its first estimate lands (the fourth draw,
// iteration 3), at the ends of the slow windows shorter than 100 iterations, and at the last
// window's end, where the final phase begins. Its windows (no initial buffer, a terminal buffer
// of 25%, doubling from 25): for 1000, ends 24, 74, 174, 749; for 300 (terminal 75), ends 24,
// 74, 224; for 100 (terminal 25), ends 24, 74, the second one 50 long and the last.
TEST(NutsChainWarmup, DrawsAndGradientsStepSizeRestartsEarlyAndAtTheFinalPhase)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(2, 0.5, 2.0));
    const target_t target = nuts_targets::target_of(g);
    const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> cases = {
        {1000, {3, 24, 74, 749}}, {300, {3, 24, 74, 224}}, {100, {3, 24, 74}}};
    for (metric_kind_t metric : {metric_kind_t::diag, metric_kind_t::lowrank}) {
        for (const auto& [warmup, restarts] : cases) {
            chain_t chain = mcmc::make_chain(config(warmup, metric, metric_adaptation_t::draws_and_gradients),
                                             ColVec_t::Ones(2), 2, 0, target);
            std::vector<uint64_t> restarted;
            for (uint64_t it = 0; it < warmup + 5; ++it) {
                mcmc::advance(chain, target, 1, chain_output_t{});
                if (it < warmup && chain.warmup_state.dual_averaging_count == 0) {
                    restarted.push_back(it);
                }
            }
            EXPECT_EQ(restarted, restarts) << "warm-up " << warmup;
        }
    }
}

// ------------------------------------------------------------------------------------------
// A chain is a value: splits, serialisation, seeds.

TEST(NutsChainValue, SplitAndSerialisedRunsMatchOneRun)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(3, 0.1, 10.0));
    const target_t target = nuts_targets::target_of(g);
    for (metric_kind_t metric : {metric_kind_t::diag, metric_kind_t::dense, metric_kind_t::lowrank}) {
        for (metric_adaptation_t adaptation :
             {metric_adaptation_t::stan_windows, metric_adaptation_t::draws_and_gradients}) {
            const chain_config_t c = config(200, metric, adaptation);
            chain_t whole = mcmc::make_chain(c, ColVec_t::Ones(3), 21, 2, target);
            const run_t one = run_chain(whole, target, 400);

            // Pieces end at the first iteration, on both sides of the window ends (99, 149) and at
            // the end of warm-up.
            chain_t piecewise = mcmc::make_chain(c, ColVec_t::Ones(3), 21, 2, target);
            run_t split(400, 3);
            uint64_t row = 0;
            for (uint64_t piece : {1, 98, 1, 49, 1, 50, 200}) {
                const std::string bytes = mcmc::serialize_chain(piecewise);
                chain_t restored = mcmc::deserialize_chain(bytes);
                EXPECT_EQ(mcmc::serialize_chain(restored), bytes);
                mcmc::advance(restored, target, piece, split.out(row));
                piecewise = restored;
                row += piece;
            }
            EXPECT_TRUE(one == split) << "metric " << int(metric) << " adaptation " << int(adaptation);
            EXPECT_EQ(mcmc::serialize_chain(piecewise), mcmc::serialize_chain(whole));
            EXPECT_EQ(piecewise.counters.n_grad_evals, whole.counters.n_grad_evals);
        }
    }
}

// The bytes of a state are a function of the run alone. The lowrank ring of recent draws is
// serialised whole, columns not yet written included: a heap left dirty by earlier allocations
// of the ring's size must not show in them.
TEST(NutsChainValue, StateBytesDoNotDependOnTheHeap)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(3, 0.1, 10.0));
    const target_t target = nuts_targets::target_of(g);
    const chain_config_t c = config(1000, metric_kind_t::lowrank, metric_adaptation_t::draws_and_gradients);
    std::vector<std::string> bytes;
    for (double litter : {0.0, 12345.0}) {
        {
            // Freed blocks of the ring's size, filled with litter, for the chain's buffers to reuse.
            std::vector<std::vector<double>> dirty(64, std::vector<double>(3 * 100, litter));
        }
        chain_t chain = mcmc::make_chain(c, ColVec_t::Ones(3), 4, 0, target);
        run_chain(chain, target, 40);  // the ring of 100 columns partly written
        ASSERT_GT(chain.warmup_state.recent_count, 0u);
        ASSERT_LT(chain.warmup_state.recent_count, 100u);
        bytes.push_back(mcmc::serialize_chain(chain));
    }
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the state bytes differ with what the heap held before the run";
}

TEST(NutsChainValue, CorruptBytesAreRejected)
{
    gaussian_t g = nuts_targets::independent_gaussian(ColVec_t::Ones(2));
    const std::string bytes =
        mcmc::serialize_chain(mcmc::make_chain(config(10, metric_kind_t::diag), ColVec_t::Zero(2), 1, 0,
                                               nuts_targets::target_of(g)));
    for (const std::string& bad : {std::string("junk"), bytes.substr(0, bytes.size() / 2), bytes + "x"}) {
        EXPECT_THROW(mcmc::deserialize_chain(bad), std::invalid_argument);
    }
}

TEST(NutsChainValue, SeedsFollowTheDocumentedRuleAndGiveIndependentChains)
{
    gaussian_t g = nuts_targets::independent_gaussian(ColVec_t::Ones(1));
    const target_t target = nuts_targets::target_of(g);
    const uint64_t seed = 0x123456789abcdefULL;
    chain_t chain = mcmc::make_chain(config(0, metric_kind_t::unit), ColVec_t::Zero(1), seed, 3, target);
    std::seed_seq seq{0x89abcdefU, 0x01234567U, 3U, 0U};
    EXPECT_TRUE(chain.engine == mcmc::rand_engine_t(seq));

    // Chains 0 and 1 of one seed, and chain 1 of another seed: pairwise uncorrelated draws.
    const uint64_t n = 4000;
    std::vector<run_t> runs;
    for (auto [s, k] : {std::pair<uint64_t, uint64_t>{7, 0}, {7, 1}, {8, 1}}) {
        chain_t c = mcmc::make_chain(config(0, metric_kind_t::unit), ColVec_t::Zero(1), s, k, target);
        runs.push_back(run_chain(c, target, n));
    }
    for (size_t a = 0; a < runs.size(); ++a) {
        for (size_t b = a + 1; b < runs.size(); ++b) {
            double corr = 0.0;
            for (uint64_t i = 0; i < n; ++i) {
                corr += runs[a].draws[i] * runs[b].draws[i];
            }
            corr /= static_cast<double>(n);
            EXPECT_LT(std::abs(corr), 5.0 / std::sqrt(static_cast<double>(n))) << a << " vs " << b;
        }
    }
}

TEST(NutsChainValue, ChainsOnConcurrentThreadsGiveTheirSequentialDraws)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(20, 0.1, 10.0));
    const target_t target = nuts_targets::target_of(g);
    const int n_chains = 4;
    std::vector<chain_t> chains;
    std::vector<run_t> sequential, threaded(n_chains, run_t(600, 20));
    for (int k = 0; k < n_chains; ++k) {
        chain_t c = mcmc::make_chain(config(300, metric_kind_t::diag), ColVec_t::Ones(20), 13, k, target);
        chains.push_back(c);
        sequential.push_back(run_chain(c, target, 600));
    }
    std::vector<std::thread> threads;
    for (int k = 0; k < n_chains; ++k) {
        threads.emplace_back([&, k] { mcmc::advance(chains[k], target, 600, threaded[k].out(0)); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int k = 0; k < n_chains; ++k) {
        EXPECT_TRUE(sequential[k] == threaded[k]) << "chain " << k;
    }
}

// ------------------------------------------------------------------------------------------
// One tree of depth 2 on a 1-d standard normal, computed by hand from the same random stream:
// momentum, direction, one leaf, biased choice; direction, two leaves, uniform choice inside
// the subtree, biased choice between the tree and the subtree.

struct leaf_t {
    double q, p, h;
};

leaf_t leapfrog_1d(leaf_t z, double eps)
{
    z.p += (0.5 * eps) * (-z.q);
    z.q += eps * z.p;
    z.p += (0.5 * eps) * (-z.q);
    z.h = 0.5 * z.q * z.q + 0.5 * z.p * z.p;
    return z;
}

TEST(NutsChainTree, MultinomialChoiceMatchesAHandComputation)
{
    using test_support::ref_uniform;  // the step's jitter and the top-level choice
    // The momentum (Boost's ziggurat normal) and, inside a subtree, the direction and the leaf choice.
    const auto chain_normal = [](mcmc::rand_engine_t& e) { return boost::random::normal_distribution<double>()(e); };
    const auto chain_uniform = [](mcmc::rand_engine_t& e) { return boost::random::uniform_01<double>()(e); };
    gaussian_t g = nuts_targets::independent_gaussian(ColVec_t::Ones(1));
    const target_t target = nuts_targets::target_of(g);
    // A long step makes the leaves' weights differ, so a wrong choice shows in many seeds.
    const double eps = 0.6;
    int checked = 0;
    for (uint64_t seed = 0; seed < 300; ++seed) {
        chain_config_t c = config(0, metric_kind_t::unit);
        c.initial_step_size = eps;
        c.max_tree_depth = 2;
        const ColVec_t x0 = test_support::vec({0.7});
        chain_t chain = mcmc::make_chain(c, x0, seed, 0, target);
        mcmc::rand_engine_t engine = chain.engine;
        const run_t r = run_chain(chain, target, 1);
        if (r.stats[0].tree_depth != 2) {
            continue;  // this momentum turned back; the hand tree assumes it does not
        }
        ++checked;

        // A draw's step is the settled one jittered uniformly by +-20%, drawn before the momentum.
        const double step = eps * (1.0 + 0.2 * (2.0 * ref_uniform(engine) - 1.0));
        leaf_t start{0.7, chain_normal(engine), 0.0};
        start.h = 0.5 * start.q * start.q + 0.5 * start.p * start.p;
        const double h0 = start.h;
        const bool fwd1 = chain_uniform(engine) >= 0.5;
        const leaf_t a = leapfrog_1d(start, fwd1 ? step : -step);
        leaf_t sample = start;
        if (h0 - a.h > 0.0 || ref_uniform(engine) < std::exp(h0 - a.h)) {
            sample = a;
        }
        const double w_tree = 1.0 + std::exp(h0 - a.h);
        const bool fwd2 = chain_uniform(engine) >= 0.5;
        // The new subtree grows from the end on its side: the start going backward after a
        // forward step, or the first leaf when both steps share a direction.
        const leaf_t from = fwd1 == fwd2 ? a : start;
        const leaf_t b = leapfrog_1d(from, fwd2 ? step : -step);
        const leaf_t cc = leapfrog_1d(b, fwd2 ? step : -step);
        const double w_b = std::exp(h0 - b.h);
        const double w_c = std::exp(h0 - cc.h);
        const leaf_t sub_pick = chain_uniform(engine) < w_c / (w_b + w_c) ? cc : b;
        if (w_b + w_c > w_tree || ref_uniform(engine) < (w_b + w_c) / w_tree) {
            sample = sub_pick;
        }
        const double acceptance =
            (std::min(1.0, std::exp(h0 - a.h)) + std::min(1.0, w_b) + std::min(1.0, w_c)) / 3.0;

        EXPECT_EQ(r.stats[0].step_size, step) << "seed " << seed;
        EXPECT_NEAR(r.draws[0], sample.q, 1e-14) << "seed " << seed;
        EXPECT_NEAR(r.stats[0].energy, sample.h, 1e-14) << "seed " << seed;
        EXPECT_NEAR(r.stats[0].energy_error, sample.h - h0, 1e-14) << "seed " << seed;
        EXPECT_NEAR(r.stats[0].acceptance_rate, acceptance, 1e-14) << "seed " << seed;
        EXPECT_EQ(chain.counters.n_grad_evals, 4u);  // the start and three leaves
        EXPECT_TRUE(chain.engine == engine) << "seed " << seed << ": other draws than the hand tree's";
    }
    EXPECT_GE(checked, 100);
}

// ------------------------------------------------------------------------------------------
// The force in the unconstrained space, for every kind of bound.

TEST(NutsChainBounds, UnconstrainedDensityAndGradientOfEveryBoundKind)
{
    // lower only, upper only, both, free
    chain_config_t c = config(0, metric_kind_t::unit);
    c.lower_bounds = test_support::vec({0.0, -test_support::inf, -1.0, -test_support::inf});
    c.upper_bounds = test_support::vec({test_support::inf, 2.0, 3.0, test_support::inf});
    const target_t target{[](int64_t n, const double* x, double* grad, void*) {
                              double lp = 0.0;
                              for (int64_t i = 0; i < n; ++i) {
                                  const double w = 1.0 + static_cast<double>(i);
                                  lp += -0.5 * w * (x[i] - 0.3) * (x[i] - 0.3);
                                  grad[i] = -w * (x[i] - 0.3);
                              }
                              return lp;
                          },
                          nullptr};
    chain_t chain = mcmc::make_chain(c, test_support::vec({0.5, 1.0, 0.0, 0.2}), 1, 0, target);
    const ColVec_t q = test_support::vec({-0.4, 0.7, 1.3, -0.2});
    ColVec_t grad(4);
    const double lp = mcmc::chain::unconstrained_log_density(mcmc::chain::target_view(chain, target), q, grad);

    // By hand: x = lb + e^q, ub - e^-q, lb + w / (1 + e^-q); log-Jacobians q, -q, log(w) + q - 2 log(1 + e^q).
    const double x[4] = {std::exp(q(0)), 2.0 - std::exp(-q(1)), -1.0 + 4.0 / (1.0 + std::exp(-q(2))), q(3)};
    double expected = q(0) - q(1) + (std::log(4.0) + q(2) - 2.0 * std::log1p(std::exp(q(2))));
    for (int i = 0; i < 4; ++i) {
        expected += -0.5 * (1.0 + i) * (x[i] - 0.3) * (x[i] - 0.3);
    }
    EXPECT_NEAR(lp, expected, 1e-12);
    for (Eigen::Index i = 0; i < 4; ++i) {
        const double h = 1e-6;
        ColVec_t qp = q, qm = q, scratch(4);
        qp(i) += h;
        qm(i) -= h;
        const double fd = (mcmc::chain::unconstrained_log_density(mcmc::chain::target_view(chain, target), qp, scratch) -
                           mcmc::chain::unconstrained_log_density(mcmc::chain::target_view(chain, target), qm, scratch)) /
                          (2.0 * h);
        EXPECT_NEAR(grad(i), fd, 1e-7) << "coordinate " << i;
    }
}

// Far out in the unconstrained space the back-map rounds onto (or past) a bound; the target
// and the draws still see points strictly inside.
TEST(NutsChainBounds, TargetAndDrawsStayStrictlyInsideTheBox)
{
    chain_config_t c = config(0, metric_kind_t::unit);
    c.lower_bounds = test_support::vec({0.0, 0.0, -test_support::inf});
    c.upper_bounds = test_support::vec({1.0, test_support::inf, 5.0});
    std::vector<double> seen;
    const target_t target{[](int64_t n, const double* x, double* grad, void* data) {
                              auto& rec = *static_cast<std::vector<double>*>(data);
                              rec.insert(rec.end(), x, x + n);
                              std::fill(grad, grad + n, 0.0);
                              return 0.0;
                          },
                          &seen};
    chain_t chain = mcmc::make_chain(c, test_support::vec({0.5, 1.0, 1.0}), 1, 0, target);
    for (double far : {-800.0, -40.0, 40.0, 800.0}) {
        seen.clear();
        ColVec_t grad(3);
        mcmc::chain::unconstrained_log_density(mcmc::chain::target_view(chain, target), ColVec_t::Constant(3, far), grad);
        chain.point.q = ColVec_t::Constant(3, far);
        const ColVec_t x = mcmc::chain_point(chain);
        for (const auto& point : {std::vector<double>(seen), std::vector<double>(x.data(), x.data() + 3)}) {
            EXPECT_GT(point[0], 0.0) << far;
            EXPECT_LT(point[0], 1.0) << far;
            EXPECT_GT(point[1], 0.0) << far;
            EXPECT_LT(point[2], 5.0) << far;
        }
    }
}

// ------------------------------------------------------------------------------------------
// Errors and faults.

TEST(NutsChainErrors, BadStartsAreNamed)
{
    gaussian_t g = nuts_targets::independent_gaussian(ColVec_t::Ones(2));
    const target_t target = nuts_targets::target_of(g);
    const target_t nan_target{[](int64_t, const double*, double* grad, void*) {
                                  grad[0] = grad[1] = 0.0;
                                  return std::nan("");
                              },
                              nullptr};
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no std::invalid_argument");
    };
    const chain_config_t c = config(10, metric_kind_t::diag);
    EXPECT_NE(message([&] { mcmc::make_chain(c, ColVec_t::Zero(2), 1, 0, nan_target); }).find("nan"),
              std::string::npos);
    EXPECT_NE(message([&] { mcmc::make_chain(c, test_support::vec({0.0, test_support::inf}), 1, 0, target); })
                  .find("coordinate 1"),
              std::string::npos);
    chain_config_t bounded = c;
    bounded.lower_bounds = test_support::vec({0.0, 0.0});
    bounded.upper_bounds = test_support::vec({1.0, 1.0});
    EXPECT_NE(message([&] { mcmc::make_chain(bounded, test_support::vec({0.5, 1.0}), 1, 0, target); })
                  .find("coordinate 1"),
              std::string::npos);
    bounded.upper_bounds = test_support::vec({1.0});
    EXPECT_NE(message([&] { mcmc::make_chain(bounded, test_support::vec({0.5, 0.5}), 1, 0, target); }).find("2 entries"),
              std::string::npos);
    EXPECT_NE(message([&] { mcmc::make_chain(c, ColVec_t(), 1, 0, target); }).find("empty"), std::string::npos);
}

// An energy error above 1000, or a NaN log density, ends the trajectory as a divergence: the
// diverging subtree is dropped, so a first-step divergence keeps the chain where it was, and its
// leaf counts 0 in the acceptance statistic.
TEST(NutsChainErrors, DivergencesAreFlaggedAndRejected)
{
    gaussian_t g = nuts_targets::independent_gaussian(ColVec_t::Ones(1));
    const target_t nan_off_start{[](int64_t n, const double* x, double* grad, void* data) {
                                     const double lp = nuts_targets::gaussian_logp(n, x, grad, data);
                                     return x[0] == 0.5 ? lp : std::nan("");
                                 },
                                 &g};
    struct case_t {
        const char* name;
        target_t target;
        double step_size;
    };
    for (const case_t& c : {case_t{"energy error", nuts_targets::target_of(g), 100.0},
                            case_t{"NaN density", nan_off_start, 0.1}}) {
        chain_config_t cfg = config(0, metric_kind_t::unit);
        cfg.initial_step_size = c.step_size;
        chain_t chain = mcmc::make_chain(cfg, test_support::vec({0.5}), 1, 0, c.target);
        const run_t r = run_chain(chain, c.target, 20);
        for (size_t i = 0; i < 20; ++i) {
            EXPECT_EQ(r.stats[i].diverging, 1) << c.name << " draw " << i;
            EXPECT_EQ(r.stats[i].n_steps, 1) << c.name;
            EXPECT_EQ(r.stats[i].tree_depth, 0) << c.name;
            EXPECT_EQ(r.draws[i], 0.5) << c.name;
            EXPECT_EQ(r.stats[i].acceptance_rate, 0.0) << c.name;
        }
    }
}

// Throws on one chosen call, then behaves as the Gaussian it wraps.
struct failing_target_t {
    gaussian_t gaussian;
    uint64_t calls = 0;
    uint64_t fail_at = 0;
    static double fn(int64_t n, const double* x, double* grad, void* data)
    {
        auto& t = *static_cast<failing_target_t*>(data);
        if (++t.calls == t.fail_at) {
            throw std::runtime_error("kernel failed");
        }
        return nuts_targets::gaussian_logp(n, x, grad, &t.gaussian);
    }
};

TEST(NutsChainErrors, AThrowingTargetLeavesTheChainResumable)
{
    gaussian_t g = nuts_targets::independent_gaussian(log_spaced_sds(3, 0.1, 10.0));
    const chain_config_t c = config(150, metric_kind_t::dense);
    chain_t reference = mcmc::make_chain(c, ColVec_t::Ones(3), 4, 0, nuts_targets::target_of(g));
    const run_t expected = run_chain(reference, nuts_targets::target_of(g), 250);

    // Call 2 falls in the first step-size search; the others land mid-trajectory.
    for (uint64_t fail_at : {2, 500, 1500, 4000}) {
        failing_target_t ft{g, 0, fail_at};
        const target_t target{&failing_target_t::fn, &ft};
        chain_t chain = mcmc::make_chain(c, ColVec_t::Ones(3), 4, 0, target);
        run_t got(250, 3);
        EXPECT_THROW(mcmc::advance(chain, target, 250, got.out(0)), std::runtime_error);
        const uint64_t done = chain.counters.iteration;
        ASSERT_LT(done, 250u) << "call " << fail_at;
        mcmc::advance(chain, target, 250 - done, got.out(done));
        EXPECT_TRUE(got == expected) << "failure at call " << fail_at << " after " << done << " iterations";
        EXPECT_EQ(chain.counters.n_grad_evals, reference.counters.n_grad_evals);
    }
}

}  // namespace
