// The production chain's Welford estimators against a two-pass computation in long double, on
// draws far from zero (where the one-pass sums of squares would cancel), in both forms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mcmc/chain/welford.hpp"
#include "test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::chain::welford_staged_t;
using mcmc::chain::welford_t;

// Adds x as the chain does: staged (reusing the scratch whose vectors a commit swaps), then kept.
void add(welford_t& w, const ColVec_t& x, welford_staged_t& staged)
{
    ASSERT_TRUE(mcmc::chain::welford_stage(w, x, staged));
    mcmc::chain::welford_commit(w, x, staged);
}

struct two_pass_t {
    std::vector<long double> mean;
    std::vector<std::vector<long double>> m2;  // sums of products of deviations
};

two_pass_t two_pass(const std::vector<ColVec_t>& xs)
{
    const size_t d = static_cast<size_t>(xs.front().size());
    two_pass_t r;
    r.mean.assign(d, 0.0L);
    r.m2.assign(d, std::vector<long double>(d, 0.0L));
    for (const ColVec_t& x : xs) {
        for (size_t i = 0; i < d; ++i) r.mean[i] += x(static_cast<Eigen::Index>(i));
    }
    for (size_t i = 0; i < d; ++i) r.mean[i] /= static_cast<long double>(xs.size());
    for (const ColVec_t& x : xs) {
        for (size_t i = 0; i < d; ++i) {
            for (size_t j = 0; j < d; ++j) {
                const long double xi = x(static_cast<Eigen::Index>(i));
                const long double xj = x(static_cast<Eigen::Index>(j));
                r.m2[i][j] += (xi - r.mean[i]) * (xj - r.mean[j]);
            }
        }
    }
    return r;
}

// Correlated draws with means near 1e4 and scales from 0.01 to 10.
std::vector<ColVec_t> draws(size_t n)
{
    std::mt19937_64 engine(17);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<ColVec_t> xs;
    for (size_t k = 0; k < n; ++k) {
        const double z0 = normal(engine), z1 = normal(engine), z2 = normal(engine);
        xs.push_back(test_support::vec({1e4 + 10.0 * z0, -1e4 + 0.01 * z1, 3.0 + z2 + 0.5 * z0}));
    }
    return xs;
}

TEST(Welford, MatchesTheTwoPassMeanAndSumsOfSquaresInBothForms)
{
    for (size_t n : {1u, 2u, 7u, 500u}) {
        const std::vector<ColVec_t> xs = draws(n);
        const two_pass_t want = two_pass(xs);
        for (bool dense : {false, true}) {
            welford_t w;
            mcmc::chain::welford_reset(w, 3, dense);
            EXPECT_EQ(mcmc::chain::welford_is_dense(w), dense);
            welford_staged_t staged;
            for (const ColVec_t& x : xs) {
                // An observation beyond the bound (its mean alone, from the first) is refused and
                // leaves the sums as they were.
                EXPECT_FALSE(mcmc::chain::welford_stage(w, x * 1e297, staged));
                add(w, x, staged);
            }
            EXPECT_EQ(w.n, n);
            for (int i = 0; i < 3; ++i) {
                const double mean = static_cast<double>(want.mean[i]);
                EXPECT_NEAR(w.mean(i), mean, 1e-12 * std::fabs(mean))
                    << "n " << n << " dense " << dense << " coordinate " << i;
                for (int j = 0; j < 3; ++j) {
                    if (!dense && i != j) continue;
                    const double got = dense ? w.m2_dense(i, j) : w.m2_diag(i);
                    const double scale = std::sqrt(static_cast<double>(want.m2[i][i] * want.m2[j][j]));
                    EXPECT_NEAR(got, static_cast<double>(want.m2[i][j]), 1e-9 * scale + 1e-300)
                        << "n " << n << " dense " << dense << " entry " << i << "," << j;
                }
            }
            EXPECT_EQ(w.m2_diag.size(), dense ? 0 : 3);
            EXPECT_EQ(w.m2_dense.size(), dense ? 9 : 0);
        }
    }
}

TEST(Welford, ResetForgetsEverything)
{
    welford_t w;
    welford_staged_t staged;
    mcmc::chain::welford_reset(w, 2, false);
    add(w, test_support::vec({5.0, 6.0}), staged);
    add(w, test_support::vec({7.0, 2.0}), staged);
    mcmc::chain::welford_reset(w, 2, false);
    add(w, test_support::vec({1.0, -1.0}), staged);
    add(w, test_support::vec({3.0, 1.0}), staged);
    EXPECT_EQ(w.n, 2u);
    EXPECT_EQ(w.mean, test_support::vec({2.0, 0.0}));
    EXPECT_EQ(w.m2_diag, test_support::vec({2.0, 2.0}));  // (1 - 2)^2 + (3 - 2)^2
}

}  // namespace
