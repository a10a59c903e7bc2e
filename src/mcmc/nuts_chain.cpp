// The production NUTS (multinomial trajectories with the generalised no-U-turn criterion;
// Betancourt 2017, "A Conceptual Introduction to Hamiltonian Monte Carlo", appendix A) and its
// windowed warm-up of step size and metric.
#include "mcmc/nuts_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "misc/determine_bounds_type.hpp"
#include "misc/log_jacobian.hpp"
#include "misc/transform_vals.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace {

using internal::phase_point_t;
using internal::tree_level_t;
using internal::welford_t;

constexpr uint64_t init_buffer_default = 75;
constexpr uint64_t term_buffer_default = 50;
constexpr uint64_t base_window_default = 25;
// Below this many warm-up iterations only the step size adapts.
constexpr uint64_t min_warmup_for_metric = 20;
// Draws a draws-and-gradients estimate needs before it replaces the metric mid-window.
constexpr uint64_t min_draws_for_update = 10;

fp_t log_sum_exp(fp_t a, fp_t b)
{
    if (a == neginf) {
        return b;
    }
    if (b == neginf) {
        return a;
    }
    // Log weights are finite here, so the larger one's term exp(0) is exactly 1 and needs no call.
    if (a >= b) {
        return a + std::log(1.0 + std::exp(b - a));
    }
    return b + std::log(std::exp(a - b) + 1.0);
}

// ------------------------------------------------------------------------------------------
// The target in the unconstrained space.

// x = inv_transform(q) per coordinate: dx/dq and d(log-Jacobian)/dq for the force.
void jacobian_terms(fp_t q, int code, fp_t lb, fp_t ub, fp_t& dx_dq, fp_t& dlogjac_dq)
{
    switch (code) {
        case 2:
            dx_dq = std::exp(q);
            dlogjac_dq = 1.0;
            return;
        case 3:
            dx_dq = std::exp(-q);
            dlogjac_dq = -1.0;
            return;
        case 4: {
            // Logistic s(q) in the form that never overflows.
            const fp_t e = std::exp(-std::fabs(q));
            const fp_t s = q >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
            dx_dq = (ub - lb) * (s * (1.0 - s));
            dlogjac_dq = 1.0 - 2.0 * s;
            return;
        }
        default:
            dx_dq = 1.0;
            dlogjac_dq = 0.0;
    }
}

// The box transform's back-map can land a rounding step outside a bound (lb - eps far out in
// the tails of a two-sided bound); the target is only ever asked about its open box.
void keep_inside_bounds(const chain_t& chain, ColVec_t& x)
{
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const fp_t lb = chain.config.lower_bounds(i);
        const fp_t ub = chain.config.upper_bounds(i);
        if (!(x(i) > lb)) {
            x(i) = std::nextafter(lb, posinf);
        }
        if (!(x(i) < ub)) {
            x(i) = std::nextafter(ub, neginf);
        }
    }
}

// The target's point for an unconstrained q, written into x without reallocating it.
void to_constrained(const chain_t& chain, const ColVec_t& q, ColVec_t& x)
{
    inv_transform(q, chain.bounds_type, chain.config.lower_bounds, chain.config.upper_bounds, x);
    keep_inside_bounds(chain, x);
}

// ------------------------------------------------------------------------------------------
// Metric: velocity M^-1 p, kinetic energy, momentum draws.

void set_velocity(const chain_t& chain, phase_point_t& z)
{
    switch (chain.config.metric) {
        case metric_kind_t::unit:
            z.velocity = z.p;
            return;
        case metric_kind_t::diag:
            z.velocity = chain.inv_metric_diag.cwiseProduct(z.p);
            return;
        case metric_kind_t::dense:
            z.velocity.noalias() = chain.inv_metric_dense * z.p;
            return;
    }
}

// H = -log p(q) + p . M^-1 p / 2; NaN counts as +inf (a divergence).
fp_t hamiltonian(const phase_point_t& z)
{
    const fp_t h = -z.lp + 0.5 * z.p.dot(z.velocity);
    return std::isnan(h) ? posinf : h;
}

// p ~ N(0, M): p = z for unit, z / sqrt(M^-1_ii) for diag, L^-T z for dense (M^-1 = L L^T).
// One normal distribution object serves the whole vector, so its polar method's spare value
// is used rather than thrown away.
void draw_momentum(chain_t& chain, phase_point_t& z)
{
    std::normal_distribution<fp_t> standard_normal(0.0, 1.0);
    for (Eigen::Index i = 0; i < z.p.size(); ++i) {
        z.p(i) = standard_normal(chain.engine);
    }
    switch (chain.config.metric) {
        case metric_kind_t::unit:
            break;
        case metric_kind_t::diag:
            z.p = z.p.cwiseQuotient(chain.inv_metric_diag.cwiseSqrt());
            break;
        case metric_kind_t::dense:
            chain.inv_metric_chol.transpose().triangularView<Eigen::Upper>().solveInPlace(z.p);
            break;
    }
    set_velocity(chain, z);
}

// Two adjacent coordinates (an even one and the odd one after it) as one fixed-size array, so
// the loops below run in SSE2 registers on x86-64 while each lane keeps its own fixed order of
// operations: a dot product sums its even and odd coordinates apart and adds the two at the end.
using lanes_t = Eigen::Array2d;
using lanes_in_t = Eigen::Map<const lanes_t>;
using lanes_out_t = Eigen::Map<lanes_t>;

