#include "misc/precond.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "misc/linear_map.hpp"

namespace mcmc {

namespace {

// A diagonal matrix with positive finite entries has as Cholesky factor and inverse the
// element-wise square roots and reciprocals, exactly as Eigen's LLT and LU give them, without
// their O(d^3) work. Other entries keep Eigen's own handling.
bool diagonal_shortcut(const Mat_t& mat)
{
    return internal::elementwise_products_enabled() && mat.rows() == mat.cols() && is_diagonal(mat)
           && (mat.diagonal().array() > 0.0).all() && mat.diagonal().allFinite();
}

}  // namespace

precond_t precond_or_identity(const Mat_t& given, size_t n_vals, const std::string& field_name)
{
    // Every run sets up its preconditioner before its first kernel call or random draw.
    if (n_vals == 0) {
        throw std::invalid_argument("x0 must have at least one element");
    }
    const auto n = static_cast<Eigen::Index>(n_vals);
    if (given.size() != n * n) {
        const Mat_t identity = Mat_t::Identity(n, n);
        return {identity, lower_cholesky(identity)};
    }
    auto reject = [&](const std::string& why) {
        throw std::invalid_argument(field_name + " " + why);
    };
    if (given.rows() != n || given.cols() != n) {
        std::ostringstream msg;
        msg << "must be a " << n << " x " << n << " matrix for a " << n << "-dimensional target, but is "
            << given.rows() << " x " << given.cols() << ".";
        reject(msg.str());
    }
    if (!given.allFinite()) {
        reject("has entries that are not finite.");
    }
    const fp_t tolerance = 1e-12 * given.cwiseAbs().maxCoeff();
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j + 1; i < n; ++i) {
            if (!(std::abs(given(i, j) - given(j, i)) <= tolerance)) {
                reject("is not symmetric.");
            }
        }
    }
    if (diagonal_shortcut(given)) {
        return {given, lower_cholesky(given)};
    }
    const Eigen::LLT<Mat_t> llt(given);
    if (llt.info() != Eigen::Success) {
        reject("is not positive definite.");
    }
    return {given, Mat_t(llt.matrixL())};
}

Mat_t lower_cholesky(const Mat_t& mat)
{
    if (diagonal_shortcut(mat)) {
        return Mat_t(mat.diagonal().cwiseSqrt().asDiagonal());
    }
    return mat.llt().matrixL();
}

Mat_t precond_inverse(const Mat_t& mat)
{
    if (diagonal_shortcut(mat)) {
        return Mat_t(mat.diagonal().cwiseInverse().asDiagonal());
    }
    return mat.inverse();
}

bool is_diagonal(const Mat_t& mat)
{
    for (Eigen::Index j = 0; j < mat.cols(); ++j) {
        for (Eigen::Index i = 0; i < mat.rows(); ++i) {
            if (i != j && mat(i, j) != 0.0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace mcmc
