/*
 * Samples a density by random-walk Metropolis: each iteration adds correlated Gaussian noise to
 * the current point and moves there with probability min(1, density ratio). The chain lives in the
 * sampling space that the box constraints define, so the start is mapped in first and the kept
 * rows are finished with the same box. The current point and its log kernel travel together
 * through the loop and must change as a pair.
 */
#include "mcmc/exact/rwmh.hpp"

#include <cmath>

#include "mcmc/exact/chain_step.hpp"
#include "misc/box_constraints.hpp"
#include "misc/draw_counts.hpp"
#include "misc/linear_map.hpp"
#include "misc/precond.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

bool rwmh_impl(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
               algo_settings_t* settings_inp)
{
    const auto n_vals = static_cast<size_t>(initial_vals.size());

    algo_settings_t settings = private_settings_copy(settings_inp);

    const size_t n_keep_draws = settings.rwmh_settings.n_keep_draws;
    const size_t n_burnin_draws = settings.rwmh_settings.n_burnin_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws);
    const fp_t par_scale = settings.rwmh_settings.par_scale;

    const precond_t cov_mcmc = precond_or_identity(settings.rwmh_settings.cov_mat, n_vals, "cov_mat");

    const box_constraints_t box = make_box_constraints(settings, n_vals);
    const ColVec_t first_draw = start_in_sampling_space(initial_vals, box);

    kept_draws_writer_t kept_draws(draws_out, n_keep_draws, n_vals);

    fp_t prev_LP = box_log_kernel(first_draw, target_log_kernel, box, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;

    // Scaling the factor scales the step, so the proposal covariance is par_scale squared times
    // the matrix: 0.5 gives a quarter of it.
    const linear_map_t cov_mcmc_chol = make_linear_map(par_scale * cov_mcmc.sqrt_matrix);

    size_t n_accept_draws = 0;
    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    ColVec_t back_mapped;  // the proposal's point in the target's space, kept across iterations

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        rnorm_vec_inplace(n_vals, settings.rand_engine, rand_vec);
        add_product(prev_draw, cov_mcmc_chol, rand_vec, new_draw);

        prop_LP = box_log_kernel(new_draw, target_log_kernel, box, target_data, back_mapped);
        // NaN and +inf are turned into -inf too; from a finite prev_LP the acceptance probability
        // is then exp(-inf) = 0, which the strict comparison below can't pass.
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        // A NaN difference gives 0, so a chain started outside the support moves on.
        const fp_t LP_diff = prop_LP - prev_LP;
        const fp_t comp_val = LP_diff < 0.0 ? LP_diff : 0.0;

        // Drawn every iteration, so the stream does not depend on the outcome.
        const fp_t z = runif(settings.rand_engine);

        // For example, prev_LP -1 and prop_LP -3 give exp(-2), about 0.135, so the move happens
        // only when z is below that.
        metropolis_update(std::exp(comp_val) > z, draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw, prev_LP,
                          n_accept_draws, kept_draws);
    }

    kept_draws.finish(box);

    // The run used a private copy, so the count has to be written back explicitly.
    if (settings_inp) {
        settings_inp->rwmh_settings.n_accept_draws = n_accept_draws;
    }

    return true;
}

}  // namespace internal

bool rwmh(const ColVec_t& initial_vals, log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::rwmh_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data, &settings);
}

}  // namespace mcmc
