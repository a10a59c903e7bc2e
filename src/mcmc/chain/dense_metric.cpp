// The dense metric: M^-1 a full covariance estimate, kept with its lower Cholesky factor L
// (M^-1 = L L^T).
#include <Eigen/Cholesky>

#include "mcmc/chain/metric.hpp"

namespace mcmc::chain {

void dense_velocity(const metric_t& metric, const ColVec_t& p, ColVec_t& velocity)
{
    velocity.noalias() = metric.inv_dense * p;
}

// p = L^-T z has covariance L^-T L^-1 = (L L^T)^-1 = M.
void dense_momentum_from_standard_normal(const metric_t& metric, ColVec_t& z)
{
    metric.inv_chol.transpose().triangularView<Eigen::Upper>().solveInPlace(z);
}

bool set_dense_inverse_metric(metric_t& metric, const Mat_t& inv_metric)
{
    Eigen::LLT<Mat_t> llt(inv_metric);
    if (llt.info() != Eigen::Success) {
        return false;
    }
    metric.inv_dense = inv_metric;
    metric.inv_chol = llt.matrixL();
    return true;
}

}  // namespace mcmc::chain
