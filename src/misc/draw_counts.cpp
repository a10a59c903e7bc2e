/*
 * Validates the two draw counts of a run and adds them, throwing before a sum could wrap around.
 */
#include "misc/draw_counts.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

size_t checked_total_draws(size_t n_burnin_draws, size_t n_keep_draws)
{
    // The messages name the counts as the Python objects do, so either path reads the same.
    constexpr auto max_rows = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max());
    // Only the kept draws become matrix rows, so only they must fit Eigen's signed index type.
    if (n_keep_draws > max_rows) {
        throw std::invalid_argument("n_samples must be at most " + std::to_string(max_rows) + ", got "
                                    + std::to_string(n_keep_draws) + ".");
    }
    // Written as a subtraction because the sum itself would wrap silently; the right side cannot
    // go below zero. With 10 kept draws, a burn-in of the maximum minus 10 still passes.
    if (n_burnin_draws > std::numeric_limits<size_t>::max() - n_keep_draws) {
        throw std::invalid_argument("n_burnin + n_samples must be at most "
                                    + std::to_string(std::numeric_limits<size_t>::max()) + ", got "
                                    + std::to_string(n_burnin_draws) + " + " + std::to_string(n_keep_draws) + ".");
    }
    return n_burnin_draws + n_keep_draws;
}

}  // namespace mcmc
