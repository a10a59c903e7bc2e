// The checks after a run (mcmc::diagnostics) on draws whose figures follow by hand: constant
// chains, chains that never overlap, antithetic chains (the S log10 S cap), energies of known
// E-BFMI; and what must not change the figures: the middle draw of an odd count, the number of
// threads, the chains lying apart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "mcmc/diagnostics/convergence.hpp"

namespace {

using mcmc::diagnostics::convergence;
using mcmc::diagnostics::convergence_t;
using mcmc::diagnostics::draws_view;

// One element per draw: chains[c][t].
convergence_t of_chains(const std::vector<std::vector<double>>& chains, unsigned threads = 1)
{
    draws_view view{{}, 1, 1};
    for (const std::vector<double>& chain : chains) view.chains.push_back(chain.data());
    return convergence({view}, chains.size(), chains.front().size(), {true, threads});
}

// The standard normal quantile by bisection on erfc: independent of the engine's Boost quantile.
double normal_quantile(double p)
{
    double low = -10.0, high = 10.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (low + high);
        (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? low : high) = mid;
    }
    return 0.5 * (low + high);
}

// Blom's normal score of a (possibly averaged) rank among `size` values.
double score(double rank, double size) { return normal_quantile((rank - 0.375) / (size + 0.25)); }

// The textbook split R-hat of equal-length sequences: sqrt(((n - 1) / n W + B / n) / W).
double r_hat(const std::vector<std::vector<double>>& sequences)
{
    const double n = static_cast<double>(sequences.front().size()), m = static_cast<double>(sequences.size());
    double grand = 0.0, within = 0.0;
    std::vector<double> means;
    for (const auto& s : sequences) {
        double mean = 0.0;
        for (double v : s) mean += v / n;
        double squares = 0.0;
        for (double v : s) squares += (v - mean) * (v - mean);
        within += squares / (n - 1.0) / m;
        means.push_back(mean);
        grand += mean / m;
    }
    double between = 0.0;
    for (double mean : means) between += n * (mean - grand) * (mean - grand) / (m - 1.0);
    return std::sqrt(((n - 1.0) / n * within + between / n) / within);
}

TEST(Diagnostics, ConstantChainsHaveNoRHatAndEveryDrawEffective)
{
    const convergence_t out = of_chains({std::vector<double>(10, 2.5), std::vector<double>(10, 2.5)});
    EXPECT_TRUE(std::isnan(out.r_hat[0]));
    EXPECT_EQ(out.ess_bulk[0], 20.0);
    EXPECT_EQ(out.ess_tail[0], 20.0);
    EXPECT_EQ(out.ess_mean[0], 20.0);
}

TEST(Diagnostics, ChainsThatNeverOverlapByHand)
{
    // Split halves [1 2] [5 6] [3 4] [7 8]: ranks are the values; folded about the median 4.5
    // the distances tie in pairs, so the folded ranks are 1.5, 3.5, 5.5 and 7.5.
    const convergence_t out = of_chains({{1, 2, 3, 4}, {5, 6, 7, 8}});
    auto z = [](double rank) { return score(rank, 8.0); };
    const double bulk = r_hat({{z(1), z(2)}, {z(5), z(6)}, {z(3), z(4)}, {z(7), z(8)}});
    const double folded = r_hat({{z(7.5), z(5.5)}, {z(1.5), z(3.5)}, {z(3.5), z(1.5)}, {z(5.5), z(7.5)}});
    EXPECT_NEAR(out.r_hat[0], std::max(bulk, folded), 1e-12);
    EXPECT_GT(out.r_hat[0], 1.5);  // far from agreeing chains
}

TEST(Diagnostics, AntitheticChainsAreCappedAtSLog10S)
{
    // Every half of +1 -1 +1 ... : lag-1 autocorrelation 1 - n/(n-1) - (n-1)/n < -1, so Geyer's
    // sum stops at once with tau = 0, under the cap 1 / log10(S). The 5% quantile is -1, whose
    // indicator alternates as well; the 95% quantile is +1, whose indicator is constant (S).
    std::vector<double> chain(100);
    for (std::size_t t = 0; t < chain.size(); ++t) chain[t] = t % 2 == 0 ? 1.0 : -1.0;
    const convergence_t out = of_chains({chain, chain, chain, chain});
    const double s = 400.0;
    EXPECT_NEAR(out.ess_bulk[0], s * std::log10(s), 1e-9);
    EXPECT_NEAR(out.ess_mean[0], s * std::log10(s), 1e-9);
    EXPECT_EQ(out.ess_tail[0], s);
}

