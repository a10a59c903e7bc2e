// The Python module `ludra`: the four sampler classes, each written as its tables (constructor
// arguments, extra properties, pickled fields). The templates that turn the tables into
// bindings live in members.hpp and pickling.hpp; README.md says which file holds what.
#include <tuple>
#include <utility>

#include <pybind11/pybind11.h>

#include "ludra/members.hpp"
#include "ludra/pickling.hpp"
#include "ludra/sampler_class.hpp"
#include "ludra/samplers.hpp"

namespace py = pybind11;

namespace {

using namespace ludra::binding;
using ludra::fp_t;

// RWMH and MALA: the same constructor arguments and the same stored layout.
template <typename Sampler>
py::class_<Sampler> def_random_walk_or_langevin_class(py::module_& m)
{
    using sub_t = sub_record_t<Sampler>;
    // With the seed as the only middle argument, the positional order is x0, n_burnin, n_samples,
    // seed, scale, precond.
    auto cls = def_class<Sampler>(m, ctor_args<Sampler>(seed_arg{}));
    def_sample(cls);
    // The order here is the stored layout, from n_burnin at element 3 to n_accept at element 7.
    // Moving an entry would make existing pickles restore into the wrong fields.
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
    // The shared helper returns the class so that n_threads can be added here. The thread count is
    // not among the pickled fields, so a restored object starts again at 1.
    auto cls = def_random_walk_or_langevin_class<ludra::mala_t>(m);
    def_n_threads(cls);
}

void def_hmc(py::module_& m)
{
    using ludra::hmc_t;
    // Conversion to size_t accepts values up to 2^64 - 1, so the narrower limit is enforced here:
    // 4294967296 raises ValueError before the field is written.
    const auto n_leap = ctor_argument<size_t>("n_leap", py::int_(32), [](hmc_t& s, size_t n) {
        s.settings.hmc_settings.n_leap_steps = checked_leap_steps(n);
    });
    auto cls = def_class<hmc_t>(m, ctor_args<hmc_t>(seed_arg{}, n_leap));
    def_n_threads(cls);
    // The property converts through a signed int, so it stops at 2147483647, below the
    // constructor's limit.
    def_count_property(cls, "n_leap", &hmc_settings_t::n_leap_steps);
    def_sample(cls);
    // Restoring writes fields directly, without the constructor's store functions, so n_leap
    // (element 5) carries its own check.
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
        // The constructor's 10 becomes 10.0; a fractional value such as 2.5 can be set only
        // through the property.
        s.settings.nuts_settings.t0_val = static_cast<fp_t>(value);
    });
    // n_adapt comes before the seed, which is therefore the fifth positional argument here and the
    // fourth in the other classes.
    auto cls = def_class<nuts_t>(
        m, ctor_args<nuts_t>(field_arg<nuts_t>("n_adapt", 0, &nuts_settings_t::n_adapt_draws), seed_arg{},
                             field_arg<nuts_t>("target_accept", 0.651, &nuts_settings_t::target_accept_rate),
                             field_arg<nuts_t>("max_tree_depth", 10, &nuts_settings_t::max_tree_depth),
                             field_arg<nuts_t>("gamma", 0.05, &nuts_settings_t::gamma_val), t0,
                             field_arg<nuts_t>("kappa", 0.75, &nuts_settings_t::kappa_val)));
    def_n_threads(cls);
    // A count property refuses -1 with ValueError; the field properties below apply no range check
    // beyond conversion to the field's type.
    def_count_property(cls, "n_adapt", &nuts_settings_t::n_adapt_draws);
    def_field_property(cls, "target_accept", &nuts_settings_t::target_accept_rate);
    def_field_property(cls, "max_tree_depth", &nuts_settings_t::max_tree_depth);
    def_field_property(cls, "gamma", &nuts_settings_t::gamma_val);
    def_field_property(cls, "t0", &nuts_settings_t::t0_val);
    def_field_property(cls, "kappa", &nuts_settings_t::kappa_val);
    def_sample(cls);
    auto max_tree_depth = stored("max_tree_depth", &nuts_settings_t::max_tree_depth);
    // A state of 13 elements, ending with n_accept at element 12, still restores and leaves the
    // depth at the settings record's default. Absence is judged by index alone, so this entry has
    // to stay last in the list below.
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

// Runs when Python imports the module and registers the four classes. The name given to the macro
// has to match the extension's import name, or the import fails.
PYBIND11_MODULE(ludra, m)
{
    m.doc() = "ludra - Light-weight MCMC sampling in Python";
    def_rwmh(m);
    def_mala(m);
    def_hmc(m);
    def_nuts(m);
}
