// Random-walk Metropolis-Hastings: call counts, acceptance bookkeeping, the caller's record,
// the preconditioner and bounded-start rules, the box-constraint path, bit-exact agreement
// with a chain written out against the standard library, and two statistical checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcmc/exact/rwmh.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

mcmc::algo_settings_t record(size_t n_burnin, size_t n_keep, unsigned long long seed)
{
    return seeded_record(&mcmc::algo_settings_t::rwmh_settings, n_burnin, n_keep, seed);
}

double std_normal_kernel(const ColVec_t& x)
{
    return -0.5 * x.squaredNorm();
}

// A row equal to one of the recorded kernel points, bit for bit.
bool is_recorded_point(const Eigen::Ref<const mcmc::RowVec_t>& row, const std::vector<ColVec_t>& points)
{
    for (const auto& p : points) {
        if (p.transpose() == row) {
            return true;
        }
    }
    return false;
}

TEST(Rwmh, KernelCallsAndDrawsShape)
{
    struct counts {
        size_t burnin, keep;
    };
    const counts cases[] = {{0, 1}, {0, 0}, {4, 0}, {5, 7}, {7, 5}};
    int marker = 0;  // its address is the user data every call must see
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "burn-in " << c.burnin << ", keep " << c.keep);
        auto settings = record(c.burnin, c.keep, 3);
        settings.rwmh_settings.n_accept_draws = 999;
        recording_kernel target(std_normal_kernel);
        Mat_t draws;
        EXPECT_TRUE(mcmc::rwmh(vec({0.5, -0.5, 1.0}), target.kernel(), draws, &marker, settings));
        EXPECT_EQ(target.n_calls(), c.burnin + c.keep + 1);
        EXPECT_EQ(draws.rows(), static_cast<Eigen::Index>(c.keep));
        EXPECT_EQ(draws.cols(), 3);
        for (void* p : target.data_ptrs) {
            EXPECT_EQ(p, &marker);
        }
        // The first call is at the start itself.
        EXPECT_EQ(target.points.front(), vec({0.5, -0.5, 1.0}));
        if (c.keep == 0) {
            EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u);
        }
    }
}

// Kernels whose accept/reject outcome is certain, so the rows and the count are known.
TEST(Rwmh, CertainOutcomesRepeatRowsAndCountOnlyKeptPhase)
{
    struct outcome_case {
        const char* name;
        double at_start, elsewhere;
        bool all_accepted;
    };
    const outcome_case cases[] = {
        {"flat", 0.0, 0.0, true},                  // equal values: ratio 1 beats any uniform < 1
        {"outside support", -inf, -inf, true},     // -inf minus -inf is NaN, which accepts
        {"NaN everywhere", nan_val, nan_val, true},  // NaN proposals count as -inf; NaN difference
        {"start +inf", inf, 0.0, false},
        {"wall of -inf", 0.0, -inf, false},
        {"wall of NaN", 0.0, nan_val, false},
        {"wall of +inf", 0.0, inf, false},  // +inf proposals count as -inf too
    };
    const ColVec_t start = vec({0.25, -1.0});
    const size_t n_burnin = 6;
    const size_t n_keep = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = record(n_burnin, n_keep, 17);
        bool first = true;
        recording_kernel target([&](const ColVec_t&) {
            const double v = first ? c.at_start : c.elsewhere;
            first = false;
            return v;
        });
        Mat_t draws;
        mcmc::rwmh(start, target.kernel(), draws, nullptr, settings);
        ASSERT_EQ(draws.rows(), static_cast<Eigen::Index>(n_keep));
        if (c.all_accepted) {
            // Every kept iteration is counted, none of the burn-in ones.
            EXPECT_EQ(settings.rwmh_settings.n_accept_draws, n_keep);
            for (Eigen::Index r = 0; r < draws.rows(); ++r) {
                // Row r is the proposal of iteration n_burnin + r (call n_burnin + r + 1).
                EXPECT_EQ(draws.row(r), target.points[n_burnin + r + 1].transpose()) << "row " << r;
            }
        } else {
            EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 0u);
            for (Eigen::Index r = 0; r < draws.rows(); ++r) {
                EXPECT_EQ(draws.row(r), start.transpose()) << "row " << r;
            }
        }
    }
}