// The first half of a leap-frog step in one pass for the unit and (Diag) diagonal metrics:
// p += half * grad, then q += epsilon * M^-1 p, each grouped as its vector form.
template <bool Diag>
void kick_drift(int64_t d, fp_t half, fp_t epsilon, fp_t* __restrict q, fp_t* __restrict p,
                const fp_t* __restrict g, const fp_t* __restrict m)
{
    int64_t i = 0;
    for (; i + 1 < d; i += 2) {
        const lanes_t p2 = lanes_in_t(p + i) + half * lanes_in_t(g + i);
        lanes_out_t(p + i) = p2;
        if (Diag) {
            lanes_out_t(q + i) = lanes_in_t(q + i) + epsilon * (lanes_in_t(m + i) * p2);
        } else {
            lanes_out_t(q + i) = lanes_in_t(q + i) + epsilon * p2;
        }
    }
    if (i < d) {
        const fp_t p0 = p[i] + half * g[i];
        p[i] = p0;
        q[i] = q[i] + epsilon * (Diag ? m[i] * p0 : p0);
    }
}

// Where a leaf's momentum and velocity go besides its phase point: into (p_beg, v_beg) always
// (it may be its subtree's first leaf), and into (p_end, v_end) when it ends the first half of a
// subtree, in place of a copy after that half.
struct leaf_copies_t {
    fp_t* p_beg;
    fp_t* v_beg;
    fp_t* p_end;  // null when no first half ends at this leaf
    fp_t* v_end;
};

// The momentum's closing half-step with the leaf's bookkeeping in one pass: v = M^-1 p (m the
// diagonal for Diag, else the unit metric), the copies of p and v, and p . v.
template <bool Diag, bool WithEnd>
fp_t close_leaf(int64_t d, fp_t half, fp_t* __restrict p, fp_t* __restrict v, const fp_t* __restrict g,
                const fp_t* __restrict m, fp_t* __restrict pb, fp_t* __restrict vb, fp_t* __restrict pe,
                fp_t* __restrict ve)
{
    lanes_t sum = lanes_t::Zero();
    int64_t i = 0;
    for (; i + 1 < d; i += 2) {
        const lanes_t p2 = lanes_in_t(p + i) + half * lanes_in_t(g + i);
        const lanes_t v2 = Diag ? lanes_t(lanes_in_t(m + i) * p2) : p2;
        lanes_out_t(p + i) = p2;
        lanes_out_t(v + i) = v2;
        lanes_out_t(pb + i) = p2;
        lanes_out_t(vb + i) = v2;
        if (WithEnd) {
            lanes_out_t(pe + i) = p2;
            lanes_out_t(ve + i) = v2;
        }
        sum += p2 * v2;
    }
    fp_t even = sum(0);
    if (i < d) {
        const fp_t p0 = p[i] + half * g[i];
        const fp_t v0 = Diag ? m[i] * p0 : p0;
        p[i] = p0;
        v[i] = v0;
        pb[i] = p0;
        vb[i] = v0;
        if (WithEnd) {
            pe[i] = p0;
            ve[i] = v0;
        }
        even += p0 * v0;
    }
    return even + sum(1);
}

// One leap-frog step of z, then the leaf's copies of its momentum and velocity. Returns H at
// the new point; NaN counts as +inf (a divergence).
fp_t leapfrog_leaf(chain_t& chain, const target_t& target, phase_point_t& z, fp_t epsilon, const leaf_copies_t& to)
{
    const int64_t d = z.p.size();
    const fp_t half = 0.5 * epsilon;
    const metric_kind_t metric = chain.config.metric;
    const fp_t* m = metric == metric_kind_t::diag ? chain.inv_metric_diag.data() : nullptr;
    if (metric == metric_kind_t::dense) {
        z.p += half * z.grad;
        z.velocity.noalias() = chain.inv_metric_dense * z.p;
        z.q += epsilon * z.velocity;
    } else if (m != nullptr) {
        kick_drift<true>(d, half, epsilon, z.q.data(), z.p.data(), z.grad.data(), m);
    } else {
        kick_drift<false>(d, half, epsilon, z.q.data(), z.p.data(), z.grad.data(), m);
    }
    z.lp = internal::unconstrained_log_density(chain, target, z.q, z.grad);
    fp_t two_kinetic;
    fp_t* p = z.p.data();
    fp_t* v = z.velocity.data();
    const fp_t* g = z.grad.data();
    if (metric == metric_kind_t::dense) {
        z.p += half * z.grad;
        set_velocity(chain, z);
        const auto copy = [d](const ColVec_t& from, fp_t* to_ptr) {
            if (to_ptr != nullptr) {
                std::memcpy(to_ptr, from.data(), sizeof(fp_t) * static_cast<size_t>(d));
            }
        };
        copy(z.p, to.p_beg);
        copy(z.velocity, to.v_beg);
        copy(z.p, to.p_end);
        copy(z.velocity, to.v_end);
        two_kinetic = z.p.dot(z.velocity);
    } else if (m != nullptr) {
        two_kinetic = to.p_end != nullptr
                          ? close_leaf<true, true>(d, half, p, v, g, m, to.p_beg, to.v_beg, to.p_end, to.v_end)
                          : close_leaf<true, false>(d, half, p, v, g, m, to.p_beg, to.v_beg, nullptr, nullptr);
    } else {
        two_kinetic = to.p_end != nullptr
                          ? close_leaf<false, true>(d, half, p, v, g, m, to.p_beg, to.v_beg, to.p_end, to.v_end)
                          : close_leaf<false, false>(d, half, p, v, g, m, to.p_beg, to.v_beg, nullptr, nullptr);
    }
    const fp_t h = -z.lp + 0.5 * two_kinetic;
    return std::isnan(h) ? posinf : h;
}

