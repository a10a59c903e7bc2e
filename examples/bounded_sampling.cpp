// Sampling a density on (0, inf) with the engine directly, through box constraints: the chain
// runs on the log scale and the draws come back on the original scale.
//
// Target: Gamma(shape 3, rate 2), mean 1.5 and variance 0.75.

#include <cmath>
#include <cstdio>

#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"

namespace {

constexpr double shape = 3.0;
constexpr double rate = 2.0;

double gamma_log_density(const mcmc::ColVec_t& x)
{
    return (shape - 1.0) * std::log(x(0)) - rate * x(0);
}

void report(const char* name, const mcmc::Mat_t& draws, size_t n_accept)
{
    const double mean = draws.col(0).mean();
    const double var = (draws.col(0).array() - mean).square().mean();
    std::printf("%-5s mean %.3f (true %.3f)  variance %.3f (true %.3f)  accepted %zu of %lld\n", name, mean,
                shape / rate, var, shape / (rate * rate), n_accept, static_cast<long long>(draws.rows()));
}

}  // namespace

int main()
{
    mcmc::algo_settings_t settings;
    settings.rand_engine.seed(2024);
    settings.vals_bound = true;
    settings.lower_bounds = mcmc::ColVec_t::Zero(1);
    settings.upper_bounds = mcmc::ColVec_t::Constant(1, mcmc::posinf);  // no upper bound

    const mcmc::ColVec_t start = mcmc::ColVec_t::Constant(1, 1.0);
    mcmc::Mat_t draws;

    // Random-walk Metropolis needs only the log density.
    settings.rwmh_settings.n_burnin_draws = 2000;
    settings.rwmh_settings.n_keep_draws = 50000;
    settings.rwmh_settings.par_scale = 1.5;
    mcmc::rwmh(
        start, [](const mcmc::ColVec_t& x, void*) { return gamma_log_density(x); }, draws, nullptr, settings);
    report("RWMH", draws, settings.rwmh_settings.n_accept_draws);

    // NUTS also needs the gradient; a non-null grad_out asks for it.
    settings.nuts_settings.n_burnin_draws = 1000;
    settings.nuts_settings.n_keep_draws = 20000;
    settings.nuts_settings.n_adapt_draws = 1000;
    settings.nuts_settings.target_accept_rate = 0.8;
    mcmc::nuts(
        start,
        [](const mcmc::ColVec_t& x, mcmc::ColVec_t* grad_out, void*) {
            if (grad_out) {
                (*grad_out)(0) = (shape - 1.0) / x(0) - rate;
            }
            return gamma_log_density(x);
        },
        draws, nullptr, settings);
    report("NUTS", draws, settings.nuts_settings.n_accept_draws);
    std::printf("NUTS tuned step size: %.4f\n", settings.nuts_settings.step_size);
    return 0;
}
