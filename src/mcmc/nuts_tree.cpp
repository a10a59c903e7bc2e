// Step-size search and subtree builder of the NUTS sampler.
#include <cmath>

#include "mcmc/hamiltonian.hpp"
#include "mcmc/nuts.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

namespace {

constexpr fp_t log_two = 0.6931471805599453;

// Negates the log kernel, called without a gradient. Any non-finite result, NaN and either
// infinity alike, becomes +infinity, so a point the target cannot evaluate counts as infinitely
// unlikely and no NaN enters the energy sums through the potential.
fp_t potential_energy(const ColVec_t& pos, const grad_log_kernel_t& box_log_kernel_fn, void* target_data)
{
    const fp_t U = -box_log_kernel_fn(pos, nullptr, target_data);
    return std::isfinite(U) ? U : posinf;
}

// NaN fails the first comparison, so zero, negative, infinite and NaN sizes are all refused.
bool is_finite_positive(fp_t step_size)
{
    return step_size > 0.0 && std::isfinite(step_size);
}

}  // namespace

// Takes one leapfrog step and keeps doubling the step size while the acceptance ratio exp(energy
// difference) stays above one half. The result is the first size that fails this test: from 1.0,
// if the trials at 1 and 2 pass and the one at 4 gives a difference of -0.9, 4 is returned. The
// search only grows, so a start that fails at once comes back as it was, up to rounding.
fp_t nuts_find_initial_step_size(const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                                 const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                                 void* target_data, fp_t step_size)
{
    fp_t log_step_size = std::log(step_size);

    // The starting energy is the fixed reference for every trial, even though the trial state
    // itself moves on.
    const fp_t prev_U = potential_energy(draw_vec, box_log_kernel_fn, target_data);
    const fp_t prev_K = kinetic_energy(mntm_vec, inv_precond_matrix);

    ColVec_t new_draw = draw_vec;
    ColVec_t new_mntm = mntm_vec;

    // Captures by reference, so each call measures wherever new_draw and new_mntm stand at that
    // moment. The value is the log acceptance ratio: positive when the step lowered the total
    // energy.
    auto energy_diff = [&]() {
        const fp_t prop_U = potential_energy(new_draw, box_log_kernel_fn, target_data);
        const fp_t prop_K = kinetic_energy(new_mntm, inv_precond_matrix);
        return (prev_U + prev_K) - (prop_U + prop_K);
    };

    leap_frog_fn(std::exp(log_step_size), 1, new_draw, new_mntm, target_data);
    fp_t energy_diff_val = energy_diff();

    // -log_two is the log of one half. A trial with infinite potential gives -infinity, and a NaN
    // difference compares false, so both end the loop.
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

    // Also reached through the break above, when the size may be 0 or infinite, hence the second
    // check.
    const fp_t found_step_size = std::exp(log_step_size);
    // No usable scale was found; 1.0 is also what the adaptation resets a runaway step size to.
    return is_finite_positive(found_step_size) ? found_step_size : 1.0;
}

