// Products with a matrix fixed for a run (a preconditioner, its factor, M^-1). A diagonal matrix
// with finite entries is applied element by element in O(d), giving exactly the bits of Eigen's
// dense matrix-vector product, so a run's draws do not depend on which path served it.
#pragma once

#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

struct linear_map_t {
    Mat_t matrix;
    // The diagonal when the element-wise path may serve (decided once, at construction); empty
    // when every product takes the dense path.
    ColVec_t diagonal;
};

linear_map_t make_linear_map(Mat_t matrix);

// out = (alpha * A) * x, as Eigen evaluates that expression.
void scaled_product(const linear_map_t& map, fp_t alpha, const ColVec_t& x, ColVec_t& out);

// out = A * x.
void product(const linear_map_t& map, const ColVec_t& x, ColVec_t& out);

// out = base + (alpha * A) * x, which Eigen evaluates by adding the product into a copy of base;
// out may be base itself.
void add_scaled_product(const ColVec_t& base, const linear_map_t& map, fp_t alpha, const ColVec_t& x, ColVec_t& out);

// out = base + A * x; out may be base itself.
void add_product(const ColVec_t& base, const linear_map_t& map, const ColVec_t& x, ColVec_t& out);

// out = (alpha * A) * x for the matrix A with this diagonal and +0.0 elsewhere, as Eigen
// evaluates that expression; for a diagonal that changes from call to call (a Jacobian
// adjustment), so the finiteness of every input is checked per call. When an input is not
// finite, A is built in dense_workspace and the dense product taken.
void scaled_diagonal_product(const ColVec_t& diagonal, fp_t alpha, const ColVec_t& x, Mat_t& dense_workspace,
                             ColVec_t& out);

// Lets tests run the dense path for diagonal matrices too, to compare the two bit for bit; read
// when a map or another once-per-run factorisation is made, and by each scaled_diagonal_product.
void set_elementwise_products(bool enabled);
bool elementwise_products_enabled();

}  // namespace internal

}  // namespace mcmc
