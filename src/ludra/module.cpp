// The Python module: sampler classes, their properties, `sample`, and pickling. Sampling
// logic lives in the engine; this file only converts and forwards. Each class is described by
// tables (constructor arguments, properties, pickled fields) that one set of templates turns
// into bindings.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ludra/engine_text.hpp"
#include "ludra/samplers.hpp"

namespace py = pybind11;

using ludra::ColVec_t;
using ludra::fp_t;
using ludra::grad_log_density_fn_t;
using ludra::log_density_fn_t;
using ludra::Mat_t;
using mcmc::algo_settings_t;

namespace {

// --- Conversion with messages that say what was wrong ----------------------------------------

// A value as a user would name it: its type, with the shape of an array, the length of a list
// or tuple, or the value of a plain number or string. Reads nothing that could run user code.
std::string describe(py::handle value)
{
    if (value.is_none()) {
        return "None";
    }
    std::string text;
    try {
        const py::handle type = py::type::handle_of(value);
        const auto module = py::str(type.attr("__module__")).cast<std::string>();
        text = py::str(type.attr("__qualname__")).cast<std::string>();
        if (module != "builtins") {
            text = module + "." + text;
        }
        if (py::isinstance<py::array>(value)) {
            const auto array = py::reinterpret_borrow<py::array>(value);
            // Python's notation for the shape, read from the array itself, not its attributes.
            std::string shape = "(";
            for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
                shape += (axis > 0 ? ", " : "") + std::to_string(array.shape(axis));
            }
            text += " of shape " + shape + (array.ndim() == 1 ? ",)" : ")");
            if (!array.dtype().is(py::dtype::of<double>())) {
                text += " and dtype " + py::str(array.dtype()).cast<std::string>();
            }
        } else if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
            text += " of length " + std::to_string(py::len(value));
        } else if (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()) || PyBool_Check(value.ptr())
                   || PyUnicode_CheckExact(value.ptr())) {
            // Cut in characters, not bytes, so the message stays valid UTF-8.
            const py::str shown = py::repr(value);
            text += " " + (py::len(shown) > 40 ? py::str(shown[py::slice(0, 37, 1)]).cast<std::string>() + "..."
                                                : shown.cast<std::string>());
        }
    } catch (const py::error_already_set&) {
        text = Py_TYPE(value.ptr())->tp_name;
    }
    return text;
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// What each C++ type accepts, in the user's words.
template <typename T>
std::string accepted()
{
    if constexpr (is_optional<T>::value) {
        return accepted<typename T::value_type>() + " or None";
    } else if constexpr (std::is_same_v<T, fp_t>) {
        return "a float";
    } else if constexpr (std::is_same_v<T, size_t>) {
        return "an int from 0 to 18446744073709551615";
    } else if constexpr (std::is_same_v<T, int>) {
        return "an int from -2147483648 to 2147483647";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a str";
    } else if constexpr (std::is_same_v<T, ColVec_t>) {
        return "a vector of floats (1-D, or 2-D with one column)";
    } else if constexpr (std::is_same_v<T, Mat_t>) {
        return "a 2-D array of floats";
    } else {
        static_assert(std::is_same_v<T, py::function>);
        return "a callable";
    }
}

// pybind11's own conversion (the one argument matching would use), without its exception.
template <typename T>
bool load_value(py::handle value, T& out)
{
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        return false;
    }
    out = py::detail::cast_op<T&&>(std::move(caster));
    return true;
}

// Arguments and properties raise TypeError, restored state RuntimeError, as conversion did.
template <typename T, typename Error = py::type_error>
T convert(py::handle value, const std::string& name)
{
    T out;
    if (!load_value(value, out)) {
        throw Error(name + " must be " + accepted<T>() + "; got " + describe(value) + ".");
    }
    return out;
}

// An argument that pybind11 hands over unconverted, so that `convert` can name it when it does
// not convert. Its signature shows T.
template <typename T>
struct unconverted {
    py::object object;
};

// The `self` of every method and property: refuses an instance whose object was never built
// (made by __new__ alone, or left by a failed __setstate__), since pybind11 would hand over
// uninitialised memory.
template <typename Sampler>
struct bound {
    Sampler* object = nullptr;
    py::handle instance;
    Sampler& operator*() const { return *object; }
    Sampler* operator->() const { return object; }
};

}  // namespace