// Builds a subtree of up to 2^tree_depth leapfrog steps in one direction by joining two subtrees
// of half the size. It hands back a candidate draw, the subtree's two ends, the number of leaves
// inside the slice (n_val), a continue flag (s_val, 1 or 0), and the sum and count of acceptance
// statistics. The outputs need no initial values, since the depth 0 case sets them all.
void nuts_build_tree(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                     const ColVec_t& draw_vec, const ColVec_t& mntm_vec, const Mat_t& inv_precond_matrix,
                     const grad_log_kernel_t& box_log_kernel_fn, const leap_frog_fn_t& leap_frog_fn,
                     size_t tree_depth, ColVec_t& new_draw, ColVec_t& new_draw_pos, ColVec_t& new_draw_neg,
                     ColVec_t& new_mntm_pos, ColVec_t& new_mntm_neg, size_t& n_val, size_t& s_val,
                     fp_t& alpha_val, size_t& n_alpha_val, rand_engine_t& rand_engine, void* target_data)
{
    if (tree_depth == 0) {
        new_draw = draw_vec;
        ColVec_t new_mntm = mntm_vec;

        // The sign of the step carries the direction: with -1 the same integrator runs backwards
        // in time.
        leap_frog_fn(static_cast<fp_t>(direction_val) * step_size, 1, new_draw, new_mntm, target_data);

        const fp_t prop_U = potential_energy(new_draw, box_log_kernel_fn, target_data);
        const fp_t prop_K = kinetic_energy(new_mntm, inv_precond_matrix);

        // The leaf is in the slice when its joint log density reaches log_rand_val: U = 3 and K =
        // 1 give -4, which counts against a level of -5 but not against -3.
        n_val = ((-prop_U) - prop_K >= log_rand_val) ? 1 : 0;
        // Much looser than the slice test: the flag drops to 0 only when the leaf falls
        // max_tuning_par or more below the slice level, which marks a diverging trajectory and
        // stops the building.
        s_val = ((max_tuning_par - prop_U) - prop_K > log_rand_val) ? 1 : 0;

        // A single leaf is both ends of its subtree; later extensions move only the end that lies
        // in the direction of travel.
        new_draw_pos = new_draw;
        new_draw_neg = new_draw;
        new_mntm_pos = new_mntm;
        new_mntm_neg = new_mntm;

        const fp_t energy_diff = (prev_U + prev_K) - (prop_U + prop_K);
        // This is min(1, exp(energy_diff)): a leaf whose energy rose by 1 adds about 0.37, one
        // whose energy fell adds exactly 1.
        alpha_val = std::exp(energy_diff < 0.0 ? energy_diff : 0.0);
        n_alpha_val = 1;
        return;
    }

    ColVec_t new_draw_p;
    size_t n_p_val = 0;
    size_t s_p_val = 0;
    fp_t alpha_p_val = 0.0;
    size_t n_alpha_p_val = 0;

    // The first half writes its ends straight into the caller's vectors, because the second half
    // starts from them and then moves the outer one.
    nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, draw_vec, mntm_vec, inv_precond_matrix,
                    box_log_kernel_fn, leap_frog_fn, tree_depth - 1, new_draw_p, new_draw_pos, new_draw_neg,
                    new_mntm_pos, new_mntm_neg, n_p_val, s_p_val, alpha_p_val, n_alpha_p_val, rand_engine,
                    target_data);

    // When the first half has already stopped, the second is never integrated, and the counts
    // below cover the first half alone.
    if (s_p_val == 1) {
        ColVec_t new_draw_pp;
        size_t n_pp_val = 0;
        size_t s_pp_val = 0;
        fp_t alpha_pp_val = 0.0;
        size_t n_alpha_pp_val = 0;

        nuts_extend_trajectory(direction_val, step_size, log_rand_val, prev_U, prev_K, inv_precond_matrix,
                               box_log_kernel_fn, leap_frog_fn, tree_depth - 1, new_draw_pos, new_draw_neg,
                               new_mntm_pos, new_mntm_neg, new_draw_pp, n_pp_val, s_pp_val, alpha_pp_val,
                               n_alpha_pp_val, rand_engine, target_data);

        // Taking the second half's candidate with its share of the slice leaves keeps the choice
        // uniform over them: with 3 leaves in the first half and 1 in the second it is taken with
        // probability 0.25. The casts prevent integer division.
        const fp_t prob_val = static_cast<fp_t>(n_pp_val) / (static_cast<fp_t>(n_p_val) + static_cast<fp_t>(n_pp_val));
        const fp_t z = runif(rand_engine);
        // 0/0 is NaN and keeps the first half's candidate.
        if (prob_val > z) {
            new_draw_p.swap(new_draw_pp);
        }

        n_p_val += n_pp_val;
        alpha_p_val = alpha_pp_val + alpha_p_val;
        n_alpha_p_val += n_alpha_pp_val;

        // The flag survives only if the second half did not stop and the joined ends show no
        // U-turn. Each half has checked only its own span, so the whole span needs this test.
        s_p_val = s_pp_val * nuts_no_u_turn(new_draw_pos, new_draw_neg, new_mntm_pos, new_mntm_neg);
    }

    n_val = n_p_val;
    s_val = s_p_val;
    alpha_val = alpha_p_val;
    n_alpha_val = n_alpha_p_val;
    // Swapping hands the candidate over without copying; the old contents of new_draw go away with
    // the local vector.
    new_draw.swap(new_draw_p);
}

// Grows a trajectory by one subtree of the given depth from its backward end (direction -1) or its
// forward end (any other value). nuts_build_tree calls it for its second half, so the two
// functions recurse through each other. The end opposite to the direction is left alone.
void nuts_extend_trajectory(int direction_val, fp_t step_size, fp_t log_rand_val, fp_t prev_U, fp_t prev_K,
                            const Mat_t& inv_precond_matrix, const grad_log_kernel_t& box_log_kernel_fn,
                            const leap_frog_fn_t& leap_frog_fn, size_t tree_depth, ColVec_t& draw_pos,
                            ColVec_t& draw_neg, ColVec_t& mntm_pos, ColVec_t& mntm_neg, ColVec_t& new_draw,
                            size_t& n_val, size_t& s_val, fp_t& alpha_val, size_t& n_alpha_val,
                            rand_engine_t& rand_engine, void* target_data)
{
    ColVec_t dummy_draw;
    ColVec_t dummy_mntm;
    // The start is copied because the same vectors receive the subtree's new end.
    if (direction_val == -1) {
        const ColVec_t start_draw = draw_neg;
        const ColVec_t start_mntm = mntm_neg;
        // The subtree's forward end is the leaf next to the start, inside the trajectory, so it
        // goes to the dummies and only the backward end is updated.
        nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw, start_mntm,
                        inv_precond_matrix, box_log_kernel_fn, leap_frog_fn, tree_depth, new_draw, dummy_draw,
                        draw_neg, dummy_mntm, mntm_neg, n_val, s_val, alpha_val, n_alpha_val, rand_engine,
                        target_data);
    } else {
        const ColVec_t start_draw = draw_pos;
        const ColVec_t start_mntm = mntm_pos;
        nuts_build_tree(direction_val, step_size, log_rand_val, prev_U, prev_K, start_draw, start_mntm,
                        inv_precond_matrix, box_log_kernel_fn, leap_frog_fn, tree_depth, new_draw, draw_pos,
                        dummy_draw, mntm_pos, dummy_mntm, n_val, s_val, alpha_val, n_alpha_val, rand_engine,
                        target_data);
    }
}

// Returns 1 while both end momenta still point along the span from the backward to the forward
// end, else 0. With span (1, 0), a forward momentum of (-0.5, 1) gives -0.5 and so 0. A NaN
// product also gives 0. The result is a number so that callers can multiply it into their flag.
size_t nuts_no_u_turn(const ColVec_t& draw_pos, const ColVec_t& draw_neg, const ColVec_t& mntm_pos,
                      const ColVec_t& mntm_neg)
{
    const ColVec_t span = draw_pos - draw_neg;
    const size_t check_val_1 = span.dot(mntm_neg) >= 0.0 ? 1 : 0;
    const size_t check_val_2 = span.dot(mntm_pos) >= 0.0 ? 1 : 0;
    return check_val_1 * check_val_2;
}

}  // namespace internal

}  // namespace mcmc
