// The production chain's no-U-turn criterion at a merge, on hand-made momenta and velocities
// (unit metric, so velocity = momentum), in the vector lanes (coordinate 0) and in the odd
// tail (coordinate 2 of 3).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcmc/chain/u_turn.hpp"

namespace {

using mcmc::chain::merge_t;

// Two pieces of one coordinate: leaf momenta in the direction of travel.
struct merge_case_t {
    const char* name;
    std::vector<double> init_leaves, final_leaves;
    bool whole_no_u_turn;  // the two end checks alone
    bool no_u_turn;        // with the checks across the seam
};

const merge_case_t merge_cases[] = {
    {"straight line", {1.0, 1.0}, {1.0, 1.0}, true, true},
    {"turned back", {1.0, 0.5}, {-1.0, -2.0}, false, false},  // rho = -1.5 against the first leaf
    // rho = 3 points along both ends, but the init piece plus the final's first leaf sums to 0:
    // that extension has turned back, which only the seam check sees.
    {"turn hidden inside", {1.0, -0.5}, {-0.5, 3.0}, true, false},
    {"perpendicular end", {1.0, 1.0}, {-1.0, 0.0}, false, false},  // v_last . rho = 0 is a U-turn
    {"slowing but onward", {2.0, 1.0}, {0.5, 0.25}, true, true},
};

class UTurn : public ::testing::TestWithParam<merge_case_t> {};

TEST_P(UTurn, DecidesAsTheHandComputedDotProducts)
{
    const merge_case_t& c = GetParam();
    for (int coordinate : {0, 2}) {
        const auto embed = [coordinate](double value) {
            std::vector<double> v(3, 0.0);
            v[static_cast<size_t>(coordinate)] = value;
            return v;
        };
        double rho_init = 0.0, rho_final = 0.0;
        for (double p : c.init_leaves) rho_init += p;
        for (double p : c.final_leaves) rho_final += p;
        const auto v_first = embed(c.init_leaves.front()), v_last = embed(c.final_leaves.back());
        const auto r_init = embed(rho_init), r_final = embed(rho_final);
        const auto p_init_end = embed(c.init_leaves.back()), p_final_beg = embed(c.final_leaves.front());
        const merge_t mg{v_first.data(), v_last.data(), r_init.data(), r_final.data(),
                         p_init_end.data(), p_init_end.data(), p_final_beg.data(), p_final_beg.data()};
        std::vector<double> rho(3, -7.0);
        EXPECT_EQ(mcmc::chain::merge_no_u_turn<true>(3, mg, rho.data()), c.whole_no_u_turn)
            << c.name << ", coordinate " << coordinate;
        EXPECT_EQ(rho, embed(rho_init + rho_final)) << c.name;
        rho.assign(3, -7.0);
        EXPECT_EQ(mcmc::chain::merge_no_u_turn<false>(3, mg, rho.data()), c.no_u_turn)
            << c.name << ", coordinate " << coordinate;
        EXPECT_EQ(rho, embed(rho_init + rho_final)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(HandMadeMomenta, UTurn, ::testing::ValuesIn(merge_cases),
                         [](const ::testing::TestParamInfo<merge_case_t>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) if (ch == ' ') ch = '_';
                             return name;
                         });

}  // namespace
