// The chain value: construction, iterations (a transition, then adaptation in warm-up) and the
// per-draw row each iteration writes.
#include "mcmc/chain/chain.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/metric_estimate.hpp"
#include "mcmc/chain/trajectory.hpp"
#include "mcmc/chain/warmup.hpp"

namespace mcmc::chain {

namespace {

// Takes d from x0 and runs from general to specific: x0 must be non-empty before its size serves
// as the dimension, and the settings must pass before the coordinate loop indexes the bounds.
// make_chain calls this first, so a rejected input costs no target call and builds no chain.
void check_config(const chain_config_t& config, const ColVec_t& x0, const target_t& target)
{
    const int64_t d = x0.size();
    if (d == 0) {
        throw std::invalid_argument("The starting point is empty: give one value per coordinate.");
    }
    if (target.fn == nullptr) {
        throw std::invalid_argument("The target has no function: give a log-density-and-gradient function.");
    }
    // Has to come before the loop: it establishes that, when either bound vector is non-empty,
    // both have d entries, and the loop reads both at each i.
    check_settings(config, d);
    const bool bounded = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;
    for (int64_t i = 0; i < d; ++i) {
        if (!std::isfinite(x0(i))) {
            throw std::invalid_argument("The starting point's coordinate " + std::to_string(i) + " is " +
                                        std::to_string(x0(i)) + ": give finite values.");
        }
        // Strict on both sides because the map to the unconstrained space has no finite image on a
        // bound: x = lb + exp(q) reaches lb only at q = -inf. An infinite bound passes for a
        // finite x0(i).
        if (bounded && !(config.lower_bounds(i) < x0(i) && x0(i) < config.upper_bounds(i))) {
            throw std::invalid_argument("The starting point's coordinate " + std::to_string(i) + " = " +
                                        std::to_string(x0(i)) + " is not strictly inside its bounds (" +
                                        std::to_string(config.lower_bounds(i)) + ", " +
                                        std::to_string(config.upper_bounds(i)) + ").");
        }
    }
}

// Reads the chain after iterate has moved it, so the row holds the point just settled on. row
// counts from the start of this advance call, not from the chain's first iteration.
void write_row(chain_t& chain, const chain_output_t& out, uint64_t row, const draw_stats_t& s)
{
    const int64_t d = chain_dim(chain);
    if (out.draws != nullptr) {
        // Rows lie end to end: with d = 3, row 2 starts at element 6.
        fp_t* to = out.draws + row * static_cast<uint64_t>(d);
        // The workspace's buffer holds a bounded chain's point: no allocation per draw.
        const ColVec_t* x = &chain.point.q;
        if (chain.box.vals_bound) {
            // Overwriting x_constrained is harmless here: unconstrained_log_density refills it
            // before each bounded target call, so no value is carried from one iteration to the
            // next.
            to_constrained(chain.box, chain.point.q, chain.workspace.x_constrained);
            x = &chain.workspace.x_constrained;
        }
        std::memcpy(to, x->data(), sizeof(fp_t) * static_cast<size_t>(d));
    }
    if (out.stats != nullptr) {
        out.stats[row] = s;
        // lp is taken from the chain's point and replaces whatever the transition left in s. It is
        // therefore right also when the chain stayed where it was.
        out.stats[row].lp = chain.point.lp;
    }
}

// One iteration, as plan says: the transition, then adaptation while in warm-up. The chain moves
// to the transition's point only once the iteration is done, so that a throw leaves it in place.
draw_stats_t iterate(chain_t& chain, const target_t& target, const adaptation_plan_t& plan)
{
    const target_view_t view = target_view(chain, target);
    chain_workspace_t& ws = chain.workspace;
    position_t& point = chain.point;
    // Runs before the transition, so the first warm-up trajectory already uses whatever this sets
    // in the sampler.
    if (plan.start) {
        start_warmup(chain.config, point_ref_t{point.q, point.lp, point.grad}, chain.sampler, chain.warmup_state,
                     chain.engine, view, ws);
    }
    const draw_stats_t stats = transition(chain.config, chain.sampler, plan.in_warmup, point, chain.engine, view, ws);
    sample_point_t& s = ws.sample;
    // Adaptation sees the point the chain is about to take, although chain.point still holds the
    // old one. When is_start is set the transition kept its starting point, so the references go
    // to point instead of the sample's buffers.
    if (plan.in_warmup) {
        const point_ref_t next =
            s.is_start ? point_ref_t{point.q, point.lp, point.grad} : point_ref_t{s.q, s.lp, s.grad};
        // The counter is not yet incremented, so adapt gets the zero-based index of the iteration
        // in progress.
        adapt(chain.config, plan, chain.counters.iteration, next, stats.acceptance_rate, chain.sampler,
              chain.warmup_state, chain.engine, view, ws);
    }
    // Swapping exchanges buffers in constant time and leaves the old point's vectors, also of size
    // d, as scratch for the next transition. Nothing after this calls the target, so the move
    // cannot be cut short by a target that throws.
    if (!s.is_start) {
        point.q.swap(s.q);
        point.grad.swap(s.grad);
        point.lp = s.lp;
    }
    ++chain.counters.iteration;
    return stats;
}

}  // namespace

// Sizes the buffers once so that later steps can write through raw pointers of length d. The
// chain's point and config.max_tree_depth must be set beforehand. Eigen's resize does not
// initialise, so the contents are unspecified until first written.
void allocate_workspace(chain_t& chain)
{
    const int64_t d = chain_dim(chain);
    chain_workspace_t& ws = chain.workspace;
    const auto point = [d](phase_point_t& z) {
        z.q.resize(d);
        z.p.resize(d);
        z.grad.resize(d);
        z.velocity.resize(d);
    };
    point(ws.fwd);
    point(ws.bck);
    for (sample_point_t* s : {&ws.sample, &ws.propose}) {
        s->q.resize(d);
        s->grad.resize(d);
    }
    for (ColVec_t* v : {&ws.p_start, &ws.v_start, &ws.p_sharp_fwd_bck, &ws.p_sharp_bck_fwd, &ws.p_fwd_bck,
                        &ws.p_bck_fwd, &ws.rho, &ws.rho_fwd, &ws.rho_bck, &ws.x_constrained, &ws.grad_constrained}) {
        v->resize(d);
    }
    // One level more than the depth limit: max_tree_depth = 10 gives 11 levels. assign discards
    // earlier levels, so each one is sized afresh below.
    ws.levels.assign(static_cast<size_t>(chain.config.max_tree_depth) + 1, tree_level_t{});
    for (tree_level_t& lv : ws.levels) {
        for (ColVec_t* v : {&lv.p_sharp_init_end, &lv.p_init_end, &lv.rho_init, &lv.p_sharp_final_beg,
                            &lv.p_final_beg, &lv.rho_final}) {
            v->resize(d);
        }
    }
}

// Builds the state in dependency order: the box before the point that is mapped through it, and
// the point before the workspace sized from it. It then evaluates the target to fill in lp and
// grad, so a returned chain starts with a finite density.
chain_t make_chain(const chain_config_t& config, const ColVec_t& x0, uint64_t seed, uint64_t chain_id,
                   const target_t& target)
{
    check_config(config, x0, target);
    const int64_t d = x0.size();
    const bool bounded = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;

    chain_t chain;
    chain.config = config;
    chain.box = box_of(config, d);
    chain.point.q = bounded ? to_unconstrained(chain.box, x0) : x0;
    chain.point.grad = ColVec_t::Zero(d);
    // Chain k of seed s: std::seed_seq over the four 32-bit halves (s low, s high, k low, k high).
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(chain_id),
                      static_cast<uint32_t>(chain_id >> 32)};
    // Splitting into halves keeps all 64 bits, since seed_seq reduces each value modulo 2^32. Seed
    // 4294967301 (2^32 + 5) gives 5 and 1, and so differs from seed 5, which gives 5 and 0.
    chain.engine.seed(seq);
    chain.sampler.step_size = config.initial_step_size;
    chain.sampler.metric = identity_metric(config.metric, d);
    chain.warmup_state.dual_averaging = internal::dual_averaging_start(config.initial_step_size);
    chain.warmup_state.windows = make_window_schedule(config.warmup, config.metric != metric_kind_t::unit,
                                                      uses_draws_and_gradients(config));
    reset_estimators(chain.warmup_state, config, d);
    allocate_workspace(chain);

