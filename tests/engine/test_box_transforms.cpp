// Bound codes, the forward and inverse box transforms, the log Jacobian and the gradient
// adjustment, checked against values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include "misc/determine_bounds_type.hpp"
#include "misc/inv_jacobian_adjust.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"
#include "test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::ColVecInt_t;
using mcmc::Mat_t;
using mcmc::RowVec_t;
using test_support::eps;
using test_support::inf;
using test_support::nan_val;

ColVec_t vec1(double v)
{
    return ColVec_t::Constant(1, v);
}

ColVecInt_t code1(int c)
{
    return ColVecInt_t::Constant(1, c);
}

bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One coordinate with the given bounds and code.
struct coord {
    double lb, ub;
    int code;
    double to_x(double t) const { return mcmc::transform(vec1(t), code1(code), vec1(lb), vec1(ub))(0); }
    double to_t(double x) const { return mcmc::inv_transform(vec1(x), code1(code), vec1(lb), vec1(ub))(0); }
    double log_jac(double x) const { return mcmc::log_jacobian(vec1(x), code1(code), vec1(lb), vec1(ub)); }
    double adjust(double x) const { return mcmc::inv_jacobian_adjust(vec1(x), code1(code), vec1(lb), vec1(ub))(0, 0); }
};

const coord lower0{0.0, inf, 2};
const coord upper0{-inf, 0.0, 3};
const coord unit{0.0, 1.0, 4};

TEST(BoundCodes, TableIncludingNanBounds)
{
    struct row {
        double lb, ub;
        int code;
    };
    const row rows[] = {
        {-inf, inf, 1}, {nan_val, nan_val, 1}, {nan_val, inf, 1}, {0.0, inf, 2},  {0.0, nan_val, 2},
        {-inf, 5.0, 3}, {nan_val, 5.0, 3},     {0.0, 1.0, 4},     {-2.0, -1.0, 4},
    };
    const Eigen::Index n = std::size(rows);
    ColVec_t lb(n);
    ColVec_t ub(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        lb(i) = rows[i].lb;
        ub(i) = rows[i].ub;
    }
    const ColVecInt_t codes = mcmc::determine_bounds_type(true, n, lb, ub);
    ASSERT_EQ(codes.size(), n);
    for (Eigen::Index i = 0; i < n; ++i) {
        EXPECT_EQ(codes(i), rows[i].code) << "bounds (" << rows[i].lb << ", " << rows[i].ub << ")";
    }

    // Without bounds switched on the vectors are not read, not even when empty.
    EXPECT_EQ(mcmc::determine_bounds_type(false, 3, ColVec_t(), ColVec_t()), ColVecInt_t::Ones(3));
    EXPECT_EQ(mcmc::determine_bounds_type(false, n, lb, ub), ColVecInt_t::Ones(n));
}

TEST(BoxTransform, LowerBoundNumbers)
{
    // log(1 + eps) rounds to the double just below eps; mapping back lands 2 eps above 1.
    const double x = lower0.to_x(1.0);
    EXPECT_EQ(x, 0x1.fffffffffffffp-53);  // 2.2204460492503128e-16
    EXPECT_EQ(lower0.to_t(x), 0x1.0000000000002p+0);  // 1.0000000000000004, not 1.0

    // A start exactly on the bound stays finite: log(eps) = -52 log 2.
    EXPECT_DOUBLE_EQ(lower0.to_x(0.0), -36.04365338911715);
    // ... and comes back 2 eps inside the bound (exp(log(eps)) is off by a few ulps).
    EXPECT_NEAR(lower0.to_t(lower0.to_x(0.0)), 2 * eps, 1e-13 * eps);
    // Below the bound the transform is not finite.
    EXPECT_TRUE(std::isnan(lower0.to_x(-1.0)));

    // Any non-finite x maps to lb + eps, even +infinity.
    EXPECT_EQ(lower0.to_t(inf), eps);
    EXPECT_EQ(lower0.to_t(-inf), eps);
    EXPECT_EQ(lower0.to_t(nan_val), eps);
    EXPECT_EQ(coord({-1.0, inf, 2}).to_t(inf), -1.0 + eps);
}

TEST(BoxTransform, UpperBoundNumbers)
{
    EXPECT_DOUBLE_EQ(upper0.to_x(-1.0), -std::log(1.0 + eps));
    EXPECT_NEAR(upper0.to_t(upper0.to_x(0.0)), -2 * eps, 1e-13 * eps);
    EXPECT_TRUE(std::isnan(upper0.to_x(1.0)));
    EXPECT_EQ(upper0.to_t(inf), -eps);
    EXPECT_EQ(upper0.to_t(-inf), -eps);
    EXPECT_EQ(upper0.to_t(nan_val), -eps);
}

