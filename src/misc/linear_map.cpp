#include "misc/linear_map.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "misc/precond.hpp"

namespace mcmc {

namespace internal {

namespace {

std::atomic<bool> elementwise_products_switch{true};

// Eigen's column-major matrix-vector kernel: for each block of columns it sums
// A(i, j) * x(j) from +0.0 in column order, then adds (sum * alpha) into the destination.
// For a diagonal A and finite x every sum is +0.0 except at the block that holds column i,
// whose sum is (0.0 + A(i, i) * x(i)): a -0.0 product comes out as +0.0. Blocks span all
// columns below 128, else 16 (or 4 for very tall matrices).
Eigen::Index gemv_block_cols(Eigen::Index n)
{
    if (n < 128) {
        return n;
    }
    return n * static_cast<Eigen::Index>(sizeof(fp_t)) < 32000 ? 16 : 4;
}

// dst(i) <- dst(i) + (alpha * A) x, element by element with the dense kernel's additions.
void add_diagonal_product(const ColVec_t& diagonal, fp_t alpha, const ColVec_t& x, ColVec_t& dst)
{
    const Eigen::Index n = x.size();
    if (n == 1) {
        // A 1 x 1 product is Eigen's inner-product case: the scalar stays inside, and one add.
        dst(0) += 1.0 * ((alpha * diagonal(0)) * x(0));
        return;
    }
    const fp_t* diag_data = diagonal.data();
    const fp_t* x_data = x.data();
    fp_t* dst_data = dst.data();
    const Eigen::Index block_cols = gemv_block_cols(n);
    if (block_cols >= n) {
        // One block: a loop the compiler can vectorise, with the same operations per element.
        for (Eigen::Index i = 0; i < n; ++i) {
            dst_data[i] = (0.0 + diag_data[i] * x_data[i]) * alpha + dst_data[i];
        }
        return;
    }
    const fp_t zero_block = 0.0 * alpha;  // the contribution of a block without column i
    for (Eigen::Index first = 0; first < n; first += block_cols) {
        const Eigen::Index end = std::min(first + block_cols, n);
        const bool block_before = first > 0;
        const bool block_after = end < n;
        for (Eigen::Index i = first; i < end; ++i) {
            fp_t r = dst_data[i];
            if (block_before) {
                r = zero_block + r;
            }
            r = (0.0 + diag_data[i] * x_data[i]) * alpha + r;
            if (block_after) {
                r = zero_block + r;
            }
            dst_data[i] = r;
        }
    }
}

// Whether every entry is finite: 0 * x is a zero exactly when x is finite, and a sum of zeros
// is zero whatever its order, so Eigen's vectorised sum may serve.
bool all_finite(const ColVec_t& x)
{
    return (x.array() * 0.0).sum() == 0.0;
}

// 0 * inf is NaN in the dense sum: a non-finite factor must take the dense path.
bool elementwise_serves(const linear_map_t& map, fp_t alpha, const ColVec_t& x)
{
    return map.diagonal.size() != 0 && map.diagonal.size() == x.size() && std::isfinite(alpha) && all_finite(x);
}

// out = base, skipped when out is base (the leap-frog's position update).
void copy_base(const ColVec_t& base, ColVec_t& out)
{
    if (&out != &base) {
        out = base;
    }
}

}  // namespace

linear_map_t make_linear_map(Mat_t matrix)
{
    linear_map_t map{std::move(matrix), ColVec_t()};
    if (elementwise_products_enabled() && map.matrix.rows() == map.matrix.cols() && is_diagonal(map.matrix)
        && map.matrix.diagonal().allFinite()) {
        map.diagonal = map.matrix.diagonal();
    }
    return map;
}

void scaled_product(const linear_map_t& map, fp_t alpha, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, alpha, x)) {
        out = (alpha * map.matrix) * x;
        return;
    }
    out.setZero(x.size());
    add_diagonal_product(map.diagonal, alpha, x, out);
}

void product(const linear_map_t& map, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, 1.0, x)) {
        out = map.matrix * x;
        return;
    }
    out.setZero(x.size());
    add_diagonal_product(map.diagonal, 1.0, x, out);
}

void add_scaled_product(const ColVec_t& base, const linear_map_t& map, fp_t alpha, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, alpha, x)) {
        out = base + (alpha * map.matrix) * x;
        return;
    }
    copy_base(base, out);
    add_diagonal_product(map.diagonal, alpha, x, out);
}

void add_product(const ColVec_t& base, const linear_map_t& map, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, 1.0, x)) {
        out = base + map.matrix * x;
        return;
    }
    copy_base(base, out);
    add_diagonal_product(map.diagonal, 1.0, x, out);
}

void set_elementwise_products(bool enabled)
{
    elementwise_products_switch.store(enabled);
}

bool elementwise_products_enabled()
{
    return elementwise_products_switch.load();
}

}  // namespace internal

}  // namespace mcmc