    // Evaluates at x0 as given, not at its round trip through the box, so the errors below report
    // the target's own values. The gradient goes into a workspace buffer, which is why
    // allocate_workspace comes first.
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
    // The direct call above bypasses unconstrained_log_density, which does the counting elsewhere,
    // so it is entered by hand.
    chain.counters.n_grad_evals = 1;
    if (!bounded) {
        chain.point.lp = raw_lp;
        chain.point.grad = chain.workspace.grad_constrained;
        return chain;
    }
    // A second evaluation, now at the mapped point and with the log-Jacobian included. A
    // non-finite density, gradient or sum comes back as -inf, so the single test on lp catches
    // them all.
    chain.point.lp = unconstrained_log_density(target_view(chain, target), chain.point.q, chain.point.grad);
    if (!std::isfinite(chain.point.lp)) {
        throw std::invalid_argument(
            "The log density at the starting point is not finite once mapped into the bounds: start away from "
            "the bounds.");
    }
    return chain;
}

// Each pass plans, snapshots, iterates and writes one row. With n_iter = 0 only the null check
// runs and the chain is unchanged.
void advance(chain_t& chain, const target_t& target, uint64_t n_iter, const chain_output_t& out)
{
    if (target.fn == nullptr) {
        throw std::invalid_argument("The target has no function: give a log-density-and-gradient function.");
    }
    for (uint64_t row = 0; row < n_iter; ++row) {
        // A throwing target must leave the chain at its last completed iteration. The position
        // moves only at an iteration's end; the engine and counters come back always; the sampler
        // and warm-up state too where the plan searches a step size, the one adaptation that
        // calls the target, after changes to both (no std::optional of them here: constructing one
        // empty zeroes it every iteration).
        const adaptation_plan_t plan = plan_adaptation(chain.config, chain.warmup_state, chain.counters.iteration);
        const rand_engine_t engine_before = chain.engine;
        const counters_t counters_before = chain.counters;
        const auto restore = [&] {
            chain.engine = engine_before;
            chain.counters = counters_before;
        };
        draw_stats_t stats;
        if (plan.searches_step_size()) {
            // The sampler holds the metric, which may be a full matrix, so these copies can be far
            // larger than the engine and counters; other iterations skip them.
            const sampler_t sampler_before = chain.sampler;
            const warmup_state_t warmup_before = chain.warmup_state;
            try {
                stats = iterate(chain, target, plan);
            } catch (...) {
                restore();
                chain.sampler = sampler_before;
                chain.warmup_state = warmup_before;
                throw;
            }
        } else {
            try {
                stats = iterate(chain, target, plan);
            } catch (...) {
                restore();
                throw;
            }
        }
        // Reached only when the iteration succeeded: if the target throws at row 3, rows 0 to 2
        // are written and row 3 is untouched.
        write_row(chain, out, row, stats);
    }
}

}  // namespace mcmc::chain
