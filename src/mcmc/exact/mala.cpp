/*
 * Proposes each draw from a Gaussian whose mean lies half a preconditioned gradient step from the
 * current point, then corrects for the asymmetry of that proposal in a Metropolis test. One mean
 * function serves both proposal and correction, so the two agree on the drift. Without box
 * constraints a single factorised covariance lasts the whole run; with them a point-dependent
 * matrix J enters mean and covariance and is recomputed at each evaluation. The chain moves in the
 * sampling space until finish maps the kept draws back.
 */
#include "mcmc/exact/mala.hpp"

#include <cmath>
#include <stdexcept>

#include "mcmc/exact/chain_step.hpp"
#include "misc/box_constraints.hpp"
#include "misc/draw_counts.hpp"
#include "misc/linear_map.hpp"
#include "misc/precond.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

// With bounds the covariance step_size^2 J M depends on the point a move starts from, so each
// density is given the J that its own mean evaluation produced. Without bounds there is no J, and
// the overload taking a factorised covariance does the work.
fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size, bool vals_bound,
                          const Mat_t& precond_mat, const mala_mean_fn_t& mala_mean_fn, void* target_data)
{
    const fp_t step_size_sq = step_size * step_size;

    if (!vals_bound) {
        return mala_prop_adjustment(prop_vals, prev_vals, step_size,
                                    stats_mcmc::mvnorm_factor(step_size_sq * precond_mat), mala_mean_fn, target_data);
    }

    Mat_t prop_inv_jacob;
    Mat_t prev_inv_jacob;
    const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, &prop_inv_jacob);
    const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, &prev_inv_jacob);
    return stats_mcmc::dmvnorm(prev_vals, prop_mean, step_size_sq * prop_inv_jacob * precond_mat, true)
           - stats_mcmc::dmvnorm(prop_vals, prev_mean, step_size_sq * prev_inv_jacob * precond_mat, true);
}

fp_t mala_prop_adjustment(const ColVec_t& prop_vals, const ColVec_t& prev_vals, fp_t step_size,
                          const stats_mcmc::mvnorm_factor_t& prop_cov_factor, const mala_mean_fn_t& mala_mean_fn,
                          void* target_data)
{
    const ColVec_t prop_mean = mala_mean_fn(prop_vals, target_data, step_size, nullptr);
    const ColVec_t prev_mean = mala_mean_fn(prev_vals, target_data, step_size, nullptr);
    // Both densities share one covariance, so only the distances to the means matter. In one
    // dimension with step 1, M = 1 and log kernel -x^2/2, a move from 0 to 1 has mean 0 at the old
    // point and 0.5 at the new one: -0.125 - (-0.5) = 0.375.
    return stats_mcmc::dmvnorm(prev_vals, prop_mean, prop_cov_factor, true)
           - stats_mcmc::dmvnorm(prop_vals, prev_mean, prop_cov_factor, true);
}

