// The element-wise path for diagonal matrices against Eigen's dense products, bit for bit: the
// products themselves on random inputs (signed zeros, subnormals, non-finite values, sizes that
// split Eigen's kernel into column blocks), and whole runs of each sampler with the element-wise
// path switched on and off, diverging runs included. Then the integrator's properties with a
// dense mass matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gradient_test_support.hpp"
#include "mcmc/exact/hamiltonian.hpp"
#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/mala.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"
#include "misc/linear_map.hpp"
#include "misc/precond.hpp"
#include "stats/dmvnorm.hpp"

namespace {

using namespace gradient_test;
namespace mi = mcmc::internal;

// Bit equality, NaN payloads and signed zeros included.
::testing::AssertionResult bits_equal(const Mat_t& a, const Mat_t& b)
{
    if (a.rows() == b.rows() && a.cols() == b.cols()
        && std::memcmp(a.data(), b.data(), sizeof(fp_t) * static_cast<size_t>(a.size())) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "bits differ";
}

// Runs a block with the element-wise path disabled, restoring it afterwards.
template <typename Fn>
void with_dense_products_only(Fn&& fn)
{
    mi::set_elementwise_products(false);
    fn();
    mi::set_elementwise_products(true);
}

// ---------------------------------------------------------------------------------------
// The products

TEST(LinearMap, DiagonalProductsMatchEigensDenseProductsBitForBit)
{
    std::mt19937_64 engine(11);
    std::uniform_real_distribution<fp_t> unit(-1.0, 1.0);
    auto awkward = [&]() {
        switch (engine() % 12) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return unit(engine) * 1e-310;  // subnormal
            case 3: return unit(engine) * 1e-160;  // products underflow
            default: return unit(engine) * std::pow(10.0, static_cast<int>(engine() % 8) - 4);
        }
    };
    const fp_t alphas[] = {1.0, -1.0, 0.37, -2.5, 1e-300, 0.0, -0.0, inf, nan_val};
    // 128 and more split the dense kernel into column blocks; 4001 into blocks of 4.
    for (const Eigen::Index n : {1, 2, 3, 17, 127, 128, 129, 300, 4001}) {
        const int reps = n > 1000 ? 1 : 6;
        for (int rep = 0; rep < reps; ++rep) {
            Mat_t A = Mat_t::Zero(n, n);
            for (Eigen::Index i = 0; i < n; ++i) {
                A(i, i) = rep == 0 ? 1.0 : std::abs(unit(engine)) + 1e-3;
            }
            ColVec_t x(n), base(n);
            for (Eigen::Index i = 0; i < n; ++i) {
                x(i) = awkward();
                base(i) = awkward();
            }
            if (rep == 2) {
                x(n / 2) = (n % 2 == 0) ? inf : nan_val;  // 0 * inf is NaN in every dense row sum
            }
            const mi::linear_map_t map = mi::make_linear_map(A);
            ASSERT_EQ(map.diagonal.size(), n);
            const std::string where = "n " + std::to_string(n) + " rep " + std::to_string(rep);
            ColVec_t got;
            mi::product(map, x, got);
            EXPECT_TRUE(bits_equal(got, A * x)) << where;
            mi::add_product(base, map, x, got);
            EXPECT_TRUE(bits_equal(got, base + A * x)) << where;
            for (const fp_t alpha : alphas) {
                mi::scaled_product(map, alpha, x, got);
                EXPECT_TRUE(bits_equal(got, (alpha * A) * x)) << where << " alpha " << alpha;
                mi::add_scaled_product(base, map, alpha, x, got);
                EXPECT_TRUE(bits_equal(got, base + (alpha * A) * x)) << where << " alpha " << alpha;
                ColVec_t in_place = base;
                mi::add_scaled_product(in_place, map, alpha, x, in_place);
                EXPECT_TRUE(bits_equal(in_place, base + (alpha * A) * x)) << where << " in place";
            }
        }
    }
}

// The bounded momentum half-step m + ((e * J) * g) / 2 with J a Jacobian adjustment: identity with
// a new diagonal each call. Its entries may underflow to 0, overflow to inf or be NaN, the step
// is negative when a tree grows backwards (e * 0.0 is then -0.0), and the gradient may blow up.
TEST(LinearMap, ChangingDiagonalProductsMatchTheDenseHalfStepBitForBit)
{
    std::mt19937_64 engine(14);
    std::uniform_real_distribution<fp_t> unit(-1.0, 1.0);
    auto entry = [&](bool positive) {
        const fp_t special[] = {0.0, -0.0, 1e-310, inf, nan_val, -inf};
        const uint64_t pick = engine() % 16;
        if (pick < (positive ? 4u : 6u)) {
            return special[pick];
        }
        const fp_t v = unit(engine) * std::pow(10.0, static_cast<int>(engine() % 12) - 6);
        return positive ? std::abs(v) : v;
    };
    const fp_t steps[] = {0.1, -0.1, -2.5, 1e-300, 0.0, -0.0, inf, nan_val};
    size_t n_elementwise = 0;
    Mat_t workspace;
    ColVec_t kick;
    for (const Eigen::Index n : {1, 2, 3, 17, 127, 128, 129, 300}) {
        for (int rep = 0; rep < 8; ++rep) {
            ColVec_t diagonal(n), grad(n), mntm(n);
            for (Eigen::Index i = 0; i < n; ++i) {
                // Mostly finite inputs, so that most cases take the element-wise path.
                diagonal(i) = rep < 4 ? std::abs(unit(engine)) * 3.0 : entry(true);
                grad(i) = rep % 2 == 0 ? unit(engine) * 5.0 : entry(false);
                mntm(i) = unit(engine);
            }
            if (rep == 6) {
                diagonal(n - 1) = inf;  // exp overflowed at a bound: 0 * inf is NaN off the diagonal
            }
            Mat_t J = Mat_t::Identity(n, n);
            J.diagonal() = diagonal;
            for (const fp_t step : steps) {
                const ColVec_t expected = mntm + ((step * J) * grad) / 2.0;
                mi::scaled_diagonal_product(diagonal, step, grad, workspace, kick);
                const ColVec_t got = mntm + kick / 2.0;
                EXPECT_TRUE(bits_equal(got, expected)) << "n " << n << " rep " << rep << " step " << step;
                n_elementwise += diagonal.allFinite() && grad.allFinite() && std::isfinite(step) ? 1 : 0;
            }
        }
    }
    EXPECT_GT(n_elementwise, 100u);
}

TEST(LinearMap, OnlyFiniteDiagonalMatricesTakeTheElementWisePath)
{
    Mat_t dense = Mat_t::Identity(3, 3);
    dense(2, 0) = 1e-300;
    Mat_t infinite = Mat_t::Identity(3, 3);
    infinite(1, 1) = inf;
    EXPECT_EQ(mi::make_linear_map(dense).diagonal.size(), 0);
    EXPECT_EQ(mi::make_linear_map(infinite).diagonal.size(), 0);
    EXPECT_EQ(mi::make_linear_map(2.0 * Mat_t::Identity(3, 3)).diagonal.size(), 3);
    with_dense_products_only([] { EXPECT_EQ(mi::make_linear_map(Mat_t::Identity(3, 3)).diagonal.size(), 0); });
}

// The once-per-run factor and inverse of a diagonal preconditioner skip Eigen's O(d^3) work and
// keep its bits, signed zeros included; a non-positive entry keeps Eigen's own handling.
TEST(LinearMap, DiagonalFactorAndInverseMatchEigensBitForBit)
{
    std::mt19937_64 engine(13);
    std::uniform_real_distribution<fp_t> unit(0.01, 3.0);
    for (const Eigen::Index n : {1, 2, 3, 33, 64, 130, 300}) {
        Mat_t diag = Mat_t::Zero(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            diag(i, i) = unit(engine) * std::pow(10.0, static_cast<int>(engine() % 12) - 6);
        }
        Mat_t zero_entry = diag;
        zero_entry(n - 1, n - 1) = 0.0;
        for (const Mat_t& m : {diag, zero_entry}) {
            const Mat_t factor = mcmc::lower_cholesky(m), inverse = mcmc::precond_inverse(m);
            Mat_t dense_factor, dense_inverse;
            with_dense_products_only([&] {
                dense_factor = mcmc::lower_cholesky(m);
                dense_inverse = mcmc::precond_inverse(m);
            });
            EXPECT_TRUE(bits_equal(factor, dense_factor)) << "n " << n;
            EXPECT_TRUE(bits_equal(inverse, dense_inverse)) << "n " << n;
        }
    }
}

// A diagonal covariance's pivoted QR solves in O(d) with the dense solve's bits, or declines.
TEST(LinearMap, DiagonalQrSolveMatchesTheDenseSolveBitForBit)
{
    std::mt19937_64 engine(12);
    std::uniform_real_distribution<fp_t> unit(-1.0, 1.0);
    size_t n_served = 0, n_declined = 0;
    for (const Eigen::Index n : {1, 2, 3, 17, 130, 300}) {
        for (int rep = 0; rep < 4; ++rep) {
            Mat_t cov = Mat_t::Zero(n, n);
            for (Eigen::Index i = 0; i < n; ++i) {
                // Equal entries, and spreads wide enough to leave pivots below the QR's threshold.
                cov(i, i) = rep == 0 ? 0.25 : std::abs(unit(engine)) * std::pow(10.0, rep * (unit(engine) * 3.0));
            }
            const mcmc::stats_mcmc::mvnorm_factor_t factor = mcmc::stats_mcmc::mvnorm_factor(cov);
            ASSERT_FALSE(factor.reflections.empty()) << "n " << n;
            for (int t = 0; t < 10; ++t) {
                ColVec_t rhs(n);
                for (Eigen::Index i = 0; i < n; ++i) {
                    rhs(i) = unit(engine) * 4.0;
                }
                if (t == 9) {
                    rhs(n - 1) = -0.0;  // a zero entry: the dense solve must serve
                }
                ColVec_t got;
                if (mcmc::stats_mcmc::qr_swap_solve(factor, rhs, got)) {
                    ++n_served;
                    EXPECT_TRUE(bits_equal(got, factor.qr.solve(rhs))) << "n " << n << " rep " << rep << " t " << t;
                } else {
                    ++n_declined;
                }
            }
        }
    }
    EXPECT_GT(n_served, 150u);
    EXPECT_GT(n_declined, 0u);
}

// ---------------------------------------------------------------------------------------
// Whole runs, element-wise against dense

enum class precond_kind_t { none, identity, scaled_identity, diagonal };

Mat_t precond_of(precond_kind_t kind, Eigen::Index n)
{
    switch (kind) {
        case precond_kind_t::none: return Mat_t();
        case precond_kind_t::identity: return Mat_t::Identity(n, n);
        case precond_kind_t::scaled_identity: return 2.5 * Mat_t::Identity(n, n);
        case precond_kind_t::diagonal: {
            Mat_t m = Mat_t::Zero(n, n);
            for (Eigen::Index i = 0; i < n; ++i) {
                m(i, i) = 0.3 + 0.11 * static_cast<fp_t>(i % 13);
            }
            return m;
        }
    }
    return Mat_t();
}

// A Gaussian with unequal scales, or one that turns into NaN (value and gradient) beyond |x| = 2
// so that large steps diverge.
// Calls at a non-finite point, and gradient calls returning a non-finite gradient (which send a
// bounded momentum half-step down the dense path).
struct run_counts_t {
    size_t non_finite_points = 0;
    size_t non_finite_gradients = 0;
};

grad_log_kernel_t run_target(bool cliff, run_counts_t* counts)
{
    return [cliff, counts](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
        counts->non_finite_points += x.allFinite() ? 0 : 1;
        const Eigen::Index n = x.size();
        fp_t value = 0.0;
        bool outside = false;
        for (Eigen::Index i = 0; i < n; ++i) {
            const fp_t w = 1.0 + static_cast<fp_t>(i % 5);
            value -= 0.5 * w * x(i) * x(i);
            outside = outside || !(std::abs(x(i)) < 2.0);
            if (grad) {
                (*grad)(i) = -w * x(i);
            }
        }
        if (cliff && outside) {
            if (grad) {
                grad->setConstant(nan_val);
            }
            value = nan_val;
        }
        counts->non_finite_gradients += grad && !grad->allFinite() ? 1 : 0;
        return value;
    };
}

// Box constraints of a run: every coordinate bounded the same way, or mixed (none, lower, upper,
// both by coordinate index modulo 4). The bounds lie beyond the cliff at |x| = 2.
enum class bounds_kind_t { none, lower, upper, both, mixed };

struct run_case_t {
    const char* sampler;
    fp_t scale;  // par_scale or step size; the large ones diverge
    bool cliff;
    bounds_kind_t bounds = bounds_kind_t::none;
};

void set_bounds(bounds_kind_t kind, Eigen::Index n, algo_settings_t& settings)
{
    if (kind == bounds_kind_t::none) {
        return;
    }
    settings.vals_bound = true;
    settings.lower_bounds = ColVec_t::Constant(n, -inf);
    settings.upper_bounds = ColVec_t::Constant(n, inf);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int code = kind == bounds_kind_t::mixed ? static_cast<int>(i % 4) : static_cast<int>(kind);
        if (code == 1 || code == 3) {
            settings.lower_bounds(i) = -2.5;
        }
        if (code == 2 || code == 3) {
            settings.upper_bounds(i) = 2.5;
        }
    }
}

