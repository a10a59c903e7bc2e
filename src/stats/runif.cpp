/*
 * Draws uniforms after checking the interval's ends; the form without bounds forwards 0 and 1.
 */
#include "stats/runif.hpp"

#include <cmath>
#include <limits>

namespace mcmc {

bool any_nan(fp_t a_par, fp_t b_par)
{
    return std::isnan(a_par) || std::isnan(b_par);
}

bool unif_sanity_check(fp_t a_par, fp_t b_par)
{
    // Equal ends are refused too, as no value lies strictly between them.
    return !any_nan(a_par, b_par) && a_par < b_par;
}

fp_t runif(fp_t a_par, fp_t b_par, rand_engine_t& engine)
{
    if (!unif_sanity_check(a_par, b_par)) {
        return std::numeric_limits<fp_t>::quiet_NaN();
    }
    // Excludes a_par itself, so runif(engine) never returns 0.
    const fp_t a_par_adj = std::nextafter(a_par, b_par);
    // For 0 and 1 the lower end is the smallest subnormal, about 4.9e-324.
    std::uniform_real_distribution<fp_t> unif_dist(a_par_adj, b_par);
    return unif_dist(engine);
}

fp_t runif(rand_engine_t& engine)
{
    return runif(0.0, 1.0, engine);
}

}  // namespace mcmc
