// R-hat and ESS depend on the draws only through their order (ranks, folded ranks, which draws
// lie below a quantile), so multiplying every draw by a power of two, which is exact, must leave
// them unchanged to the bit. The scales reach the sort's two keys: a span that overflows (2^1018
// on element 3) and a span whose key scale overflows (subnormal draws, 2^-1070) take the key of
// a double's upper bits; the other spans, a key linear in the value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "mcmc/diagnostics/convergence.hpp"

namespace diagnostics_scale {  // named: a unity build shares one unit with other tests

using mcmc::diagnostics::convergence;
using mcmc::diagnostics::convergence_t;
using mcmc::diagnostics::draws_view;

constexpr std::size_t chains = 4, draws = 301, elements = 4;

// Integers below 64 in size, so that 2^1018 times them stays finite, and the median's sum too:
// element 0 small integers (many ties), element 1 a random walk (correlated draws), element 2 one
// chain shifted by 5, element 3 draws near -40 and +40 in turn (a span above 64, half of each
// chain's kept draws on either side of zero, so the median lies between -37 and 37).
std::vector<std::vector<double>> integer_draws()
{
    std::mt19937_64 engine(11);
    std::uniform_int_distribution<int> step(-2, 2), value(-8, 8);
    std::vector<std::vector<double>> rows(chains, std::vector<double>(draws * elements));
    for (std::size_t c = 0; c < chains; ++c) {
        int walk = 0;
        for (std::size_t t = 0; t < draws; ++t) {
            walk = std::max(-30, std::min(30, walk + step(engine)));
            rows[c][t * elements + 0] = value(engine);
            rows[c][t * elements + 1] = walk;
            rows[c][t * elements + 2] = value(engine) + (c == 0 ? 5 : 0);
            rows[c][t * elements + 3] = (t % 2 == 0 ? -40 : 40) + value(engine) / 3;
        }
    }
    return rows;
}

convergence_t scaled_figures(int power_of_two)
{
    std::vector<std::vector<double>> rows = integer_draws();
    for (std::vector<double>& row : rows)
        for (double& v : row) v = std::ldexp(v, power_of_two);
    draws_view view{{}, elements, elements};
    for (const std::vector<double>& row : rows) view.chains.push_back(row.data());
    return convergence({view}, chains, draws, {true, 1});
}

TEST(DiagnosticsScale, ExactScalingLeavesRankFiguresUnchanged)
{
    const convergence_t unscaled = scaled_figures(0);
    for (int power : {1018, -1070, 40}) {
        SCOPED_TRACE(power);
        const convergence_t scaled = scaled_figures(power);
        for (std::size_t j = 0; j < elements; ++j) {
            ASSERT_TRUE(std::isfinite(unscaled.ess_tail[j]));
            EXPECT_EQ(scaled.r_hat[j], unscaled.r_hat[j]) << j;
            EXPECT_EQ(scaled.ess_bulk[j], unscaled.ess_bulk[j]) << j;
            EXPECT_EQ(scaled.ess_tail[j], unscaled.ess_tail[j]) << j;
        }
    }
}

}  // namespace diagnostics_scale
