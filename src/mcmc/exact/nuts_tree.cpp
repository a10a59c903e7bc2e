// Step-size search and subtree builder of the NUTS sampler.
#include <cmath>

#include "mcmc/exact/hamiltonian.hpp"
#include "mcmc/exact/nuts.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

namespace {

constexpr fp_t log_two = 0.6931471805599453;

bool is_finite_positive(fp_t step_size)
{
    return step_size > 0.0 && std::isfinite(step_size);
}

// One leap-frog step of direction_val * step_size from the start: the subtree's only leaf. The
// step is taken in the far end (in the step's direction); the candidate and the near end are
// copies of it. The near end is written only when write_near_end: a leaf that is a whole
// subtree of the trajectory has its near end discarded unread.
void nuts_build_leaf(const nuts_iteration_t& it, int direction_val, const ColVec_t& draw_vec,
                     const ColVec_t& mntm_vec, nuts_ends_t& ends, nuts_subtree_t& subtree, nuts_workspace_t& workspace,
                     bool write_near_end)
{
    const bool backwards = direction_val == -1;
    ColVec_t& far_draw = backwards ? ends.draw_neg : ends.draw_pos;
    ColVec_t& far_mntm = backwards ? ends.mntm_neg : ends.mntm_pos;
    far_draw = draw_vec;
    far_mntm = mntm_vec;

    it.leap_frog_fn(static_cast<fp_t>(direction_val) * it.step_size, 1, far_draw, far_mntm, it.target_data);

    const fp_t prop_U = potential_energy(far_draw, it.box_log_kernel_fn, it.target_data);
    const fp_t prop_K = kinetic_energy(far_mntm, it.inv_precond, workspace.velocity);

    subtree.n_val = ((-prop_U) - prop_K >= it.log_rand_val) ? 1 : 0;
    subtree.s_val = ((max_tuning_par - prop_U) - prop_K > it.log_rand_val) ? 1 : 0;

    subtree.new_draw = far_draw;
    if (write_near_end) {
        (backwards ? ends.draw_pos : ends.draw_neg) = far_draw;
        (backwards ? ends.mntm_pos : ends.mntm_neg) = far_mntm;
    }

    const fp_t energy_diff = (it.prev_U + it.prev_K) - (prop_U + prop_K);
    // A NaN energy is a rejected leaf: counted as accepted, it would make the adaptation enlarge
    // the step size into ever more NaN leaves while the chain stands still.
    subtree.alpha_val = std::isnan(energy_diff) ? 0.0 : std::exp(energy_diff < 0.0 ? energy_diff : 0.0);
    subtree.n_alpha_val = 1;
}

}  // namespace

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const linear_map_t& inv_precond,
                                 const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                                 void* target_data, fp_t step_size)
{
    fp_t log_step_size = std::log(step_size);

    const fp_t prev_U = potential_energy(draw_vec, box_log_kernel_fn, target_data);
    const fp_t prev_K = kinetic_energy(mntm_vec, inv_precond);

    ColVec_t new_draw = draw_vec;
    ColVec_t new_mntm = mntm_vec;

    auto energy_diff = [&]() {
        const fp_t prop_U = potential_energy(new_draw, box_log_kernel_fn, target_data);
        const fp_t prop_K = kinetic_energy(new_mntm, inv_precond);
        return (prev_U + prev_K) - (prop_U + prop_K);
    };

    leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
    fp_t energy_diff_val = energy_diff();

    while (energy_diff_val > -log_two) {
        log_step_size += log_two;
        const fp_t trial_step_size = std::exp(log_step_size);
        // Once the step size is 0 (a start of 0) or overflows, doubling cannot change the
        // outcome any more: on such targets the search would never end.
        if (!is_finite_positive(trial_step_size)) {
            break;
        }
        // Continues from the state the previous trial left.
        leap_frog_fn(trial_step_size, 1, new_draw, new_mntm, target_data);
        energy_diff_val = energy_diff();
    }

    const fp_t found_step_size = std::exp(log_step_size);
    // No usable scale was found; 1.0 is also what the adaptation resets a runaway step size to.
    return is_finite_positive(found_step_size) ? found_step_size : 1.0;
}

fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                                 void* target_data, fp_t step_size)
{
    return nuts_find_initial_step_size(draw_vec, mntm_vec, make_linear_map(inv_precond_matrix), box_log_kernel_fn,
                                       leap_frog_fn, target_data, step_size);
}