// The chain re-computed with the standard library directly must agree bit for bit.
TEST(Rwmh, MatchesStandardLibraryRecomputation)
{
    struct chain_case {
        const char* name;
        ColVec_t start;
        Mat_t cov;    // empty: identity
        Mat_t chol;   // par_scale times the lower factor, worked out by hand
        double scale;
        size_t burnin, keep;
        unsigned long long seed;
    };
    Mat_t cov2(2, 2);
    cov2 << 4.0, 2.0, 2.0, 5.0;  // lower factor [[2, 0], [1, 2]]
    Mat_t chol2(2, 2);
    chol2 << 1.5, 0.0, 0.75, 1.5;  // 0.75 times it
    const chain_case cases[] = {
        {"1-d identity", vec({0.3}), Mat_t(), Mat_t::Constant(1, 1, 2.5), 2.5, 20, 300, 42},
        {"2-d identity", vec({1.0, -2.0}), Mat_t(), 1.2 * Mat_t::Identity(2, 2), 1.2, 0, 300, 7},
        {"2-d factor", vec({-0.5, 0.5}), cov2, chol2, 0.75, 15, 300, 2718},
    };
    // A correlated Gaussian, so that both outcomes occur.
    const auto log_density = [](const ColVec_t& x) {
        const double a = x(0);
        const double b = x.size() > 1 ? x(1) - 0.5 * x(0) : 0.0;
        return -0.5 * (a * a + 4.0 * b * b);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = record(c.burnin, c.keep, c.seed);
        settings.rwmh_settings.par_scale = c.scale;
        settings.rwmh_settings.cov_mat = c.cov;
        Mat_t draws;
        mcmc::rwmh(c.start, [&](const ColVec_t& x, void*) { return log_density(x); }, draws, nullptr, settings);

        const auto expected =
            reference_rwmh(std::mt19937_64(c.seed), c.start, c.chol, c.burnin, c.keep, log_density);
        // The fixture must show both accepted and rejected steps.
        ASSERT_GT(expected.n_accept, 0u);
        ASSERT_LT(expected.n_accept, c.keep);
        EXPECT_EQ(settings.rwmh_settings.n_accept_draws, expected.n_accept);
        ASSERT_EQ(draws.rows(), expected.draws.rows());
        ASSERT_EQ(draws.cols(), expected.draws.cols());
        for (Eigen::Index r = 0; r < draws.rows(); ++r) {
            ASSERT_EQ(draws.row(r), expected.draws.row(r)) << "row " << r;
        }
    }
}

TEST(Rwmh, LeavesCallersEngineAloneAndWritesOnlyAcceptCount)
{
    auto settings = record(10, 50, 123);
    settings.rand_engine.discard(40);
    settings.rwmh_settings.n_accept_draws = 777;
    settings.nuts_settings.n_accept_draws = 5;
    const auto before = settings;

    Mat_t first;
    mcmc::rwmh(vec({0.0, 0.0}), [](const ColVec_t& x, void*) { return std_normal_kernel(x); }, first, nullptr,
               settings);
    EXPECT_TRUE(settings.rand_engine == before.rand_engine);
    EXPECT_NE(settings.rwmh_settings.n_accept_draws, 777u);
    EXPECT_EQ(settings.rwmh_settings.n_keep_draws, 50u);
    EXPECT_EQ(settings.rwmh_settings.n_burnin_draws, 10u);
    EXPECT_EQ(settings.nuts_settings.n_accept_draws, 5u);
    EXPECT_EQ(settings.rng_seed_value, before.rng_seed_value);

    // Same record, same start: the same random stream again.
    Mat_t second;
    mcmc::rwmh(vec({0.0, 0.0}), [](const ColVec_t& x, void*) { return std_normal_kernel(x); }, second, nullptr,
               settings);
    EXPECT_EQ(first, second);
}

