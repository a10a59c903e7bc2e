// Shared fixtures for the gradient samplers' tests: targets with gradients, a kernel that
// records every call, kernels with bad values and inputs a run must refuse. The reference draws
// and the Monte-Carlo checks come from test_support.hpp.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "misc/mcmc_structs.hpp"
#include "test_support.hpp"

namespace gradient_test {

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::grad_log_kernel_t;
using mcmc::Mat_t;
using mcmc::rand_engine_t;
using test_support::expect_moments_2d;
using test_support::inf;
using test_support::nan_val;
using test_support::ref_normal;
using test_support::ref_uniform;
using test_support::vec;

// Row k of a draws matrix as a column vector.
inline ColVec_t row_of(const Mat_t& draws, size_t k)
{
    return draws.row(static_cast<Eigen::Index>(k)).transpose();
}

// Exact equality of two Eigen objects, shapes included: with its size checks compiled out,
// Eigen's == compares over the right-hand shape only.
template <typename A, typename B>
::testing::AssertionResult same(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b)
{
    if (a.rows() == b.rows() && a.cols() == b.cols() && a == b) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a.rows() << " x " << a.cols() << ":\n"
                                         << a << "\nvs " << b.rows() << " x " << b.cols() << ":\n"
                                         << b;
}

inline Mat_t mat2(fp_t a, fp_t b, fp_t c, fp_t d)
{
    Mat_t out(2, 2);
    out << a, b, c, d;
    return out;
}

// ---------------------------------------------------------------------------------------
// Targets.

// Value and gradient of a log density; the gradient form of the engine's kernel is built from it.
struct target_t {
    std::function<fp_t(const ColVec_t&)> log_density;
    std::function<ColVec_t(const ColVec_t&)> gradient;

    grad_log_kernel_t kernel() const
    {
        auto value = log_density;
        auto grad = gradient;
        return [value, grad](const ColVec_t& x, ColVec_t* grad_out, void*) -> fp_t {
            if (grad_out) {
                *grad_out = grad(x);
            }
            return value(x);
        };
    }
};

// N(mean, cov), kernel -(x - mean)' Q (x - mean) / 2 with Q = cov^-1.
inline target_t gaussian_target(const ColVec_t& mean, const Mat_t& cov)
{
    const Mat_t prec = cov.inverse();
    return {[mean, prec](const ColVec_t& x) -> fp_t {
                const ColVec_t d = x - mean;
                return -0.5 * d.dot(prec * d);
            },
            [mean, prec](const ColVec_t& x) -> ColVec_t { return -(prec * (x - mean)); }};
}

// One-dimensional N(0, 1) written with scalar arithmetic, so that independent re-computations
// can use the same expressions: log kernel -x^2/2, gradient -x.
inline target_t std_normal_1d()
{
    return {[](const ColVec_t& x) -> fp_t { return -(x(0) * x(0)) / 2.0; },
            [](const ColVec_t& x) -> ColVec_t { return vec({-x(0)}); }};
}

// A one-dimensional target in scalar form, for independent re-computations of whole chains:
// N(0, 1) on the real line, or Gamma(3, 1) behind a lower bound at 0, where the chain runs on
// x = log(t + eps) with t = exp(x) + eps, log Jacobian x and inverse Jacobian exp(-x).
struct scalar_space_t {
    bool bounded;

    fp_t to_x(fp_t t) const { return bounded ? std::log((t - 0.0) + mcmc::eps_dbl) : t; }
    fp_t to_t(fp_t x) const { return bounded ? std::exp(x) + (0.0 + mcmc::eps_dbl) : x; }
    fp_t inv_jacobian(fp_t x) const { return bounded ? std::exp(-x) : 1.0; }
    fp_t log_k(fp_t t) const { return bounded ? 2.0 * std::log(t) - t : -(t * t) / 2.0; }
    fp_t grad(fp_t t) const { return bounded ? 2.0 / t - 1.0 : -t; }
    // Log kernel of the sampling space: the target plus the log Jacobian.
    fp_t box(fp_t x) const { return bounded ? log_k(to_t(x)) + x : log_k(x); }

    grad_log_kernel_t kernel() const
    {
        const scalar_space_t sp = *this;
        return [sp](const ColVec_t& t, ColVec_t* grad_out, void*) -> fp_t {
            if (grad_out) {
                *grad_out = vec({sp.grad(t(0))});
            }
            return sp.log_k(t(0));
        };
    }