// ------------------------------------------------------------------------------------------
// Trajectory.

// Two adjacent pieces of a trajectory, "init" before "final" in the direction of travel, as the
// no-U-turn checks of their merge see them: the whole's first and last velocities, each piece's
// summed momentum, and the momenta and velocities either side of the seam.
struct merge_t {
    const fp_t* v_first;
    const fp_t* v_last;
    const fp_t* rho_init;
    const fp_t* rho_final;
    const fp_t* p_init_end;
    const fp_t* v_init_end;
    const fp_t* p_final_beg;
    const fp_t* v_final_beg;
};

// Writes the whole's summed momentum to rho_out and returns whether it makes no U-turn: both
// end velocities point along it and, unless whole_only, along it each piece extended by the
// other's neighbouring leaf (the checks across the seam), all in one pass.
template <bool WholeOnly>
bool merge_no_u_turn(int64_t d, const merge_t& mg, fp_t* __restrict rho_out)
{
    const fp_t* __restrict vf = mg.v_first;
    const fp_t* __restrict vl = mg.v_last;
    const fp_t* __restrict ri = mg.rho_init;
    const fp_t* __restrict rf = mg.rho_final;
    const fp_t* __restrict pie = mg.p_init_end;
    const fp_t* __restrict vie = mg.v_init_end;
    const fp_t* __restrict pfb = mg.p_final_beg;
    const fp_t* __restrict vfb = mg.v_final_beg;
    // [0] and [1]: the whole at its last and first velocity; [2] and [3]: the init piece plus the
    // final's first leaf, at that leaf's and the first velocity; [4] and [5]: the final piece plus
    // the init's last leaf, at the last velocity and that leaf's.
    constexpr int n_sums = WholeOnly ? 2 : 6;
    lanes_t sums[n_sums];
    for (lanes_t& s : sums) {
        s.setZero();
    }
    int64_t i = 0;
    for (; i + 1 < d; i += 2) {
        const lanes_t whole = lanes_in_t(ri + i) + lanes_in_t(rf + i);
        lanes_out_t(rho_out + i) = whole;
        sums[0] += lanes_in_t(vl + i) * whole;
        sums[1] += lanes_in_t(vf + i) * whole;
        if constexpr (!WholeOnly) {
            const lanes_t init_plus = lanes_in_t(ri + i) + lanes_in_t(pfb + i);
            const lanes_t final_plus = lanes_in_t(rf + i) + lanes_in_t(pie + i);
            sums[2] += lanes_in_t(vfb + i) * init_plus;
            sums[3] += lanes_in_t(vf + i) * init_plus;
            sums[4] += lanes_in_t(vl + i) * final_plus;
            sums[5] += lanes_in_t(vie + i) * final_plus;
        }
    }
    fp_t total[n_sums];
    for (int k = 0; k < n_sums; ++k) {
        total[k] = sums[k](0);
    }
    if (i < d) {
        const fp_t whole = ri[i] + rf[i];
        rho_out[i] = whole;
        total[0] += vl[i] * whole;
        total[1] += vf[i] * whole;
        if constexpr (!WholeOnly) {
            const fp_t init_plus = ri[i] + pfb[i];
            const fp_t final_plus = rf[i] + pie[i];
            total[2] += vfb[i] * init_plus;
            total[3] += vf[i] * init_plus;
            total[4] += vl[i] * final_plus;
            total[5] += vie[i] * final_plus;
        }
    }
    for (int k = 0; k < n_sums; ++k) {
        if (!(total[k] + sums[k](1) > 0.0)) {
            return false;
        }
    }
    return true;
}

struct transition_t {
    fp_t H0 = 0.0;
    fp_t epsilon = 0.0;
    uint64_t n_leapfrog = 0;
    fp_t sum_metro_prob = 0.0;
    bool divergent = false;
};

void take_sample(internal::sample_point_t& to, const phase_point_t& z, fp_t h)
{
    to.q = z.q;
    to.grad = z.grad;
    to.lp = z.lp;
    to.h = h;
}

