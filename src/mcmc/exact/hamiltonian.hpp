// The Hamiltonian pieces shared by HMC and NUTS: the mass matrix, the potential and kinetic
// energies, the momentum draw and the leap-frog integrator. Operations keep the grouping of the
// algorithm's definition, because Eigen's evaluation order of each grouped product is part of
// the draws.
#pragma once

#include <functional>

#include "misc/box_constraints.hpp"
#include "misc/linear_map.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

// (step_size, n_leap_steps, position, momentum, target_data): leap-frog steps in place; a
// negative step size integrates backwards.
using leap_frog_fn_t =
    std::function<void(fp_t step_size, size_t n_leap_steps, ColVec_t& pos, ColVec_t& mntm, void* target_data)>;

// What a run needs of its mass matrix M: M^-1 and the lower Cholesky factor S of M.
struct mass_matrix_t {
    linear_map_t inv_precond;
    linear_map_t sqrt_precond;
};

mass_matrix_t make_mass_matrix(const Mat_t& precond_mat, size_t n_vals);

// The log kernel of the sampling space as a gradient-form function object that is never asked
// for a gradient. It keeps a workspace for the back-mapped point: one per run and thread.
grad_log_kernel_t make_box_log_kernel_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box);

// U(q) = -log kernel at q, +inf where that is not finite.
fp_t potential_energy(const ColVec_t& pos, const grad_log_kernel_t& box_log_kernel_fn, void* target_data);

// K(p) = (p . (M^-1 p)) / 2, with M^-1 p written into velocity.
fp_t kinetic_energy(const ColVec_t& mntm, const linear_map_t& inv_precond, ColVec_t& velocity);
fp_t kinetic_energy(const ColVec_t& mntm, const linear_map_t& inv_precond);

// p = S z, with z n fresh standard normal draws written into rand_vec.
void draw_momentum(rand_engine_t& rand_engine, const linear_map_t& sqrt_precond, ColVec_t& rand_vec,
                   ColVec_t& mntm_out);

// The gradient at the end of one step is computed again at the start of the next.
leap_frog_fn_t make_leap_frog_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box,
                                 const linear_map_t& inv_precond);

}  // namespace internal

}  // namespace mcmc