Mat_t run_sampler(const run_case_t& c, precond_kind_t kind, Eigen::Index n, algo_settings_t& settings,
                  run_counts_t* counts)
{
    const Mat_t M = precond_of(kind, n);
    ColVec_t x0(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        x0(i) = 0.5 - 0.9 * static_cast<fp_t>(i) / static_cast<fp_t>(n);
    }
    set_bounds(c.bounds, n, settings);
    const std::string name = c.sampler;
    const grad_log_kernel_t kernel = run_target(c.cliff, counts);
    Mat_t draws;
    if (name == "RWMH") {
        settings.rwmh_settings = {5, 25, -1, c.scale, M, 0};
        mcmc::rwmh(
            x0, [kernel](const ColVec_t& x, void* d) { return kernel(x, nullptr, d); }, draws, nullptr, settings);
    } else if (name == "MALA") {
        settings.mala_settings = {5, 25, -1, c.scale, M, 0};
        mcmc::mala(x0, kernel, draws, nullptr, settings);
    } else if (name == "HMC") {
        settings.hmc_settings = {5, 25, -1, 4, c.scale, M, 0};
        mcmc::hmc(x0, kernel, draws, nullptr, settings);
    } else {
        settings.nuts_settings.n_burnin_draws = 10;
        settings.nuts_settings.n_keep_draws = 20;
        settings.nuts_settings.n_adapt_draws = 10;
        settings.nuts_settings.max_tree_depth = 5;
        settings.nuts_settings.step_size = c.scale;
        settings.nuts_settings.precond_mat = M;
        mcmc::nuts(x0, kernel, draws, nullptr, settings);
    }
    return draws;
}