    void set_bounds(algo_settings_t& settings) const
    {
        settings.vals_bound = bounded;
        if (bounded) {
            settings.lower_bounds = vec({0.0});
            settings.upper_bounds = vec({inf});
        }
    }
};

// The correlated two-dimensional Gaussian every sampler must recover.
inline ColVec_t corr_mean() { return vec({1.0, -2.0}); }
inline Mat_t corr_cov() { return mat2(1.0, 0.9, 0.9, 2.0); }

// Product of a Gamma(shape, rate) density on (0, inf) and a Beta(a, b) density stretched to
// (0, width): one coordinate with a lower bound only, one with both bounds.
//
// With bounds the samplers move with the target's gradient times the inverse Jacobian, not with
// the gradient of the transformed log density; the chains stay exact, but how well they mix
// depends on where the mass lies relative to the bounds, so each sampler's test picks
// parameters under which a short run mixes well.
struct bounded_target_t {
    fp_t gamma_shape, gamma_rate, beta_a, beta_b, beta_width;

    target_t target() const
    {
        const bounded_target_t t = *this;
        return {[t](const ColVec_t& x) -> fp_t {
                    if (!(x(0) > 0.0) || !(x(1) > 0.0) || !(x(1) < t.beta_width)) {
                        return -inf;
                    }
                    return ((t.gamma_shape - 1.0) * std::log(x(0)) - t.gamma_rate * x(0))
                           + ((t.beta_a - 1.0) * std::log(x(1)) + (t.beta_b - 1.0) * std::log(t.beta_width - x(1)));
                },
                [t](const ColVec_t& x) -> ColVec_t {
                    return vec({(t.gamma_shape - 1.0) / x(0) - t.gamma_rate,
                                (t.beta_a - 1.0) / x(1) - (t.beta_b - 1.0) / (t.beta_width - x(1))});
                }};
    }

    void set_bounds(algo_settings_t& settings) const
    {
        settings.vals_bound = true;
        settings.lower_bounds = vec({0.0, 0.0});
        settings.upper_bounds = vec({inf, beta_width});
    }

    ColVec_t mean() const { return vec({gamma_shape / gamma_rate, beta_width * beta_a / (beta_a + beta_b)}); }

    Mat_t cov() const
    {
        const fp_t ab = beta_a + beta_b;
        Mat_t c = Mat_t::Zero(2, 2);
        c(0, 0) = gamma_shape / (gamma_rate * gamma_rate);
        c(1, 1) = beta_width * beta_width * beta_a * beta_b / (ab * ab * (ab + 1.0));
        return c;
    }

    bool inside(const ColVec_t& x) const
    {
        // The transforms allow eps of slack at a two-sided bound.
        return x(0) > 0.0 && x(1) > -1e-15 && x(1) < beta_width + 1e-14;
    }
};

// Mass spread widely, far from 0 on the scale of 1: a missing log Jacobian would move the Gamma
// mean from 6 to 4. Suits MALA and HMC with short trajectories.
inline bounded_target_t wide_bounded_target() { return {3.0, 0.5, 2.0, 5.0, 10.0}; }

// Mass concentrated where the inverse Jacobian is near 1: suits NUTS, whose long trajectories
// accumulate the difference between that force and the transformed gradient.
inline bounded_target_t narrow_bounded_target() { return {30.0, 30.0, 8.0, 12.0, 4.0}; }

// ---------------------------------------------------------------------------------------
// A kernel that records every call: the point and whether a gradient was asked for.

struct kernel_call_t {
    ColVec_t point;
    bool gradient;
};

struct call_log_t {
    std::vector<kernel_call_t> calls;

