#include "mcmc/exact/hamiltonian.hpp"

#include <cmath>

#include "misc/precond.hpp"
#include "stats/rnorm.hpp"

namespace mcmc {

namespace internal {

namespace {

// Half-step of the momentum with the target's gradient at a point of the sampling space. With
// bounds the gradient at the back-mapped point is scaled by the Jacobian adjustment, a diagonal
// matrix applied element by element with the dense product's bits; the log Jacobian adds no
// force of its own. The vectors are kept across steps.
struct mntm_update_t {
    grad_log_kernel_t target_log_kernel;
    box_constraints_t box;
    ColVec_t grad_obj;
    ColVec_t inv_jacob_diagonal;
    ColVec_t back_mapped;
    ColVec_t kick;
    Mat_t inv_jacob_dense;  // only when an input of the product is not finite

    // mntm_inout <- mntm_inout + ((step_size * J) * grad) / 2; step_size may be negative.
    void operator()(const ColVec_t& pos_inp, ColVec_t& mntm_inout, void* target_data, fp_t step_size)
    {
        sampling_space_gradient(pos_inp, target_log_kernel, box, target_data, grad_obj, inv_jacob_diagonal,
                                back_mapped);
        if (!box.vals_bound) {
            mntm_inout = mntm_inout + (step_size * grad_obj) / 2.0;
            return;
        }
        // Eigen evaluates the product into a temporary before the sum: the same bits as here.
        scaled_diagonal_product(inv_jacob_diagonal, step_size, grad_obj, inv_jacob_dense, kick);
        mntm_inout = mntm_inout + kick / 2.0;
    }
};

}  // namespace

mass_matrix_t make_mass_matrix(const Mat_t& precond_mat, size_t n_vals)
{
    precond_t precond = precond_or_identity(precond_mat, n_vals, "precond_mat");
    return {make_linear_map(precond_inverse(precond.matrix)), make_linear_map(std::move(precond.sqrt_matrix))};
}

grad_log_kernel_t make_box_log_kernel_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box)
{
    return [target_log_kernel = std::move(target_log_kernel), box, back_mapped = ColVec_t()](
               const ColVec_t& vals_inp, ColVec_t*, void* data) mutable {
        return box_log_kernel(vals_inp, target_log_kernel, box, data, back_mapped);
    };
}

fp_t potential_energy(const ColVec_t& pos, const grad_log_kernel_t& box_log_kernel_fn, void* target_data)
{
    const fp_t U = -box_log_kernel_fn(pos, nullptr, target_data);
    return std::isfinite(U) ? U : posinf;
}

fp_t kinetic_energy(const ColVec_t& mntm, const linear_map_t& inv_precond, ColVec_t& velocity)
{
    product(inv_precond, mntm, velocity);
    return mntm.dot(velocity) / 2.0;
}

fp_t kinetic_energy(const ColVec_t& mntm, const linear_map_t& inv_precond)
{
    ColVec_t velocity;
    return kinetic_energy(mntm, inv_precond, velocity);
}

void draw_momentum(rand_engine_t& rand_engine, const linear_map_t& sqrt_precond, ColVec_t& rand_vec,
                   ColVec_t& mntm_out)
{
    rnorm_vec_inplace(static_cast<size_t>(rand_vec.size()), rand_engine, rand_vec);
    product(sqrt_precond, rand_vec, mntm_out);
}

leap_frog_fn_t make_leap_frog_fn(grad_log_kernel_t target_log_kernel, const box_constraints_t& box,
                                 const linear_map_t& inv_precond)
{
    return [mntm_update_fn = mntm_update_t{std::move(target_log_kernel), box, {}, {}, {}, {}, {}}, inv_precond](
               fp_t step_size, size_t n_leap_steps, ColVec_t& pos, ColVec_t& mntm, void* target_data) mutable {
        for (size_t step = 0; step < n_leap_steps; ++step) {
            mntm_update_fn(pos, mntm, target_data, step_size);
            add_scaled_product(pos, inv_precond, step_size, mntm, pos);
            mntm_update_fn(pos, mntm, target_data, step_size);
        }
    };
}

}  // namespace internal

}  // namespace mcmc
