#include "mcmc/chain/welford.hpp"

#include <cmath>

namespace mcmc::chain {

void welford_reset(welford_t& w, int64_t d, bool dense)
{
    w.n = 0;
    w.mean = ColVec_t::Zero(d);
    w.m2_diag = dense ? ColVec_t() : ColVec_t::Zero(d);
    w.m2_dense = dense ? Mat_t::Zero(d, d) : Mat_t();
}

bool welford_stage(const welford_t& w, const ColVec_t& x, welford_staged_t& staged)
{
    constexpr fp_t largest_sum = 1e300;
    const fp_t n = static_cast<fp_t>(w.n + 1);
    const bool dense = welford_is_dense(w);
    staged.mean.resize(x.size());  // no allocation once sized
    staged.m2_diag.resize(x.size());
    bool finite = true;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t delta = x(i) - w.mean(i);
        const fp_t mean = w.mean(i) + delta / n;
        const fp_t m2 = (dense ? w.m2_dense(i, i) : w.m2_diag(i)) + delta * (x(i) - mean);
        staged.mean(i) = mean;
        staged.m2_diag(i) = m2;
        finite = finite && std::abs(mean) <= largest_sum && m2 <= largest_sum;
    }
    return finite;
}

void welford_commit(welford_t& w, const ColVec_t& x, welford_staged_t& staged)
{
    ++w.n;
    w.mean.swap(staged.mean);  // staged.mean now holds the old mean
    if (!welford_is_dense(w)) {
        w.m2_diag.swap(staged.m2_diag);
        return;
    }
    // The scatter's update, its two factors written into the staged vectors (scratch now).
    staged.m2_diag = x - staged.mean;  // the deviation from the old mean
    staged.mean = x - w.mean;          // and from the new one
    w.m2_dense.noalias() += staged.mean * staged.m2_diag.transpose();
}

}  // namespace mcmc::chain
