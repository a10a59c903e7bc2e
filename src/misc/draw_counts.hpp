// The run-length check shared by the engine entries, done before any kernel call or random draw.
#pragma once

#include <cstddef>

namespace mcmc {

// n_burnin_draws + n_keep_draws, the number of iterations of a run. std::invalid_argument when
// the kept count cannot be a matrix row count (above PTRDIFF_MAX) or the sum does not fit in a
// size_t: the run would otherwise write rows that do not exist or return rows never written.
size_t checked_total_draws(size_t n_burnin_draws, size_t n_keep_draws);

}  // namespace mcmc
