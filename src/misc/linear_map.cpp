#include "misc/linear_map.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <type_traits>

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

// out[i] = start(i) + (alpha * A) x for a diagonal A, element by element with the dense
// kernel's additions, where start(i) is base[i] or, without a base, +0.0 (the zeroed
// destination of a plain product). One pass; base may be out itself.
template <bool has_base>
void diagonal_product(const ColVec_t& diagonal, fp_t alpha, const ColVec_t& x, const fp_t* base, fp_t* out)
{
    const Eigen::Index n = x.size();
    const fp_t* diag_data = diagonal.data();
    const fp_t* x_data = x.data();
    auto start = [base](Eigen::Index i) {
        if constexpr (has_base) {
            return base[i];
        } else {
            (void)i;
            return 0.0;
        }
    };
    if (n == 1) {
        // A 1 x 1 product is Eigen's inner-product case: the scalar stays inside, and one add.
        out[0] = start(0) + 1.0 * ((alpha * diag_data[0]) * x_data[0]);
        return;
    }
    const Eigen::Index block_cols = gemv_block_cols(n);
    const fp_t zero_block = 0.0 * alpha;  // the contribution of a block without column i
    // The blocks before and after the one that holds column i each add zero_block; the flags
    // are fixed per loop, so each loop vectorises with the same operations per element.
    auto block_loop = [&](Eigen::Index first, Eigen::Index end, auto block_before, auto block_after) {
        for (Eigen::Index i = first; i < end; ++i) {
            fp_t r = start(i);
            if constexpr (decltype(block_before)::value) {
                r = zero_block + r;
            }
            r = (0.0 + diag_data[i] * x_data[i]) * alpha + r;
            if constexpr (decltype(block_after)::value) {
                r = zero_block + r;
            }
            out[i] = r;
        }
    };
    using no = std::false_type;
    using yes = std::true_type;
    if (block_cols >= n) {
        block_loop(0, n, no{}, no{});
        return;
    }
    const Eigen::Index last_first = (n - 1) / block_cols * block_cols;
    block_loop(0, block_cols, no{}, yes{});
    block_loop(block_cols, last_first, yes{}, yes{});
    block_loop(last_first, n, yes{}, no{});
}

// Whether every entry is finite: 0 * x is a zero exactly when x is finite, and a sum of zeros
// is zero whatever its order, so Eigen's vectorised sum may serve.
bool all_finite(const ColVec_t& x)
{
    return (x.array() * 0.0).sum() == 0.0;
}

// 0 * inf is NaN in the dense sum: a non-finite factor must take the dense path.
bool elementwise_serves(const ColVec_t& diagonal, fp_t alpha, const ColVec_t& x)
{
    return diagonal.size() != 0 && diagonal.size() == x.size() && std::isfinite(alpha) && all_finite(x);
}

bool elementwise_serves(const linear_map_t& map, fp_t alpha, const ColVec_t& x)
{
    return elementwise_serves(map.diagonal, alpha, x);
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
    out.resize(x.size());
    diagonal_product<false>(map.diagonal, alpha, x, nullptr, out.data());
}

void product(const linear_map_t& map, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, 1.0, x)) {
        out = map.matrix * x;
        return;
    }
    out.resize(x.size());
    diagonal_product<false>(map.diagonal, 1.0, x, nullptr, out.data());
}

void add_scaled_product(const ColVec_t& base, const linear_map_t& map, fp_t alpha, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, alpha, x)) {
        out = base + (alpha * map.matrix) * x;
        return;
    }
    out.resize(base.size());  // keeps the storage when out is base
    diagonal_product<true>(map.diagonal, alpha, x, base.data(), out.data());
}

void add_product(const ColVec_t& base, const linear_map_t& map, const ColVec_t& x, ColVec_t& out)
{
    if (!elementwise_serves(map, 1.0, x)) {
        out = base + map.matrix * x;
        return;
    }
    out.resize(base.size());  // keeps the storage when out is base
    diagonal_product<true>(map.diagonal, 1.0, x, base.data(), out.data());
}

void scaled_diagonal_product(const ColVec_t& diagonal, fp_t alpha, const ColVec_t& x, Mat_t& dense_workspace,
                             ColVec_t& out)
{
    if (!elementwise_products_enabled() || !elementwise_serves(diagonal, alpha, x) || !all_finite(diagonal)) {
        const Eigen::Index n = diagonal.size();
        dense_workspace.setZero(n, n);
        dense_workspace.diagonal() = diagonal;
        out = (alpha * dense_workspace) * x;
        return;
    }
    out.resize(x.size());
    diagonal_product<false>(diagonal, alpha, x, nullptr, out.data());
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
