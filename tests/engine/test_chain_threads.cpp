// Chains of a compiled target on native threads (src/ludra_chains/chain_threads.hpp): more chains
// than threads still give each chain its sequential draws, and a stop leaves every chain at a
// completed iteration whose rows agree with the done() counter.
#include <gtest/gtest.h>

#include <vector>

#include "ludra_chains/chain_threads.hpp"
#include "mcmc/chain/chain.hpp"
#include "nuts_chain_targets.hpp"

namespace {

using mcmc::ColVec_t;

// Builds a four-dimensional independent Gaussian target and n_chains chains on it. Members
// initialise in declaration order, so gaussian exists before target is made from it, and both
// exist before the constructor body makes the chains.
struct threaded_fixture_t {
    nuts_targets::gaussian_t gaussian = nuts_targets::independent_gaussian((ColVec_t(4) << 1.0, 0.5, 2.0, 0.1).finished());
    mcmc::target_t target = nuts_targets::target_of(gaussian);
    std::vector<mcmc::chain_t> chains;

    explicit threaded_fixture_t(int n_chains)
    {
        mcmc::chain_config_t config;
        config.warmup = 150;
        for (int k = 0; k < n_chains; ++k) {
            // Start points differ by chain: every coordinate is 0.2 for k = 0 and 1.0 for k = 4.
            // Two fixtures of equal size get identical arguments, which makes their chains
            // comparable.
            chains.push_back(mcmc::make_chain(config, ColVec_t::Constant(4, 0.2 * (k + 1)), 11, k, target));
        }
    }
};

TEST(ChainThreads, MoreChainsThanThreadsGiveTheSequentialDraws)
{
    // Twice the warm-up of 150, so the comparison covers iterations both during and after
    // adaptation.
    const uint64_t n_iter = 300;
    threaded_fixture_t sequential(5), threaded(5);
    // One row of four coordinates per iteration, 1200 values a chain; got is copied while expected
    // is still all zeros.
    std::vector<std::vector<double>> expected(5, std::vector<double>(n_iter * 4)), got = expected;
    std::vector<std::vector<mcmc::chain::draw_stats_t>> stats(5, std::vector<mcmc::chain::draw_stats_t>(n_iter));
    std::vector<ludra_chains::chain_job_t> jobs;
    for (int k = 0; k < 5; ++k) {
        mcmc::chain_output_t out;
        out.draws = expected[k].data();
        mcmc::advance(sequential.chains[k], sequential.target, n_iter, out);
        mcmc::chain_output_t threaded_out;
        threaded_out.draws = got[k].data();
        threaded_out.stats = stats[k].data();
        // The job holds raw pointers into chains, got and stats, so none of these may be resized
        // before join.
        jobs.push_back({&threaded.chains[k], n_iter, threaded_out});
    }
    ludra_chains::chain_threads_t run(jobs, threaded.target, 2);
    while (!run.wait_for(0.01)) {
    }
    run.join();
    for (int k = 0; k < 5; ++k) {
        EXPECT_FALSE(run.failure(k)) << "chain " << k;
        EXPECT_EQ(run.done(k), n_iter);
        // Exact equality, with no tolerance: sharing two threads among five chains must not alter
        // a single draw.
        EXPECT_TRUE(got[k] == expected[k]) << "chain " << k;
    }
}

TEST(ChainThreads, StopLeavesEveryChainAtACompletedIteration)
{
    threaded_fixture_t fixture(4);
    std::vector<std::vector<mcmc::chain::draw_stats_t>> rows(4, std::vector<mcmc::chain::draw_stats_t>(200000));
    std::vector<ludra_chains::chain_job_t> jobs;
    for (int k = 0; k < 4; ++k) {
        mcmc::chain_output_t out;
        out.stats = rows[k].data();
        jobs.push_back({&fixture.chains[k], 200000, out});
    }
    ludra_chains::chain_threads_t run(jobs, fixture.target, 2);
    // The result is ignored because the run is expected to be unfinished here.
    run.wait_for(0.005);
    run.stop();
    ASSERT_TRUE(run.wait_for(10.0));
    run.join();
    for (int k = 0; k < 4; ++k) {
        // Read after join; zero is accepted, and then every row must still be unwritten.
        const uint64_t done = run.done(k);
        EXPECT_LT(done, 200000u) << "chain " << k;
        EXPECT_EQ(fixture.chains[k].counters.iteration, done) << "chain " << k;
        // Rows up to done are written (a log density is never exactly 0 here), none after.
        for (uint64_t i = 0; i < 200000; ++i) {
            EXPECT_EQ(rows[k][i].lp != 0.0, i < done) << "chain " << k << " row " << i;
            // Ends at the first mismatch, so one misplaced boundary doesn't report thousands of
            // rows.
            if ((rows[k][i].lp != 0.0) != (i < done)) break;
        }
    }
}

}  // namespace
