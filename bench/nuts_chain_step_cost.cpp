// Engine work per leap-frog step of the production NUTS, beside the target kernel's own cost.
//
// Target: a d-dimensional standard Gaussian, log p = -x.x/2 and grad = -x, in the chain's
// target signature. Each run times whole iterations at a fixed step size (no warm-up), then
// times the same number of kernel calls on their own; the difference per leap-frog step is the
// engine's work: momentum and position updates, velocities, kinetic energies, the tree's
// bookkeeping and copies, and the random draws.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcmc/chain/chain.hpp"

namespace {

using mcmc::ColVec_t;

// Never inlined, so the kernel timed alone is the very code the chain calls through its pointer.
__attribute__((noinline)) double standard_gaussian(int64_t n, const double* x, double* grad, void*)
{
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        lp -= 0.5 * x[i] * x[i];
        grad[i] = -x[i];
    }
    return lp;
}

double seconds_since(std::chrono::steady_clock::time_point began)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

double kernel_only_seconds(int64_t d, uint64_t calls)
{
    std::vector<double> x(static_cast<size_t>(d), 0.1), grad(static_cast<size_t>(d));
    volatile double sink = 0.0;
    const auto began = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < calls; ++i) {
        sink = sink + standard_gaussian(d, x.data(), grad.data(), nullptr);
        x[0] = grad[1] * 1e-300 + 0.1;  // keeps the calls from being hoisted
    }
    return seconds_since(began);
}

void measure(int64_t d, mcmc::metric_kind_t metric, const char* name)
{
    mcmc::chain_config_t config;
    config.warmup = 0;
    config.metric = metric;
    config.max_tree_depth = 5;  // 31 steps a tree at most: many short trees, as after warm-up
    config.initial_step_size = 0.4;
    const mcmc::target_t target{&standard_gaussian, nullptr};
    mcmc::chain_t chain = mcmc::make_chain(config, ColVec_t::Constant(d, 0.1), 1, 0, target);
    // Fewer iterations where a step costs more.
    const uint64_t n_iter = metric == mcmc::metric_kind_t::dense ? 400000 / static_cast<uint64_t>(d) + 20
                                                                 : 4000000 / static_cast<uint64_t>(d) + 200;
    std::vector<double> draws(static_cast<size_t>(d));
    mcmc::advance(chain, target, 10, mcmc::chain_output_t{});  // warms the caches
    const uint64_t evals_before = chain.counters.n_grad_evals;
    const auto began = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n_iter; ++i) {
        mcmc::chain_output_t out;
        out.draws = draws.data();
        mcmc::advance(chain, target, 1, out);
    }
    const double total = seconds_since(began);
    const uint64_t steps = chain.counters.n_grad_evals - evals_before;
    const double kernel = kernel_only_seconds(d, steps);
    const double per = 1e9 / static_cast<double>(steps);
    std::printf("d=%-5lld %-6s %9llu steps  %9.1f ns/step in all  %8.1f kernel  %9.1f engine  ratio %5.2f\n",
                static_cast<long long>(d), name, static_cast<unsigned long long>(steps), total * per, kernel * per,
                (total - kernel) * per, (total - kernel) / kernel);
}

}  // namespace

// With no arguments, every dimension and metric; with "D METRIC" (e.g. "100 diag"), that one
// case alone, for a profiler or callgrind.
int main(int argc, char** argv)
{
    const struct {
        mcmc::metric_kind_t kind;
        const char* name;
    } metrics[] = {{mcmc::metric_kind_t::unit, "unit"},
                   {mcmc::metric_kind_t::diag, "diag"},
                   {mcmc::metric_kind_t::dense, "dense"}};
    std::printf("Production NUTS: ns per leap-frog step (engine = all - kernel; ratio = engine / kernel)\n");
    if (argc == 3) {
        for (const auto& m : metrics) {
            if (std::strcmp(argv[2], m.name) == 0) {
                measure(std::atoll(argv[1]), m.kind, m.name);
                return 0;
            }
        }
        std::fprintf(stderr, "Give a dimension and one of unit, diag, dense.\n");
        return 1;
    }
    for (int64_t d : {10, 100, 1000}) {
        for (const auto& m : metrics) {
            measure(d, m.kind, m.name);
        }
    }
    return 0;
}
