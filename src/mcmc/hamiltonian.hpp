// The Hamiltonian integrator shared by HMC and NUTS: the momentum half-step, the leap-frog
// step and the kinetic energy. Operations keep the grouping of the algorithm's definition,
// because Eigen's evaluation order of each grouped product is part of the draws.
#pragma once

#include "misc/box_constraints.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// Half-step of the momentum with the target's gradient at a point of the sampling space.
// With bounds the gradient at the back-mapped point is scaled by inv_jacobian_adjust; the log
// Jacobian adds no force of its own.
struct mntm_update_t {
    grad_log_kernel_t target_log_kernel;
    box_constraints_t box;
    mutable ColVec_t grad_obj;

    // mntm_inout <- mntm_inout + (step_size * grad) / 2; step_size may be negative.
    void operator()(const ColVec_t& pos_inp, ColVec_t& mntm_inout, void* target_data, fp_t step_size) const;
};

struct leap_frog_t {
    mntm_update_t mntm_update_fn;
    Mat_t inv_precond_matrix;

    // n_leap_steps leap-frog steps in place; the gradient at the end of one step is computed
    // again at the start of the next.
    void operator()(fp_t step_size, size_t n_leap_steps, ColVec_t& pos, ColVec_t& mntm, void* target_data) const;
};

// K(p) = (p . (M^-1 p)) / 2.
fp_t kinetic_energy(const ColVec_t& mntm, const Mat_t& inv_precond_matrix);

// What a run needs of its mass matrix M: M^-1 and the lower Cholesky factor S.
struct mass_matrix_t {
    Mat_t inv_precond_matrix;
    Mat_t sqrt_precond_matrix;
};

mass_matrix_t make_mass_matrix(const Mat_t& precond_mat, size_t n_vals);

leap_frog_t make_leap_frog_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box,
                                 const Mat_t& inv_precond_matrix);

}  // namespace internal

}  // namespace mcmc
