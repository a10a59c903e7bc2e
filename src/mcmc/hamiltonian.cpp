/*
 * Integrates Hamiltonian dynamics for the gradient-based samplers. The leap-frog functor calls the
 * momentum functor on both sides of each position update, and the mass matrix enters as its
 * inverse in the drift and the kinetic energy.
 */
#include "mcmc/hamiltonian.hpp"

#include "misc/inv_jacobian_adjust.hpp"
#include "misc/precond.hpp"
#include "misc/transform_vals.hpp"

namespace mcmc {

namespace internal {

void mntm_update_t::operator()(const ColVec_t& pos_inp, ColVec_t& mntm_inout, void* target_data,
                                  fp_t step_size) const
{
    // This scratch buffer is a mutable member, so even a const call writes to it: concurrent calls
    // need separate copies of the functor.
    grad_obj.resize(pos_inp.size());
    if (!box.vals_bound) {
        target_log_kernel(pos_inp, &grad_obj, target_data);
        mntm_inout = mntm_inout + (step_size * grad_obj) / 2.0;
        return;
    }
    const ColVec_t pos_inv_trans = inv_transform(pos_inp, box.bounds_type, box.lower_bounds, box.upper_bounds);
    target_log_kernel(pos_inv_trans, &grad_obj, target_data);
    const Mat_t inv_jacob = inv_jacobian_adjust(pos_inp, box.bounds_type, box.lower_bounds, box.upper_bounds);
    mntm_inout = mntm_inout + ((step_size * inv_jacob) * grad_obj) / 2.0;
}

void leap_frog_t::operator()(fp_t step_size, size_t n_leap_steps, ColVec_t& pos, ColVec_t& mntm,
                                void* target_data) const
{
    for (size_t step = 0; step < n_leap_steps; ++step) {
        mntm_update_fn(pos, mntm, target_data, step_size);
        // The drift must use the half-updated momentum; this kick-drift-kick symmetry lets a
        // negated step_size retrace the path.
        pos = pos + (step_size * inv_precond_matrix) * mntm;
        mntm_update_fn(pos, mntm, target_data, step_size);
    }
}

fp_t kinetic_energy(const ColVec_t& mntm, const Mat_t& inv_precond_matrix)
{
    // With an identity matrix, momentum (3, 4) gives 25 / 2 = 12.5.
    return mntm.dot(inv_precond_matrix * mntm) / 2.0;
}

mass_matrix_t make_mass_matrix(const Mat_t& precond_mat, size_t n_vals)
{
    mass_matrix_t mass;
    precond_t precond = precond_or_identity(precond_mat, n_vals, "precond_mat");
    mass.inv_precond_matrix = precond.matrix.inverse();
    // Multiplying a standard normal vector by this factor gives momenta with covariance M,
    // matching the inverse used above.
    mass.sqrt_precond_matrix = std::move(precond.sqrt_matrix);
    return mass;
}

leap_frog_t make_leap_frog_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box,
                                 const Mat_t& inv_precond_matrix)
{
    return leap_frog_t{mntm_update_t{std::move(target_log_kernel), box, ColVec_t()}, inv_precond_matrix};
}

}  // namespace internal

}  // namespace mcmc
