// The class table: per Python class, its name, its sub-record of the settings and the fields
// behind the properties every class has; and the record a constructor or __setstate__ builds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "ludra/samplers.hpp"

namespace ludra::binding {

namespace py = pybind11;

using mcmc::algo_settings_t;

// Per class: its Python name, its sub-record of the settings, and the fields behind the
// properties that every class has under one name. One row per record type pybind11 registers.
template <typename Sampler>
struct sampler_class;

template <typename SubRecord, SubRecord algo_settings_t::*SubRecordField, fp_t SubRecord::*ScaleField,
          Mat_t SubRecord::*PrecondField>
struct class_fields {
    static constexpr auto sub_record = SubRecordField;
    static constexpr auto scale_field = ScaleField;
    static constexpr auto precond_field = PrecondField;
};

using mcmc::hmc_settings_t;
using mcmc::mala_settings_t;
using mcmc::nuts_settings_t;
using mcmc::rwmh_settings_t;

template <>
struct sampler_class<ludra::rwmh_t> : class_fields<rwmh_settings_t, &algo_settings_t::rwmh_settings,
                                                   &rwmh_settings_t::par_scale, &rwmh_settings_t::cov_mat> {
    static constexpr const char* name = "RWMH";
};
template <>
struct sampler_class<ludra::mala_t> : class_fields<mala_settings_t, &algo_settings_t::mala_settings,
                                                   &mala_settings_t::step_size, &mala_settings_t::precond_mat> {
    static constexpr const char* name = "MALA";
};
template <>
struct sampler_class<ludra::hmc_t>
    : class_fields<hmc_settings_t, &algo_settings_t::hmc_settings, &hmc_settings_t::step_size,
                   &hmc_settings_t::precond_mat> {
    static constexpr const char* name = "HMC";
};
template <>
struct sampler_class<ludra::nuts_t> : class_fields<nuts_settings_t, &algo_settings_t::nuts_settings,
                                                   &nuts_settings_t::step_size, &nuts_settings_t::precond_mat> {
    static constexpr const char* name = "NUTS";
};

template <typename Sampler>
auto& sub_record_of(Sampler& sampler)
{
    return sampler.settings.*sampler_class<std::remove_const_t<Sampler>>::sub_record;
}

template <typename Sampler>
using sub_record_t = std::decay_t<decltype(sub_record_of(std::declval<Sampler&>()))>;

// The object a constructor or __setstate__ installs. The settings record is built with its
// engine and seed in place, so no default engine is seeded and no std::random_device is read
// only to be overwritten. The thread count is 1 whatever else the object holds.
template <typename Sampler>
std::unique_ptr<Sampler> make_sampler(mcmc::rand_engine_t engine, size_t seed)
{
    std::unique_ptr<Sampler> sampler(new Sampler{algo_settings_t{std::move(engine), seed}, std::nullopt});
    sub_record_of(*sampler).omp_n_threads = 1;
    return sampler;
}

inline void reseed(algo_settings_t& settings, size_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
}

// The count setters take a signed 32-bit int; a negative count is refused, not wrapped.
inline size_t nonnegative_count(int value, const char* name)
{
    if (value < 0) {
        throw py::value_error(std::string(name) + " must not be negative, got " + std::to_string(value) + ".");
    }
    return static_cast<size_t>(value);
}

// The engine holds the leap-frog count in 32 bits; a larger value would silently wrap.
inline size_t checked_leap_steps(size_t n_leap)
{
    if (n_leap > UINT32_MAX) {
        throw py::value_error("n_leap must be at most 4294967295, got " + std::to_string(n_leap) + ".");
    }
    return n_leap;
}

}  // namespace ludra::binding
