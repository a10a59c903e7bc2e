#include "mcmc/chain/leapfrog.hpp"

#include <cmath>
#include <cstring>

#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/lanes.hpp"
#include "mcmc/chain/u_turn.hpp"

namespace mcmc::chain {

namespace {

// The first half of a leap-frog step in one pass for the unit and (Diag) diagonal metrics:
// p = p_from + half * g, then q = q_from + epsilon * M^-1 p, each grouped as its vector form.
// The "from" buffers are (q, p) themselves but for a doubling's first leaf, so no __restrict.
template <bool Diag>
void kick_drift(int64_t d, fp_t half, fp_t epsilon, const leaf_start_t& from, fp_t* q, fp_t* p, const fp_t* m)
{
    const fp_t* q0 = from.q;
    const fp_t* p0 = from.p;
    const fp_t* g = from.grad;
    const int64_t tail = for_each_pair(d, [&](int64_t i) {
        const lanes_t p2 = lanes_in_t(p0 + i) + half * lanes_in_t(g + i);
        lanes_out_t(p + i) = p2;
        if (Diag) {
            lanes_out_t(q + i) = lanes_in_t(q0 + i) + epsilon * (lanes_in_t(m + i) * p2);
        } else {
            lanes_out_t(q + i) = lanes_in_t(q0 + i) + epsilon * p2;
        }
    });
    if (tail < d) {
        const fp_t p1 = p0[tail] + half * g[tail];
        p[tail] = p1;
        q[tail] = q0[tail] + epsilon * (Diag ? m[tail] * p1 : p1);
    }
}

// The momentum's closing half-step with the leaf's bookkeeping in one pass: v = M^-1 p (m the
// diagonal for Diag, else the unit metric), the copies of p and v, and p . v. For Pair (the leaf
// ends a subtree of two leaves) the pair's summed momentum and its two U-turn sums take the place
// of the (p_beg, v_beg) copies, in the order and grouping of merge_no_u_turn<true>.
template <bool Diag, bool WithEnd, bool Pair>
fp_t close_leaf(int64_t d, fp_t half, fp_t* __restrict p, fp_t* __restrict v, const fp_t* __restrict g,
                const fp_t* __restrict m, const leaf_copies_t& to)
{
    fp_t* __restrict pb = to.p_beg;
    fp_t* __restrict vb = to.v_beg;
    fp_t* __restrict pe = to.p_end;
    fp_t* __restrict ve = to.v_end;
    const fp_t* __restrict pf = to.p_first;
    const fp_t* __restrict vf = to.v_first;
    fp_t* __restrict rho = to.rho;
    lanes_t sum = lanes_t::Zero();
    lanes_t at_last = lanes_t::Zero();   // v . rho at this leaf's (the last) velocity
    lanes_t at_first = lanes_t::Zero();  // and at the first leaf's
    const int64_t tail = for_each_pair(d, [&](int64_t i) {
        const lanes_t p2 = lanes_in_t(p + i) + half * lanes_in_t(g + i);
        const lanes_t v2 = Diag ? lanes_t(lanes_in_t(m + i) * p2) : p2;
        lanes_out_t(p + i) = p2;
        lanes_out_t(v + i) = v2;
        if (Pair) {
            const lanes_t whole = lanes_in_t(pf + i) + p2;
            lanes_out_t(rho + i) = whole;
            at_last += v2 * whole;
            at_first += lanes_in_t(vf + i) * whole;
        } else {
            lanes_out_t(pb + i) = p2;
            lanes_out_t(vb + i) = v2;
        }
        if (WithEnd) {
            lanes_out_t(pe + i) = p2;
            lanes_out_t(ve + i) = v2;
        }
        sum += p2 * v2;
    });
    fp_t even = sum(0);
    fp_t last = at_last(0);
    fp_t first = at_first(0);
    if (tail < d) {
        const fp_t p0 = p[tail] + half * g[tail];
        const fp_t v0 = Diag ? m[tail] * p0 : p0;
        p[tail] = p0;
        v[tail] = v0;
        if (Pair) {
            const fp_t whole = pf[tail] + p0;
            rho[tail] = whole;
            last += v0 * whole;
            first += vf[tail] * whole;
        } else {
            pb[tail] = p0;
            vb[tail] = v0;
        }
        if (WithEnd) {
            pe[tail] = p0;
            ve[tail] = v0;
        }
        even += p0 * v0;
    }
    if (Pair) {
        *to.no_u_turn = last + at_last(1) > 0.0 && first + at_first(1) > 0.0;
    }
    return even + sum(1);
}

// A metric that acts coordinate by coordinate (unit, diag): both halves in fused loops.
template <bool Diag>
fp_t elementwise_leaf(const target_view_t& target, phase_point_t& z, fp_t epsilon, const leaf_copies_t& to,
                      const fp_t* m)
{
    const int64_t d = z.p.size();
    const fp_t half = 0.5 * epsilon;
    const leaf_start_t own{z.q.data(), z.p.data(), z.grad.data()};
    kick_drift<Diag>(d, half, epsilon, to.from != nullptr ? *to.from : own, z.q.data(), z.p.data(), m);
    z.lp = unconstrained_log_density(target, z.q, z.grad);
    fp_t* p = z.p.data();
    fp_t* v = z.velocity.data();
    const fp_t* g = z.grad.data();
    const bool with_end = to.p_end != nullptr;
    if (to.p_first != nullptr) {
        return with_end ? close_leaf<Diag, true, true>(d, half, p, v, g, m, to)
                        : close_leaf<Diag, false, true>(d, half, p, v, g, m, to);
    }
    return with_end ? close_leaf<Diag, true, false>(d, half, p, v, g, m, to)
                    : close_leaf<Diag, false, false>(d, half, p, v, g, m, to);
}

// Any other metric, through its velocity.
fp_t general_leaf(const metric_t& metric, const target_view_t& target, phase_point_t& z, fp_t epsilon,
                  const leaf_copies_t& to)
{
    const int64_t d = z.p.size();
    const fp_t half = 0.5 * epsilon;
    if (to.from != nullptr) {
        const auto from = [d](const fp_t* x) { return Eigen::Map<const ColVec_t>(x, d); };
        z.p = from(to.from->p) + half * from(to.from->grad);
        set_velocity(metric, z.p, z.velocity);
        z.q = from(to.from->q) + epsilon * z.velocity;
    } else {
        z.p += half * z.grad;
        set_velocity(metric, z.p, z.velocity);
        z.q += epsilon * z.velocity;
    }
    z.lp = unconstrained_log_density(target, z.q, z.grad);
    z.p += half * z.grad;
    set_velocity(metric, z.p, z.velocity);
    const auto copy = [d](const ColVec_t& from, fp_t* to_ptr) {
        if (to_ptr != nullptr) {
            std::memcpy(to_ptr, from.data(), sizeof(fp_t) * static_cast<size_t>(d));
        }
    };
    if (to.p_first != nullptr) {
        *to.no_u_turn = merge_no_u_turn<true>(
            d, merge_t{to.v_first, z.velocity.data(), to.p_first, z.p.data(), nullptr, nullptr, nullptr, nullptr},
            to.rho);
    } else {
        copy(z.p, to.p_beg);
        copy(z.velocity, to.v_beg);
    }
    copy(z.p, to.p_end);
    copy(z.velocity, to.v_end);
    return z.p.dot(z.velocity);
}

}  // namespace

fp_t hamiltonian(fp_t lp, const ColVec_t& p, const ColVec_t& velocity)
{
    const fp_t h = -lp + 0.5 * p.dot(velocity);
    return std::isnan(h) ? posinf : h;
}

fp_t hamiltonian(const phase_point_t& z)
{
    return hamiltonian(z.lp, z.p, z.velocity);
}

fp_t leapfrog_leaf(const metric_t& metric, const target_view_t& target, phase_point_t& z, fp_t epsilon,
                   const leaf_copies_t& to)
{
    fp_t two_kinetic;
    if (!acts_elementwise(metric)) {
        two_kinetic = general_leaf(metric, target, z, epsilon, to);
    } else if (const fp_t* m = elementwise_inverse_metric(metric)) {
        two_kinetic = elementwise_leaf<true>(target, z, epsilon, to, m);
    } else {
        two_kinetic = elementwise_leaf<false>(target, z, epsilon, to, nullptr);
    }
    const fp_t h = -z.lp + 0.5 * two_kinetic;
    return std::isnan(h) ? posinf : h;
}

}  // namespace mcmc::chain
