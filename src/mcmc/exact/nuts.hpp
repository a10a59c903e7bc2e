// No-U-Turn sampler (slice form) with dual-averaging step-size adaptation.
#pragma once

#include <deque>

#include "mcmc/exact/hamiltonian.hpp"
#include "misc/linear_map.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// Energy above the slice level beyond which a subtree counts as divergent.
inline constexpr fp_t max_tuning_par = 1000.0;

// What stays fixed while one iteration builds its trajectory.
struct nuts_iteration_t {
    fp_t step_size;
    fp_t log_rand_val;  // the slice level, log scale
    fp_t prev_U;        // H0 = prev_U + prev_K
    fp_t prev_K;
    const linear_map_t& inv_precond;
    const grad_log_kernel_t& box_log_kernel_fn;
    const leap_frog_fn_t& leap_frog_fn;
    rand_engine_t& rand_engine;
    void* target_data;
};

// The two ends of a trajectory or subtree.
struct nuts_ends_t {
    ColVec_t draw_pos;
    ColVec_t draw_neg;
    ColVec_t mntm_pos;
    ColVec_t mntm_neg;
};

// What a subtree gives back: its candidate, the number of its leaves inside the slice, whether
// it may go on (1) or stopped (0), and the summed acceptance statistic over its leaves.
struct nuts_subtree_t {
    ColVec_t new_draw;
    size_t n_val = 0;
    size_t s_val = 0;
    fp_t alpha_val = 0.0;
    size_t n_alpha_val = 0;
};

// The vectors a run's trajectories are built in, kept from one iteration to the next so that
// no leaf or subtree allocates: every vector has the run's dimension once it is first used.
struct nuts_workspace_t {
    // What a subtree of a given depth needs while it builds its second half: the ends that half
    // is built into and the half's own result.
    struct level_t {
        nuts_ends_t ends;
        nuts_subtree_t second;
    };
    // Grown one depth at a time; a deque keeps the levels in use in place while it grows.
    std::deque<level_t> levels;
    ColVec_t velocity;  // M^-1 p of the kinetic energy
    ColVec_t span;      // the trajectory's extent in the U-turn check

    level_t& level(size_t tree_depth)
    {
        while (levels.size() <= tree_depth) {
            levels.emplace_back();
        }
        return levels[tree_depth];
    }
};

// Doubles the step size until one leap-frog step loses at least ln 2 of acceptance. Draws no
// random numbers. Returns 1.0 when the search cannot reach a finite positive step size (a
// starting step size of 0, or a target on which no step size is ever too large).
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const linear_map_t& inv_precond,
                                 const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                                 void* target_data, fp_t step_size);

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                                 void* target_data, fp_t step_size);

// Builds a subtree of 2^tree_depth leaves in direction direction_val from (draw_vec, mntm_vec),
// which must not share storage with the outputs.
void nuts_build_subtree(const nuts_iteration_t& iteration, int direction_val, size_t tree_depth,
                        const ColVec_t& draw_vec, const ColVec_t& mntm_vec, nuts_ends_t& ends, nuts_subtree_t& subtree,
                        nuts_workspace_t& workspace);

// Builds a subtree of depth tree_depth that continues the trajectory from its end in
// direction_val; that end is replaced by the subtree's far end.
void nuts_extend_trajectory(const nuts_iteration_t& iteration, int direction_val, size_t tree_depth,
                            nuts_ends_t& ends, nuts_subtree_t& subtree, nuts_workspace_t& workspace);

// nuts_build_subtree with its records spelled out as separate arguments.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                     const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                     size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg,
                     ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val,
                     fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data);

// 1 while the trajectory between the two ends has not turned back on itself at either end
// (a NaN product counts as turned back), else 0. span receives the ends' difference.
size_t nuts_no_u_turn(const nuts_ends_t& ends, ColVec_t& span);

// A null settings pointer runs with a default-constructed record and writes nothing back.
bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp);

}  // namespace internal

// Runs on `settings` itself: its engine advances, nuts_settings.step_size is adapted in place
// and nuts_settings.n_accept_draws receives the kept iterations that adopted a candidate.
bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings);

}  // namespace mcmc