TEST(BoxTransform, TwoSidedNumbers)
{
    EXPECT_EQ(unit.to_x(0.5), 0.0);
    EXPECT_EQ(unit.to_t(0.0), 0.5);
    // Both ends of the interval give finite values.
    EXPECT_TRUE(std::isfinite(unit.to_x(0.0)));
    EXPECT_TRUE(std::isfinite(unit.to_x(1.0)));

    EXPECT_EQ(unit.to_t(-inf), eps);
    EXPECT_EQ(unit.to_t(inf), 1.0 - eps);
    EXPECT_EQ(unit.to_t(800.0), 1.0 - eps);  // exp overflows
    EXPECT_EQ(unit.to_t(-800.0), -eps);      // exp underflows: just below the lower bound
    EXPECT_EQ(coord({2.0, 4.0, 4}).to_t(nan_val), 3.0);

    // Interior points survive the round trip up to rounding.
    for (double t : {1e-3, 0.25, 0.9, 0.999}) {
        EXPECT_NEAR(unit.to_t(unit.to_x(t)), t, 4 * eps) << "t = " << t;
    }
}

TEST(LogJacobian, Numbers)
{
    // -2 log 2, both logs rounded the same way.
    EXPECT_EQ(unit.log_jac(0.0), -0x1.62e42fefa39efp+0);  // -1.3862943611198906
    EXPECT_EQ(lower0.log_jac(1.25), 1.25);
    EXPECT_EQ(upper0.log_jac(1.25), -1.25);
    // exp(800) overflows: log(ub - lb) - x.
    EXPECT_DOUBLE_EQ(coord({0.0, 2.0, 4}).log_jac(800.0), std::log(2.0) - 800.0);

    // Terms of several coordinates add up.
    ColVec_t x(3);
    x << 1.5, 2.0, 0.0;
    ColVecInt_t codes(3);
    codes << 2, 3, 4;
    ColVec_t lb(3);
    lb << 0.0, -inf, 0.0;
    ColVec_t ub(3);
    ub << inf, 0.0, 1.0;
    EXPECT_DOUBLE_EQ(mcmc::log_jacobian(x, codes, lb, ub), 1.5 - 2.0 - 2.0 * std::log(2.0));
}

TEST(LogJacobian, AllFreeIsExactlyZero)
{
    // Free coordinates add nothing at all, even for values that would poison a sum.
    ColVec_t x(4);
    x << 3.0, nan_val, inf, -inf;
    const double value = mcmc::log_jacobian(x, ColVecInt_t::Ones(4), ColVec_t::Zero(4), ColVec_t::Zero(4));
    EXPECT_TRUE(same_bits(value, 0.0));
}

TEST(InvJacobianAdjust, DiagonalEntries)
{
    EXPECT_EQ(unit.adjust(0.0), 4.0);
    EXPECT_DOUBLE_EQ(lower0.adjust(std::log(2.0)), 0.5);
    EXPECT_DOUBLE_EQ(upper0.adjust(std::log(2.0)), 2.0);

    ColVec_t x(4);
    x << 0.3, 0.0, -0.7, 1.0;
    ColVecInt_t codes(4);
    codes << 1, 4, 2, 3;
    ColVec_t lb(4);
    lb << 0.0, -1.0, 0.0, 0.0;
    ColVec_t ub(4);
    ub << 0.0, 3.0, 0.0, 0.0;
    Mat_t expected = Mat_t::Zero(4, 4);
    expected.diagonal() << 1.0, 1.0, std::exp(0.7), std::exp(1.0);  // width 4 at x = 0: 4 / 4
    const Mat_t adj = mcmc::inv_jacobian_adjust(x, codes, lb, ub);
    for (Eigen::Index i = 0; i < 4; ++i) {
        for (Eigen::Index j = 0; j < 4; ++j) {
            EXPECT_DOUBLE_EQ(adj(i, j), expected(i, j)) << "(" << i << ", " << j << ")";
        }
    }
}

TEST(BoxTransform, RowFormComputesLikeColumnForm)
{
    // Every branch of the inverse transform, including the non-finite ones.
    const double xs[] = {0.3, -inf, inf, nan_val, 800.0, -800.0, 12.5, -3.25};
    const int codes_in[] = {1, 2, 3, 4};
    const Eigen::Index n = std::size(xs) * std::size(codes_in);
    ColVec_t x(n);
    ColVecInt_t codes(n);
    ColVec_t lb(n);
    ColVec_t ub(n);
    Eigen::Index k = 0;
    for (int c : codes_in) {
        for (double v : xs) {
            x(k) = v;
            codes(k) = c;
            lb(k) = -1.5;
            ub(k) = 2.75;
            ++k;
        }
    }
    const ColVec_t col = mcmc::inv_transform(x, codes, lb, ub);
    const RowVec_t row = mcmc::inv_transform(RowVec_t(x.transpose()), codes, lb, ub);
    ASSERT_EQ(row.size(), n);
    for (Eigen::Index i = 0; i < n; ++i) {
        EXPECT_TRUE(same_bits(col(i), row(i))) << "code " << codes(i) << ", x " << x(i);
    }
}

}  // namespace
