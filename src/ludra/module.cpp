// The Python module: sampler classes, their properties, `sample`, and pickling. Sampling
// logic lives in the engine; this file only converts and forwards.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ludra/samplers.hpp"

namespace py = pybind11;

using ludra::ColVec_t;
using ludra::fp_t;
using ludra::grad_log_density_fn_t;
using ludra::log_density_fn_t;
using ludra::Mat_t;
using mcmc::algo_settings_t;

namespace {

// Calls a Python callable with a fresh 1-D float64 copy of the point, so nothing the callable
// does to its argument reaches the chain. Checks for Ctrl-C first, so a long run stops promptly
// even when the callable runs no Python bytecode of its own.
py::object call_with_copy(const py::function& callable, const ColVec_t& vals_inp)
{
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    // NumPy's C API directly: this runs once per callback, and pybind11's array constructor
    // costs a noticeable part of a cheap callback.
    auto& numpy_api = py::detail::npy_api::get();
    Py_intptr_t length = vals_inp.size();
    PyObject* descr = numpy_api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    auto point = py::reinterpret_steal<py::object>(
        numpy_api.PyArray_NewFromDescr_(numpy_api.PyArray_Type_, descr, 1, &length, nullptr, nullptr, 0, nullptr));
    if (!point) {
        throw py::error_already_set();
    }
    std::copy(vals_inp.data(), vals_inp.data() + length,
              reinterpret_cast<double*>(py::detail::array_proxy(point.ptr())->data));
    PyObject* result = PyObject_CallOneArg(callable.ptr(), point.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

log_density_fn_t log_density_adapter(py::function log_density)
{
    return [log_density = std::move(log_density)](const ColVec_t& vals_inp) {
        return call_with_copy(log_density, vals_inp).cast<double>();
    };
}

// None is accepted for the gradient; it fails only when a gradient is actually needed.
grad_log_density_fn_t grad_log_density_adapter(std::optional<py::function> grad_log_density)
{
    if (!grad_log_density) {
        return [](const ColVec_t&) -> ColVec_t {
            throw std::runtime_error("grad_log_density is None, but the sampler needs a gradient.");
        };
    }
    return [grad_log_density = std::move(*grad_log_density)](const ColVec_t& vals_inp) {
        return call_with_copy(grad_log_density, vals_inp).cast<ColVec_t>();
    };
}

// The count setters take a signed 32-bit int; a negative count is refused, not wrapped.
size_t nonnegative_count(int value, const char* name)
{
    if (value < 0) {
        throw py::value_error(std::string(name) + " must not be negative, got " + std::to_string(value) + ".");
    }
    return static_cast<size_t>(value);
}

// The engine holds the leap-frog count in 32 bits; a larger value would silently wrap.
size_t checked_leap_steps(size_t n_leap)
{
    if (n_leap > UINT32_MAX) {
        throw py::value_error("n_leap must be at most 4294967295, got " + std::to_string(n_leap) + ".");
    }
    return n_leap;
}

void reseed(algo_settings_t& settings, size_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
}

// Properties every class shares; SubRecord is the class's sub-record of the settings.
template <typename Sampler, typename SubRecord>
void def_common_properties(py::class_<Sampler>& cls, SubRecord algo_settings_t::*sub_record,
                           fp_t SubRecord::*scale_field, Mat_t SubRecord::*precond_field)
{
    cls.def_property(
        "x0", [](const Sampler& self) { return self.current_val; },
        [](Sampler& self, const ColVec_t& x0) { self.current_val = x0; });
    cls.def_property(
        "n_burnin", [sub_record](const Sampler& self) { return (self.settings.*sub_record).n_burnin_draws; },
        [sub_record](Sampler& self, int value) {
            (self.settings.*sub_record).n_burnin_draws = nonnegative_count(value, "n_burnin");
        });
    cls.def_property(
        "n_samples", [sub_record](const Sampler& self) { return (self.settings.*sub_record).n_keep_draws; },
        [sub_record](Sampler& self, int value) {
            (self.settings.*sub_record).n_keep_draws = nonnegative_count(value, "n_samples");
        });
    cls.def_property(
        "scale", [sub_record, scale_field](const Sampler& self) { return (self.settings.*sub_record).*scale_field; },
        [sub_record, scale_field](Sampler& self, fp_t value) { (self.settings.*sub_record).*scale_field = value; });
    cls.def_property(
        "precond",
        [sub_record, precond_field](const Sampler& self) { return Mat_t((self.settings.*sub_record).*precond_field); },
        [sub_record, precond_field](Sampler& self, const Mat_t& value) {
            (self.settings.*sub_record).*precond_field = value;
        });
    cls.def_property_readonly(
        "n_accept", [sub_record](const Sampler& self) { return (self.settings.*sub_record).n_accept_draws; });
    cls.def_property(
        "seed", [](const Sampler& self) { return self.settings.rng_seed_value; },
        [](Sampler& self, size_t seed) { reseed(self.settings, seed); });
}

template <typename Sampler, typename SubRecord>
void def_n_threads(py::class_<Sampler>& cls, SubRecord algo_settings_t::*sub_record)
{
    cls.def_property(
        "n_threads", [sub_record](const Sampler& self) { return (self.settings.*sub_record).omp_n_threads; },
        [sub_record](Sampler& self, int value) { (self.settings.*sub_record).omp_n_threads = value; });
}

// The object a constructor or __setstate__ starts from: value-initialised, then seeded.
template <typename Sampler>
std::unique_ptr<Sampler> new_sampler(const std::optional<ColVec_t>& initial_val, size_t seed)
{
    auto sampler = std::make_unique<Sampler>();
    sampler->current_val = initial_val;
    reseed(sampler->settings, seed);
    return sampler;
}

// Pickled state: element 0 is the engine text, element 1 the seed, element 2 the current point.
template <typename Sampler>
std::unique_ptr<Sampler> restored_sampler(const py::tuple& state)
{
    auto sampler = std::make_unique<Sampler>();
    sampler->settings.rand_engine = ludra::parse_engine_text(state[0].cast<std::string>());
    sampler->settings.rng_seed_value = state[1].cast<size_t>();
    if (auto current_val = state[2].cast<std::optional<ColVec_t>>()) {
        sampler->current_val = std::move(current_val);
    }
    return sampler;
}

template <typename Sampler>
std::string engine_state(const Sampler& sampler)
{
    return ludra::engine_text(sampler.settings.rand_engine);
}

void def_rwmh(py::module_& m)
{
    using ludra::rwmh_t;
    py::class_<rwmh_t> cls(m, "RWMH");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, size_t n_burnin_draws, size_t n_keep_draws, size_t seed,
                        fp_t par_scale, std::optional<Mat_t> cov_mat) {
                auto sampler = new_sampler<rwmh_t>(initial_val, seed);
                auto& sub = sampler->settings.rwmh_settings;
                sub.n_burnin_draws = n_burnin_draws;
                sub.n_keep_draws = n_keep_draws;
                sub.omp_n_threads = 1;
                sub.par_scale = par_scale;
                if (cov_mat) {
                    sub.cov_mat = *cov_mat;
                }
                return sampler;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("scale") = 1.0, py::arg("precond") = py::none());
    def_common_properties(cls, &algo_settings_t::rwmh_settings, &mcmc::rwmh_settings_t::par_scale,
                          &mcmc::rwmh_settings_t::cov_mat);
    cls.def(
        "sample",
        [](rwmh_t& self, py::function log_density, std::optional<py::function> grad_log_density,
           std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin) {
            // The gradient is accepted for a uniform signature, but random-walk proposals never need it.
            std::optional<grad_log_density_fn_t> unused_gradient;
            if (grad_log_density) {
                unused_gradient = grad_log_density_adapter(std::move(grad_log_density));
            }
            return ludra::sample_rwmh(self, log_density_adapter(std::move(log_density)), std::move(unused_gradient),
                                      std::move(x0), n_samples, n_burnin);
        },
        py::arg("log_density"), py::arg("grad_log_density") = py::none(), py::arg("x0") = py::none(),
        py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none());
    cls.def(py::pickle(
        [](const rwmh_t& self) {
            const auto& sub = self.settings.rwmh_settings;
            return py::make_tuple(engine_state(self), self.settings.rng_seed_value, self.current_val,
                                  sub.n_burnin_draws, sub.n_keep_draws, sub.par_scale, sub.cov_mat,
                                  sub.n_accept_draws);
        },
        [](const py::tuple& state) {
            auto sampler = restored_sampler<rwmh_t>(state);
            auto& sub = sampler->settings.rwmh_settings;
            sub.n_burnin_draws = state[3].cast<size_t>();
            sub.n_keep_draws = state[4].cast<size_t>();
            sub.omp_n_threads = 1;
            sub.par_scale = state[5].cast<fp_t>();
            if (auto cov_mat = state[6].cast<std::optional<Mat_t>>()) {
                sub.cov_mat = *cov_mat;
            }
            sub.n_accept_draws = state[7].cast<size_t>();
            return sampler;
        }));
}

void def_mala(py::module_& m)
{
    using ludra::mala_t;
    py::class_<mala_t> cls(m, "MALA");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, size_t n_burnin_draws, size_t n_keep_draws, size_t seed,
                        fp_t par_scale, std::optional<Mat_t> cov_mat) {
                auto sampler = new_sampler<mala_t>(initial_val, seed);
                auto& sub = sampler->settings.mala_settings;
                sub.n_burnin_draws = n_burnin_draws;
                sub.n_keep_draws = n_keep_draws;
                sub.omp_n_threads = 1;
                sub.step_size = par_scale;
                if (cov_mat) {
                    sub.precond_mat = *cov_mat;
                }
                return sampler;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("scale") = 1.0, py::arg("precond") = py::none());
    def_common_properties(cls, &algo_settings_t::mala_settings, &mcmc::mala_settings_t::step_size,
                          &mcmc::mala_settings_t::precond_mat);
    def_n_threads(cls, &algo_settings_t::mala_settings);
    cls.def(
        "sample",
        [](mala_t& self, py::function log_density, std::optional<py::function> grad_log_density,
           std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin) {
            return ludra::sample_mala(self, log_density_adapter(std::move(log_density)),
                                      grad_log_density_adapter(std::move(grad_log_density)), std::move(x0), n_samples,
                                      n_burnin);
        },
        py::arg("log_density"), py::arg("grad_log_density"), py::arg("x0") = py::none(),
        py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none());
    cls.def(py::pickle(
        [](const mala_t& self) {
            const auto& sub = self.settings.mala_settings;
            return py::make_tuple(engine_state(self), self.settings.rng_seed_value, self.current_val,
                                  sub.n_burnin_draws, sub.n_keep_draws, sub.step_size, sub.precond_mat,
                                  sub.n_accept_draws);
        },
        [](const py::tuple& state) {
            auto sampler = restored_sampler<mala_t>(state);
            auto& sub = sampler->settings.mala_settings;
            sub.n_burnin_draws = state[3].cast<size_t>();
            sub.n_keep_draws = state[4].cast<size_t>();
            sub.omp_n_threads = 1;
            sub.step_size = state[5].cast<fp_t>();
            if (auto precond_mat = state[6].cast<std::optional<Mat_t>>()) {
                sub.precond_mat = *precond_mat;
            }
            sub.n_accept_draws = state[7].cast<size_t>();
            return sampler;
        }));
}

void def_hmc(py::module_& m)
{
    using ludra::hmc_t;
    py::class_<hmc_t> cls(m, "HMC");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, size_t n_burnin_draws, size_t n_keep_draws, size_t seed,
                        size_t n_steps, fp_t par_scale, std::optional<Mat_t> cov_mat) {
                const size_t n_leap_steps = checked_leap_steps(n_steps);
                auto sampler = new_sampler<hmc_t>(initial_val, seed);
                auto& sub = sampler->settings.hmc_settings;
                sub.n_burnin_draws = n_burnin_draws;
                sub.n_keep_draws = n_keep_draws;
                sub.omp_n_threads = 1;
                sub.n_leap_steps = n_leap_steps;
                sub.step_size = par_scale;
                if (cov_mat) {
                    sub.precond_mat = *cov_mat;
                }
                return sampler;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("seed") = 42,
            py::arg("n_leap") = 32, py::arg("scale") = 1.0, py::arg("precond") = py::none());
    def_common_properties(cls, &algo_settings_t::hmc_settings, &mcmc::hmc_settings_t::step_size,
                          &mcmc::hmc_settings_t::precond_mat);
    def_n_threads(cls, &algo_settings_t::hmc_settings);
    cls.def_property(
        "n_leap", [](const hmc_t& self) { return self.settings.hmc_settings.n_leap_steps; },
        [](hmc_t& self, int value) { self.settings.hmc_settings.n_leap_steps = nonnegative_count(value, "n_leap"); });
    cls.def(
        "sample",
        [](hmc_t& self, py::function log_density, std::optional<py::function> grad_log_density,
           std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin) {
            return ludra::sample_hmc(self, log_density_adapter(std::move(log_density)),
                                     grad_log_density_adapter(std::move(grad_log_density)), std::move(x0), n_samples, n_burnin);
        },
        py::arg("log_density"), py::arg("grad_log_density"), py::arg("x0") = py::none(),
        py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none());
    cls.def(py::pickle(
        [](const hmc_t& self) {
            const auto& sub = self.settings.hmc_settings;
            return py::make_tuple(engine_state(self), self.settings.rng_seed_value, self.current_val,
                                  sub.n_burnin_draws, sub.n_keep_draws, sub.n_leap_steps, sub.step_size,
                                  sub.precond_mat, sub.n_accept_draws);
        },
        [](const py::tuple& state) {
            auto sampler = restored_sampler<hmc_t>(state);
            auto& sub = sampler->settings.hmc_settings;
            sub.n_burnin_draws = state[3].cast<size_t>();
            sub.n_keep_draws = state[4].cast<size_t>();
            sub.omp_n_threads = 1;
            sub.n_leap_steps = checked_leap_steps(state[5].cast<size_t>());
            sub.step_size = state[6].cast<fp_t>();
            if (auto precond_mat = state[7].cast<std::optional<Mat_t>>()) {
                sub.precond_mat = *precond_mat;
            }
            sub.n_accept_draws = state[8].cast<size_t>();
            return sampler;
        }));
}