    size_t count(bool gradient) const
    {
        size_t n = 0;
        for (const auto& c : calls) {
            n += (c.gradient == gradient) ? 1 : 0;
        }
        return n;
    }
};

inline grad_log_kernel_t recording(grad_log_kernel_t inner, std::shared_ptr<call_log_t> log)
{
    return [inner = std::move(inner), log](const ColVec_t& x, ColVec_t* grad_out, void* data) -> fp_t {
        log->calls.push_back({x, grad_out != nullptr});
        return inner(x, grad_out, data);
    };
}

// N(0, I) kernel that counts its calls, for runs that must refuse their input before reaching
// the target.
inline grad_log_kernel_t counting_kernel(std::shared_ptr<size_t> n_calls)
{
    return [n_calls](const ColVec_t& x, ColVec_t* grad_out, void*) -> fp_t {
        ++*n_calls;
        if (grad_out) {
            *grad_out = -x;
        }
        return -0.5 * x.squaredNorm();
    };
}

// ---------------------------------------------------------------------------------------
// Kernels with bad values, for divergence tests: N(0, 1) in one dimension, spoiled for x > 1.5.

struct bad_kernel_case_t {
    const char* label;
    fp_t bad_value;    // returned in the bad region when spoil_value
    fp_t bad_grad;     // written in the bad region when spoil_grad
    bool spoil_value;  // a spoiled value makes every point of the bad region unacceptable
    bool spoil_grad;
};

inline std::vector<bad_kernel_case_t> bad_kernel_cases()
{
    return {
        {"value NaN", nan_val, 0.0, true, false},
        {"value -inf", -inf, 0.0, true, false},
        {"value +inf", inf, 0.0, true, false},
        {"gradient NaN", 0.0, nan_val, false, true},
        {"gradient +inf", 0.0, inf, false, true},
        {"gradient -inf", 0.0, -inf, false, true},
        {"value and gradient NaN", nan_val, nan_val, true, true},
    };
}

inline grad_log_kernel_t bad_kernel(const bad_kernel_case_t& c)
{
    return [c](const ColVec_t& x, ColVec_t* grad_out, void*) -> fp_t {
        const bool bad = !(x(0) <= 1.5);
        if (grad_out) {
            *grad_out = vec({(bad && c.spoil_grad) ? c.bad_grad : -x(0)});
        }
        return (bad && c.spoil_value) ? c.bad_value : -(x(0) * x(0)) / 2.0;
    };
}

// Runs `run` with a kernel that counts its calls and expects std::invalid_argument whose
// message contains `message_part`, raised before the target was called at all.
inline void expect_refused_before_any_call(const std::string& label,
                                           const std::function<void(grad_log_kernel_t)>& run,
                                           const std::string& message_part)
{
    auto n_calls = std::make_shared<size_t>(0);
    try {
        run(counting_kernel(n_calls));
        ADD_FAILURE() << label << ": no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << label << ": " << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << label << ": wrong exception type: " << e.what();
    }
    EXPECT_EQ(*n_calls, 0u) << label;
}

// ---------------------------------------------------------------------------------------
// Preconditioners that a two-dimensional run must refuse, with a word of the expected message.

struct bad_precond_case_t {
    const char* label;
    Mat_t matrix;
    const char* message_part;
};

inline std::vector<bad_precond_case_t> bad_precond_cases()
{
    Mat_t row(1, 4);
    row << 1.0, 0.0, 0.0, 1.0;
    Mat_t col(4, 1);
    col << 1.0, 0.0, 0.0, 1.0;
    return {
        {"1 x 4", row, "2 x 2"},
        {"4 x 1", col, "2 x 2"},
        {"non-symmetric", mat2(2.0, 0.5, 0.0, 2.0), "symmetric"},
        {"indefinite", mat2(1.0, 2.0, 2.0, 1.0), "positive definite"},
        {"singular", mat2(1.0, 1.0, 1.0, 1.0), "positive definite"},
        {"NaN entry", mat2(1.0, nan_val, nan_val, 1.0), "finite"},
    };
}

// ---------------------------------------------------------------------------------------
// Bounded targets in whole runs.

// Wraps a bounded target's kernel to count calls made outside its support.
inline grad_log_kernel_t support_checking(const bounded_target_t& t, std::shared_ptr<size_t> n_outside)
{
    return [t, inner = t.target().kernel(), n_outside](const ColVec_t& x, ColVec_t* grad_out, void* data) -> fp_t {
        *n_outside += t.inside(x) ? 0 : 1;
        return inner(x, grad_out, data);
    };
}

// Moments of a bounded target from draws that must all lie inside its bounds.
inline void expect_bounded_target_moments(const bounded_target_t& t, const Mat_t& draws, const std::string& label)
{
    ASSERT_TRUE(draws.allFinite()) << label;
    for (size_t r = 0; r < static_cast<size_t>(draws.rows()); ++r) {
        const ColVec_t row = row_of(draws, r);
        ASSERT_TRUE(row(0) > 0.0 && row(1) > 0.0 && row(1) < t.beta_width) << label << ": row " << r;
    }
    expect_moments_2d(draws, t.mean(), t.cov(), label);
}

}  // namespace gradient_test
