// Two adjacent coordinates (an even one and the odd one after it) as one fixed-size array, so
// the trajectory's loops run in SSE2 registers on x86-64 while each lane keeps its own fixed
// order of operations: a dot product sums its even and odd coordinates apart and adds the two
// at the end.
#pragma once

#include <Eigen/Core>

namespace mcmc::chain {

using lanes_t = Eigen::Array2d;
using lanes_in_t = Eigen::Map<const lanes_t>;
using lanes_out_t = Eigen::Map<lanes_t>;

}  // namespace mcmc::chain
