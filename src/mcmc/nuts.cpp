/*
 * Draws samples with the slice form of the No-U-Turn Sampler. Each iteration draws a fresh
 * momentum and a slice level, then doubles a trajectory forwards or backwards until it turns back,
 * becomes invalid or reaches the depth limit. A point from each new part may replace the current
 * draw, and the acceptance statistic gathered on the way tunes the step size by dual averaging.
 * The engine, step size and acceptance count live in the settings record, so a later run with the
 * same record continues from their updated values.
 */
#include "mcmc/nuts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "mcmc/hamiltonian.hpp"
#include "misc/box_constraints.hpp"
#include "stats/rnorm.hpp"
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
    const size_t n_total_draws = n_burnin_draws + n_keep_draws;
    const size_t n_adapt_draws = std::min(nuts_settings.n_adapt_draws, n_total_draws);
    const fp_t target_accept_rate = nuts_settings.target_accept_rate;
    const size_t max_tree_depth = nuts_settings.max_tree_depth;
    const fp_t gamma_val = nuts_settings.gamma_val;
    const fp_t t0_val = nuts_settings.t0_val;
    const fp_t kappa_val = nuts_settings.kappa_val;
    fp_t step_size = nuts_settings.step_size;
    fp_t log_epsilon_bar = 0.0;

    // Validated before the first random draw, since the draws come from the caller's engine.
    const mass_matrix_t mass = make_mass_matrix(nuts_settings.precond_mat, n_vals);
    const box_constraints_t box = make_box_constraints(settings, n_vals);

    // Gives the log density alone, in the sampling space, and ignores the gradient argument, which
    // is why callers here can pass nullptr.
    const grad_log_kernel_t box_log_kernel_fn = [target_log_kernel, box](const ColVec_t& vals_inp, ColVec_t*,
                                                                         void* data) {
        return box_log_kernel(vals_inp, target_log_kernel, box, data);
    };
    const leap_frog_fn_t leap_frog_fn = make_leap_frog_fn(target_log_kernel, box, mass.inv_precond_matrix);

    const ColVec_t first_draw = start_in_sampling_space(initial_vals, box);

    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    rnorm_vec_inplace(n_vals, settings.rand_engine, rand_vec);
    ColVec_t mntm_vec = mass.sqrt_precond_matrix * rand_vec;

    // The momentum drawn above serves only this search; each iteration of the main loop draws its
    // own.
    step_size = nuts_find_initial_step_size(first_draw, mntm_vec, mass.inv_precond_matrix, box_log_kernel_fn,
                                            leap_frog_fn, target_data, step_size);
    nuts_settings.step_size = step_size;

    // Dual averaging pulls log(step_size) toward this point, ten times the initial step, so that
    // adaptation tries larger steps early: 0.1 gives log(1) = 0.
    const fp_t mu_val = std::log(step_size * 10.0);
    fp_t h_val = 0.0;

    draws_out.resize(static_cast<Eigen::Index>(n_keep_draws), static_cast<Eigen::Index>(n_vals));

    fp_t prev_U = -box_log_kernel_fn(first_draw, nullptr, target_data);
    ColVec_t prev_draw = first_draw;
    size_t n_accept = 0;

    ColVec_t new_draw;
    ColVec_t draw_pos;
    ColVec_t draw_neg;
    ColVec_t mntm_pos;
    ColVec_t mntm_neg;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        rnorm_vec_inplace(n_vals, settings.rand_engine, rand_vec);
        mntm_vec = mass.sqrt_precond_matrix * rand_vec;
        const fp_t prev_K = kinetic_energy(mntm_vec, mass.inv_precond_matrix);

        // Log of the slice level u * exp(-U - K), kept in logs to avoid underflow: u = 0.5, U = 1
        // and K = 2 give about -3.69.
        const fp_t log_rand_val = (std::log(runif(settings.rand_engine)) - prev_U) - prev_K;

        // Both ends of the trajectory start at the current point with the same momentum; each
        // doubling then extends one of them.
        draw_pos = prev_draw;
        draw_neg = prev_draw;
        mntm_pos = mntm_vec;
        mntm_neg = mntm_vec;

        size_t tree_depth = 0;
        // The starting point itself counts as the first candidate, which also keeps the ratio
        // below from dividing by zero.
        size_t n_val = 1;
        size_t s_val = 1;
        fp_t alpha_val = 0.0;
        size_t n_alpha_val = 0;
        int good_round = 0;

        while (s_val == 1 && tree_depth < max_tree_depth) {
            const fp_t z_dir = runif(settings.rand_engine);
            const int direction_val = z_dir <= 0.5 ? -1 : 1;

            size_t n_p_val = 0;
            size_t s_p_val = 0;

            nuts_extend_trajectory(direction_val, step_size, log_rand_val, prev_U, prev_K, mass.inv_precond_matrix,
                                   box_log_kernel_fn, leap_frog_fn, tree_depth, draw_pos, draw_neg, mntm_pos,
                                   mntm_neg, new_draw, n_p_val, s_p_val, alpha_val, n_alpha_val,
                                   settings.rand_engine, target_data);

            if (s_p_val == 1) {
                const fp_t z_adopt = runif(settings.rand_engine);
                // With 3 new candidates against 4 old ones, the new point is adopted when z_adopt
                // is below 0.75. With n_p_val 0 the ratio is 0 and the current draw stays.
                if (static_cast<fp_t>(n_p_val) / static_cast<fp_t>(n_val) > z_adopt) {
                    // prev_U must follow prev_draw, because the next iteration's slice level is
                    // computed from it.
                    prev_U = -box_log_kernel_fn(new_draw, nullptr, target_data);
                    if (!std::isfinite(prev_U)) {
                        prev_U = posinf;
                    }
                    prev_draw = new_draw;
                    good_round = 1;
                }
            }

            // Added only after the adoption test, which has to compare the new part with the old
            // trajectory alone.
            n_val += n_p_val;
            tree_depth += 1;

            // Either factor being 0 ends the doubling: an invalid new part, or ends that have
            // begun to approach each other.
            s_val = s_p_val * nuts_no_u_turn(draw_pos, draw_neg, mntm_pos, mntm_neg);
        }

        // With no leaf built (max_tree_depth 0) there is nothing to adapt on: keep the step size.
        if (n_alpha_val > 0) {
            const auto m = static_cast<fp_t>(draw_ind + 1);
            if (draw_ind < n_adapt_draws) {
                // Nesterov dual averaging of log(step_size)
                h_val = ((target_accept_rate - alpha_val / static_cast<fp_t>(n_alpha_val)) - h_val)
                            * (1.0 / (m + t0_val))
                        + h_val;
                // Too low an acceptance raises h_val and shortens the step. With m = 1, t0_val 10,
                // gamma_val 0.05, target 0.8 and observed 0.6, h_val is 0.2 / 11 = 0.018, so the
                // step is exp(-0.364), about 0.70, times exp(mu_val).
                const fp_t log_step_size = mu_val - (std::sqrt(m) * h_val) / gamma_val;
                step_size = std::exp(log_step_size);
                // At m = 1 the weight is 1, so the first iterate fully replaces the initial
                // log_epsilon_bar; with a positive kappa_val later iterates weigh less.
                const fp_t diff = std::pow(m, -kappa_val) * (log_step_size - log_epsilon_bar);
                log_epsilon_bar = log_epsilon_bar + diff;
            } else {
                step_size = std::exp(log_epsilon_bar);
            }
            // A runaway step restarts at 1, and the averages are cleared with it so that
            // log_epsilon_bar agrees with log(1) = 0.
            if (step_size > 1e10) {
                step_size = 1.0;
                log_epsilon_bar = 0.0;
                h_val = 0.0;
            }
            nuts_settings.step_size = step_size;
        }

        if (draw_ind >= n_burnin_draws) {
            // The current point is stored even when no new one was adopted, so repeated rows are
            // valid draws. With 100 burn-in draws, draw_ind 100 fills row 0.
            draws_out.row(static_cast<Eigen::Index>(draw_ind - n_burnin_draws)) = prev_draw.transpose();
            // good_round is at most 1, so this counts iterations that moved, not adoptions within
            // a trajectory.
            n_accept += static_cast<size_t>(good_round);
        }
    }

    // Mapping waits until the loop is over because the chain itself continues in the sampling
    // space.
    draws_to_target_space(draws_out, box);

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
