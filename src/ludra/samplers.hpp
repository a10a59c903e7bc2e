// Sampler objects of the Python module and the sample functions behind their `sample`
// methods. Free of pybind11, so the engine's tests can drive them with plain callables.
#pragma once

#include <functional>
#include <optional>

#include "misc/mcmc_structs.hpp"

namespace ludra {

using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;

using log_density_fn_t = std::function<double(const ColVec_t&)>;
// Writes the gradient at the point into its second argument (resizing it if need be), so a
// run reuses one gradient vector.
using grad_log_density_fn_t = std::function<void(const ColVec_t&, ColVec_t&)>;

// Every sampler object: a settings record and the chain's current point. The five records are
// alike on purpose: pybind11 registers one Python class per C++ type, so each class needs a
// distinct type.
struct rwmh_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct mala_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct hmc_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct nuts_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

struct automala_t {
    mcmc::algo_settings_t settings;
    std::optional<ColVec_t> current_val;
};

// Each runs one chain from initial_val (else the current point), stores the given counts into
// the object (they persist, also when the run fails) and sets the current point to the last
// draw. std::invalid_argument, before any callback, for a missing start or a stored-draw count of
// 0; the engine refuses, also before any callback, a start without elements, a stored-draw count
// that no matrix can hold and counts whose sum does not fit in 64 bits.
Mat_t sample_rwmh(rwmh_t& sampler, log_density_fn_t log_density,
                  std::optional<grad_log_density_fn_t> grad_log_density, std::optional<ColVec_t> initial_val,
                  std::optional<size_t> n_samples, std::optional<size_t> n_burnin);

Mat_t sample_mala(mala_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                  std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                  std::optional<size_t> n_burnin);

Mat_t sample_hmc(hmc_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                 std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                 std::optional<size_t> n_burnin);

Mat_t sample_nuts(nuts_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                  std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                  std::optional<size_t> n_burnin, std::optional<size_t> n_adapt);

Mat_t sample_automala(automala_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                      std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                      std::optional<size_t> n_burnin, std::optional<size_t> n_adapt);

// The gradient-form target kernel over two callables: at a point where the engine wants a
// gradient, grad_log_density is called first, then log_density. A gradient whose length is
// not the point's raises std::invalid_argument.
mcmc::grad_log_kernel_t make_gradient_kernel(log_density_fn_t log_density, grad_log_density_fn_t grad_log_density);

}  // namespace ludra
