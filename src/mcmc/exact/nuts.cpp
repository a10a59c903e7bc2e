/*
 * Grows a trajectory in each iteration by repeated doubling, forwards or backwards at random,
 * until it turns back on itself, a subtree stops or the depth limit is reached. The next draw is
 * picked along the way among the leaves inside a random slice, so no trajectory length has to be
 * set. The step size comes from an initial search, is then tuned by dual averaging, and is written
 * to the settings record as it changes. The ends of the trajectory are kept apart from prev_draw,
 * since an adopted candidate may lie anywhere between them.
 */
#include "mcmc/exact/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "mcmc/dual_averaging.hpp"
#include "mcmc/exact/hamiltonian.hpp"
#include "mcmc/exact/kept_draws.hpp"
#include "misc/box_constraints.hpp"
#include "misc/draw_counts.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

bool nuts_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    // NUTS works on the caller's record itself; without one, on a default record kept here.
    std::optional<algo_settings_t> default_settings;
    if (!settings_inp) {
        default_settings.emplace();
    }
    algo_settings_t& settings = settings_inp ? *settings_inp : *default_settings;
    nuts_settings_t& nuts_settings = settings.nuts_settings;

    const auto n_vals = static_cast<size_t>(initial_vals.size());
    const size_t n_burnin_draws = nuts_settings.n_burnin_draws;
    const size_t n_keep_draws = nuts_settings.n_keep_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws);
    // Capped by the total, not by the burn-in: with 500 burn-in, 1000 kept and 800 adaptation
    // draws, the first 300 kept draws still see a changing step size.
    const size_t n_adapt_draws = std::min(nuts_settings.n_adapt_draws, n_total_draws);
    const size_t max_tree_depth = nuts_settings.max_tree_depth;
    const dual_averaging_settings_t adaptation{nuts_settings.target_accept_rate, nuts_settings.gamma_val,
                                               nuts_settings.t0_val, nuts_settings.kappa_val};
    fp_t step_size = nuts_settings.step_size;

    // Validated before the first random draw, since the draws come from the caller's engine.
    const mass_matrix_t mass = make_mass_matrix(nuts_settings.precond_mat, n_vals);
    const box_constraints_t box = make_box_constraints(settings, n_vals);

    const grad_log_kernel_t box_log_kernel_fn = make_box_log_kernel_fn(target_log_kernel, box);
    const leap_frog_fn_t leap_frog_fn = make_leap_frog_fn(target_log_kernel, box, mass.inv_precond);

    const ColVec_t first_draw = start_in_sampling_space(initial_vals, box);

    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    ColVec_t mntm_vec;
    // This momentum serves the step-size search alone; the loop draws its own.
    draw_momentum(settings.rand_engine, mass.sqrt_precond, rand_vec, mntm_vec);

    step_size = nuts_find_initial_step_size(first_draw, mntm_vec, mass.inv_precond, box_log_kernel_fn, leap_frog_fn,
                                            target_data, step_size);
    nuts_settings.step_size = step_size;

    dual_averaging_t dual_averaging = dual_averaging_start(step_size);

    kept_draws_writer_t kept_draws(draws_out, n_keep_draws, n_vals);

    // The start's potential is taken as it is: no +inf rule.
    fp_t prev_U = -box_log_kernel_fn(first_draw, nullptr, target_data);
    ColVec_t prev_draw = first_draw;
    size_t n_accept = 0;

    nuts_ends_t ends;
    nuts_subtree_t subtree;
    nuts_workspace_t workspace;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        draw_momentum(settings.rand_engine, mass.sqrt_precond, rand_vec, mntm_vec);
        const fp_t prev_K = kinetic_energy(mntm_vec, mass.inv_precond, workspace.velocity);

        // The slice level log(u) - H0. With u = 0.5, prev_U = 3 and prev_K = 1 it is about -4.69,
        // so a leaf of total energy 4.5 lies inside the slice and one of 5 outside.
        const fp_t log_rand_val = (std::log(runif(settings.rand_engine)) - prev_U) - prev_K;

        ends.draw_pos = prev_draw;
        ends.draw_neg = prev_draw;
        ends.mntm_pos = mntm_vec;
        ends.mntm_neg = mntm_vec;

        size_t tree_depth = 0;
        // The starting point itself counts as the first point in the slice, which also keeps the
        // divisor of the adoption test above zero.
        size_t n_val = 1;
        size_t s_val = 1;
        // Overwritten by each doubling, not summed: adaptation learns from the last subtree.
        fp_t alpha_val = 0.0;
        size_t n_alpha_val = 0;
        int good_round = 0;

        // A doubling at depth k adds up to 2^k leaves of one leap-frog step each: a max_tree_depth
        // of 3 allows 1 + 2 + 4 = 7 steps.
        while (s_val == 1 && tree_depth < max_tree_depth) {
            const fp_t z_dir = runif(settings.rand_engine);
            const int direction_val = z_dir <= 0.5 ? -1 : 1;

            // prev_U may have changed in an earlier doubling of this iteration.
            const nuts_iteration_t iteration{step_size,         log_rand_val, prev_U,
                                             prev_K,            mass.inv_precond, box_log_kernel_fn,
                                             leap_frog_fn,      settings.rand_engine, target_data};
            nuts_extend_trajectory(iteration, direction_val, tree_depth, ends, subtree, workspace);
            alpha_val = subtree.alpha_val;
            n_alpha_val = subtree.n_alpha_val;

            if (subtree.s_val == 1) {
                const fp_t z_adopt = runif(settings.rand_engine);
                // n_val must still exclude the new subtree here: 3 leaves in the slice against 4
                // earlier points give an adoption probability of 0.75. A subtree that stopped
                // never offers its candidate.
                if (static_cast<fp_t>(subtree.n_val) / static_cast<fp_t>(n_val) > z_adopt) {
                    // The subtree record carries no potential for its candidate, so it is
                    // evaluated again.
                    prev_U = potential_energy(subtree.new_draw, box_log_kernel_fn, target_data);
                    prev_draw = subtree.new_draw;
                    good_round = 1;
                }
            }

            n_val += subtree.n_val;
            tree_depth += 1;

            s_val = subtree.s_val * nuts_no_u_turn(ends, workspace.span);
        }

        // With no leaf built (max_tree_depth 0) there is nothing to adapt on: keep the step size.
        if (n_alpha_val > 0) {
            if (draw_ind < n_adapt_draws) {
                const auto m = static_cast<fp_t>(draw_ind + 1);
                // The statistic is a mean over leaves: a sum of 1.5 over 2 leaves reports an
                // acceptance of 0.75. m counts from 1.
                step_size = dual_averaging_learn(dual_averaging, adaptation, m,
                                                 alpha_val / static_cast<fp_t>(n_alpha_val));
            } else {
                // Takes effect from the next iteration on; the first one after adaptation still
                // ran with the last learned step size.
                step_size = dual_averaging_final_step_size(dual_averaging);
            }
            if (step_size > 1e10) {
                step_size = 1.0;
                dual_averaging_reset(dual_averaging);
            }
            nuts_settings.step_size = step_size;
        }

        // An iteration that adopted nothing stores the old draw again, as the chain requires.
        // good_round adds at most 1, however many doublings adopted a candidate.
        if (draw_ind >= n_burnin_draws) {
            kept_draws.store(prev_draw);
            n_accept += static_cast<size_t>(good_round);
        }
    }

    kept_draws.finish(box);

    nuts_settings.n_accept_draws = n_accept;
    return true;
}

}  // namespace internal

bool nuts(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::nuts_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data, &settings);
}

}  // namespace mcmc