TEST(LinearPath, DrawsMatchTheDensePathBitForBit)
{
    const run_case_t runs[] = {
        {"RWMH", 0.4, false}, {"RWMH", inf, false},  {"RWMH", 3.0, true},  {"MALA", 0.3, false},
        {"MALA", 40.0, false}, {"MALA", 1.5, true},  {"HMC", 0.2, false},  {"HMC", 30.0, false},
        {"HMC", 1.5, true},    {"NUTS", 0.5, false}, {"NUTS", 1e3, false}, {"NUTS", 4.0, true},
        // With bounds the momentum half-step applies a new diagonal Jacobian adjustment each time.
        {"HMC", 0.2, false, bounds_kind_t::mixed},
        {"HMC", 0.3, false, bounds_kind_t::lower},
        {"HMC", 30.0, false, bounds_kind_t::both},
        {"HMC", 1.5, true, bounds_kind_t::upper},
        {"NUTS", 0.5, false, bounds_kind_t::mixed},
        {"NUTS", 0.5, false, bounds_kind_t::upper},
        {"NUTS", 1e3, false, bounds_kind_t::lower},
        {"NUTS", 4.0, true, bounds_kind_t::both},
    };
    const precond_kind_t kinds[] = {precond_kind_t::none, precond_kind_t::identity, precond_kind_t::scaled_identity,
                                    precond_kind_t::diagonal};
    run_counts_t unbounded_counts, bounded_counts;
    for (const auto& c : runs) {
        for (const precond_kind_t kind : kinds) {
            for (const Eigen::Index n : {1, 3, 130}) {
                algo_settings_t linear_settings = test_support::seeded_record(&algo_settings_t::hmc_settings, 0, 0,
                                                                              900 + static_cast<uint64_t>(n));
                algo_settings_t dense_settings = linear_settings;
                run_counts_t* counts = c.bounds == bounds_kind_t::none ? &unbounded_counts : &bounded_counts;
                const Mat_t linear = run_sampler(c, kind, n, linear_settings, counts);
                Mat_t dense;
                with_dense_products_only([&] { dense = run_sampler(c, kind, n, dense_settings, counts); });
                EXPECT_TRUE(bits_equal(linear, dense))
                    << c.sampler << " scale " << c.scale << (c.cliff ? " cliff" : "") << " kind "
                    << static_cast<int>(kind) << " n " << n;
                EXPECT_EQ(linear_settings.nuts_settings.step_size, dense_settings.nuts_settings.step_size);
            }
        }
    }
    // The diverging runs reach non-finite points, so the dense fallback is exercised.
    EXPECT_GT(unbounded_counts.non_finite_points, 0u);
    EXPECT_GT(bounded_counts.non_finite_gradients, 0u);
}

