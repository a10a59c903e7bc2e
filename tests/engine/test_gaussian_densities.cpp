// Gaussian log densities used by the Langevin samplers' corrections: exact constants, the
// quadratic form, the log determinant and the cap of the non-log form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gradient_test_support.hpp"
#include "stats/dmvnorm.hpp"

namespace {

using namespace gradient_test;
using mcmc::internal::gaussian_log_density;
using mcmc::stats_mcmc::dmvnorm;

const fp_t log_2pi = std::log(2.0 * M_PI);

Mat_t one_by_one(fp_t v)
{
    Mat_t m(1, 1);
    m(0, 0) = v;
    return m;
}

// The two functions use log(2 pi) rounded differently; their values at the origin of N(0, 1)
// pin each constant to the bit.
TEST(GaussianDensities, StandardNormalAtZeroHasTheExpectedBits)
{
    EXPECT_EQ(dmvnorm(vec({0.0}), vec({0.0}), one_by_one(1.0), true), -0x1.d67f1c864beb5p-1);
    EXPECT_EQ(gaussian_log_density(vec({0.0}), one_by_one(1.0)), -0x1.d67f1c864beb4p-1);
    EXPECT_DOUBLE_EQ(dmvnorm(vec({0.0}), vec({0.0}), one_by_one(1.0), false), 0.3989422804014327);
}

// Hand-derived values. Sigma = [[4, 2], [2, 10]] = L L' with L = [[2, 0], [1, 3]]; det 36,
// Sigma^-1 = [[10, -2], [-2, 4]] / 36.
TEST(GaussianDensities, MatchHandDerivedValues)
{
    const Mat_t sigma = mat2(4.0, 2.0, 2.0, 10.0);
    const Mat_t chol = mat2(2.0, 0.0, 1.0, 3.0);

    struct Case {
        const char* label;
        fp_t got;
        fp_t want;
    };
    const Case cases[] = {
        // N(0, 4) at 2: -log(2 pi)/2 - log(4)/2 - 1/2
        {"dmvnorm 1-d", dmvnorm(vec({2.0}), vec({0.0}), one_by_one(4.0), true), -2.112085713764618},
        // x - mu = (2, 2): quadratic form 40/36
        {"dmvnorm 2-d, shifted mean", dmvnorm(vec({3.0, 1.0}), vec({1.0, -1.0}), sigma, true),
         -log_2pi - 0.5 * std::log(36.0) - 0.5 * (40.0 / 36.0)},
        // L z = (2, 4) gives z = (1, 1): quadratic form 2
        {"gaussian_log_density 2-d", gaussian_log_density(vec({2.0, 4.0}), chol), -1.0 - log_2pi - std::log(6.0)},
        {"dmvnorm 2-d, same point", dmvnorm(vec({2.0, 4.0}), vec({0.0, 0.0}), sigma, true),
         -1.0 - log_2pi - std::log(6.0)},
        {"dmvnorm non-log 2-d", dmvnorm(vec({3.0, 1.0}), vec({1.0, -1.0}), sigma, false),
         std::exp(-log_2pi - 0.5 * std::log(36.0) - 0.5 * (40.0 / 36.0))},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.got, c.want, 1e-14 * std::max(1.0, std::abs(c.want))) << c.label;
    }
}

// Only the lower triangle is a Cholesky factor; whatever stands above it must not matter.
TEST(GaussianDensities, GaussianLogDensityIgnoresTheUpperTriangle)
{
    const Mat_t chol = mat2(2.0, 0.0, 1.0, 3.0);
    const Mat_t cluttered = mat2(2.0, 123.0, 1.0, 3.0);
    const ColVec_t x = vec({0.7, -1.3});
    EXPECT_EQ(gaussian_log_density(x, cluttered), gaussian_log_density(x, chol));
}

// A log density above log(DBL_MAX) ~ 709.78 returns DBL_MAX in the non-log form instead of inf.
TEST(GaussianDensities, NonLogFormIsCappedAtTheLargestDouble)
{
    const Mat_t sigma = 1e-300 * Mat_t::Identity(3, 3);
    const ColVec_t mu = vec({0.5, 0.5, 0.5});
    const fp_t log_value = dmvnorm(mu, mu, sigma, true);
    EXPECT_NEAR(log_value, 3.0 * (-0.5 * log_2pi - 0.5 * std::log(1e-300)), 1e-10);
    EXPECT_GT(log_value, 709.79);
    EXPECT_EQ(dmvnorm(mu, mu, sigma, false), std::numeric_limits<fp_t>::max());
}

}  // namespace