TEST(Diagnostics, EBfmiOfKnownEnergies)
{
    // [0 1 0 1]: squared steps 1, variance 1/3; [0 1 2 3]: squared steps 1, variance 5/3.
    const std::vector<double> energy{0, 1, 0, 1, 0, 1, 2, 3};
    const std::vector<double> out = mcmc::diagnostics::e_bfmi(energy.data(), 2, 4);
    EXPECT_NEAR(out[0], 3.0, 1e-14);
    EXPECT_NEAR(out[1], 0.6, 1e-14);
}

TEST(Diagnostics, TooFewDrawsOrANaNGiveNaN)
{
    EXPECT_TRUE(std::isnan(of_chains({{1, 2, 3}, {4, 5, 6}}).ess_bulk[0]));
    const convergence_t out = of_chains({{1, 2, 3, 4, 5}, {4, 5, NAN, 7, 8}});
    EXPECT_TRUE(std::isnan(out.r_hat[0]) && std::isnan(out.ess_bulk[0]) && std::isnan(out.ess_tail[0]));
}

// Pseudo-random draws with some autocorrelation, from a fixed recurrence.
std::vector<std::vector<double>> wandering_chains(std::size_t chains, std::size_t draws, double shift)
{
    std::vector<std::vector<double>> out(chains, std::vector<double>(draws));
    unsigned long long state = 12345;
    for (std::size_t c = 0; c < chains; ++c) {
        double x = 0.0;
        for (std::size_t t = 0; t < draws; ++t) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            x = 0.6 * x + static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
            out[c][t] = x + shift * static_cast<double>(c);
        }
    }
    return out;
}

TEST(Diagnostics, AnOddCountsMiddleDrawOnlyMovesTheTailQuantiles)
{
    // The split chains drop each chain's middle draw, so R-hat and bulk ESS are those of the
    // chains without it, however far out it lies.
    const auto even = wandering_chains(3, 200, 0.1);
    auto odd = even;
    for (auto& chain : odd) chain.insert(chain.begin() + 100, 1e6);
    const convergence_t a = of_chains(even), b = of_chains(odd);
    EXPECT_EQ(a.r_hat[0], b.r_hat[0]);
    EXPECT_EQ(a.ess_bulk[0], b.ess_bulk[0]);
    EXPECT_EQ(a.ess_mean[0], b.ess_mean[0]);
}

TEST(Diagnostics, FiguresDoNotDependOnThreadsOrWhereChainsLie)
{
    const std::size_t chains = 4, draws = 301, elements = 40;
    // (chains, draws, elements) in one block, and the same chains in their own arrays of wider rows.
    std::vector<double> block(chains * draws * elements);
    std::vector<std::vector<double>> apart(chains, std::vector<double>(draws * (elements + 3)));
    for (std::size_t k = 0; k < elements; ++k) {
        const auto values = wandering_chains(chains, draws, 0.01 * static_cast<double>(k));
        for (std::size_t c = 0; c < chains; ++c) {
            for (std::size_t t = 0; t < draws; ++t) {
                block[(c * draws + t) * elements + k] = values[c][t];
                apart[c][t * (elements + 3) + 2 + k] = values[c][t];
            }
        }
    }
    draws_view together{{}, elements, elements}, separate{{}, elements, elements + 3};
    for (std::size_t c = 0; c < chains; ++c) {
        together.chains.push_back(block.data() + c * draws * elements);
        separate.chains.push_back(apart[c].data() + 2);
    }
    const convergence_t one = convergence({together}, chains, draws, {true, 1});
    const convergence_t three = convergence({separate}, chains, draws, {true, 3});
    EXPECT_EQ(one.r_hat, three.r_hat);
    EXPECT_EQ(one.ess_bulk, three.ess_bulk);
    EXPECT_EQ(one.ess_tail, three.ess_tail);
    EXPECT_EQ(one.ess_mean, three.ess_mean);
}

}  // namespace