void nuts_build_subtree(const nuts_iteration_t& iteration, int direction_val, size_t tree_depth,
                        const ColVec_t& draw_vec, const ColVec_t& mntm_vec, nuts_ends_t& ends, nuts_subtree_t& subtree,
                        nuts_workspace_t& workspace)
{
    if (tree_depth == 0) {
        nuts_build_leaf(iteration, direction_val, draw_vec, mntm_vec, ends, subtree, workspace, true);
        return;
    }

    nuts_build_subtree(iteration, direction_val, tree_depth - 1, draw_vec, mntm_vec, ends, subtree, workspace);
    if (subtree.s_val != 1) {
        return;
    }

    // Only this depth's second half uses this level while it is built: deeper calls use lower
    // levels.
    nuts_subtree_t& second = workspace.level(tree_depth).second;
    nuts_extend_trajectory(iteration, direction_val, tree_depth - 1, ends, second, workspace);

    const fp_t prob_val =
        static_cast<fp_t>(second.n_val) / (static_cast<fp_t>(subtree.n_val) + static_cast<fp_t>(second.n_val));
    const fp_t z = runif(iteration.rand_engine);
    // 0/0 is NaN and keeps the first half's candidate.
    if (prob_val > z) {
        subtree.new_draw.swap(second.new_draw);
    }

    subtree.n_val += second.n_val;
    subtree.alpha_val = second.alpha_val + subtree.alpha_val;
    subtree.n_alpha_val += second.n_alpha_val;

    subtree.s_val = second.s_val * nuts_no_u_turn(ends, workspace.span);
}

void nuts_extend_trajectory(const nuts_iteration_t& iteration, int direction_val, size_t tree_depth,
                            nuts_ends_t& ends, nuts_subtree_t& subtree, nuts_workspace_t& workspace)
{
    // The subtree starts from the trajectory's end and is built into ends of its own, so the
    // start is never overwritten while it is read; its near end is discarded.
    nuts_ends_t& subtree_ends = workspace.level(tree_depth).ends;
    const bool backwards = direction_val == -1;
    const ColVec_t& start_draw = backwards ? ends.draw_neg : ends.draw_pos;
    const ColVec_t& start_mntm = backwards ? ends.mntm_neg : ends.mntm_pos;
    if (tree_depth == 0) {
        nuts_build_leaf(iteration, direction_val, start_draw, start_mntm, subtree_ends, subtree, workspace, false);
    } else {
        nuts_build_subtree(iteration, direction_val, tree_depth, start_draw, start_mntm, subtree_ends, subtree,
                           workspace);
    }
    if (backwards) {
        ends.draw_neg.swap(subtree_ends.draw_neg);
        ends.mntm_neg.swap(subtree_ends.mntm_neg);
    } else {
        ends.draw_pos.swap(subtree_ends.draw_pos);
        ends.mntm_pos.swap(subtree_ends.mntm_pos);
    }
}

void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                     const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                     size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg,
                     ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val,
                     fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data)
{
    const linear_map_t inv_precond = make_linear_map(inv_precond_matrix);
    const nuts_iteration_t iteration{step_size,   log_rand_val,  prev_U,       prev_K,     inv_precond,
                                     box_log_kernel_fn, leap_frog_fn, rand_engine, target_data};
    nuts_ends_t ends;
    nuts_subtree_t subtree;
    nuts_workspace_t workspace;
    nuts_build_subtree(iteration, direction_val, tree_depth, draw_vec, mntm_vec, ends, subtree, workspace);

    new_draw.swap(subtree.new_draw);
    new_draw_pos.swap(ends.draw_pos);
    new_draw_neg.swap(ends.draw_neg);
    new_mntm_pos.swap(ends.mntm_pos);
    new_mntm_neg.swap(ends.mntm_neg);
    n_val = subtree.n_val;
    s_val = subtree.s_val;
    alpha_val = subtree.alpha_val;
    n_alpha_val = subtree.n_alpha_val;
}

size_t nuts_no_u_turn(const nuts_ends_t& ends, ColVec_t& span)
{
    span = ends.draw_pos - ends.draw_neg;
    const size_t check_val_1 = span.dot(ends.mntm_neg) >= 0.0 ? 1 : 0;
    const size_t check_val_2 = span.dot(ends.mntm_pos) >= 0.0 ? 1 : 0;
    return check_val_1 * check_val_2;
}

}  // namespace internal

}  // namespace mcmc
