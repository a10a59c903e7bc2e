#include "mcmc/chain/trajectory.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include <boost/random/uniform_01.hpp>

#include "mcmc/chain/leapfrog.hpp"
#include "mcmc/chain/step_size.hpp"
#include "mcmc/chain/u_turn.hpp"
#include "stats/runif.hpp"

namespace mcmc::chain {

namespace {

// Uniform on [0, 1): one engine call times a constant, without runif's nextafter and range.
fp_t uniform_01(rand_engine_t& engine)
{
    return boost::random::uniform_01<fp_t>()(engine);
}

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

// What the leaves of one transition share: what they read, and what they change.
struct transition_t {
    const metric_t& metric;
    const target_view_t& target;
    rand_engine_t& engine;
    std::vector<tree_level_t>& levels;
    fp_t max_energy_error = 0.0;
    fp_t H0 = 0.0;
    fp_t epsilon = 0.0;
    uint64_t n_leapfrog = 0;
    fp_t sum_metro_prob = 0.0;
    bool divergent = false;
};

// memcpy rather than Eigen's assignment: a chosen leaf's copies are most of what a leaf costs
// besides its two passes, and the C library copies in wider moves than baseline SSE2.
void take_sample(sample_point_t& to, const phase_point_t& z, fp_t h)
{
    const size_t bytes = sizeof(fp_t) * static_cast<size_t>(z.q.size());
    std::memcpy(to.q.data(), z.q.data(), bytes);
    std::memcpy(to.grad.data(), z.grad.data(), bytes);
    to.lp = z.lp;
    to.h = h;
    to.is_start = false;
}

// Extends z by a subtree of 2^depth leap-frog steps in direction sign. Its first leaf's momentum
// and velocity go to copies.p_beg and copies.v_beg, its last leaf's also to copies.p_end and
// copies.v_end when those are set, and for depth >= 1 its summed momentum to rho_out (a single
// leaf's is its p_beg); its last leaf is z itself. Each leaf joins the running multinomial
// choice of the top-level subtree (log weight log_sum_weight, choice propose): a leaf replaces
// the choice with probability weight / (weights so far), which samples the subtree's leaves in
// proportion to their weights. Returns false when the subtree diverged or turned back.
bool build_tree(transition_t& tr, int depth, fp_t sign, phase_point_t& z, const leaf_copies_t& copies, fp_t* rho_out,
                fp_t& log_sum_weight, sample_point_t& propose)
{
    if (depth == 0) {
        const fp_t h = leapfrog_leaf(tr.metric, tr.target, z, sign * tr.epsilon, copies);
        ++tr.n_leapfrog;
        const fp_t delta = tr.H0 - h;  // log weight of the leaf relative to the start
        if (-delta > tr.max_energy_error) {
            tr.divergent = true;
            return false;
        }
        tr.sum_metro_prob += delta > 0.0 ? 1.0 : std::exp(delta);
        const fp_t log_sum_weight_new = log_sum_exp(log_sum_weight, delta);
        if (log_sum_weight == neginf || uniform_01(tr.engine) < std::exp(delta - log_sum_weight_new)) {
            take_sample(propose, z, h);
        }
        log_sum_weight = log_sum_weight_new;
        return copies.no_u_turn == nullptr || *copies.no_u_turn;  // the pair this leaf ends, if any
    }

    tree_level_t& lv = tr.levels[static_cast<size_t>(depth)];
    // Two single leaves need only the whole-subtree check (the other two coincide with it), so
    // only deeper subtrees keep the end of their first half.
    const bool two_leaves = depth == 1;
    const leaf_copies_t init_copies{copies.p_beg,
                                    copies.v_beg,
                                    two_leaves ? nullptr : lv.p_init_end.data(),
                                    two_leaves ? nullptr : lv.p_sharp_init_end.data(),
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    copies.from};
    if (!build_tree(tr, depth - 1, sign, z, init_copies, lv.rho_init.data(), log_sum_weight,
                    propose)) {
        return false;
    }
    // The second of two single leaves sums the pair's momentum and checks it in its own closing
    // pass, so it makes no copies for a merge.
    bool pair_no_u_turn = true;
    const leaf_copies_t final_copies =
        two_leaves ? leaf_copies_t{nullptr,      nullptr, copies.p_end, copies.v_end, copies.p_beg,
                                   copies.v_beg, rho_out, &pair_no_u_turn}
                   : leaf_copies_t{lv.p_final_beg.data(), lv.p_sharp_final_beg.data(), copies.p_end, copies.v_end};
    if (!build_tree(tr, depth - 1, sign, z, final_copies, lv.rho_final.data(), log_sum_weight,
                    propose)) {
        return false;
    }
    if (two_leaves) {
        return true;
    }
    const int64_t d = z.p.size();
    return merge_no_u_turn<false>(
        d,
        merge_t{copies.v_beg, z.velocity.data(), lv.rho_init.data(), lv.rho_final.data(), lv.p_init_end.data(),
                lv.p_sharp_init_end.data(), lv.p_final_beg.data(), lv.p_sharp_final_beg.data()},
        rho_out);
}

// One end of the trajectory with the seam buffers on its side: where its old momentum and
// velocity go when a doubling moves it (old), and where the new subtree's leaf next to the seam
// leaves its own (new). Until its first leaf the end is the transition's start.
struct trajectory_end_t {
    phase_point_t& z;
    ColVec_t& rho;  // the summed momentum of a subtree built on this side
    ColVec_t& p_old;
    ColVec_t& v_old;
    ColVec_t& p_new;
    ColVec_t& v_new;
    bool at_start = true;
};

}  // namespace

draw_stats_t transition(const chain_config_t& config, const sampler_t& sampler, bool in_warmup,
                        const position_t& point, rand_engine_t& engine, const target_view_t& target,
                        chain_workspace_t& ws)
{
    transition_t tr{sampler.metric, target, engine, ws.levels, config.max_energy_error};
    tr.epsilon = transition_step_size(sampler.step_size, in_warmup, engine);
    // The start is the chain's own point with the momentum drawn here; neither is copied: each
    // end reads it until its first leaf, and the sample stays the chain's point until a leaf wins.
    draw_momentum(sampler.metric, engine, ws.p_start, ws.v_start);
    tr.H0 = hamiltonian(point.lp, ws.p_start, ws.v_start);
    ws.sample.is_start = true;
    ws.sample.lp = point.lp;
    ws.sample.h = tr.H0;
    const leaf_start_t start{point.q.data(), ws.p_start.data(), point.grad.data()};

    trajectory_end_t fwd{ws.fwd, ws.rho_fwd, ws.p_bck_fwd, ws.p_sharp_bck_fwd, ws.p_fwd_bck, ws.p_sharp_fwd_bck};
    trajectory_end_t bck{ws.bck, ws.rho_bck, ws.p_fwd_bck, ws.p_sharp_fwd_bck, ws.p_bck_fwd, ws.p_sharp_bck_fwd};
    const auto velocity = [&ws](const trajectory_end_t& end) {
        return end.at_start ? ws.v_start.data() : end.z.velocity.data();
    };

    fp_t log_sum_weight = 0.0;  // the start's weight exp(H0 - H0)
    int64_t depth = 0;
    while (depth < static_cast<int64_t>(config.max_tree_depth)) {
        fp_t log_sum_weight_subtree = neginf;
        const bool forward = uniform_01(engine) >= 0.5;
        trajectory_end_t& end = forward ? fwd : bck;
        trajectory_end_t& other = forward ? bck : fwd;
        // The old end's momentum and velocity stay for the seam's checks: swapped into the seam
        // buffers (or left at the start), the new subtree's first leaf reads its momentum there.
        leaf_start_t from = start;
        const fp_t* p_seam = ws.p_start.data();
        const fp_t* v_seam = ws.v_start.data();
        if (!end.at_start) {
            end.z.p.swap(end.p_old);
            end.z.velocity.swap(end.v_old);
            p_seam = end.p_old.data();
            v_seam = end.v_old.data();
            from = leaf_start_t{end.z.q.data(), p_seam, end.z.grad.data()};
        }
        // The old trajectory's summed momentum ws.rho is rewritten after the subtree: swapping
        // it into place spares a copy.
        const fp_t* rho_old = ws.p_start.data();  // the start alone
        if (depth > 0) {
            other.rho.swap(ws.rho);
            rho_old = other.rho.data();
        }
        const bool valid_subtree = build_tree(
            tr, static_cast<int>(depth), forward ? 1.0 : -1.0, end.z,
            leaf_copies_t{end.p_new.data(), end.v_new.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          &from},
            end.rho.data(), log_sum_weight_subtree, ws.propose);
        end.at_start = false;
        if (!valid_subtree) {
            break;
        }
        // A single leaf's summed momentum is its own, which its copies already hold.
        const fp_t* rho_new = depth == 0 ? end.p_new.data() : end.rho.data();
        ++depth;

        // Biased progressive sampling: the new subtree's choice wins with probability
        // min(1, its weight / the old trajectory's weight).
        if (log_sum_weight_subtree > log_sum_weight ||
            runif(engine) < std::exp(log_sum_weight_subtree - log_sum_weight)) {
            std::swap(ws.sample, ws.propose);
        }
        log_sum_weight = log_sum_exp(log_sum_weight, log_sum_weight_subtree);

        // The whole from its backward end to its forward end: the old trajectory and the new
        // subtree in that order, and either side of the seam between them.
        const merge_t whole =
            forward ? merge_t{velocity(bck), velocity(fwd), rho_old,          rho_new,
                              p_seam,         v_seam,         end.p_new.data(), end.v_new.data()}
                    : merge_t{velocity(bck), velocity(fwd), rho_new, rho_old, end.p_new.data(), end.v_new.data(),
                              p_seam,         v_seam};
        if (!merge_no_u_turn<false>(point.q.size(), whole, ws.rho.data())) {
            break;
        }
    }

    draw_stats_t stats;
    stats.step_size = tr.epsilon;
    stats.tree_depth = depth;
    stats.n_steps = static_cast<int64_t>(tr.n_leapfrog);
    stats.diverging = tr.divergent;
    stats.acceptance_rate = tr.n_leapfrog > 0 ? tr.sum_metro_prob / static_cast<fp_t>(tr.n_leapfrog) : 0.0;
    stats.energy = ws.sample.h;
    stats.energy_error = ws.sample.h - tr.H0;
    return stats;
}

}  // namespace mcmc::chain
