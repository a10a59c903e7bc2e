// Preconditioner set-up shared by the samplers, done once per run.
#pragma once

#include <string>

#include "misc/mcmc_structs.hpp"

namespace mcmc {

// A run's preconditioning matrix M and its lower Cholesky factor, computed together once.
struct precond_t {
    Mat_t matrix;
    Mat_t sqrt_matrix;
};

// M is `given` when it has exactly n*n elements, otherwise the n x n identity. A matrix with
// n*n elements must be n x n, finite, symmetric (up to 1e-12 of its largest entry) and positive
// definite; otherwise std::invalid_argument names the fault. n_vals = 0 (an empty start) is
// refused the same way.
precond_t precond_or_identity(const Mat_t& given, size_t n_vals, const std::string& field_name);

// Lower-triangular Cholesky factor (zeros above the diagonal).
Mat_t lower_cholesky(const Mat_t& mat);

// The inverse of a positive-definite preconditioner.
Mat_t precond_inverse(const Mat_t& mat);

bool is_diagonal(const Mat_t& mat);

}  // namespace mcmc