void def_nuts(py::module_& m)
{
    using ludra::nuts_t;
    py::class_<nuts_t> cls(m, "NUTS");
    cls.def(py::init([](std::optional<ColVec_t> initial_val, size_t n_burnin_draws, size_t n_keep_draws,
                        size_t n_adapt_draws, size_t seed, fp_t target_accept, size_t max_tree_depth, fp_t gamma,
                        size_t t0, fp_t kappa, fp_t par_scale, std::optional<Mat_t> cov_mat) {
                auto sampler = new_sampler<nuts_t>(initial_val, seed);
                auto& sub = sampler->settings.nuts_settings;
                sub.n_burnin_draws = n_burnin_draws;
                sub.n_keep_draws = n_keep_draws;
                sub.n_adapt_draws = n_adapt_draws;
                sub.omp_n_threads = 1;
                sub.step_size = par_scale;
                sub.target_accept_rate = target_accept;
                sub.max_tree_depth = max_tree_depth;
                sub.gamma_val = gamma;
                sub.t0_val = static_cast<fp_t>(t0);
                sub.kappa_val = kappa;
                if (cov_mat) {
                    sub.precond_mat = *cov_mat;
                }
                return sampler;
            }),
            py::arg("x0") = py::none(), py::arg("n_burnin") = 0, py::arg("n_samples") = 1000, py::arg("n_adapt") = 0,
            py::arg("seed") = 42, py::arg("target_accept") = 0.651, py::arg("max_tree_depth") = 10,
            py::arg("gamma") = 0.05, py::arg("t0") = 10, py::arg("kappa") = 0.75, py::arg("scale") = 1.0,
            py::arg("precond") = py::none());
    def_common_properties(cls, &algo_settings_t::nuts_settings, &mcmc::nuts_settings_t::step_size,
                          &mcmc::nuts_settings_t::precond_mat);
    def_n_threads(cls, &algo_settings_t::nuts_settings);
    cls.def_property(
        "n_adapt", [](const nuts_t& self) { return self.settings.nuts_settings.n_adapt_draws; },
        [](nuts_t& self, int value) {
            self.settings.nuts_settings.n_adapt_draws = nonnegative_count(value, "n_adapt");
        });
    cls.def_property(
        "target_accept", [](const nuts_t& self) { return self.settings.nuts_settings.target_accept_rate; },
        [](nuts_t& self, fp_t value) { self.settings.nuts_settings.target_accept_rate = value; });
    cls.def_property(
        "max_tree_depth", [](const nuts_t& self) { return self.settings.nuts_settings.max_tree_depth; },
        [](nuts_t& self, size_t value) { self.settings.nuts_settings.max_tree_depth = value; });
    cls.def_property(
        "gamma", [](const nuts_t& self) { return self.settings.nuts_settings.gamma_val; },
        [](nuts_t& self, fp_t value) { self.settings.nuts_settings.gamma_val = value; });
    cls.def_property(
        "t0", [](const nuts_t& self) { return self.settings.nuts_settings.t0_val; },
        [](nuts_t& self, fp_t value) { self.settings.nuts_settings.t0_val = value; });
    cls.def_property(
        "kappa", [](const nuts_t& self) { return self.settings.nuts_settings.kappa_val; },
        [](nuts_t& self, fp_t value) { self.settings.nuts_settings.kappa_val = value; });
    cls.def(
        "sample",
        [](nuts_t& self, py::function log_density, std::optional<py::function> grad_log_density,
           std::optional<ColVec_t> x0, std::optional<size_t> n_samples, std::optional<size_t> n_burnin,
           std::optional<size_t> n_adapt) {
            return ludra::sample_nuts(self, log_density_adapter(std::move(log_density)),
                                      grad_log_density_adapter(std::move(grad_log_density)), std::move(x0), n_samples, n_burnin,
                                      n_adapt);
        },
        py::arg("log_density"), py::arg("grad_log_density"), py::arg("x0") = py::none(),
        py::arg("n_samples") = py::none(), py::arg("n_burnin") = py::none(), py::arg("n_adapt") = py::none());
    cls.def(py::pickle(
        [](const nuts_t& self) {
            const auto& sub = self.settings.nuts_settings;
            return py::make_tuple(engine_state(self), self.settings.rng_seed_value, self.current_val,
                                  sub.n_burnin_draws, sub.n_keep_draws, sub.n_adapt_draws, sub.target_accept_rate,
                                  sub.step_size, sub.gamma_val, sub.t0_val, sub.kappa_val, sub.precond_mat,
                                  sub.n_accept_draws, sub.max_tree_depth);
        },
        [](const py::tuple& state) {
            auto sampler = restored_sampler<nuts_t>(state);
            auto& sub = sampler->settings.nuts_settings;
            sub.n_burnin_draws = state[3].cast<size_t>();
            sub.n_keep_draws = state[4].cast<size_t>();
            sub.n_adapt_draws = state[5].cast<size_t>();
            sub.target_accept_rate = state[6].cast<fp_t>();
            sub.omp_n_threads = 1;
            sub.step_size = state[7].cast<fp_t>();
            sub.gamma_val = state[8].cast<fp_t>();
            sub.t0_val = state[9].cast<fp_t>();
            sub.kappa_val = state[10].cast<fp_t>();
            if (auto precond_mat = state[11].cast<std::optional<Mat_t>>()) {
                sub.precond_mat = *precond_mat;
            }
            sub.n_accept_draws = state[12].cast<size_t>();
            // States written before max_tree_depth was stored have 13 elements.
            if (state.size() > 13) {
                sub.max_tree_depth = state[13].cast<size_t>();
            }
            return sampler;
        }));
}

}  // namespace

PYBIND11_MODULE(ludra, m)
{
    m.doc() = "ludra - Light-weight MCMC sampling in Python";
    def_rwmh(m);
    def_mala(m);
    def_hmc(m);
    def_nuts(m);
}