TEST(Rwmh, NullSettingsRunsWithDefaults)
{
    // Defaults: 1000 burn-in, 1000 kept, scale 1, identity, engine seed 5489.
    Mat_t draws;
    EXPECT_TRUE(mcmc::internal::rwmh_impl(vec({2.0}), [](const ColVec_t& x, void*) { return std_normal_kernel(x); },
                                          draws, nullptr, nullptr));
    const auto expected =
        reference_rwmh(std::mt19937_64(5489), vec({2.0}), Mat_t::Identity(1, 1), 1000, 1000, std_normal_kernel);
    EXPECT_EQ(draws, expected.draws);
}

// A cov_mat with n*n elements must be a usable covariance; anything else is an error raised
// before the first kernel call (and so before any random draw).
TEST(RwmhPreconditioner, RejectsUnusableMatrixBeforeAnyWork)
{
    struct bad_case {
        const char* name;
        Mat_t cov;
        const char* says;
    };
    auto make = [](Eigen::Index r, Eigen::Index c, std::initializer_list<double> v) {
        Mat_t m(r, c);
        Eigen::Index k = 0;
        for (double x : v) {
            m(k / c, k % c) = x;
            ++k;
        }
        return m;
    };
    const bad_case cases[] = {
        {"1 x 4", make(1, 4, {1, 0, 0, 1}), "1 x 4"},
        {"4 x 1", make(4, 1, {1, 0, 0, 1}), "4 x 1"},
        // Positive definite lower triangle: only the symmetry test can catch it.
        {"asymmetric", make(2, 2, {2.0, 0.5, 0.4, 2.0}), "symmetric"},
        {"asymmetric just above tolerance", make(2, 2, {4.0, 1.0, 1.0 + 4e-11, 3.0}), "symmetric"},
        {"indefinite", make(2, 2, {1.0, 2.0, 2.0, 1.0}), "positive definite"},
        {"singular", make(2, 2, {1.0, 1.0, 1.0, 1.0}), "positive definite"},
        {"zero", Mat_t::Zero(2, 2), "positive definite"},
        {"NaN entry", make(2, 2, {1.0, 0.0, 0.0, nan_val}), "cov_mat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = record(3, 4, 8);
        settings.rwmh_settings.cov_mat = c.cov;
        settings.rwmh_settings.n_accept_draws = 31;
        const auto engine_before = settings.rand_engine;
        recording_kernel target(std_normal_kernel);
        Mat_t draws;
        try {
            mcmc::rwmh(vec({0.0, 0.0}), target.kernel(), draws, nullptr, settings);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(target.n_calls(), 0u);
        EXPECT_EQ(settings.rwmh_settings.n_accept_draws, 31u);
        EXPECT_TRUE(settings.rand_engine == engine_before);
    }
}

TEST(RwmhPreconditioner, InverseWithRoundingAsymmetryIsAccepted)
{
    Mat_t a(5, 5);
    a << 4, 1, 0.5, 0.2, 0.1, 1, 3, 0.3, 0.1, 0.2, 0.5, 0.3, 2, 0.4, 0.3, 0.2, 0.1, 0.4, 1.5, 0.6, 0.1, 0.2, 0.3,
        0.6, 1.7;
    const Mat_t inv = a.inverse();  // LU-based, like numpy.linalg.inv
    ASSERT_NE(inv, Mat_t(inv.transpose())) << "fixture needs a matrix that is not exactly symmetric";

    // Only the lower triangle is factorised: the same chain as its symmetrised lower part.
    Mat_t lower_sym = inv.triangularView<Eigen::Lower>();
    lower_sym.triangularView<Eigen::StrictlyUpper>() = lower_sym.transpose();
    ColVec_t start = ColVec_t::Zero(5);
    const auto run = [&](const Mat_t& cov) {
        auto settings = record(5, 40, 19);
        settings.rwmh_settings.cov_mat = cov;
        Mat_t draws;
        mcmc::rwmh(start, [](const ColVec_t& x, void*) { return std_normal_kernel(x); }, draws, nullptr, settings);
        return draws;
    };
    Mat_t draws;
    ASSERT_NO_THROW(draws = run(inv));
    EXPECT_EQ(draws, run(lower_sym));
}

TEST(RwmhPreconditioner, WrongElementCountFallsBackToIdentity)
{
    Mat_t garbage = Mat_t::Constant(3, 3, -1.0);  // 9 elements for a 2-d target: never examined
    const Mat_t cases[] = {Mat_t(), Mat_t::Constant(1, 1, 9.0), garbage, Mat_t::Constant(1, 3, nan_val)};
    const ColVec_t start = vec({0.5, 1.5});
    const auto expected =
        reference_rwmh(std::mt19937_64(64), start, 0.8 * Mat_t::Identity(2, 2), 4, 30, std_normal_kernel);
    for (const auto& cov : cases) {
        SCOPED_TRACE(testing::Message() << cov.rows() << " x " << cov.cols());
        auto settings = record(4, 30, 64);
        settings.rwmh_settings.par_scale = 0.8;
        settings.rwmh_settings.cov_mat = cov;
        Mat_t draws;
        ASSERT_NO_THROW(mcmc::rwmh(start, [](const ColVec_t& x, void*) { return std_normal_kernel(x); }, draws,
                                   nullptr, settings));
        EXPECT_EQ(draws, expected.draws);
    }
}

mcmc::algo_settings_t bounded_record(double lb, double ub, size_t n_burnin, size_t n_keep)
{
    auto settings = record(n_burnin, n_keep, 5);
    settings.vals_bound = true;
    settings.lower_bounds = vec({lb});
    settings.upper_bounds = vec({ub});
    return settings;
}

TEST(RwmhBoundedStart, OutsideBoundsIsRejectedOnBoundIsAllowed)
{
    struct start_case {
        double lb, ub, start;
        bool rejected;
    };
    const start_case cases[] = {
        {0.0, inf, -1.0, true},  {0.0, inf, nan_val, true}, {-inf, 1.0, 2.0, true}, {0.0, 1.0, 1.5, true},
        {0.0, 1.0, -0.5, true},  {0.0, inf, 0.0, false},    {-inf, 1.0, 1.0, false}, {0.0, 1.0, 0.0, false},
        {0.0, 1.0, 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bounds (" << c.lb << ", " << c.ub << "), start " << c.start);
        auto settings = bounded_record(c.lb, c.ub, 2, 3);
        recording_kernel target([](const ColVec_t&) { return 0.0; });
        Mat_t draws;
        if (c.rejected) {
            EXPECT_THROW(mcmc::rwmh(vec({c.start}), target.kernel(), draws, nullptr, settings),
                         std::invalid_argument);
            EXPECT_EQ(target.n_calls(), 0u);
        } else {
            ASSERT_NO_THROW(mcmc::rwmh(vec({c.start}), target.kernel(), draws, nullptr, settings));
            EXPECT_EQ(target.n_calls(), 6u);
            for (const auto& p : target.points) {
                EXPECT_GE(p(0), c.lb - eps);
                EXPECT_LE(p(0), c.ub + eps);
            }
        }
    }
}

// With bounds the kernel sees only back-mapped points, and the rows come back in the
// target's own space: each row is a point the kernel was called at.
TEST(RwmhBounded, KernelSeesOnlyPointsInsideBoundsAndRowsAreMappedBack)
{
    auto settings = record(50, 400, 91);
    settings.vals_bound = true;
    settings.lower_bounds = vec({0.0, -1.0, -inf, -inf});
    settings.upper_bounds = vec({inf, 2.0, 5.0, inf});
    settings.rwmh_settings.par_scale = 3.0;  // wide steps push the transforms to their ends
    // Exponential, uniform on the interval, reflected exponential below 5, standard normal.
    recording_kernel target([](const ColVec_t& t) { return -t(0) + (t(2) - 5.0) - 0.5 * t(3) * t(3); });
    Mat_t draws;
    mcmc::rwmh(vec({1.0, 0.0, 4.0, 0.0}), target.kernel(), draws, nullptr, settings);

    ASSERT_EQ(target.n_calls(), 451u);
    for (const auto& p : target.points) {
        EXPECT_GE(p(0), 0.0);
        EXPECT_GE(p(1), -1.0 - eps);
        EXPECT_LE(p(1), 2.0 + eps);
        EXPECT_LE(p(2), 5.0);
    }
    ASSERT_GT(settings.rwmh_settings.n_accept_draws, 0u);
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        EXPECT_TRUE(is_recorded_point(draws.row(r), target.points)) << "row " << r;
    }
}

// Bounded chains written out by hand from the transform formulas: x is the sampling-space
// value, to_t maps it back, and the log Jacobian is added to the target. Non-zero bounds make
// the order of the additions matter.
TEST(RwmhBounded, MatchesHandWrittenOneDimensionalChains)
{
    struct bounded_case {
        const char* name;
        double lb, ub, start;
        std::function<double(double)> to_x, to_t, log_jac;
    };
    const double lb = 1.0;
    const double ub = 3.0;
    const bounded_case cases[] = {
        {"lower bound 1", lb, inf, 1.7, [&](double t) { return std::log((t - lb) + eps); },
         [&](double x) { return std::exp(x) + (lb + eps); }, [](double x) { return x; }},
        {"upper bound 3", -inf, ub, 2.2, [&](double t) { return -std::log((ub - t) + eps); },
         [&](double x) { return (ub - eps) - std::exp(-x); }, [](double x) { return -x; }},
        {"interval (1, 3)", lb, ub, 1.3,
         [&](double t) { return std::log((t - lb) + eps) - std::log((ub - t) + eps); },
         [&](double x) {
             const double e = std::exp(x);
             return ((ub + eps) * e + (lb - eps)) / (e + 1.0);  // no overflow at these scales
         },
         [&](double x) {
             const double e = std::exp(x);
             return (x + std::log(ub - lb)) - (std::log(e + 1.0) + std::log(e + 1.0));
         }},
    };
    // A Gaussian bump at 2 with sd 0.5, restricted to each domain.
    const auto target = [](double t) { return -2.0 * (t - 2.0) * (t - 2.0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = bounded_record(c.lb, c.ub, 10, 200);
        settings.rwmh_settings.par_scale = 1.5;
        settings.rand_engine.seed(77);
        Mat_t draws;
        mcmc::rwmh(vec({c.start}), [&](const ColVec_t& t, void*) { return target(t(0)); }, draws, nullptr,
                   settings);

        const auto to_t = [&](const ColVec_t& x) { return ColVec_t::Constant(1, c.to_t(x(0))); };
        const auto expected = reference_rwmh(
            std::mt19937_64(77), vec({c.to_x(c.start)}), Mat_t::Constant(1, 1, 1.5), 10, 200,
            [&](const ColVec_t& x) { return target(c.to_t(x(0))) + c.log_jac(x(0)); }, to_t);
        ASSERT_GT(expected.n_accept, 0u);
        ASSERT_LT(expected.n_accept, 200u);
        EXPECT_EQ(settings.rwmh_settings.n_accept_draws, expected.n_accept);
        EXPECT_EQ(draws, expected.draws);
    }
}

// The Metropolis test accepts only when exp(log ratio) is strictly greater than the uniform:
// a log ratio whose exp equals the uniform exactly is rejected, the next double up accepted.
TEST(Rwmh, TieWithUniformIsRejected)
{
    unsigned long long seed = 0;
    double z = 0.0;
    double tie = 0.0;
    for (unsigned long long s = 1; s < 100 && seed == 0; ++s) {
        std::mt19937_64 engine(s);
        ref_normal(engine);  // the 1-d proposal comes first
        z = ref_uniform(engine);
        if (z < 0.5) {
            continue;
        }
        double d = std::log(z);
        for (int k = 0; k < 64 && std::exp(d) != z; ++k) {
            d = std::exp(d) < z ? std::nextafter(d, inf) : std::nextafter(d, -inf);
        }
        if (std::exp(d) == z) {
            while (std::exp(std::nextafter(d, inf)) == z) {
                d = std::nextafter(d, inf);
            }
            seed = s;
            tie = d;
        }
    }
    ASSERT_NE(seed, 0u) << "no seed with an exactly representable tie";

    for (const double log_ratio : {tie, std::nextafter(tie, inf)}) {
        const bool accepted = std::exp(log_ratio) > z;
        SCOPED_TRACE(accepted ? "just above the uniform" : "equal to the uniform");
        auto settings = record(0, 1, seed);
        bool first = true;
        Mat_t draws;
        mcmc::rwmh(vec({0.0}), [&](const ColVec_t&, void*) {
            const double v = first ? 0.0 : log_ratio;
            first = false;
            return v;
        }, draws, nullptr, settings);
        EXPECT_EQ(settings.rwmh_settings.n_accept_draws, accepted ? 1u : 0u);
        EXPECT_EQ(draws(0, 0) != 0.0, accepted);
    }
}

std::vector<double> column_values(const Mat_t& draws, const std::function<double(const Eigen::Index)>& f)
{
    std::vector<double> out(static_cast<size_t>(draws.rows()));
    for (Eigen::Index r = 0; r < draws.rows(); ++r) {
        out[static_cast<size_t>(r)] = f(r);
    }
    return out;
}

// Deviations allowed: 4.5 Monte Carlo standard errors. The seed is fixed, so the outcome is
// deterministic; the bound only has to be one a correct sampler meets by a wide margin.
constexpr double n_std_errors = 4.5;

TEST(RwmhStatistics, CorrelatedGaussianMeanAndCovariance)
{
    ColVec_t mu = vec({1.0, -2.0});
    Mat_t sigma(2, 2);
    sigma << 2.0, 1.2, 1.2, 1.5;
    const Mat_t prec = sigma.inverse();
    auto settings = record(1000, 40000, 20240601);
    settings.rwmh_settings.cov_mat = sigma;
    settings.rwmh_settings.par_scale = 2.38 / std::sqrt(2.0);
    Mat_t draws;
    mcmc::rwmh(vec({0.0, 0.0}), [&](const ColVec_t& x, void*) {
        const ColVec_t d = x - mu;
        return -0.5 * d.dot(prec * d);
    }, draws, nullptr, settings);

    const double rate = static_cast<double>(settings.rwmh_settings.n_accept_draws) / 40000.0;
    EXPECT_GT(rate, 0.2);
    EXPECT_LT(rate, 0.5);
    for (int i = 0; i < 2; ++i) {
        const auto est = mc_mean(column_values(draws, [&](Eigen::Index r) { return draws(r, i); }));
        EXPECT_NEAR(est.mean, mu(i), n_std_errors * est.std_error) << "mean " << i;
        for (int j = i; j < 2; ++j) {
            // Covariance as the mean of products of deviations from the true mean.
            const auto cov = mc_mean(column_values(
                draws, [&](Eigen::Index r) { return (draws(r, i) - mu(i)) * (draws(r, j) - mu(j)); }));
            EXPECT_NEAR(cov.mean, sigma(i, j), n_std_errors * cov.std_error) << "cov " << i << j;
        }
    }
}

TEST(RwmhStatistics, GammaOnPositiveHalfLineRecoversMean)
{
    // Gamma(shape 3, rate 2): mean 1.5, variance 0.75.
    auto settings = bounded_record(0.0, inf, 1000, 40000);
    settings.rand_engine.seed(99);
    settings.rwmh_settings.par_scale = 1.2;
    Mat_t draws;
    mcmc::rwmh(vec({0.5}), [](const ColVec_t& t, void*) { return 2.0 * std::log(t(0)) - 2.0 * t(0); }, draws,
               nullptr, settings);
    ASSERT_GT(draws.minCoeff(), 0.0);
    const auto est = mc_mean(column_values(draws, [&](Eigen::Index r) { return draws(r, 0); }));
    EXPECT_NEAR(est.mean, 1.5, n_std_errors * est.std_error);
    const auto var =
        mc_mean(column_values(draws, [&](Eigen::Index r) { return (draws(r, 0) - 1.5) * (draws(r, 0) - 1.5); }));
    EXPECT_NEAR(var.mean, 0.75, n_std_errors * var.std_error);
}

}  // namespace