// Extends z by a subtree of 2^depth leap-frog steps in direction sign. Its first leaf's momentum
// and velocity go to copies.p_beg and copies.v_beg, its last leaf's also to copies.p_end and
// copies.v_end when those are set, and for depth >= 1 its summed momentum to rho_out (a single
// leaf's is its p_beg); its last leaf is z itself. Each leaf joins the running multinomial
// choice of the top-level subtree (log weight log_sum_weight, choice propose): a leaf replaces
// the choice with probability weight / (weights so far), which samples the subtree's leaves in
// proportion to their weights. Returns false when the subtree diverged or turned back.
bool build_tree(chain_t& chain, const target_t& target, transition_t& tr, int depth, fp_t sign,
                phase_point_t& z, const leaf_copies_t& copies, fp_t* rho_out, fp_t& log_sum_weight,
                internal::sample_point_t& propose)
{
    if (depth == 0) {
        const fp_t h = leapfrog_leaf(chain, target, z, sign * tr.epsilon, copies);
        ++tr.n_leapfrog;
        const fp_t delta = tr.H0 - h;  // log weight of the leaf relative to the start
        if (-delta > chain.config.max_energy_error) {
            tr.divergent = true;
            return false;
        }
        tr.sum_metro_prob += delta > 0.0 ? 1.0 : std::exp(delta);
        const fp_t log_sum_weight_new = log_sum_exp(log_sum_weight, delta);
        if (log_sum_weight == neginf || runif(chain.engine) < std::exp(delta - log_sum_weight_new)) {
            take_sample(propose, z, h);
        }
        log_sum_weight = log_sum_weight_new;
        return true;
    }

    tree_level_t& lv = chain.workspace.levels[static_cast<size_t>(depth)];
    // Two single leaves need only the whole-subtree check (the other two coincide with it), so
    // only deeper subtrees keep the end of their first half.
    const bool two_leaves = depth == 1;
    const leaf_copies_t init_copies{copies.p_beg, copies.v_beg, two_leaves ? nullptr : lv.p_init_end.data(),
                                    two_leaves ? nullptr : lv.p_sharp_init_end.data()};
    if (!build_tree(chain, target, tr, depth - 1, sign, z, init_copies, lv.rho_init.data(), log_sum_weight,
                    propose)) {
        return false;
    }
    const leaf_copies_t final_copies{lv.p_final_beg.data(), lv.p_sharp_final_beg.data(), copies.p_end,
                                     copies.v_end};
    if (!build_tree(chain, target, tr, depth - 1, sign, z, final_copies, lv.rho_final.data(), log_sum_weight,
                    propose)) {
        return false;
    }
    const int64_t d = z.p.size();
    if (two_leaves) {
        return merge_no_u_turn<true>(d,
                                     merge_t{copies.v_beg, z.velocity.data(), copies.p_beg, lv.p_final_beg.data(),
                                             nullptr, nullptr, nullptr, nullptr},
                                     rho_out);
    }
    return merge_no_u_turn<false>(
        d,
        merge_t{copies.v_beg, z.velocity.data(), lv.rho_init.data(), lv.rho_final.data(), lv.p_init_end.data(),
                lv.p_sharp_init_end.data(), lv.p_final_beg.data(), lv.p_sharp_final_beg.data()},
        rho_out);
}

struct draw_stats_t {
    fp_t step_size = 0.0;
    int64_t tree_depth = 0;
    int64_t n_steps = 0;
    bool divergent = false;
    fp_t energy = 0.0;
    fp_t acceptance = 0.0;
};

// One NUTS transition from the chain's point. The new point is left in workspace.sample; the
// chain's own point is untouched, so a throwing target leaves the chain as it was.
draw_stats_t transition(chain_t& chain, const target_t& target)
{
    internal::nuts_workspace_t& ws = chain.workspace;
    phase_point_t& fwd = ws.fwd;
    phase_point_t& bck = ws.bck;
    fwd.q = chain.q;
    fwd.grad = chain.grad;
    fwd.lp = chain.lp;
    draw_momentum(chain, fwd);
    bck = fwd;

    transition_t tr;
    tr.epsilon = chain.step_size;
    tr.H0 = hamiltonian(fwd);
    take_sample(ws.sample, fwd, tr.H0);
    // The seam buffers (p_fwd_bck and the like) need no start value: each doubling writes them
    // before its checks read them.
    ws.rho = fwd.p;

    fp_t log_sum_weight = 0.0;  // the start's weight exp(H0 - H0)
    int64_t depth = 0;
    while (depth < static_cast<int64_t>(chain.config.max_tree_depth)) {
        fp_t log_sum_weight_subtree = neginf;
        bool valid_subtree;
        // The old trajectory becomes one side of the new one; fwd and bck are its two ends.
        // The whole's summed momentum ws.rho is rewritten after the subtree: swapping it into
        // place spares a copy.
        if (runif(chain.engine) > 0.5) {
            ws.rho_bck.swap(ws.rho);
            ws.p_bck_fwd = fwd.p;
            ws.p_sharp_bck_fwd = fwd.velocity;
            valid_subtree = build_tree(chain, target, tr, static_cast<int>(depth), 1.0, fwd,
                                       leaf_copies_t{ws.p_fwd_bck.data(), ws.p_sharp_fwd_bck.data(), nullptr, nullptr},
                                       ws.rho_fwd.data(), log_sum_weight_subtree, ws.propose);
            if (depth == 0) {
                ws.rho_fwd = ws.p_fwd_bck;
            }
        } else {
            ws.rho_fwd.swap(ws.rho);
            ws.p_fwd_bck = bck.p;
            ws.p_sharp_fwd_bck = bck.velocity;
            valid_subtree = build_tree(chain, target, tr, static_cast<int>(depth), -1.0, bck,
                                       leaf_copies_t{ws.p_bck_fwd.data(), ws.p_sharp_bck_fwd.data(), nullptr, nullptr},
                                       ws.rho_bck.data(), log_sum_weight_subtree, ws.propose);
            if (depth == 0) {
                ws.rho_bck = ws.p_bck_fwd;
            }
        }
        if (!valid_subtree) {
            break;
        }
        ++depth;

        // Biased progressive sampling: the new subtree's choice wins with probability
        // min(1, its weight / the old trajectory's weight).
        if (log_sum_weight_subtree > log_sum_weight ||
            runif(chain.engine) < std::exp(log_sum_weight_subtree - log_sum_weight)) {
            std::swap(ws.sample, ws.propose);
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_sum_weight_subtree);

        const bool persist = merge_no_u_turn<false>(
            chain_dim(chain),
            merge_t{bck.velocity.data(), fwd.velocity.data(), ws.rho_bck.data(), ws.rho_fwd.data(),
                    ws.p_bck_fwd.data(), ws.p_sharp_bck_fwd.data(), ws.p_fwd_bck.data(), ws.p_sharp_fwd_bck.data()},
            ws.rho.data());
        if (!persist) {
            break;
        }
    }

    draw_stats_t stats;
    stats.step_size = chain.step_size;
    stats.tree_depth = depth;
    stats.n_steps = static_cast<int64_t>(tr.n_leapfrog);
    stats.divergent = tr.divergent;
    stats.acceptance = tr.n_leapfrog > 0 ? tr.sum_metro_prob / static_cast<fp_t>(tr.n_leapfrog) : 0.0;
    stats.energy = ws.sample.h;
    return stats;
}

