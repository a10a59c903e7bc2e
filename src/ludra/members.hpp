// How the class table's rows become a Python class's members: the constructor with its
// keywords and defaults, the properties, and `sample`. Every argument converts, with a message
// naming it, before anything is built or run.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ludra/callables.hpp"
#include "ludra/conversion.hpp"
#include "binding_common/python_object.hpp"
#include "ludra/sampler_class.hpp"
#include "ludra/samplers.hpp"

namespace ludra::binding {

// --- Constructors ----------------------------------------------------------------------------

// A constructor argument: its keyword, its default, and where its converted value goes.
template <typename Value, typename Store>
struct ctor_arg {
    using value_type = Value;
    const char* keyword;
    py::object default_value;
    Store store;  // (Sampler&, const Value&)
};

template <typename Value, typename Store>
ctor_arg<Value, Store> ctor_argument(const char* keyword, py::object default_value, Store store)
{
    return {keyword, std::move(default_value), std::move(store)};
}

// A count or value stored into one field of the class's sub-record, taken as the field's type.
template <typename Sampler, typename Default, typename Field>
auto field_arg(const char* keyword, Default default_value, Field sub_record_t<Sampler>::*field)
{
    return ctor_argument<Field>(keyword, py::cast(default_value),
                                [field](Sampler& s, const Field& value) { sub_record_of(s).*field = value; });
}

// The seed seeds the engine as the record is built, so it stores nothing afterwards.
struct seed_arg {
    using value_type = size_t;
    const char* keyword = "seed";
    py::object default_value = py::int_(42);
    template <typename Sampler>
    void store(Sampler&, size_t) const
    {
    }
};

template <typename Arg, typename Value>
size_t seed_in(const Arg&, const Value&, size_t seed)
{
    return seed;
}
inline size_t seed_in(const seed_arg&, size_t value, size_t)
{
    return value;
}

template <typename Sampler, typename... Args>
void def_constructor(py::class_<Sampler>& cls, Args... args)
{
    cls.def(py::init([args...](const unconverted<typename Args::value_type>&... values) {
                const std::string prefix = std::string(sampler_class<Sampler>::name) + "(): ";
                // Braces convert left to right, so a failure names the first bad argument, and
                // nothing is built before every argument has converted.
                const std::tuple<typename Args::value_type...> converted{
                    convert<typename Args::value_type>(values.object, prefix + args.keyword)...};
                return std::apply(
                    [&](const auto&... value) {
                        size_t seed = 0;
                        ((seed = seed_in(args, value, seed)), ...);
                        auto sampler = make_sampler<Sampler>(mcmc::rand_engine_t(seed), seed);
                        (args.store(*sampler, value), ...);
                        return sampler;
                    },
                    converted);
            }),
            py::arg_v(args.keyword, args.default_value)...);
}

// x0, n_burnin, n_samples: the first three arguments of every class.
template <typename Sampler>
auto leading_args()
{
    using sub_t = sub_record_t<Sampler>;
    const auto x0 = [](Sampler& s, const std::optional<ColVec_t>& value) { s.current_val = value; };
    return std::make_tuple(ctor_argument<std::optional<ColVec_t>>("x0", py::none(), x0),
                           field_arg<Sampler>("n_burnin", 0, &sub_t::n_burnin_draws),
                           field_arg<Sampler>("n_samples", 1000, &sub_t::n_keep_draws));
}

// scale, precond: the last two arguments of every class.
template <typename Sampler>
auto trailing_args()
{
    // None leaves the default empty matrix, which stands for the identity.
    const auto precond = [](Sampler& s, const std::optional<Mat_t>& value) {
        if (value) {
            sub_record_of(s).*sampler_class<Sampler>::precond_field = *value;
        }
    };
    return std::make_tuple(field_arg<Sampler>("scale", 1.0, sampler_class<Sampler>::scale_field),
                           ctor_argument<std::optional<Mat_t>>("precond", py::none(), precond));
}

template <typename Sampler, typename... Middle>
auto ctor_args(Middle... middle)
{
    return std::tuple_cat(leading_args<Sampler>(), std::make_tuple(std::move(middle)...), trailing_args<Sampler>());
}

// --- Properties ------------------------------------------------------------------------------

template <typename Value, typename Sampler, typename Get, typename Set>
void def_property(py::class_<Sampler>& cls, const char* name, Get get, Set set)
{
    cls.def_property(
        name, [get](bound<Sampler> self) { return get(*self); },
        [set, name](bound<Sampler> self, const unconverted<Value>& value) {
            set(*self, convert<Value>(value.object, name));
        });
}

// A field of the sub-record, read and written as its own type.
template <typename Sampler, typename Field>
void def_field_property(py::class_<Sampler>& cls, const char* name, Field field)
{
    using value_t = std::decay_t<decltype(std::declval<sub_record_t<Sampler>&>().*field)>;
    def_property<value_t>(
        cls, name, [field](const Sampler& s) { return sub_record_of(s).*field; },
        [field](Sampler& s, const value_t& value) { sub_record_of(s).*field = value; });
}

// A count of the sub-record, written as a signed 32-bit int that must not be negative.
template <typename Sampler, typename Field>
void def_count_property(py::class_<Sampler>& cls, const char* name, Field field)
{
    def_property<int>(
        cls, name, [field](const Sampler& s) { return sub_record_of(s).*field; },
        [field, name](Sampler& s, int value) { sub_record_of(s).*field = nonnegative_count(value, name); });
}

// Properties every class shares.
template <typename Sampler>
void def_common_properties(py::class_<Sampler>& cls)
{
    using sub_t = sub_record_t<Sampler>;
    def_property<ColVec_t>(
        cls, "x0", [](const Sampler& s) { return s.current_val; },
        [](Sampler& s, const ColVec_t& x0) { s.current_val = x0; });
    def_count_property(cls, "n_burnin", &sub_t::n_burnin_draws);
    def_count_property(cls, "n_samples", &sub_t::n_keep_draws);
    def_field_property(cls, "scale", sampler_class<Sampler>::scale_field);
    def_field_property(cls, "precond", sampler_class<Sampler>::precond_field);
    cls.def_property_readonly("n_accept", [](bound<Sampler> self) { return sub_record_of(*self).n_accept_draws; });
    def_property<size_t>(
        cls, "seed", [](const Sampler& s) { return s.settings.rng_seed_value; },
        [](Sampler& s, size_t seed) { reseed(s.settings, seed); });
}

// The class with its constructor and the properties every class has.
template <typename Sampler, typename... Args>
py::class_<Sampler> def_class(py::module_& m, std::tuple<Args...> ctor_args)
{
    py::class_<Sampler> cls(m, sampler_class<Sampler>::name);
    std::apply([&](auto... arg) { def_constructor(cls, std::move(arg)...); }, std::move(ctor_args));
    def_common_properties(cls);
    return cls;
}

// The thread count of the classes whose engine takes one.
template <typename Sampler>
void def_n_threads(py::class_<Sampler>& cls)
{
    def_property<int>(
        cls, "n_threads", [](const Sampler& s) { return sub_record_of(s).omp_n_threads; },
        [](Sampler& s, int value) { sub_record_of(s).omp_n_threads = value; });
}

// --- sample ----------------------------------------------------------------------------------

// The arguments after the two callables, converted.
struct run_args {
    std::optional<ColVec_t> x0;
    std::optional<size_t> n_samples;
    std::optional<size_t> n_burnin;
    std::optional<size_t> n_adapt;
};

// RWMH accepts a gradient for a uniform signature but never needs one, so none is built.
inline Mat_t call_sample(ludra::rwmh_t& s, log_density_fn_t f, std::optional<py::function>, const run_args& a)
{
    return ludra::sample_rwmh(s, std::move(f), std::nullopt, a.x0, a.n_samples, a.n_burnin);
}
inline Mat_t call_sample(ludra::mala_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
{
    return ludra::sample_mala(s, std::move(f), grad_log_density_adapter(std::move(g)), a.x0, a.n_samples, a.n_burnin);
}
inline Mat_t call_sample(ludra::hmc_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
{
    return ludra::sample_hmc(s, std::move(f), grad_log_density_adapter(std::move(g)), a.x0, a.n_samples, a.n_burnin);
}
inline Mat_t call_sample(ludra::nuts_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
{
    return ludra::sample_nuts(s, std::move(f), grad_log_density_adapter(std::move(g)), a.x0, a.n_samples, a.n_burnin,
                              a.n_adapt);
}

using count_arg = unconverted<std::optional<size_t>>;

// Every argument converts before the run starts, so a failure names it and changes nothing.
template <typename Sampler>
Mat_t run_sample(Sampler& sampler, const unconverted<py::function>& log_density,
                 const unconverted<std::optional<py::function>>& grad_log_density,
                 const unconverted<std::optional<ColVec_t>>& x0, const count_arg& n_samples,
                 const count_arg& n_burnin, const count_arg* n_adapt)
{
    auto f = convert<py::function>(log_density.object, "sample(): log_density");
    auto g = convert<std::optional<py::function>>(grad_log_density.object, "sample(): grad_log_density");
    run_args args{convert<std::optional<ColVec_t>>(x0.object, "sample(): x0"),
                  convert<std::optional<size_t>>(n_samples.object, "sample(): n_samples"),
                  convert<std::optional<size_t>>(n_burnin.object, "sample(): n_burnin"), std::nullopt};
    if (n_adapt) {
        args.n_adapt = convert<std::optional<size_t>>(n_adapt->object, "sample(): n_adapt");
    }
    return call_sample(sampler, log_density_adapter(std::move(f)), std::move(g), args);
}

template <typename Sampler>
void def_sample(py::class_<Sampler>& cls)
{
    // Only RWMH may be called without a gradient; an explicit None is accepted by every class.
    const auto gradient = [] {
        if constexpr (std::is_same_v<Sampler, ludra::rwmh_t>) {
            return py::arg_v("grad_log_density", py::none());
        } else {
            return py::arg("grad_log_density");
        }
    }();
    const auto keywords = std::make_tuple(py::arg("log_density"), gradient, py::arg_v("x0", py::none()),
                                          py::arg_v("n_samples", py::none()), py::arg_v("n_burnin", py::none()));
    std::apply(
        [&](const auto&... keyword) {
            if constexpr (std::is_same_v<Sampler, ludra::nuts_t>) {
                cls.def(
                    "sample",
                    [](bound<Sampler> self, const unconverted<py::function>& f,
                       const unconverted<std::optional<py::function>>& g,
                       const unconverted<std::optional<ColVec_t>>& x0, const count_arg& n_samples,
                       const count_arg& n_burnin, const count_arg& n_adapt) {
                        return run_sample(*self, f, g, x0, n_samples, n_burnin, &n_adapt);
                    },
                    keyword..., py::arg_v("n_adapt", py::none()));
            } else {
                cls.def(
                    "sample",
                    [](bound<Sampler> self, const unconverted<py::function>& f,
                       const unconverted<std::optional<py::function>>& g,
                       const unconverted<std::optional<ColVec_t>>& x0, const count_arg& n_samples,
                       const count_arg& n_burnin) { return run_sample(*self, f, g, x0, n_samples, n_burnin, nullptr); },
                    keyword...);
            }
        },
        keywords);
}

}  // namespace ludra::binding
