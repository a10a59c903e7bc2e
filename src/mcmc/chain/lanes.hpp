// Two adjacent coordinates (an even one and the odd one after it) as one fixed-size array, so
// the trajectory's loops run in SSE2 registers on x86-64 while each lane keeps its own fixed
// order of operations: a dot product sums its even and odd coordinates apart and adds the two
// at the end.
#pragma once

#include <cstdint>

#include <Eigen/Core>

namespace mcmc::chain {

using lanes_t = Eigen::Array2d;
using lanes_in_t = Eigen::Map<const lanes_t>;
using lanes_out_t = Eigen::Map<lanes_t>;

// Calls pair(i) for i = 0, 2, 4, ... while i + 1 < d, in that order, and returns the first
// coordinate left (d - 1 when d is odd, else d). Two pairs per trip halve the loop's own
// instructions; the order of the calls, hence of every sum, is that of the plain loop.
template <class Pair>
inline __attribute__((always_inline)) int64_t for_each_pair(int64_t d, Pair&& pair)
{
    int64_t i = 0;
    for (; i + 3 < d; i += 4) {
        pair(i);
        pair(i + 2);
    }
    if (i + 1 < d) {
        pair(i);
        i += 2;
    }
    return i;
}

}  // namespace mcmc::chain