// ------------------------------------------------------------------------------------------
// Warm-up.

// Doubles or halves the step size until one leap-frog step's acceptance crosses 0.8
// (Hoffman & Gelman 2014, algorithm 4), from the chain's point with fresh momenta.
void find_initial_step_size(chain_t& chain, const target_t& target)
{
    if (!(chain.step_size > 0.0) || chain.step_size > 1e7 || !std::isfinite(chain.step_size)) {
        return;
    }
    internal::nuts_workspace_t& ws = chain.workspace;
    phase_point_t& z = ws.fwd;
    const auto one_step_log_accept = [&]() {
        z.q = chain.q;
        z.grad = chain.grad;
        z.lp = chain.lp;
        draw_momentum(chain, z);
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

void welford_reset(welford_t& w, int64_t d, bool dense)
{
    w.n = 0;
    w.mean = ColVec_t::Zero(d);
    w.m2_diag = dense ? ColVec_t() : ColVec_t::Zero(d);
    w.m2_dense = dense ? Mat_t::Zero(d, d) : Mat_t();
}

void welford_add(welford_t& w, const ColVec_t& x)
{
    ++w.n;
    const fp_t n = static_cast<fp_t>(w.n);
    if (w.m2_dense.size() > 0) {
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

// Shrinks an estimate from n draws toward 1e-3 times the identity.
fp_t shrink_weight(uint64_t n)
{
    return static_cast<fp_t>(n) / (static_cast<fp_t>(n) + 5.0);
}

fp_t shrink_ridge(uint64_t n)
{
    return 1e-3 * (5.0 / (static_cast<fp_t>(n) + 5.0));
}

void set_dense_metric(chain_t& chain, const Mat_t& inv_metric)
{
    Eigen::LLT<Mat_t> llt(inv_metric);
    if (llt.info() != Eigen::Success) {
        return;  // keeps the previous metric; the regularised estimate is positive definite in practice
    }
    chain.inv_metric_dense = inv_metric;
    chain.inv_metric_chol = llt.matrixL();
}

// Stan's windowed estimate from the current window's draws.
void update_metric_from_window(chain_t& chain)
{
    const welford_t& w = chain.draws_estimator;
    const uint64_t n = w.n;
    if (n < 2) {
        return;
    }
    const fp_t denom = static_cast<fp_t>(n - 1);
    if (chain.config.metric == metric_kind_t::dense) {
        Mat_t cov = (shrink_weight(n) * (w.m2_dense / denom));
        cov.diagonal().array() += shrink_ridge(n);
        set_dense_metric(chain, cov);
    } else {
        chain.inv_metric_diag = (shrink_weight(n) * (w.m2_diag / denom)).array() + shrink_ridge(n);
    }
}

// Diagonal sqrt(var(x) / var(grad log p)) from the older pair of estimators.
void update_metric_from_draws_and_gradients(chain_t& chain)
{
    const welford_t& wx = chain.older_draws;
    const welford_t& wg = chain.older_grads;
    const uint64_t n = wx.n;
    if (n < min_draws_for_update) {
        return;
    }
    ColVec_t& m = chain.workspace.metric_candidate;
    m.resize(wx.mean.size());
    for (Eigen::Index i = 0; i < m.size(); ++i) {
        const fp_t var_x = wx.m2_diag(i) / static_cast<fp_t>(n - 1);
        const fp_t var_g = wg.m2_diag(i) / static_cast<fp_t>(n - 1);
        fp_t est = std::sqrt(var_x / var_g);
        if (!std::isfinite(est) || !(est > 0.0)) {
            est = var_x;  // a constant gradient says nothing about the scale
        }
        m(i) = std::min(std::max(shrink_weight(n) * est + shrink_ridge(n), 1e-10), 1e10);
    }
    chain.inv_metric_diag = m;
}

bool uses_draws_and_gradients(const chain_t& chain)
{
    return chain.config.metric == metric_kind_t::diag &&
           chain.config.adaptation == metric_adaptation_t::draws_and_gradients;
}

// First guess of the draws-and-gradients metric, before any draw: 1 / |grad log p| at the start
// (for a normal seen from a point at unit distance off its mode, its variance). It spares the
// first window most of the tiny steps that a unit metric forces on badly scaled targets.
void set_metric_from_start_gradient(chain_t& chain)
{
    for (Eigen::Index i = 0; i < chain.q.size(); ++i) {
        const fp_t magnitude = std::abs(chain.grad(i));
        chain.inv_metric_diag(i) = magnitude > 0.0 && std::isfinite(magnitude)
                                       ? std::min(std::max(1.0 / magnitude, 1e-6), 1e6)
                                       : 1.0;
    }
}

// Schedule of the slow windows for this warm-up length: initial buffer, doubling windows, a
// terminal buffer; short warm-ups shrink them to 15% / 75% / 10%.
void set_window_schedule(chain_t& chain)
{
    const uint64_t warmup = chain.config.warmup;
    chain.adapt_metric = chain.config.metric != metric_kind_t::unit && warmup >= min_warmup_for_metric;
    uint64_t init_buffer = init_buffer_default;
    uint64_t term_buffer = term_buffer_default;
    uint64_t base_window = base_window_default;
    if (init_buffer + base_window + term_buffer > warmup) {
        init_buffer = static_cast<uint64_t>(0.15 * static_cast<fp_t>(warmup));
        term_buffer = static_cast<uint64_t>(0.1 * static_cast<fp_t>(warmup));
        base_window = warmup - (init_buffer + term_buffer);
    }
    chain.init_buffer = init_buffer;
    chain.term_buffer = term_buffer;
    chain.window_size = base_window;
    chain.window_end = init_buffer + base_window - 1;
}

bool in_adaptation_window(const chain_t& chain, uint64_t it)
{
    return it >= chain.init_buffer && it + chain.term_buffer < chain.config.warmup;
}

bool at_window_end(const chain_t& chain, uint64_t it)
{
    return chain.adapt_metric && it == chain.window_end && it != chain.config.warmup;
}

// After the window ending at it: the next one doubles, and absorbs a following window that
// would not fit before the terminal buffer.
void compute_next_window(chain_t& chain, uint64_t it)
{
    const uint64_t last = chain.config.warmup - chain.term_buffer - 1;
    if (chain.window_end == last) {
        return;
    }
    chain.window_size *= 2;
    chain.window_end = it + chain.window_size;
    if (chain.window_end != last) {
        const uint64_t next_boundary = chain.window_end + 2 * chain.window_size;
        if (next_boundary >= chain.config.warmup - chain.term_buffer) {
            chain.window_end = last;
        }
    }
}

internal::dual_averaging_settings_t dual_averaging_settings(const chain_t& chain)
{
    internal::dual_averaging_settings_t s;
    s.target_accept = chain.config.target_accept;
    return s;
}

void restart_step_size_adaptation(chain_t& chain)
{
    chain.dual_averaging = internal::dual_averaging_start(chain.step_size);
    chain.dual_averaging_count = 0;
}

// Adaptation after warm-up iteration it, whose transition gave accept_stat.
void adapt(chain_t& chain, const target_t& target, uint64_t it, fp_t accept_stat)
{
    ++chain.dual_averaging_count;
    chain.step_size = internal::dual_averaging_learn(chain.dual_averaging, dual_averaging_settings(chain),
                                                     static_cast<fp_t>(chain.dual_averaging_count),
                                                     std::min(1.0, accept_stat));

    if (chain.adapt_metric && in_adaptation_window(chain, it)) {
        if (uses_draws_and_gradients(chain)) {
            welford_add(chain.older_draws, chain.q);
            welford_add(chain.older_grads, chain.grad);
            welford_add(chain.newer_draws, chain.q);
            welford_add(chain.newer_grads, chain.grad);
            update_metric_from_draws_and_gradients(chain);
        } else {
            welford_add(chain.draws_estimator, chain.q);
        }
    }
    if (at_window_end(chain, it)) {
        compute_next_window(chain, it);
        const int64_t d = chain_dim(chain);
        if (uses_draws_and_gradients(chain)) {
            // The older pair held the last two windows; the newer (this window) takes its place.
            chain.older_draws = chain.newer_draws;
            chain.older_grads = chain.newer_grads;
            welford_reset(chain.newer_draws, d, false);
            welford_reset(chain.newer_grads, d, false);
            update_metric_from_draws_and_gradients(chain);
        } else {
            update_metric_from_window(chain);
            welford_reset(chain.draws_estimator, d, chain.config.metric == metric_kind_t::dense);
        }
        find_initial_step_size(chain, target);
        restart_step_size_adaptation(chain);
    }
    if (it + 1 == chain.config.warmup) {
        chain.step_size = internal::dual_averaging_final_step_size(chain.dual_averaging);
    }
}

void write_row(const chain_t& chain, const chain_output_t& out, uint64_t row, const draw_stats_t& s)
{
    const int64_t d = chain_dim(chain);
    if (out.draws != nullptr) {
        fp_t* to = out.draws + row * static_cast<uint64_t>(d);
        if (chain.bounded) {
            const ColVec_t x = chain_point(chain);
            std::memcpy(to, x.data(), sizeof(fp_t) * static_cast<size_t>(d));
        } else {
            std::memcpy(to, chain.q.data(), sizeof(fp_t) * static_cast<size_t>(d));  // no allocation per draw
        }
    }
    if (out.lp != nullptr) out.lp[row] = chain.lp;
    if (out.step_size != nullptr) out.step_size[row] = s.step_size;
    if (out.tree_depth != nullptr) out.tree_depth[row] = s.tree_depth;
    if (out.n_steps != nullptr) out.n_steps[row] = s.n_steps;
    if (out.diverging != nullptr) out.diverging[row] = s.divergent ? 1 : 0;
    if (out.energy != nullptr) out.energy[row] = s.energy;
    if (out.acceptance != nullptr) out.acceptance[row] = s.acceptance;
}

// One iteration: transition, then adaptation while in warm-up.
draw_stats_t iterate(chain_t& chain, const target_t& target)
{
    const uint64_t it = chain.iteration;
    const bool warmup = it < chain.config.warmup;
    if (warmup && it == 0) {
        if (chain.adapt_metric && uses_draws_and_gradients(chain)) {
            set_metric_from_start_gradient(chain);
        }
        find_initial_step_size(chain, target);
    }
    const draw_stats_t stats = transition(chain, target);
    internal::sample_point_t& s = chain.workspace.sample;
    chain.q.swap(s.q);
    chain.grad.swap(s.grad);
    chain.lp = s.lp;
    if (warmup) {
        adapt(chain, target, it, stats.acceptance);
    }
    ++chain.iteration;
    return stats;
}

}  // namespace

namespace internal {

void allocate_workspace(chain_t& chain)
{
    const int64_t d = chain_dim(chain);
    internal::nuts_workspace_t& ws = chain.workspace;
    const auto point = [d](phase_point_t& z) {
        z.q.resize(d);
        z.p.resize(d);
        z.grad.resize(d);
        z.velocity.resize(d);
    };
    point(ws.fwd);
    point(ws.bck);
    for (internal::sample_point_t* s : {&ws.sample, &ws.propose}) {
        s->q.resize(d);
        s->grad.resize(d);
    }
    for (ColVec_t* v : {&ws.p_sharp_fwd_bck, &ws.p_sharp_bck_fwd, &ws.p_fwd_bck, &ws.p_bck_fwd, &ws.rho, &ws.rho_fwd,
                        &ws.rho_bck, &ws.x_constrained, &ws.grad_constrained}) {
        v->resize(d);
    }
    ws.levels.assign(static_cast<size_t>(chain.config.max_tree_depth) + 1, tree_level_t{});
    for (tree_level_t& lv : ws.levels) {
        for (ColVec_t* v : {&lv.p_sharp_init_end, &lv.p_init_end, &lv.rho_init, &lv.p_sharp_final_beg,
                            &lv.p_final_beg, &lv.rho_final}) {
            v->resize(d);
        }
    }
}

// Log density at q (log-Jacobian included) with its full unconstrained gradient in grad_out.
// A non-finite value gives -inf: the point is outside the support. A non-finite gradient
// makes the next energy NaN, which the trajectory treats as a divergence.
fp_t unconstrained_log_density(chain_t& chain, const target_t& target, const ColVec_t& q, ColVec_t& grad_out)
{
    ++chain.n_grad_evals;
    const int64_t d = chain_dim(chain);
    if (!chain.bounded) {
        // A non-finite gradient needs no check here: it makes the next energy NaN, a divergence.
        const fp_t lp = target.fn(d, q.data(), grad_out.data(), target.user_data);
        return std::isfinite(lp) ? lp : neginf;
    }
    internal::nuts_workspace_t& ws = chain.workspace;
    to_constrained(chain, q, ws.x_constrained);
    const fp_t lp = target.fn(d, ws.x_constrained.data(), ws.grad_constrained.data(), target.user_data);
    if (!std::isfinite(lp) || !ws.grad_constrained.allFinite()) {
        return neginf;
    }
    for (int64_t i = 0; i < d; ++i) {
        fp_t dx_dq = 1.0;
        fp_t dlogjac_dq = 0.0;
        jacobian_terms(q(i), chain.bounds_type(i), chain.config.lower_bounds(i), chain.config.upper_bounds(i), dx_dq,
                       dlogjac_dq);
        grad_out(i) = ws.grad_constrained(i) * dx_dq + dlogjac_dq;
    }
    const fp_t total =
        lp + log_jacobian(q, chain.bounds_type, chain.config.lower_bounds, chain.config.upper_bounds);
    return std::isfinite(total) && grad_out.allFinite() ? total : neginf;
}

}  // namespace internal

ColVec_t chain_point(const chain_t& chain)
{
    if (!chain.bounded) {
        return chain.q;
    }
    ColVec_t x;
    to_constrained(chain, chain.q, x);
    return x;
}

chain_t make_chain(const chain_config_t& config, const ColVec_t& x0, uint64_t seed, uint64_t chain_id,
                   const target_t& target)
{
    const int64_t d = x0.size();
    if (d == 0) {
        throw std::invalid_argument("The starting point is empty: give one value per coordinate.");
    }
    if (target.fn == nullptr) {
        throw std::invalid_argument("The target has no function: give a log-density-and-gradient function.");
    }
    if (config.max_tree_depth < 1 || config.max_tree_depth > 30) {
        throw std::invalid_argument("max_tree_depth must lie between 1 and 30, got " +
                                    std::to_string(config.max_tree_depth) + ".");
    }
    if (!(config.target_accept > 0.0 && config.target_accept < 1.0)) {
        throw std::invalid_argument("target_accept must lie strictly between 0 and 1, got " +
                                    std::to_string(config.target_accept) + ".");
    }
    if (!(config.initial_step_size > 0.0) || !std::isfinite(config.initial_step_size)) {
        throw std::invalid_argument("initial_step_size must be positive and finite, got " +
                                    std::to_string(config.initial_step_size) + ".");
    }
    const bool bounded = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;
    if (bounded && (config.lower_bounds.size() != d || config.upper_bounds.size() != d)) {
        throw std::invalid_argument("The bounds need " + std::to_string(d) + " entries each, got " +
                                    std::to_string(config.lower_bounds.size()) + " lower and " +
                                    std::to_string(config.upper_bounds.size()) + " upper.");
    }
    for (int64_t i = 0; i < d; ++i) {
        if (!std::isfinite(x0(i))) {
            throw std::invalid_argument("The starting point's coordinate " + std::to_string(i) + " is " +
                                        std::to_string(x0(i)) + ": give finite values.");
        }
        if (bounded && !(config.lower_bounds(i) < x0(i) && x0(i) < config.upper_bounds(i))) {
            throw std::invalid_argument("The starting point's coordinate " + std::to_string(i) + " = " +
                                        std::to_string(x0(i)) + " is not strictly inside its bounds (" +
                                        std::to_string(config.lower_bounds(i)) + ", " +
                                        std::to_string(config.upper_bounds(i)) + ").");
        }
    }

    chain_t chain;
    chain.config = config;
    chain.bounded = bounded;
    chain.bounds_type = determine_bounds_type(bounded, static_cast<size_t>(d), config.lower_bounds, config.upper_bounds);
    chain.q = bounded ? transform(x0, chain.bounds_type, config.lower_bounds, config.upper_bounds) : x0;
    chain.grad = ColVec_t::Zero(d);
    // Chain k of seed s: std::seed_seq over the four 32-bit halves (s low, s high, k low, k high).
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(chain_id),
                      static_cast<uint32_t>(chain_id >> 32)};
    chain.engine.seed(seq);
    chain.step_size = config.initial_step_size;
    chain.inv_metric_diag = ColVec_t::Ones(d);
    if (config.metric == metric_kind_t::dense) {
        chain.inv_metric_dense = Mat_t::Identity(d, d);
        chain.inv_metric_chol = Mat_t::Identity(d, d);
    }
    chain.dual_averaging = internal::dual_averaging_start(config.initial_step_size);
    set_window_schedule(chain);
    const bool dense = config.metric == metric_kind_t::dense;
    welford_reset(chain.draws_estimator, d, dense);
    for (welford_t* w : {&chain.older_draws, &chain.older_grads, &chain.newer_draws, &chain.newer_grads}) {
        welford_reset(*w, d, false);
    }
    internal::allocate_workspace(chain);

    const fp_t raw_lp = target.fn(d, x0.data(), chain.workspace.grad_constrained.data(), target.user_data);
    if (!std::isfinite(raw_lp)) {
        throw std::invalid_argument("The log density at the starting point is " + std::to_string(raw_lp) +
                                    ": start where it is finite.");
    }
    for (int64_t i = 0; i < d; ++i) {
        if (!std::isfinite(chain.workspace.grad_constrained(i))) {
            throw std::invalid_argument("The gradient at the starting point has coordinate " + std::to_string(i) +
                                        " = " + std::to_string(chain.workspace.grad_constrained(i)) +
                                        ": start where it is finite.");
        }
    }
    chain.n_grad_evals = 1;
    if (!bounded) {
        chain.lp = raw_lp;
        chain.grad = chain.workspace.grad_constrained;
        return chain;
    }
    chain.lp = internal::unconstrained_log_density(chain, target, chain.q, chain.grad);
    if (!std::isfinite(chain.lp)) {
        throw std::invalid_argument(
            "The log density at the starting point is not finite once mapped into the bounds: start away from "
            "the bounds.");
    }
    return chain;
}

void advance(chain_t& chain, const target_t& target, uint64_t n_iter, const chain_output_t& out)
{
    if (target.fn == nullptr) {
        throw std::invalid_argument("The target has no function: give a log-density-and-gradient function.");
    }
    for (uint64_t row = 0; row < n_iter; ++row) {
        // A throwing target must leave the chain at its last completed iteration. Iterations that
        // may search a new step size mutate adaptation state before calling the target: they
        // keep a whole copy; the others only need the engine and the gradient count back.
        const uint64_t it = chain.iteration;
        const bool whole_copy = it < chain.config.warmup && (it == 0 || at_window_end(chain, it));
        std::optional<chain_t> before;
        if (whole_copy) {
            before = chain;
        }
        const rand_engine_t engine_before = chain.engine;
        const uint64_t grad_evals_before = chain.n_grad_evals;
        draw_stats_t stats;
        try {
            stats = iterate(chain, target);
        } catch (...) {
            if (before) {
                chain = std::move(*before);
            } else {
                chain.engine = engine_before;
                chain.n_grad_evals = grad_evals_before;
            }
            throw;
        }
        write_row(chain, out, row, stats);
    }
}

}  // namespace mcmc