bool mala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
               void* target_data, algo_settings_t* settings_inp)
{
    const auto n_vals = static_cast<size_t>(initial_vals.size());

    algo_settings_t settings = private_settings_copy(settings_inp);

    const size_t n_burnin_draws = settings.mala_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.mala_settings.n_keep_draws;
    const fp_t step_size = settings.mala_settings.step_size;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws);

    const precond_t precond = precond_or_identity(settings.mala_settings.precond_mat, n_vals, "precond_mat");
    const Mat_t& precond_matrix = precond.matrix;
    const Mat_t& sqrt_precond_matrix = precond.sqrt_matrix;
    const linear_map_t precond_map = make_linear_map(precond_matrix);
    const linear_map_t sqrt_precond_map = make_linear_map(sqrt_precond_matrix);

    const box_constraints_t box = make_box_constraints(settings, n_vals);
    // Checked before the target is evaluated or draws_out is resized, so a refused call leaves the
    // output as it was.
    if (box.vals_bound && (box.bounds_type.array() != 1).any() && !is_diagonal(precond_matrix)) {
        // The proposal noise would have covariance e^2 C M C^T while the correction assumes
        // e^2 J M: the chain would not target the right distribution.
        throw std::invalid_argument(
            "MALA with box constraints needs a diagonal precond_mat: a non-diagonal one makes the proposal and "
            "its correction use different covariances.");
    }

    // The gradient, Jacobian and drift buffers live in the closure and are reused by every call,
    // hence mutable; calls must not overlap. The explicit ColVec_t return type makes Eigen
    // evaluate the sum before returning, where a lazy expression would still refer to temporaries
    // of the call.
    const mala_mean_fn_t mala_mean_fn = [kernel = target_log_kernel, box, precond_map, grad_obj = ColVec_t(),
                                         inv_jacob = Mat_t(), drift = ColVec_t()](
                                            const ColVec_t& vals_inp, void* data, fp_t step,
                                            Mat_t* jacob_matrix_out) mutable -> ColVec_t {
        const fp_t step_sq = step * step;
        const Mat_t& precond_matrix = precond_map.matrix;
        sampling_space_gradient(vals_inp, kernel, box, data, grad_obj, inv_jacob);
        if (!box.vals_bound) {
            scaled_product(precond_map, step_sq, grad_obj, drift);
            // With step 0.5, M = 2 and a gradient of 4 the drift is 0.25 * 2 * 4 = 2, so the mean
            // moves by 1. jacob_matrix_out is left untouched on this path.
            return vals_inp + drift / 2.0;
        }
        if (jacob_matrix_out) {
            *jacob_matrix_out = inv_jacob;
        }
        return vals_inp + ((step_sq * inv_jacob) * precond_matrix * grad_obj) / 2.0;
    };

    // Without bounds the proposal covariance is the same in every iteration.
    const fp_t step_size_sq = step_size * step_size;
    const stats_mcmc::mvnorm_factor_t prop_cov_factor = stats_mcmc::mvnorm_factor(step_size_sq * precond_matrix);

    const ColVec_t first_draw = start_in_sampling_space(initial_vals, box);

    kept_draws_writer_t kept_draws(draws_out, n_keep_draws, n_vals);

    // Not cleaned up as the proposals are: a NaN here makes every comp_val NaN and every
    // acceptance test false.
    fp_t prev_LP = box_log_kernel(first_draw, target_log_kernel, box, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    size_t n_accept = 0;
    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        rnorm_vec_inplace(n_vals, settings.rand_engine, rand_vec);

        if (!box.vals_bound) {
            add_scaled_product(mala_mean_fn(prev_draw, target_data, step_size, nullptr), sqrt_precond_map, step_size,
                               rand_vec, new_draw);
        } else {
            Mat_t jacob_matrix;
            const ColVec_t mean_vec = mala_mean_fn(prev_draw, target_data, step_size, &jacob_matrix);
            const Mat_t jacob_chol = lower_cholesky(jacob_matrix);
            // The noise e C S z, with C the Cholesky factor of J and S that of M, has covariance
            // e^2 C M C^T. The check on precond_mat above keeps this equal to the e^2 J M assumed
            // by the correction. J changes with prev_draw, so C is computed anew each time.
            new_draw = mean_vec + ((step_size * jacob_chol) * sqrt_precond_matrix) * rand_vec;
        }

        prop_LP = box_log_kernel(new_draw, target_log_kernel, box, target_data);
        // NaN and +inf are caught as well as -inf; a +inf left in place would be accepted and then
        // hold the chain there.
        if (!std::isfinite(prop_LP)) {
            prop_LP = neginf;
        }

        const fp_t prop_adjustment =
            box.vals_bound ? mala_prop_adjustment(new_draw, prev_draw, step_size, box.vals_bound, precond_matrix,
                                                  mala_mean_fn, target_data)
                           : mala_prop_adjustment(new_draw, prev_draw, step_size, prop_cov_factor, mala_mean_fn,
                                                  target_data);
        // In the example of mala_prop_adjustment the kernel difference is -0.5, so comp_val is
        // -0.5 + 0.375 = -0.125 and the move is accepted for z below about 0.88.
        const fp_t comp_val = (prop_LP - prev_LP) + prop_adjustment;
        const fp_t z = runif(settings.rand_engine);

        metropolis_update(comp_val > std::log(z), draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw, prev_LP,
                          n_accept, kept_draws);
    }

    kept_draws.finish(box);

    if (settings_inp) {
        settings_inp->mala_settings.n_accept_draws = n_accept;
    }
    return true;
}

}  // namespace internal

bool mala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
          algo_settings_t& settings)
{
    return internal::mala_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data, &settings);
}

}  // namespace mcmc
