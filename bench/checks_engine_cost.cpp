// The engine's cost of the checks after a run, per element: CPU time of mcmc::diagnostics::convergence
// (R-hat, bulk and tail ESS, as sample(warn=True) asks for them) on AR(1) draws, one thread.
// CPU time counts only this process, so it moves less with the machine's load than wall time;
// `perf stat -e instructions` on it gives a load-free figure.
//
//     build/.../bench/checks_engine_cost [elements=1000] [repeats=5] [rho=-0.2] [chains=4] [draws=1000]
//
// rho = -0.2 gives draws like NUTS's on a well-conditioned target (slightly antithetic: the ESS
// sequences stop after a few lags); rho = 0.9 gives strongly correlated draws.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "mcmc/diagnostics/convergence.hpp"

namespace {

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t elements = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const double rho = argc > 3 ? std::atof(argv[3]) : -0.2;
    const std::size_t chains = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4;
    const std::size_t draws = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1000;

    // Each chain's rows apart, as a run's are: (draws, elements) per chain.
    std::vector<std::vector<double>> rows(chains, std::vector<double>(draws * elements));
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    const double innovation = std::sqrt(1.0 - rho * rho);
    for (std::size_t c = 0; c < chains; ++c)
        for (std::size_t j = 0; j < elements; ++j) {
            double x = normal(rng);
            for (std::size_t t = 0; t < draws; ++t) {
                rows[c][t * elements + j] = x;
                x = rho * x + innovation * normal(rng);
            }
        }
    mcmc::diagnostics::draws_view view{{}, elements, elements};
    for (const auto& r : rows) view.chains.push_back(r.data());

    double best = 1e300, checksum = 0.0;
    for (int k = 0; k < repeats; ++k) {
        const double start = cpu_seconds();
        const auto out = mcmc::diagnostics::convergence({view}, chains, draws);
        best = std::min(best, cpu_seconds() - start);
        checksum = out.r_hat[0] + out.ess_bulk[elements - 1] + out.ess_tail[elements / 2];
    }
    std::printf("%zu elements, %zu x %zu draws, rho %.2f: %.1f us CPU per element (best of %d; checksum %.17g)\n",
                elements, chains, draws, rho, 1e6 * best / static_cast<double>(elements), repeats, checksum);
}
