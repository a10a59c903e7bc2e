// Welford's running mean and sum of squared deviations, coordinate-wise (diagonal form) or as a
// full matrix (dense form): one pass, no stored draws, stable where the naive sums cancel.
#pragma once

#include <cstdint>

#include "misc/mcmc_structs.hpp"

namespace mcmc::chain {

// m2_diag holds the diagonal form's sums and m2_dense the dense form's; the other stays empty.
struct welford_t {
    uint64_t n = 0;
    ColVec_t mean;
    ColVec_t m2_diag;
    Mat_t m2_dense;
};

// What adding one observation would make of an estimator's mean and diagonal sums, computed
// aside so that it is checked before it is kept. Scratch: sized at its first use, then reused.
struct welford_staged_t {
    ColVec_t mean;
    ColVec_t m2_diag;  // the diagonal form's sums, or the dense form's diagonal
};

// Empties w for d coordinates in the given form.
void welford_reset(welford_t& w, int64_t d, bool dense);

// Computes adding x to w into staged, in one pass, and says whether every sum stays finite with
// room to spare: a point or gradient beyond about 1e150 would overflow the squares, and a chain
// state holding an infinite sum is refused when read back. For the dense form its diagonal
// bounds the rest (the sums are a scatter matrix).
bool welford_stage(const welford_t& w, const ColVec_t& x, welford_staged_t& staged);

// Keeps the staged addition of x: the staged vectors are swapped in (staged keeps the old ones as
// scratch), and the dense form's matrix is updated from them.
void welford_commit(welford_t& w, const ColVec_t& x, welford_staged_t& staged);

inline bool welford_is_dense(const welford_t& w)
{
    return w.m2_dense.size() > 0;
}

}  // namespace mcmc::chain
