// The random source must reproduce the standard library's 64-bit Mersenne Twister and its
// distributions exactly, one fresh distribution object per value, because every sampler's
// draw stream is defined through it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "misc/mcmc_structs.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"
#include "test_support.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::rand_engine_t;
using test_support::nan_val;
using test_support::ref_normal;
using test_support::ref_uniform;

TEST(RandomSource, ConstantsAndEngineType)
{
    EXPECT_EQ(mcmc::eps_dbl, std::ldexp(1.0, -52));
    EXPECT_EQ(mcmc::posinf, std::numeric_limits<double>::infinity());
    EXPECT_EQ(mcmc::neginf, -std::numeric_limits<double>::infinity());
    // The 10000th output of a default-constructed MT19937-64 is fixed by the C++ standard.
    rand_engine_t engine;
    engine.discard(9999);
    EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(RandomSource, DefaultRecordDrawsTheSeed5489Stream)
{
    mcmc::algo_settings_t a;
    mcmc::algo_settings_t b;
    b.rng_seed_value = 123456;  // never used to seed the engine
    std::mt19937_64 expected(5489);
    EXPECT_TRUE(a.rand_engine == expected);
    EXPECT_TRUE(b.rand_engine == expected);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mcmc::runif(b.rand_engine), ref_uniform(expected));
    }
}

TEST(RandomSource, DefaultRecordFields)
{
    const mcmc::algo_settings_t s;
    EXPECT_FALSE(s.vals_bound);
    EXPECT_EQ(s.lower_bounds.size(), 0);
    EXPECT_EQ(s.upper_bounds.size(), 0);
    EXPECT_EQ(s.rwmh_settings.n_burnin_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.n_keep_draws, 1000u);
    EXPECT_EQ(s.rwmh_settings.omp_n_threads, -1);
    EXPECT_EQ(s.rwmh_settings.par_scale, 1.0);
    EXPECT_EQ(s.rwmh_settings.cov_mat.size(), 0);
    EXPECT_EQ(s.rwmh_settings.n_accept_draws, 0u);
}

TEST(RandomSource, RunifMatchesFreshStandardDistributionAndUsesOneOutput)
{
    struct range_case {
        double a, b;
    };
    const range_case cases[] = {{0.0, 1.0}, {-3.0, 2.5}, {1e-3, 1e-3 + 1e-9}, {-1e300, 1e300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.a << ", " << c.b << ")");
        rand_engine_t engine(2024);
        std::mt19937_64 expected(2024);
        for (int i = 0; i < 200; ++i) {
            std::uniform_real_distribution<double> dist(std::nextafter(c.a, c.b), c.b);
            const double want = dist(expected);
            ASSERT_EQ(mcmc::runif(c.a, c.b, engine), want);
            // One engine output per value: the states stay in step.
            ASSERT_TRUE(engine == expected);
        }
    }
    rand_engine_t engine(77);
    std::mt19937_64 expected(77);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(mcmc::runif(engine), ref_uniform(expected));
    }
    EXPECT_TRUE(engine == expected);
}

TEST(RandomSource, RunifNeverReturnsZero)
{
    // An engine at position 0 whose word 0 is zero outputs 0 next (tempering maps 0 to 0),
    // the one output a plain uniform on [0, 1) would turn into 0.
    std::ostringstream text;
    for (int i = 0; i < 312; ++i) {
        text << (i == 0 ? 0ULL : 1000ULL + i) << ' ';
    }
    text << 0;
    rand_engine_t engine;
    std::istringstream in(text.str());
    in >> engine;
    ASSERT_FALSE(in.fail());
    rand_engine_t probe = engine;
    ASSERT_EQ(probe(), 0u);

    EXPECT_EQ(mcmc::runif(engine), std::nextafter(0.0, 1.0));
}

