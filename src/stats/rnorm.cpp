/*
 * Draws normals by scaling and shifting a standard draw after a parameter check, which the vector
 * fill repeats for each element.
 */
#include "stats/rnorm.hpp"

#include <cmath>
#include <limits>

#include "stats/runif.hpp"

namespace mcmc {

bool norm_sanity_check(fp_t mu_par, fp_t sigma_par)
{
    // A sigma of 0 passes: rnorm still advances the engine and returns mu_par.
    return !any_nan(mu_par, sigma_par) && !(sigma_par < 0.0);
}

fp_t rnorm(fp_t mu_par, fp_t sigma_par, rand_engine_t& engine)
{
    if (!norm_sanity_check(mu_par, sigma_par)) {
        return std::numeric_limits<fp_t>::quiet_NaN();
    }
    std::normal_distribution<fp_t> norm_dist(0.0, 1.0);
    const fp_t z = norm_dist(engine);
    return z * sigma_par + mu_par;
}

void rnorm_vec_inplace(size_t n_vals, rand_engine_t& engine, ColVec_t& vec_out)
{
    for (size_t i = 0; i < n_vals; ++i) {
        vec_out(static_cast<Eigen::Index>(i)) = rnorm(0.0, 1.0, engine);
    }
}

}  // namespace mcmc