namespace pybind11::detail {

template <typename T>
struct type_caster<unconverted<T>> {
    PYBIND11_TYPE_CASTER(unconverted<T>, make_caster<T>::name);
    bool load(handle src, bool)
    {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }
};

template <typename Sampler>
struct type_caster<bound<Sampler>> {
    PYBIND11_TYPE_CASTER(bound<Sampler>, make_caster<Sampler>::name);
    bool load(handle src, bool convert)
    {
        if (!isinstance<Sampler>(src)) {
            return false;
        }
        if (!is_holder_constructed(src.ptr())) {
            const auto name = str(type::handle_of(src).attr("__name__")).cast<std::string>();
            throw std::runtime_error(name + " object is not initialised; construct it or restore it with "
                                     "__setstate__");
        }
        make_caster<Sampler> caster;
        if (!caster.load(src, convert)) {
            return false;
        }
        value.object = &cast_op<Sampler&>(caster);
        value.instance = src;
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// --- The callables ---------------------------------------------------------------------------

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

// The results callables almost always return, read straight from the object: a Python float,
// and a 1-D float64 array in native byte order with unit stride. Each gives what pybind11's
// conversion gives (the same double, the same elements) without its temporary arrays and
// generic copy, which cost about as much as a cheap callback; anything else takes that
// conversion.
bool read_common_result(py::handle result, double& out)
{
    if (!PyFloat_Check(result.ptr())) {
        return false;
    }
    out = PyFloat_AS_DOUBLE(result.ptr());
    return true;
}

bool read_common_result(py::handle result, ColVec_t& out)
{
    if (!py::detail::npy_api::get().PyArray_Check_(result.ptr())) {
        return false;
    }
    const auto* array = py::detail::array_proxy(result.ptr());
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    const char little_or_native = PY_LITTLE_ENDIAN ? '<' : '=';
    const bool native_float64 = descr->type_num == py::detail::npy_api::NPY_DOUBLE_
                                && (descr->byteorder == '=' || descr->byteorder == little_or_native);
    if (array->nd != 1 || !native_float64) {
        return false;
    }
    const Py_ssize_t length = array->dimensions[0];
    if (length > 1 && array->strides[0] != static_cast<Py_ssize_t>(sizeof(double))) {
        return false;
    }
    out.resize(length);
    if (length > 0) {
        std::memcpy(out.data(), array->data, static_cast<size_t>(length) * sizeof(double));
    }
    return true;
}

// A callable's result that does not convert ends the run with RuntimeError, as pybind11's own
// conversion would, but saying which callable returned what.
template <typename T>
void convert_result(const py::object& result, T& out, const char* callable_name, const char* expected)
{
    if (read_common_result(result, out)) {
        return;
    }
    if (!load_value(result, out)) {
        throw std::runtime_error(std::string(callable_name) + " must return " + expected + "; it returned "
                                 + describe(result) + ".");
    }
}

log_density_fn_t log_density_adapter(py::function log_density)
{
    return [log_density = std::move(log_density)](const ColVec_t& vals_inp) {
        double value;
        convert_result(call_with_copy(log_density, vals_inp), value, "log_density", "a float");
        return value;
    };
}

// None is accepted for the gradient; it fails only when a gradient is actually needed.
grad_log_density_fn_t grad_log_density_adapter(std::optional<py::function> grad_log_density)
{
    if (!grad_log_density) {
        return [](const ColVec_t&, ColVec_t&) {
            throw std::runtime_error("grad_log_density is None, but the sampler needs a gradient.");
        };
    }
    return [grad_log_density = std::move(*grad_log_density)](const ColVec_t& vals_inp, ColVec_t& grad_out) {
        convert_result(call_with_copy(grad_log_density, vals_inp), grad_out, "grad_log_density",
                       "a vector of floats as long as the point (1-D, or 2-D with one column)");
    };
}

// --- The object record -----------------------------------------------------------------------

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

void reseed(algo_settings_t& settings, size_t seed)
{
    settings.rng_seed_value = seed;
    settings.rand_engine = mcmc::rand_engine_t(seed);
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
size_t seed_in(const seed_arg&, size_t value, size_t)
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

// --- sample ----------------------------------------------------------------------------------

// The arguments after the two callables, converted.
struct run_args {
    std::optional<ColVec_t> x0;
    std::optional<size_t> n_samples;
    std::optional<size_t> n_burnin;
    std::optional<size_t> n_adapt;
};

// RWMH accepts a gradient for a uniform signature but never needs one, so none is built.
Mat_t call_sample(ludra::rwmh_t& s, log_density_fn_t f, std::optional<py::function>, const run_args& a)
{
    return ludra::sample_rwmh(s, std::move(f), std::nullopt, a.x0, a.n_samples, a.n_burnin);
}
Mat_t call_sample(ludra::mala_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
{
    return ludra::sample_mala(s, std::move(f), grad_log_density_adapter(std::move(g)), a.x0, a.n_samples, a.n_burnin);
}
Mat_t call_sample(ludra::hmc_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
{
    return ludra::sample_hmc(s, std::move(f), grad_log_density_adapter(std::move(g)), a.x0, a.n_samples, a.n_burnin);
}
Mat_t call_sample(ludra::nuts_t& s, log_density_fn_t f, std::optional<py::function> g, const run_args& a)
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

// --- Pickling --------------------------------------------------------------------------------

// One element of the pickled state after the engine text (0), the seed (1) and the current
// point (2): a field of the class's sub-record.
template <typename Field, typename SubRecord>
struct pickled {
    const char* name;
    Field SubRecord::*field;
    Field (*check)(Field) = nullptr;  // refuses values the engine cannot hold
    bool may_be_missing = false;      // absent from states written before it was stored
};

template <typename Field, typename SubRecord>
pickled<Field, SubRecord> stored(const char* name, Field SubRecord::*field, Field (*check)(Field) = nullptr)
{
    return {name, field, check};
}

// Element `index` of a state, converted; RuntimeError names it when it does not convert.
template <typename T>
T state_element(const py::tuple& state, size_t index, const char* class_name, const char* name)
{
    if (index >= state.size()) {
        throw py::index_error(std::string(class_name) + " state has " + std::to_string(state.size())
                              + " elements, so element " + std::to_string(index) + " (" + name + ") is missing.");
    }
    return convert<T, std::runtime_error>(py::object(state[index]), std::string(class_name) + " state element "
                                                           + std::to_string(index) + " (" + name + ")");
}

template <typename Field, typename SubRecord>
void restore(SubRecord& sub, const pickled<Field, SubRecord>& element, const py::tuple& state, size_t index,
             const char* class_name)
{
    if (element.may_be_missing && index >= state.size()) {
        return;
    }
    if constexpr (std::is_same_v<Field, Mat_t>) {
        // A None matrix leaves the default empty one.
        if (auto matrix = state_element<std::optional<Mat_t>>(state, index, class_name, element.name)) {
            sub.*element.field = std::move(*matrix);
        }
    } else {
        Field value = state_element<Field>(state, index, class_name, element.name);
        sub.*element.field = element.check ? element.check(value) : value;
    }
}

template <typename Sampler, typename... Elements>
void def_pickling(py::class_<Sampler>& cls, Elements... elements)
{
    cls.def(py::pickle(
        [elements...](bound<Sampler> self) {
            const auto& sub = sub_record_of(*self);
            return py::make_tuple(ludra::engine_text(self->settings.rand_engine), self->settings.rng_seed_value,
                                  self->current_val, sub.*elements.field...);
        },
        [elements...](const py::tuple& state) {
            const char* name = sampler_class<Sampler>::name;
            auto engine = ludra::parse_engine_text(state_element<std::string>(state, 0, name, "engine"));
            auto sampler = make_sampler<Sampler>(std::move(engine), state_element<size_t>(state, 1, name, "seed"));
            if (auto current_val = state_element<std::optional<ColVec_t>>(state, 2, name, "x0")) {
                sampler->current_val = std::move(current_val);
            }
            size_t index = 3;
            (restore(sub_record_of(*sampler), elements, state, index++, name), ...);
            return sampler;
        }));
    // Protocols 0 and 1 would go through copyreg's fallback, which cannot build a pybind11
    // object; every protocol gets what protocol 2 gives.
    cls.def("__reduce_ex__", [](bound<Sampler> self, int protocol) {
        return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self.instance,
                                                                                    std::max(protocol, 2));
    });
}

// --- The four classes ------------------------------------------------------------------------

template <typename Sampler, typename... Args>
py::class_<Sampler> def_class(py::module_& m, std::tuple<Args...> ctor_args)
{
    py::class_<Sampler> cls(m, sampler_class<Sampler>::name);
    std::apply([&](auto... arg) { def_constructor(cls, std::move(arg)...); }, std::move(ctor_args));
    def_common_properties(cls);
    return cls;
}

template <typename Sampler>
void def_n_threads(py::class_<Sampler>& cls)
{
    def_property<int>(
        cls, "n_threads", [](const Sampler& s) { return sub_record_of(s).omp_n_threads; },
        [](Sampler& s, int value) { sub_record_of(s).omp_n_threads = value; });
}

// RWMH and MALA: the same constructor arguments and the same stored layout.
template <typename Sampler>
py::class_<Sampler> def_random_walk_or_langevin_class(py::module_& m)
{
    using sub_t = sub_record_t<Sampler>;
    auto cls = def_class<Sampler>(m, ctor_args<Sampler>(seed_arg{}));
    def_sample(cls);
    def_pickling(cls, stored("n_burnin", &sub_t::n_burnin_draws), stored("n_samples", &sub_t::n_keep_draws),
                 stored("scale", sampler_class<Sampler>::scale_field),
                 stored("precond", sampler_class<Sampler>::precond_field),
                 stored("n_accept", &sub_t::n_accept_draws));
    return cls;
}

void def_rwmh(py::module_& m)
{
    def_random_walk_or_langevin_class<ludra::rwmh_t>(m);
}

void def_mala(py::module_& m)
{
    auto cls = def_random_walk_or_langevin_class<ludra::mala_t>(m);
    def_n_threads(cls);
}

void def_hmc(py::module_& m)
{
    using ludra::hmc_t;
    const auto n_leap = ctor_argument<size_t>("n_leap", py::int_(32), [](hmc_t& s, size_t n) {
        s.settings.hmc_settings.n_leap_steps = checked_leap_steps(n);
    });
    auto cls = def_class<hmc_t>(m, ctor_args<hmc_t>(seed_arg{}, n_leap));
    def_n_threads(cls);
    def_count_property(cls, "n_leap", &hmc_settings_t::n_leap_steps);
    def_sample(cls);
    def_pickling(cls, stored("n_burnin", &hmc_settings_t::n_burnin_draws),
                 stored("n_samples", &hmc_settings_t::n_keep_draws),
                 stored("n_leap", &hmc_settings_t::n_leap_steps, &checked_leap_steps),
                 stored("scale", &hmc_settings_t::step_size), stored("precond", &hmc_settings_t::precond_mat),
                 stored("n_accept", &hmc_settings_t::n_accept_draws));
}

void def_nuts(py::module_& m)
{
    using ludra::nuts_t;
    // The constructor takes t0 as an unsigned integer; the field and the property are floating point.
    const auto t0 = ctor_argument<size_t>("t0", py::int_(10), [](nuts_t& s, size_t value) {
        s.settings.nuts_settings.t0_val = static_cast<fp_t>(value);
    });
    auto cls = def_class<nuts_t>(
        m, ctor_args<nuts_t>(field_arg<nuts_t>("n_adapt", 0, &nuts_settings_t::n_adapt_draws), seed_arg{},
                             field_arg<nuts_t>("target_accept", 0.651, &nuts_settings_t::target_accept_rate),
                             field_arg<nuts_t>("max_tree_depth", 10, &nuts_settings_t::max_tree_depth),
                             field_arg<nuts_t>("gamma", 0.05, &nuts_settings_t::gamma_val), t0,
                             field_arg<nuts_t>("kappa", 0.75, &nuts_settings_t::kappa_val)));
    def_n_threads(cls);
    def_count_property(cls, "n_adapt", &nuts_settings_t::n_adapt_draws);
    def_field_property(cls, "target_accept", &nuts_settings_t::target_accept_rate);
    def_field_property(cls, "max_tree_depth", &nuts_settings_t::max_tree_depth);
    def_field_property(cls, "gamma", &nuts_settings_t::gamma_val);
    def_field_property(cls, "t0", &nuts_settings_t::t0_val);
    def_field_property(cls, "kappa", &nuts_settings_t::kappa_val);
    def_sample(cls);
    auto max_tree_depth = stored("max_tree_depth", &nuts_settings_t::max_tree_depth);
    max_tree_depth.may_be_missing = true;
    def_pickling(cls, stored("n_burnin", &nuts_settings_t::n_burnin_draws),
                 stored("n_samples", &nuts_settings_t::n_keep_draws),
                 stored("n_adapt", &nuts_settings_t::n_adapt_draws),
                 stored("target_accept", &nuts_settings_t::target_accept_rate),
                 stored("scale", &nuts_settings_t::step_size), stored("gamma", &nuts_settings_t::gamma_val),
                 stored("t0", &nuts_settings_t::t0_val), stored("kappa", &nuts_settings_t::kappa_val),
                 stored("precond", &nuts_settings_t::precond_mat),
                 stored("n_accept", &nuts_settings_t::n_accept_draws), max_tree_depth);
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
