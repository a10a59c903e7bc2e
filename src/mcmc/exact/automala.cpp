/*
 * Runs a Markov chain in which each iteration draws a fresh momentum and an ordered pair of
 * uniforms a and b, then searches for a leap-frog step size whose log acceptance ratio suits that
 * pair. Past the first n_adapt_draws iterations, a successful search is repeated from the proposal
 * with the same a, b and eps_init, and the move can be accepted only if both searches end at the
 * same power of two. The log ratio that steers the search also decides the final Metropolis test.
 * prev_draw and prev_LP carry the chain state from one iteration to the next.
 */
#include "mcmc/exact/automala.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "mcmc/exact/chain_step.hpp"
#include "misc/box_constraints.hpp"
#include "misc/draw_counts.hpp"
#include "misc/precond.hpp"
#include "misc/transform_vals.hpp"
#include "stats/dmvnorm.hpp"
#include "stats/rnorm.hpp"
#include "stats/runif.hpp"

namespace mcmc {

namespace internal {

// Half a momentum kick, a full position step, then the second half kick with the gradient at the
// new point. It costs two kernel calls, because the gradient at x is computed afresh for each step
// size tried.
automala_leap_frog_result_t automala_leap_frog(const ColVec_t& x, void* target_data, const ColVec_t& p,
                                               const Mat_t& M, fp_t eps, const grad_log_kernel_t& target_log_kernel,
                                               bool vals_bound)
{
    if (vals_bound) {
        throw std::runtime_error("Bounds not yet supported for autoMALA.");
    }
    ColVec_t grad(x.size());
    target_log_kernel(x, &grad, target_data);

    ColVec_t p_prime = p + (0.5 * eps) * grad;
    // The Cholesky solve applies the inverse of M without forming it, and needs M to be positive
    // definite.
    const ColVec_t velocity = M.llt().solve(p_prime);
    ColVec_t x_prime = x + eps * velocity;

    // One call yields both the log kernel at x_prime and the gradient for the closing half kick,
    // overwriting the gradient at x that is no longer needed.
    const fp_t logp = target_log_kernel(x_prime, &grad, target_data);
    p_prime = p_prime + (0.5 * eps) * grad;

    // Negating the momentum makes the step its own inverse: the same eps applied to the returned
    // pair leads back to x, up to rounding, which the reverse search relies on.
    return {std::move(x_prime), -p_prime, logp};
}

// Only the difference of the two log kernel values enters, so an additive constant in the target
// cancels and the kernel may be unnormalised.
fp_t automala_log_ratio(fp_t logp, fp_t logp_prime, const ColVec_t& p, const ColVec_t& p_prime, const Mat_t& M)
{
    return ((logp_prime - logp) + gaussian_log_density(p_prime, M)) - gaussian_log_density(p, M);
}

// Tries eps_init first, then doubles while the ratio is at least log(b) or halves while it is at
// most log(a). The direction is fixed by the first trial. Expects 0 <= a <= b.
automala_step_size_result_t automala_select_step_size(const ColVec_t& x, const ColVec_t& p, fp_t a, fp_t b,
                                                      fp_t eps_init, fp_t logp, void* target_data, const Mat_t& M,
                                                      const grad_log_kernel_t& target_log_kernel, bool vals_bound)
{
    auto leap_frog_at = [&](fp_t eps) {
        return automala_leap_frog(x, target_data, p, M, eps, target_log_kernel, vals_bound);
    };

    fp_t eps = eps_init;
    automala_leap_frog_result_t step = leap_frog_at(eps);
    fp_t ell = automala_log_ratio(logp, step.logp, p, step.p_prime, M);

    // With a = 0.2 and b = 0.7 the logs are about -1.61 and -0.36: a ratio of -0.05 gives delta 1
    // (double), -3 gives -1 (halve), and -1 gives 0, which keeps eps_init.
    const int delta = static_cast<int>(ell >= std::log(b)) - static_cast<int>(ell <= std::log(a));
    fp_t j = 0.0;
    if (delta == 0) {
        return {eps_init, 0.0, std::move(step.x_prime), std::move(step.p_prime), step.logp, true};
    }

    // The cap is only a backstop: repeated doubling or halving takes eps to infinity or 0 far
    // sooner, which ends the loop.
    for (size_t i = 0; static_cast<fp_t>(i) < 1e10;) {
        ++i;
        eps = std::pow(2.0, delta) * eps;
        j = j + delta;
        // A step size of 0 or infinity can never meet the stop tests: the search would run on.
        if (!(eps > 0.0 && std::isfinite(eps))) {
            break;
        }
        step = leap_frog_at(eps);
        ell = automala_log_ratio(logp, step.logp, p, step.p_prime, M);
        // A NaN fails both stop tests below, so without this exit the search would carry on past
        // it.
        if (std::isnan(ell)) {
            break;  // divergence
        }
        // Doubling stops one step too far, so the last doubling is undone and the step recomputed,
        // as `step` holds the overshoot. From eps_init = 0.1, if 0.2 still passes log(b) and 0.4
        // falls below it, the result is eps = 0.2 with j = 2 - 1 = 1.
        if (delta == 1 && ell < std::log(b)) {
            eps = 0.5 * eps;
            step = leap_frog_at(eps);
            return {eps, j - 1.0, std::move(step.x_prime), std::move(step.p_prime), step.logp, true};
        }
        // Halving needs no step back: the first size whose ratio rises above log(a) is itself the
        // answer.
        if (delta == -1 && ell > std::log(a)) {
            return {eps, j, std::move(step.x_prime), std::move(step.p_prime), step.logp, true};
        }
    }
    return {eps, j, std::move(step.x_prime), std::move(step.p_prime), step.logp, false};
}

// Returns true or throws. A null settings_inp runs on a default record, and the acceptance count
// is then dropped.
bool automala_impl(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
                   void* target_data, algo_settings_t* settings_inp)
{
    const auto n_vals = static_cast<size_t>(initial_vals.size());
    const auto n = static_cast<Eigen::Index>(n_vals);

    algo_settings_t settings = private_settings_copy(settings_inp);

    const size_t n_burnin_draws = settings.automala_settings.n_burnin_draws;
    const size_t n_keep_draws = settings.automala_settings.n_keep_draws;
    const size_t n_adapt_draws = settings.automala_settings.n_adapt_draws;
    const size_t n_total_draws = checked_total_draws(n_burnin_draws, n_keep_draws);
    const fp_t eps_init = settings.automala_settings.step_size;

    if (n_adapt_draws > n_burnin_draws) {
        // Stored iterations inside the adaptation phase would never write their rows.
        std::ostringstream msg;
        msg << "n_adapt_draws (" << n_adapt_draws << ") must not exceed n_burnin_draws (" << n_burnin_draws
            << "): the adaptation phase may only cover burn-in iterations.";
        throw std::invalid_argument(msg.str());
    }

    const precond_t precond = precond_or_identity(settings.automala_settings.precond_mat, n_vals, "precond_mat");
    const Mat_t& precond_matrix = precond.matrix;
    if (!is_diagonal(precond_matrix)) {
        throw std::invalid_argument(
            "autoMALA needs a diagonal precond_mat: its position step is defined for diagonal preconditioners "
            "only.");
    }
    const Mat_t& sqrt_precond_matrix = precond.sqrt_matrix;
    const Mat_t identity = Mat_t::Identity(n, n);
    Mat_t rand_precond_matrix = sqrt_precond_matrix;

    const box_constraints_t box = make_box_constraints(settings, n_vals);

    // No start check: with bounds the run fails in its first leap-frog step instead.
    ColVec_t first_draw = initial_vals;
    if (box.vals_bound) {
        first_draw = transform(initial_vals, box.bounds_type, box.lower_bounds, box.upper_bounds);
    }

    kept_draws_writer_t kept_draws(draws_out, n_keep_draws, n_vals);

    // prev_LP belongs to prev_draw: metropolis_update replaces both together, so each forward
    // search can take it as logp without evaluating the start again.
    fp_t prev_LP = box_log_kernel(first_draw, target_log_kernel, box, target_data);
    fp_t prop_LP = prev_LP;

    ColVec_t prev_draw = first_draw;
    ColVec_t new_draw = first_draw;
    size_t n_accept = 0;
    ColVec_t rand_vec(n);
    ColVec_t prev_momentum(n);
    ColVec_t new_momentum(n);

    for (size_t draw_ind = 0; draw_ind < n_total_draws; ++draw_ind) {
        const fp_t eta = 1.0;
        rand_precond_matrix = eta * sqrt_precond_matrix + (1.0 - eta) * identity;

        rnorm_vec_inplace(n_vals, settings.rand_engine, rand_vec);
        prev_momentum = rand_precond_matrix * rand_vec;

        const fp_t u_1 = runif(settings.rand_engine);
        const fp_t u_2 = runif(settings.rand_engine);
        // The same ordered pair must serve the forward and the reverse search, since a new pair
        // would let them disagree for reasons unrelated to the move.
        const fp_t a = std::min(u_1, u_2);
        const fp_t b = std::max(u_1, u_2);

        automala_step_size_result_t forward =
            automala_select_step_size(prev_draw, prev_momentum, a, b, eps_init, prev_LP, target_data,
                                      rand_precond_matrix, target_log_kernel, box.vals_bound);
        // Only the vectors are moved out; forward.found and forward.j are still read below.
        new_draw = std::move(forward.x_prime);
        new_momentum = std::move(forward.p_prime);
        prop_LP = forward.logp_prime;

        if (draw_ind < n_adapt_draws) {
            continue;
        }

        // A cut-short search proposes no move, and its reverse search would start from garbage.
        bool reversible = forward.found;
        if (forward.found) {
            const automala_step_size_result_t reverse =
                automala_select_step_size(new_draw, new_momentum, a, b, eps_init, prop_LP, target_data,
                                          rand_precond_matrix, target_log_kernel, box.vals_bound);
            // j counts whole doublings, so comparing it with == is exact. A forward search with j
            // = 1 and a reverse one with j = 0 means the proposal would not have chosen this step
            // size, and the move is rejected.
            reversible = reverse.found && forward.j == reverse.j;
        }

        const fp_t alpha = automala_log_ratio(prev_LP, prop_LP, prev_momentum, new_momentum, rand_precond_matrix);
        // Drawn whatever the outcome, so later iterations see the same stream.
        const fp_t z = runif(settings.rand_engine);

        // A NaN alpha compares false and so rejects. After a rejection new_draw may hold an
        // unusable point, which is harmless because the next forward search overwrites it.
        metropolis_update(reversible && alpha > std::log(z), draw_ind, n_burnin_draws, new_draw, prop_LP, prev_draw,
                          prev_LP, n_accept, kept_draws);
    }

    kept_draws.finish(box);

    if (settings_inp) {
        // Written only after the whole run, so a run that throws leaves the caller's count as it
        // was.
        settings_inp->automala_settings.n_accept_draws = n_accept;
    }
    return true;
}

}  // namespace internal

bool automala(const ColVec_t& initial_vals, grad_log_kernel_t target_log_kernel, Mat_t& draws_out,
              void* target_data, algo_settings_t& settings)
{
    return internal::automala_impl(initial_vals, std::move(target_log_kernel), draws_out, target_data, &settings);
}

}  // namespace mcmc