// ---------------------------------------------------------------------------------------
// The integrator with a dense mass matrix

struct integrator_fixture_t {
    Mat_t mass;
    Mat_t inv_mass;
    Mat_t precision;
    grad_log_kernel_t kernel;
    mi::leap_frog_fn_t leap_frog;

    integrator_fixture_t()
    {
        mass.resize(3, 3);
        mass << 2.0, 0.6, -0.3, 0.6, 1.5, 0.4, -0.3, 0.4, 1.2;
        inv_mass = mass.inverse();
        precision.resize(3, 3);
        precision << 1.2, 0.5, 0.2, 0.5, 1.0, -0.3, 0.2, -0.3, 0.8;
        const Mat_t Q = precision;
        kernel = [Q](const ColVec_t& x, ColVec_t* grad, void*) -> fp_t {
            if (grad) {
                *grad = -(Q * x);
            }
            return -0.5 * x.dot(Q * x);
        };
        leap_frog = mi::make_leap_frog_fn(kernel, mcmc::box_constraints_t{}, mi::make_linear_map(inv_mass));
    }

    fp_t energy(const ColVec_t& x, const ColVec_t& p) const
    {
        return -kernel(x, nullptr, nullptr) + 0.5 * p.dot(inv_mass * p);
    }
};

TEST(Integrator, StepsBackToItsStartWhenTheMomentumIsNegated)
{
    const integrator_fixture_t f;
    const ColVec_t x0 = vec({0.7, -1.1, 0.4}), p0 = vec({0.3, 0.9, -1.4});
    ColVec_t x = x0, p = p0;
    f.leap_frog(0.15, 25, x, p, nullptr);
    EXPECT_GT((x - x0).norm(), 0.5);
    p = -p;
    f.leap_frog(0.15, 25, x, p, nullptr);
    EXPECT_LT((x - x0).norm(), 1e-12);
    EXPECT_LT((p + p0).norm(), 1e-12);
    // A negative step size integrates backwards as well.
    ColVec_t y = x0, q = p0;
    f.leap_frog(0.15, 25, y, q, nullptr);
    f.leap_frog(-0.15, 25, y, q, nullptr);
    EXPECT_LT((y - x0).norm(), 1e-12);
    EXPECT_LT((q - p0).norm(), 1e-12);
}

TEST(Integrator, EnergyErrorOverAFixedTimeShrinksAsTheSquareOfTheStepSize)
{
    const integrator_fixture_t f;
    const ColVec_t x0 = vec({0.7, -1.1, 0.4}), p0 = vec({0.3, 0.9, -1.4});
    const fp_t H0 = f.energy(x0, p0);
    std::vector<fp_t> errors;
    for (const fp_t eps : {0.2, 0.1, 0.05, 0.025}) {
        ColVec_t x = x0, p = p0;
        f.leap_frog(eps, static_cast<size_t>(std::lround(1.0 / eps)), x, p, nullptr);
        errors.push_back(std::abs(f.energy(x, p) - H0));
    }
    for (size_t k = 1; k < errors.size(); ++k) {
        const fp_t ratio = errors[k - 1] / errors[k];
        EXPECT_GT(ratio, 3.5) << "halving " << k;
        EXPECT_LT(ratio, 4.5) << "halving " << k;
    }
}

}  // namespace
