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

bool welford_stays_finite(const welford_t& w, const ColVec_t& x)
{
    constexpr fp_t largest_sum = 1e300;
    const fp_t n = static_cast<fp_t>(w.n + 1);
    const bool dense = welford_is_dense(w);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t delta = x(i) - w.mean(i);
        const fp_t mean = w.mean(i) + delta / n;
        const fp_t m2 = (dense ? w.m2_dense(i, i) : w.m2_diag(i)) + delta * (x(i) - mean);
        if (!(std::abs(mean) <= largest_sum && m2 <= largest_sum)) {
            return false;
        }
    }
    return true;
}

void welford_add(welford_t& w, const ColVec_t& x)
{
    ++w.n;
    const fp_t n = static_cast<fp_t>(w.n);
    if (welford_is_dense(w)) {
        const ColVec_t delta = x - w.mean;  // O(d) beside the O(d^2) update
        w.mean += delta / n;
        w.m2_dense.noalias() += (x - w.mean) * delta.transpose();
        return;
    }
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t delta = x(i) - w.mean(i);
        w.mean(i) += delta / n;
        w.m2_diag(i) += delta * (x(i) - w.mean(i));
    }
}

}  // namespace mcmc::chain
