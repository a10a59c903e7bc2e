// Shared types, constants and the settings record of the sampling engine.
#pragma once

#include <cstddef>
#include <limits>
#include <functional>
#include <random>

#include <Eigen/Dense>

namespace mcmc {

using fp_t = double;
using ColVec_t = Eigen::Matrix<fp_t, Eigen::Dynamic, 1>;
using RowVec_t = Eigen::Matrix<fp_t, 1, Eigen::Dynamic>;
using Mat_t = Eigen::Matrix<fp_t, Eigen::Dynamic, Eigen::Dynamic>;
using ColVecInt_t = Eigen::Matrix<int, Eigen::Dynamic, 1>;
using rand_engine_t = std::mt19937_64;

inline constexpr fp_t eps_dbl = std::numeric_limits<fp_t>::epsilon();
inline constexpr fp_t posinf = std::numeric_limits<fp_t>::infinity();
inline constexpr fp_t neginf = -std::numeric_limits<fp_t>::infinity();

// One tuning record per sampler. They share the run-length fields but differ in the rest, and
// callers address each by its own name, so they stay separate types rather than one record.
struct rwmh_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t par_scale = 1.0;
    Mat_t cov_mat;
    size_t n_accept_draws = 0;
};

struct mala_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct automala_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    size_t n_adapt_draws = 100;
    int omp_n_threads = -1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct hmc_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    size_t n_leap_steps = 1;
    fp_t step_size = 1.0;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

struct nuts_settings_t {
    size_t n_burnin_draws = 1000;
    size_t n_keep_draws = 1000;
    int omp_n_threads = -1;
    size_t n_adapt_draws = 1000;
    fp_t target_accept_rate = 0.55;
    size_t max_tree_depth = 10;
    fp_t step_size = 1.0;
    fp_t gamma_val = 0.05;
    fp_t t0_val = 10.0;
    fp_t kappa_val = 0.75;
    Mat_t precond_mat;
    size_t n_accept_draws = 0;
};

// Reads one 32-bit value from the non-deterministic device; only the owner's getters use it.
inline size_t random_device_seed()
{
    std::random_device device;
    return static_cast<size_t>(device());
}

struct algo_settings_t {
    rand_engine_t rand_engine;  // default seed 5489
    size_t rng_seed_value = random_device_seed();

    bool vals_bound = false;
    ColVec_t lower_bounds;
    ColVec_t upper_bounds;

    hmc_settings_t hmc_settings;
    nuts_settings_t nuts_settings;
    automala_settings_t automala_settings;
    mala_settings_t mala_settings;
    rwmh_settings_t rwmh_settings;
};

// Target kernel without gradient (RWMH).
using log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, void* target_data)>;

// Target kernel in gradient form: a non-null grad_out (n entries) must be filled and the
// returned value is then ignored.
using grad_log_kernel_t = std::function<fp_t(const ColVec_t& vals_inp, ColVec_t* grad_out, void* target_data)>;

}  // namespace mcmc