TEST(RandomSource, BadParametersGiveNanAndLeaveEngineUntouched)
{
    struct bad_case {
        const char* name;
        bool normal;
        double p1, p2;
    };
    const bad_case cases[] = {
        {"runif empty range", false, 0.0, 0.0},   {"runif reversed", false, 1.0, 0.0},
        {"runif NaN lower", false, nan_val, 1.0}, {"runif NaN upper", false, 0.0, nan_val},
        {"rnorm negative sd", true, 0.0, -1.0},   {"rnorm NaN mean", true, nan_val, 1.0},
        {"rnorm NaN sd", true, 0.0, nan_val},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rand_engine_t engine(9);
        engine.discard(5);
        const rand_engine_t before = engine;
        const double value = c.normal ? mcmc::rnorm(c.p1, c.p2, engine) : mcmc::runif(c.p1, c.p2, engine);
        EXPECT_TRUE(std::isnan(value));
        EXPECT_TRUE(engine == before);
    }
}

TEST(RandomSource, RnormMatchesFreshStandardNormalPerValue)
{
    struct param_case {
        double mu, sigma;
    };
    const param_case cases[] = {{0.0, 1.0}, {2.5, 0.3}, {-1.0, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mu " << c.mu << " sigma " << c.sigma);
        rand_engine_t engine(31);
        std::mt19937_64 expected(31);
        // Several values in a row: a distribution object kept across calls would hand out the
        // polar method's spare value the second time.
        for (int i = 0; i < 50; ++i) {
            const double z = ref_normal(expected);
            ASSERT_EQ(mcmc::rnorm(c.mu, c.sigma, engine), z * c.sigma + c.mu);
        }
        EXPECT_TRUE(engine == expected);
    }
}

TEST(RandomSource, RnormWithZeroSdReturnsMeanAndStillAdvances)
{
    rand_engine_t engine(5);
    std::mt19937_64 expected(5);
    EXPECT_EQ(mcmc::rnorm(0.0, 0.0, engine), 0.0);
    ref_normal(expected);
    EXPECT_TRUE(engine == expected);
    EXPECT_FALSE(engine == rand_engine_t(5));
}

TEST(RandomSource, RnormVecInplace)
{
    // n = 0 touches neither the vector nor the engine.
    rand_engine_t engine(11);
    ColVec_t vec(2);
    vec << 7.0, 8.0;
    mcmc::rnorm_vec_inplace(0, engine, vec);
    EXPECT_EQ(vec(0), 7.0);
    EXPECT_EQ(vec(1), 8.0);
    EXPECT_TRUE(engine == rand_engine_t(11));

    // n = 3 in a longer vector: element 0 first, the tail left alone.
    std::mt19937_64 expected(11);
    ColVec_t out = ColVec_t::Constant(5, -99.0);
    mcmc::rnorm_vec_inplace(3, engine, out);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out(i), ref_normal(expected)) << "element " << i;
    }
    EXPECT_EQ(out(3), -99.0);
    EXPECT_EQ(out(4), -99.0);
    EXPECT_TRUE(engine == expected);
}

TEST(RandomSource, CopyAssignmentCopiesEngineAndFields)
{
    mcmc::algo_settings_t source;
    source.rand_engine.seed(99);
    source.rand_engine.discard(17);  // mid-buffer position must be copied too
    source.rng_seed_value = 99;
    source.vals_bound = true;
    source.lower_bounds = ColVec_t::Constant(2, -1.0);
    source.rwmh_settings.n_accept_draws = 12;
    source.rwmh_settings.cov_mat = mcmc::Mat_t::Identity(2, 2);

    mcmc::algo_settings_t copy;
    copy = source;
    EXPECT_EQ(copy.rng_seed_value, 99u);
    EXPECT_TRUE(copy.vals_bound);
    EXPECT_EQ(copy.lower_bounds, source.lower_bounds);
    EXPECT_EQ(copy.rwmh_settings.n_accept_draws, 12u);
    EXPECT_EQ(copy.rwmh_settings.cov_mat, source.rwmh_settings.cov_mat);
    for (int i = 0; i < 400; ++i) {  // crosses a buffer regeneration
        ASSERT_EQ(mcmc::runif(copy.rand_engine), mcmc::runif(source.rand_engine)) << "value " << i;
    }
}

}  // namespace
