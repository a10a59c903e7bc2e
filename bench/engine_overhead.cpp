// Engine work per leap-frog step of HMC and NUTS, beyond the target kernel's own cost; and
// RWMH's engine work per iteration at d = 1000 against the d normal draws it must make, each
// from a fresh distribution object, which fix the floor of its cost.
//
// Target: a 100-d standard Gaussian with a C++ kernel. Each run counts its kernel calls; the
// same number of calls is then timed on its own, and the difference, divided by the number of
// leap-frog steps (two gradient calls each), is what the engine adds per step: momentum and
// position updates, kinetic energies, tree bookkeeping and random draws. HMC runs once more
// with every coordinate bounded below, which adds the box transforms and the Jacobian
// adjustment of each momentum half-step.

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>

#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"
#include "stats/rnorm.hpp"

namespace {

using mcmc::ColVec_t;
using mcmc::fp_t;

constexpr Eigen::Index dim = 100;

struct call_counts_t {
    size_t value = 0;
    size_t grad = 0;
};

fp_t gaussian_kernel(const ColVec_t& x, ColVec_t* grad_out)
{
    if (grad_out) {
        *grad_out = -x;
    }
    return -0.5 * x.dot(x);
}

double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Time of the same calls without the sampler around them.
double kernel_only_seconds(const call_counts_t& counts)
{
    ColVec_t x = ColVec_t::Constant(dim, 0.1);
    ColVec_t grad(dim);
    volatile fp_t sink = 0.0;
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < counts.grad; ++i) {
        sink = sink + gaussian_kernel(x, &grad);
        x(0) = grad(1) * 1e-300;  // keep the calls from being hoisted
    }
    for (size_t i = 0; i < counts.value; ++i) {
        sink = sink + gaussian_kernel(x, nullptr);
    }
    return seconds_since(began);
}

using engine_fn_t = std::function<bool(const ColVec_t&, mcmc::grad_log_kernel_t, mcmc::Mat_t&, void*,
                                       mcmc::algo_settings_t&)>;

void measure(const char* name, const engine_fn_t& run_engine, mcmc::algo_settings_t settings)
{
    call_counts_t counts;
    const mcmc::grad_log_kernel_t kernel = [&counts](const ColVec_t& x, ColVec_t* grad_out, void*) {
        ++(grad_out ? counts.grad : counts.value);
        return gaussian_kernel(x, grad_out);
    };
    mcmc::Mat_t draws;
    const ColVec_t start = ColVec_t::Zero(dim);

    const auto began = std::chrono::steady_clock::now();
    run_engine(start, kernel, draws, nullptr, settings);
    const double total = seconds_since(began);
    const double kernel_time = kernel_only_seconds(counts);

    const double n_steps = static_cast<double>(counts.grad) / 2.0;
    std::printf("%-18s %9.0f leap-frog steps  %8.1f ns/step in all  %8.1f ns/step kernel  %8.1f ns/step engine\n",
                name, n_steps, 1e9 * total / n_steps, 1e9 * kernel_time / n_steps,
                1e9 * (total - kernel_time) / n_steps);
}


// Best of three: RWMH's time per iteration less its kernel calls, and the time of d fresh
// normal draws, measured side by side.
void measure_rwmh_against_normal_draws(Eigen::Index d, size_t n_iter)
{
    double best_engine = 1e300, best_draws = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        size_t n_calls = 0;
        const mcmc::log_kernel_t kernel = [&n_calls](const ColVec_t& x, void*) {
            ++n_calls;
            return -0.5 * x.dot(x);
        };
        mcmc::algo_settings_t settings;
        settings.rwmh_settings.n_burnin_draws = 0;
        settings.rwmh_settings.n_keep_draws = n_iter;
        settings.rwmh_settings.par_scale = 0.05;
        mcmc::Mat_t draws;
        const ColVec_t start = ColVec_t::Zero(d);
        auto began = std::chrono::steady_clock::now();
        mcmc::rwmh(start, kernel, draws, nullptr, settings);
        const double total = seconds_since(began);

        ColVec_t x = ColVec_t::Constant(d, 0.1);
        volatile fp_t sink = 0.0;
        const size_t n_run_calls = n_calls;  // the kernel counts on
        began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n_run_calls; ++i) {
            sink = sink + kernel(x, nullptr);
        }
        const double kernel_time = seconds_since(began);
        best_engine = std::min(best_engine, (total - kernel_time) / static_cast<double>(n_iter));

        mcmc::rand_engine_t engine(7);
        ColVec_t z(d);
        began = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n_iter; ++i) {
            mcmc::rnorm_vec_inplace(static_cast<size_t>(d), engine, z);
            sink = sink + z(0);
        }
        best_draws = std::min(best_draws, seconds_since(began) / static_cast<double>(n_iter));
    }
    std::printf("RWMH  d = %ld: %8.2f us/iteration engine work, %8.2f us for %ld fresh normal draws, ratio %.3f\n",
                static_cast<long>(d), 1e6 * best_engine, 1e6 * best_draws, static_cast<long>(d),
                best_engine / best_draws);
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    measure_rwmh_against_normal_draws(1000, 20000);

    std::printf("100-d standard Gaussian, identity mass matrix\n");

    mcmc::algo_settings_t hmc_settings;
    hmc_settings.hmc_settings.n_burnin_draws = 0;
    hmc_settings.hmc_settings.n_keep_draws = 2000;
    hmc_settings.hmc_settings.n_leap_steps = 20;
    hmc_settings.hmc_settings.step_size = 0.15;
    measure("HMC", mcmc::hmc, hmc_settings);

    // Every coordinate bounded below: each momentum half-step applies a new Jacobian adjustment.
    mcmc::algo_settings_t bounded_settings = hmc_settings;
    bounded_settings.vals_bound = true;
    bounded_settings.lower_bounds = ColVec_t::Constant(dim, -10.0);
    bounded_settings.upper_bounds = ColVec_t::Constant(dim, mcmc::posinf);
    measure("HMC, bounded below", mcmc::hmc, bounded_settings);

    mcmc::algo_settings_t nuts_settings;
    nuts_settings.nuts_settings.n_burnin_draws = 500;
    nuts_settings.nuts_settings.n_keep_draws = 1500;
    nuts_settings.nuts_settings.n_adapt_draws = 500;
    nuts_settings.nuts_settings.target_accept_rate = 0.8;
    measure("NUTS", mcmc::nuts, nuts_settings);
    return 0;
}
