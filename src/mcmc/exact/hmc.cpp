/*
 * Samples by simulated Hamiltonian dynamics: an iteration draws a fresh momentum, integrates
 * position and momentum together over a fixed number of leap-frog steps, and lets a Metropolis
 * test on the change in total energy choose between the end point and the current draw. The
 * chain's state is prev_draw with its potential prev_U, both held in the sampling space; the
 * stored draws are mapped back to the target's space once the loop is over.
 */
#include "mcmc/exact/hmc.hpp"

#include <cmath>
#include <cstdint>

#include "mcmc/exact/hamiltonian.hpp"
#include "mcmc/exact/chain_step.hpp"
#include "misc/box_constraints.hpp"
#include "misc/draw_counts.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

bool hmc_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t* settings_inp)
{
    const auto n_vals = static_cast<size_t>(initial_vals.size());

    algo_settings_t settings = private_settings_copy(settings_inp);

    const size_t n_burnin_draws = settings.hmc_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.hmc_settings.n_keep_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws);
    // Held as a 32-bit count, so larger settings wrap.
    const auto n_leap_steps = static_cast<std::uint32_t>(settings.hmc_settings.n_leap_steps);
    const fp_t step_size = settings.hmc_settings.step_size;

    const mass_matrix_t mass = make_mass_matrix(settings.hmc_settings.precond_mat, n_vals);
    const box_constraints_t box = make_box_constraints(settings, n_vals);
    const grad_log_kernel_t box_log_kernel_fn = make_box_log_kernel_fn(target_log_kernel, box);
    const leap_frog_fn_t leap_frog_fn = make_leap_frog_fn(target_log_kernel, box, mass.inv_precond);

    const ColVec_t first_draw = start_in_sampling_space(initial_vals, box);

    kept_draws_writer_t kept_draws(draws_out, n_keep_draws, n_vals);

    // The start's potential is taken as it is: no +inf rule.
    fp_t prev_U = -box_log_kernel_fn(first_draw, nullptr, target_data);
    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    ColVec_t new_mntm(static_cast<Eigen::Index>(n_vals));
    ColVec_t rand_vec(static_cast<Eigen::Index>(n_vals));
    ColVec_t velocity(static_cast<Eigen::Index>(n_vals));
    size_t n_accept = 0;

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        draw_momentum(settings.rand_engine, mass.sqrt_precond, rand_vec, new_mntm);
        // Taken before the integration, which overwrites new_mntm. velocity is scratch space and
        // is not read here.
        const fp_t prev_K = kinetic_energy(new_mntm, mass.inv_precond, velocity);

        // The integrator works in place, so it gets a copy and prev_draw survives a rejection.
        new_draw = prev_draw;
        leap_frog_fn(step_size, n_leap_steps, new_draw, new_mntm, target_data);

        const fp_t prop_U = potential_energy(new_draw, box_log_kernel_fn, target_data);
        const fp_t prop_K = kinetic_energy(new_mntm, mass.inv_precond, velocity);

        // Log acceptance ratio: a total energy of 4.0 before and 4.5 after gives -0.5, accepted
        // when z is below exp(-0.5), about 0.61. With prop_U at +inf the result is -inf or NaN,
        // and neither compares greater than log(z).
        const fp_t comp_val = (prev_U + prev_K) - (prop_U + prop_K);
        const fp_t z = runif(settings.rand_engine);

        metropolis_update(comp_val > std::log(z), draw_ind, n_burnin_draws, new_draw, prop_U, prev_draw, prev_U,
                          n_accept, kept_draws);
    }

    kept_draws.finish(box);

    // Only the count goes back to the caller; a null settings pointer has nowhere to receive it.
    if (settings_inp) {
        settings_inp->hmc_settings.n_accept_draws = n_accept;
    }
    return true;
}

}  // namespace internal

bool hmc(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out, void* target_data,
         algo_settings_t& settings)
{
    return internal::hmc_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data, &settings);
}

}  // namespace mcmc
