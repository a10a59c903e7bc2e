#include "mcmc/chain/step_size.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mcmc/chain/leapfrog.hpp"
#include "stats/runif.hpp"

namespace mcmc::chain {

void find_initial_step_size(chain_t& chain, const target_t& target)
{
    if (!(chain.step_size > 0.0) || chain.step_size > 1e7 || !std::isfinite(chain.step_size)) {
        return;
    }
    chain_workspace_t& ws = chain.workspace;
    phase_point_t& z = ws.fwd;
    const auto one_step_log_accept = [&]() {
        z.q = chain.q;
        z.grad = chain.grad;
        z.lp = chain.lp;
        draw_momentum(chain.metric, chain.engine, z.p, z.velocity);
        const fp_t h0 = hamiltonian(z);
        return h0 - leapfrog_leaf(chain, target, z, chain.step_size,
                                   leaf_copies_t{ws.p_fwd_bck.data(), ws.p_sharp_fwd_bck.data(), nullptr, nullptr});
    };
    const fp_t log_target = std::log(0.8);
    const int direction = one_step_log_accept() > log_target ? 1 : -1;
    for (;;) {
        const fp_t delta_h = one_step_log_accept();
        if (direction == 1 && !(delta_h > log_target)) {
            break;
        }
        if (direction == -1 && !(delta_h < log_target)) {
            break;
        }
        chain.step_size = direction == 1 ? 2.0 * chain.step_size : 0.5 * chain.step_size;
        if (chain.step_size > 1e7) {
            throw std::runtime_error(
                "The step size grew past 1e7 without the acceptance falling: the target looks improper. Check "
                "that its log density is bounded above.");
        }
        if (chain.step_size == 0.0) {
            throw std::runtime_error(
                "No acceptably small step size could be found. Check that the log density and its gradient are "
                "continuous and agree with each other.");
        }
    }
}

void restart_step_size_adaptation(chain_t& chain)
{
    chain.dual_averaging = internal::dual_averaging_start(chain.step_size);
    chain.dual_averaging_count = 0;
}

void learn_step_size(chain_t& chain, fp_t accept_stat)
{
    internal::dual_averaging_settings_t settings;
    settings.target_accept = chain.config.target_accept;
    ++chain.dual_averaging_count;
    chain.step_size = internal::dual_averaging_learn(chain.dual_averaging, settings,
                                                     static_cast<fp_t>(chain.dual_averaging_count),
                                                     std::min(1.0, accept_stat));
}

void settle_step_size(chain_t& chain)
{
    chain.step_size = internal::dual_averaging_final_step_size(chain.dual_averaging);
}

fp_t transition_step_size(chain_t& chain)
{
    constexpr fp_t jitter = 0.2;
    if (chain_in_warmup(chain)) {
        return chain.step_size;
    }
    return chain.step_size * (1.0 + jitter * (2.0 * runif(chain.engine) - 1.0));
}

}  // namespace mcmc::chain
