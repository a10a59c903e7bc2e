// ludra_chains._engine: one production NUTS chain as a Python object. The chain lives in the
// engine; this file converts arguments, adapts Python targets to the engine's C signature and
// turns failures back into the Python exceptions that caused them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding_common/python_object.hpp"
#include "ludra_chains/chain_threads.hpp"
#include "ludra_chains/compiled_target.hpp"
#include "ludra_chains/python_target.hpp"
#include "mcmc/chain/bounded_target.hpp"
#include "mcmc/chain/chain.hpp"
#include "mcmc/diagnostics/convergence.hpp"

namespace py = pybind11;

namespace {

using ludra::binding::bound;
using mcmc::ColVec_t;

// The chain and the index it was seeded with, which error messages and pickles carry.
struct chain_record_t {
    mcmc::chain_t chain;
    uint64_t chain_id = 0;
};

// The settings a chain takes as keywords, each read from and written to the engine's settings
// record (whose defaults they are); "lower" and "upper" are the bounds, None for none.
struct setting_t {
    const char* name;
    py::object (*get)(const mcmc::chain_config_t&);
    void (*set)(mcmc::chain_config_t&, py::handle);
};

const setting_t settings_table[] = {
    {"warmup", [](const mcmc::chain_config_t& c) { return py::cast(c.warmup); },
     [](mcmc::chain_config_t& c, py::handle v) { c.warmup = v.cast<uint64_t>(); }},
    {"metric",
     [](const mcmc::chain_config_t& c) {
         return py::cast(mcmc::chain::metric_names[static_cast<int>(c.metric)]);
     },
     [](mcmc::chain_config_t& c, py::handle v) { c.metric = mcmc::chain::parse_metric(v.cast<std::string>()); }},
    {"adaptation",
     [](const mcmc::chain_config_t& c) {
         return py::cast(mcmc::chain::adaptation_names[static_cast<int>(c.adaptation)]);
     },
     [](mcmc::chain_config_t& c, py::handle v) {
         if (!v.is_none()) c.adaptation = mcmc::chain::parse_adaptation(v.cast<std::string>());
     }},
    {"target_accept", [](const mcmc::chain_config_t& c) { return py::cast(c.target_accept); },
     [](mcmc::chain_config_t& c, py::handle v) { c.target_accept = v.cast<double>(); }},
    {"max_tree_depth", [](const mcmc::chain_config_t& c) { return py::cast(c.max_tree_depth); },
     [](mcmc::chain_config_t& c, py::handle v) { c.max_tree_depth = v.cast<uint32_t>(); }},
    {"max_energy_error", [](const mcmc::chain_config_t& c) { return py::cast(c.max_energy_error); },
     [](mcmc::chain_config_t& c, py::handle v) { c.max_energy_error = v.cast<double>(); }},
    {"initial_step_size", [](const mcmc::chain_config_t& c) { return py::cast(c.initial_step_size); },
     [](mcmc::chain_config_t& c, py::handle v) { c.initial_step_size = v.cast<double>(); }},
    {"lower",
     [](const mcmc::chain_config_t& c) -> py::object {
         return c.lower_bounds.size() == 0 ? py::object(py::none()) : py::cast(c.lower_bounds);
     },
     [](mcmc::chain_config_t& c, py::handle v) { c.lower_bounds = v.is_none() ? ColVec_t() : v.cast<ColVec_t>(); }},
    {"upper",
     [](const mcmc::chain_config_t& c) -> py::object {
         return c.upper_bounds.size() == 0 ? py::object(py::none()) : py::cast(c.upper_bounds);
     },
     [](mcmc::chain_config_t& c, py::handle v) { c.upper_bounds = v.is_none() ? ColVec_t() : v.cast<ColVec_t>(); }},
};

// The settings record from keywords (absent ones keep the engine's defaults); an unknown keyword
// is a TypeError, a value of the wrong type too (as pybind11 converts it), a bad value a ValueError.
mcmc::chain_config_t settings_from(const py::dict& keywords)
{
    mcmc::chain_config_t config;
    for (const auto& [key, value] : keywords) {
        const auto name = key.cast<std::string>();
        const setting_t* setting = nullptr;
        for (const setting_t& s : settings_table) {
            if (name == s.name) setting = &s;
        }
        if (setting == nullptr) {
            throw py::type_error("Chain() got an unexpected keyword argument '" + name + "'");
        }
        setting->set(config, value);
    }
    if ((config.lower_bounds.size() == 0) != (config.upper_bounds.size() == 0)) {
        throw py::value_error("lower and upper bounds go together: give both or neither.");
    }
    return config;
}

// NumPy's dtype of one row of statistics (mcmc::draw_stats_t), from the engine's table of its
// columns.
py::dtype stats_dtype()
{
    py::list names, formats, offsets;
    for (const mcmc::chain::stat_column_t& column : mcmc::chain::stat_columns) {
        names.append(column.name);
        formats.append(column.dtype);
        offsets.append(column.offset);
    }
    py::dict spec;
    spec["names"] = names;
    spec["formats"] = formats;
    spec["offsets"] = offsets;
    spec["itemsize"] = sizeof(mcmc::chain::draw_stats_t);
    return py::dtype::from_args(spec);
}

// Output arrays for n_iter iterations, handed to the engine as raw row-major buffers.
struct chunk_arrays_t {
    py::array_t<double> draws;
    py::array stats;  // n_iter rows of mcmc::draw_stats_t

    chunk_arrays_t(py::ssize_t n_iter, py::ssize_t dim)
        : draws({n_iter, dim}), stats(stats_dtype(), py::array::ShapeContainer{n_iter})
    {
    }

    mcmc::chain_output_t engine_view()
    {
        return {draws.mutable_data(), static_cast<mcmc::chain::draw_stats_t*>(stats.mutable_data())};
    }

    // The first n_rows rows, as a dict of independent arrays: the draws, then one per statistic.
    py::dict first_rows(py::ssize_t n_rows) const
    {
        const py::slice rows(0, n_rows, 1);
        py::dict out;
        out["draws"] = draws[rows].attr("copy")();
        for (const mcmc::chain::stat_column_t& column : mcmc::chain::stat_columns) {
            out[column.name] = stats[py::str(column.name)][rows].attr("copy")();
        }
        return out;
    }
};

// What a `target` argument resolves to: the engine's C-level target and what keeps it valid for
// one call. Python callables go through the trampoline, which needs the GIL held throughout. A
// compiled function pointer can fill `engine` directly, with no trampoline, and let the caller
// release the GIL and run chains on native threads.
class resolved_target_t {
public:
    explicit resolved_target_t(py::object target) : owner_(std::move(target))
    {
        if (auto compiled = ludra_chains::compiled_target(owner_)) {
            engine_ = *compiled;
        } else {
            python_.emplace(owner_);
            engine_ = python_->engine_target();
        }
    }
    resolved_target_t(const resolved_target_t&) = delete;  // engine_ points into this object
    resolved_target_t& operator=(const resolved_target_t&) = delete;

    const mcmc::target_t& engine() const { return engine_; }
    // A compiled target needs no GIL: the engine may run it with the GIL released.
    bool compiled() const { return !python_.has_value(); }

private:
    py::object owner_;  // keeps what a compiled target's pointers point into alive
    std::optional<ludra_chains::python_target_t> python_;
    mcmc::target_t engine_;
};

// Any failure during a run, as a pending Python exception object: Python errors keep their type
// and value; the engine's own C++ errors become ValueError or RuntimeError.
py::error_already_set as_python_error(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        return std::move(error);
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return py::error_already_set();
}

// A failure of `record` as a Python exception object, with a note naming the chain and iteration
// and with its traceback (the target's lines) attached.
py::object failure_of(std::exception_ptr failure, const chain_record_t& record)
{
    py::error_already_set error = as_python_error(failure);
    const uint64_t failed_at = record.chain.counters.iteration;
    const uint64_t warmup = record.chain.config.warmup;
    std::string where = "raised in chain " + std::to_string(record.chain_id) + " at iteration " +
                        std::to_string(failed_at) +
                        (failed_at < warmup ? " (warm-up)" : " (sampling draw " + std::to_string(failed_at - warmup) + ")");
    py::object value = error.value();
    const auto traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    if (!traceback && error.trace()) {
        PyException_SetTraceback(value.ptr(), error.trace().ptr());
    }
    value.attr("add_note")(where);
    return value;
}

// Runs n_iter iterations: (rows, None), or (the rows completed before a failure, its exception).
py::tuple run_chain(chain_record_t& record, py::object target_object, uint64_t n_iter)
{
    resolved_target_t target(std::move(target_object));
    const auto dim = static_cast<py::ssize_t>(mcmc::chain_dim(record.chain));
    chunk_arrays_t arrays(static_cast<py::ssize_t>(n_iter), dim);
    const uint64_t start = record.chain.counters.iteration;
    const mcmc::chain_output_t out = arrays.engine_view();
    try {
        if (target.compiled()) {
            py::gil_scoped_release release;
            mcmc::advance(record.chain, target.engine(), n_iter, out);
        } else {
            mcmc::advance(record.chain, target.engine(), n_iter, out);
        }
    } catch (...) {
        py::object error = failure_of(std::current_exception(), record);
        return py::make_tuple(arrays.first_rows(static_cast<py::ssize_t>(record.chain.counters.iteration - start)), error);
    }
    return py::make_tuple(arrays.first_rows(static_cast<py::ssize_t>(n_iter)), py::none());
}

std::unique_ptr<chain_record_t> new_chain(py::object target_object, const ColVec_t& x0, uint64_t seed,
                                          uint64_t chain_id, const py::kwargs& settings)
{
    const mcmc::chain_config_t config = settings_from(settings);
    resolved_target_t target(std::move(target_object));
    try {
        return std::make_unique<chain_record_t>(
            chain_record_t{mcmc::make_chain(config, x0, seed, chain_id, target.engine()), chain_id});
    } catch (...) {
        throw as_python_error(std::current_exception());
    }
}

// Chain states read from bytes (each checked in full) by this process: what a test of the run
// loop counts to see that chunks in one process hand the live chain on instead.
uint64_t restores_from_bytes = 0;

mcmc::chain_t chain_from_bytes(const std::string& state)
{
    ++restores_from_bytes;
    return mcmc::deserialize_chain(state);
}

py::bytes chain_bytes(const chain_record_t& record)
{
    return py::bytes(mcmc::serialize_chain(record.chain));
}

// The pickled state (chain bytes, chain id), refused with a message naming what is wrong.
std::unique_ptr<chain_record_t> restore_chain(const py::tuple& state)
{
    if (state.size() != 2 || !py::isinstance<py::bytes>(state[0]) || !py::isinstance<py::int_>(state[1])) {
        throw py::value_error("a Chain state is a pair (chain bytes, chain id), got " +
                              py::repr(state).cast<std::string>().substr(0, 80) + ".");
    }
    const auto chain_id = state[1].cast<uint64_t>();
    return std::make_unique<chain_record_t>(
        chain_record_t{chain_from_bytes(state[0].cast<std::string>()), chain_id});
}

// --- Chains of a compiled target on native threads ------------------------------------------
// Holds the chains, the target and the output arrays for as long as its threads run: the
// threads see only engine chains, the compiled function and raw buffers, never a Python object.
class threaded_run_t {
public:
    threaded_run_t(const py::list& chains, py::object target_object, const std::vector<uint64_t>& n_iter,
                   unsigned threads)
        : target_(std::move(target_object))
    {
        if (!target_.compiled()) {
            throw py::type_error("only a compiled target runs on native threads; a Python callable needs the GIL.");
        }
        if (n_iter.size() != chains.size()) {
            throw py::value_error("give one iteration count per chain.");
        }
        std::vector<ludra_chains::chain_job_t> jobs;
        arrays_.reserve(chains.size());
        for (size_t i = 0; i < chains.size(); ++i) {
            chain_objects_.push_back(py::reinterpret_borrow<py::object>(chains[i]));
            auto& record = ludra::binding::initialised<chain_record_t>(chain_objects_.back());
            for (const chain_record_t* other : records_) {
                if (other == &record) {
                    throw py::value_error("a chain appears twice; each thread needs a chain of its own.");
                }
            }
            records_.push_back(&record);
            arrays_.emplace_back(static_cast<py::ssize_t>(n_iter[i]),
                                 static_cast<py::ssize_t>(mcmc::chain_dim(record.chain)));
            jobs.push_back({&record.chain, n_iter[i], arrays_.back().engine_view()});
        }
        threads_ = std::make_unique<ludra_chains::chain_threads_t>(std::move(jobs), target_.engine(), threads);
    }

    bool wait(double seconds)
    {
        py::gil_scoped_release release;
        return threads_->wait_for(seconds);
    }

    void stop() { threads_->stop(); }

    std::vector<uint64_t> done() const
    {
        std::vector<uint64_t> out(threads_->size());
        for (size_t j = 0; j < out.size(); ++j) out[j] = threads_->done(j);
        return out;
    }

    std::vector<uint64_t> divergences() const
    {
        std::vector<uint64_t> out(threads_->size());
        for (size_t j = 0; j < out.size(); ++j) out[j] = threads_->divergences(j);
        return out;
    }

    py::list last_steps() const
    {
        py::list out;
        for (size_t j = 0; j < threads_->size(); ++j) {
            double step_size = 0.0;
            int64_t n_steps = 0;
            out.append(threads_->last_step(j, step_size, n_steps) ? py::object(py::make_tuple(step_size, n_steps))
                                                                   : py::object(py::none()));
        }
        return out;
    }

    // Per chain, once every thread has finished: (rows completed, the error that ended it or None).
    py::list results()
    {
        if (!wait(0.0)) {
            throw std::logic_error("the threads are still running: wait() for them, or stop() them first.");
        }
        threads_->join();
        py::list out;
        for (size_t j = 0; j < records_.size(); ++j) {
            py::object error = py::none();
            if (std::exception_ptr failure = threads_->failure(j)) {
                error = failure_of(failure, *records_[j]);
            }
            out.append(py::make_tuple(arrays_[j].first_rows(static_cast<py::ssize_t>(threads_->done(j))), error));
        }
        return out;
    }

private:
    resolved_target_t target_;
    std::vector<py::object> chain_objects_;
    std::vector<chain_record_t*> records_;
    std::vector<chunk_arrays_t> arrays_;
    // Declared last, so destroyed first: the threads stop and join before anything they use goes.
    std::unique_ptr<ludra_chains::chain_threads_t> threads_;
};
// --- end of chains on native threads ---------------------------------------------------------

// --- the checks after a run ------------------------------------------------------------------
using draws_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A float64 array whose rows (chain, draw) are evenly spaced and whose elements lie contiguous
// within a row, as a slice [:, :, a:b] of a C-ordered array is, is read in place; any other is copied.
py::array_t<double> rows_in_place(const py::array_t<double>& v)
{
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(double));
    bool in_place = v.ndim() >= 2 && v.shape(1) >= 2 && v.strides(1) > 0 && v.strides(1) % item == 0 &&
                    (v.shape(0) == 1 || v.strides(0) == v.strides(1) * v.shape(1));
    py::ssize_t expected = item;
    for (py::ssize_t axis = v.ndim() - 1; in_place && axis >= 2; --axis) {
        if (v.shape(axis) != 1 && v.strides(axis) != expected) in_place = false;
        expected *= v.shape(axis);
    }
    if (in_place) return v;
    return py::array_t<double>(draws_array::ensure(v));
}

// One chain's (draws, elements) float64 rows, read in place when each row's elements lie
// contiguous (a column slice of a run's rows), else copied.
py::array_t<double> chain_rows_in_place(const py::array_t<double>& v)
{
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(double));
    if (v.ndim() == 2 && v.strides(0) > 0 && v.strides(0) % item == 0 && (v.shape(1) <= 1 || v.strides(1) == item))
        return v;
    return py::array_t<double>(draws_array::ensure(v));
}

// A variable of the checks and the arrays that hold its draws.
struct checked_variable {
    std::vector<py::array_t<double>> arrays;
    std::vector<py::ssize_t> shape;  // of the figures
    py::ssize_t draws = 0;
    mcmc::diagnostics::draws_view view;
};

checked_variable as_checked_variable(const py::handle& given)
{
    checked_variable out;
    if (py::isinstance<py::array>(given)) {
        py::array_t<double> v = rows_in_place(py::cast<py::array_t<double>>(given));
        if (v.ndim() < 2) throw py::value_error("each array of draws must be shaped (chains, draws, ...).");
        out.arrays.push_back(v);
        out.shape.assign(v.shape() + 2, v.shape() + v.ndim());
        size_t elements = 1;
        for (py::ssize_t axis = 2; axis < v.ndim(); ++axis) elements *= static_cast<size_t>(v.shape(axis));
        for (py::ssize_t c = 0; c < v.shape(0); ++c)
            out.view.chains.push_back(v.data() + c * v.strides(0) / static_cast<py::ssize_t>(sizeof(double)));
        out.draws = v.shape(1);
        out.view.elements = elements;
        out.view.row_stride = static_cast<size_t>(v.strides(1)) / sizeof(double);
        return out;
    }
    for (const py::handle& chain : py::cast<py::sequence>(given)) {
        out.arrays.push_back(chain_rows_in_place(py::cast<py::array_t<double>>(chain)));
        const py::array_t<double>& v = out.arrays.back();
        if (v.ndim() != 2 || v.shape(0) != out.arrays[0].shape(0) || v.shape(1) != out.arrays[0].shape(1))
            throw py::value_error("each chain's draws must be shaped (draws, elements), alike for every chain.");
        out.view.chains.push_back(v.data());
    }
    if (out.arrays.empty()) throw py::value_error("give each variable's draws of at least one chain.");
    out.shape = {out.arrays[0].shape(1)};
    out.draws = out.arrays[0].shape(0);
    out.view.elements = static_cast<size_t>(out.arrays[0].shape(1));
    out.view.row_stride = static_cast<size_t>(out.arrays[0].strides(0)) / sizeof(double);
    return out;
}

// R-hat, bulk and tail ESS (and the ESS of the mean if asked) of each variable: a (chains,
// draws, ...) array, or a sequence of each chain's (draws, elements) rows.
py::dict convergence_of(const py::sequence& given, bool ess_mean, unsigned threads)
{
    if (py::len(given) == 0) throw py::value_error("give at least one array of draws.");
    std::vector<checked_variable> variables;
    for (const py::handle& v : given) variables.push_back(as_checked_variable(v));
    const size_t chains = variables[0].view.chains.size();
    const py::ssize_t draws = variables[0].draws;
    std::vector<mcmc::diagnostics::draws_view> views;
    for (const checked_variable& v : variables) {
        if (v.view.chains.size() != chains || v.draws != draws || chains < 1) {
            throw py::value_error("each array of draws must be shaped (chains, draws, ...) with the same chains and "
                                  "draws as the first.");
        }
        views.push_back(v.view);
    }
    mcmc::diagnostics::convergence_t figures;
    {
        py::gil_scoped_release release;
        figures = mcmc::diagnostics::convergence(views, chains, static_cast<size_t>(draws), {ess_mean, threads});
    }
    py::dict out;
    auto per_variable = [&](const char* name, const std::vector<double>& flat) {
        if (flat.empty()) return;
        py::list arrays;
        size_t at = 0;
        for (size_t j = 0; j < variables.size(); ++j) {
            py::array_t<double> a(variables[j].shape);
            std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(at), views[j].elements, a.mutable_data());
            at += views[j].elements;
            arrays.append(a);
        }
        out[name] = arrays;
    };
    per_variable("r_hat", figures.r_hat);
    per_variable("ess_bulk", figures.ess_bulk);
    per_variable("ess_tail", figures.ess_tail);
    per_variable("ess_mean", figures.ess_mean);
    return out;
}

void def_convergence(py::module_& m)
{
    m.def("convergence", &convergence_of, py::arg("variables"), py::kw_only(), py::arg("ess_mean") = false,
          py::arg("threads") = 1,
          "Rank-normalised split R-hat (NaN for one chain), bulk ESS and tail ESS (the smaller of the 5% and\n"
          "95% quantile ESS) of every element of each variable, as arviz-stats computes them: a variable is a\n"
          "(chains, draws, ...) array, or a sequence of each chain's (draws, elements) rows, read in place.\n"
          "With ess_mean, also the ESS of the mean. Returns {figure: [one array per variable]}.");
    m.def(
        "e_bfmi",
        [](const draws_array& energy) {
            if (energy.ndim() != 2) throw py::value_error("energy must be shaped (chains, draws).");
            return mcmc::diagnostics::e_bfmi(energy.data(), static_cast<size_t>(energy.shape(0)),
                                             static_cast<size_t>(energy.shape(1)));
        },
        py::arg("energy"), "E-BFMI of each chain from its (chains, draws) energies.");
}
// --- end of the checks after a run -----------------------------------------------------------

}  // namespace

PYBIND11_MODULE(_engine, m)
{
    m.doc() = "One production NUTS chain of ludra_chains, advanced in chunks and pickled exactly.";

    // The per-draw statistics each advance returns beside the draws: (name, NumPy dtype, meaning).
    py::list stat_columns;
    for (const mcmc::chain::stat_column_t& column : mcmc::chain::stat_columns) {
        stat_columns.append(py::make_tuple(column.name, column.dtype, column.meaning));
    }
    m.attr("STAT_COLUMNS") = py::tuple(stat_columns);

    // A chain's settings and their defaults: the engine's settings record.
    py::dict defaults;
    for (const setting_t& setting : settings_table) {
        defaults[setting.name] = setting.get(mcmc::chain_config_t{});
    }
    m.attr("DEFAULT_SETTINGS") = defaults;
    m.def(
        "check_settings",
        [](int64_t dim, const py::kwargs& settings) { mcmc::chain::check_settings(settings_from(settings), dim); },
        py::arg("dim"),
        "Raises the ValueError that a new chain of dimension dim and these settings would, before any call of its "
        "target.");
    m.def(
        "state_bytes_bound",
        [](int64_t dim, const py::kwargs& settings) { return mcmc::state_bytes_bound(settings_from(settings), dim); },
        py::arg("dim"), "At most the bytes of a chain state (Chain.to_bytes) of dimension dim and these settings.");

    py::class_<chain_record_t> cls(m, "Chain");
    cls.doc() =
        "A NUTS chain whose whole state (point, random engine, adaptation, metric, counters) is one value.\n"
        "\n"
        "The target is passed to the constructor and to every `advance` call, never stored: either a\n"
        "callable x -> (logp, grad) or a pair (logp, grad) of callables. Each call receives a fresh\n"
        "float64 array holding the point in the constrained space; the callable may keep or modify it.";
    cls.def(py::init(&new_chain), py::arg("target"), py::arg("x0"), py::kw_only(), py::arg("seed"),
            py::arg("chain_id"),
            "The settings are keywords of DEFAULT_SETTINGS; those not given keep its values.");
    cls.def(
        "advance",
        [](bound<chain_record_t> self, py::object target, uint64_t n_iter) -> py::object {
            py::tuple outcome = run_chain(*self, std::move(target), n_iter);
            if (!outcome[1].is_none()) {
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(outcome[1].ptr())), outcome[1].ptr());
                throw py::error_already_set();
            }
            return outcome[0];
        },
        py::arg("target"), py::arg("n_iter"),
        "Runs n_iter iterations and returns their draws and statistics as a dict of arrays; a failure\n"
        "is raised, with a note naming the chain and iteration.");
    cls.def(
        "run",
        [](bound<chain_record_t> self, py::object target, uint64_t n_iter, py::object into) {
            if (!into.is_none() && !py::isinstance<py::list>(into)) {
                throw py::type_error("into is a list the rows are appended to, or None.");
            }
            py::tuple outcome = run_chain(*self, std::move(target), n_iter);
            // Appended here, before Python runs again: a Ctrl-C cannot land between the chain's
            // advance and the keeping of its rows.
            if (!into.is_none()) {
                py::reinterpret_borrow<py::list>(into).append(outcome[0]);
            }
            return outcome;
        },
        py::arg("target"), py::arg("n_iter"), py::arg("into") = py::none(),
        "Runs n_iter iterations: (rows, None), or after a failure (the rows completed before it, the\n"
        "exception, with a note naming the chain and iteration). The chain rests at its last completed\n"
        "iteration either way. The rows are also appended to the list `into`, when given, before the\n"
        "call returns.");
    cls.def_property_readonly("chain_id", [](bound<chain_record_t> r) { return r->chain_id; });
    cls.def_property_readonly("dim", [](bound<chain_record_t> r) { return mcmc::chain_dim(r->chain); });
    cls.def_property_readonly("iteration", [](bound<chain_record_t> r) { return r->chain.counters.iteration; },
                              "Iterations completed, warm-up included.");
    cls.def_property_readonly("warmup", [](bound<chain_record_t> r) { return r->chain.config.warmup; });
    cls.def_property_readonly("step_size", [](bound<chain_record_t> r) { return r->chain.sampler.step_size; });
    cls.def_property_readonly(
        "settings",
        [](bound<chain_record_t> r) {
            py::dict out;
            for (const setting_t& setting : settings_table) {
                out[setting.name] = setting.get(r->chain.config);
            }
            return out;
        },
        "The settings the chain was made with, under the constructor's keyword names.");
    cls.def_property_readonly(
        "metric",
        [](bound<chain_record_t> r) -> py::object {
            if (r->chain.config.metric == mcmc::metric_kind_t::dense) {
                return py::cast(r->chain.sampler.metric.inv_dense);
            }
            if (r->chain.config.metric == mcmc::metric_kind_t::lowrank) {
                return py::cast(mcmc::chain::lowrank_inverse_metric(r->chain.sampler.metric));
            }
            return py::cast(r->chain.sampler.metric.inv_diag);
        },
        "The inverse metric (estimated covariance): a vector for unit and diag, a matrix for dense and lowrank.");
    cls.def_property_readonly("point", [](bound<chain_record_t> r) { return mcmc::chain_point(r->chain); },
                              "The current point in the constrained space.");
    cls.def_property_readonly("n_grad_evals", [](bound<chain_record_t> r) { return r->chain.counters.n_grad_evals; });
    cls.def_property_readonly(
        "skipped_metric_updates", [](bound<chain_record_t> r) { return r->chain.warmup_state.skipped_metric_updates; },
        "Warm-up draws left out of the metric's estimate (their squares overflow) and estimates refused as "
        "not finite: the metric stayed as it was.");
    cls.def(
        "to_bytes", [](bound<chain_record_t> r) { return chain_bytes(*r); },
        "The exact state as bytes; Chain.from_bytes restores it.");
    cls.def_static(
        "from_bytes",
        [](const py::bytes& state, uint64_t chain_id) {
            return std::make_unique<chain_record_t>(chain_record_t{chain_from_bytes(state), chain_id});
        },
        py::arg("state"), py::arg("chain_id"));
    cls.def(py::pickle([](bound<chain_record_t> r) { return py::make_tuple(chain_bytes(*r), r->chain_id); },
                       &restore_chain));
    ludra::binding::def_setstate_on_live_objects(cls);
    ludra::binding::def_every_pickle_protocol(cls);

    m.def(
        "_restores_from_bytes", [] { return restores_from_bytes; },
        "Chain states this process has read from bytes (from_bytes or unpickling), each checked in full.");

    // Chains of a compiled target on native threads.
    py::class_<threaded_run_t> threaded(m, "ThreadedRun");
    threaded.doc() =
        "Chains of one compiled target advanced on native threads, which start at construction and\n"
        "run with the GIL released. Poll done() and divergences(), stop() to end every chain after its\n"
        "current iteration, and read results() once wait() returns True. The chains must not be used\n"
        "otherwise until then.";
    threaded.def(py::init<const py::list&, py::object, const std::vector<uint64_t>&, unsigned>(), py::arg("chains"),
                 py::arg("target"), py::arg("n_iter"), py::arg("threads"));
    threaded.def(
        "wait", [](bound<threaded_run_t> run, double seconds) { return run->wait(seconds); }, py::arg("seconds"),
        "Waits at most `seconds` for every thread to finish; True once they have.");
    threaded.def(
        "stop", [](bound<threaded_run_t> run) { run->stop(); }, "Every chain stops after its current iteration.");
    threaded.def(
        "done", [](bound<threaded_run_t> run) { return run->done(); }, "Iterations completed so far, per chain.");
    threaded.def(
        "divergences", [](bound<threaded_run_t> run) { return run->divergences(); },
        "Divergent sampling iterations so far, per chain.");
    threaded.def(
        "last_steps", [](bound<threaded_run_t> run) { return run->last_steps(); },
        "Per chain, (step size, tree size) of its last completed iteration, or None before its first.");
    threaded.def(
        "results", [](bound<threaded_run_t> run) { return run->results(); },
        "Per chain, a pair (rows as a dict of arrays, the error that ended it or None).");
    // Running threads cannot travel; the chains can, once results() has been read.
    threaded.def("__getstate__", [](bound<threaded_run_t>) -> py::tuple {
        throw py::type_error("a ThreadedRun holds running threads and cannot be pickled or copied; "
                             "pickle its chains once results() has been read.");
    });
    ludra::binding::def_every_pickle_protocol(threaded);

    def_convergence(m);

    // The chains' own box transforms (mcmc/chain/bounded_target), so that a start point jittered
    // in the unconstrained space lands where a chain would map it.
    auto box_for = [](const ColVec_t& x, const ColVec_t& lower, const ColVec_t& upper) {
        if (lower.size() != x.size() || upper.size() != x.size()) {
            throw py::value_error("give one lower and one upper bound per coordinate.");
        }
        mcmc::chain_config_t bounds;
        bounds.lower_bounds = lower;
        bounds.upper_bounds = upper;
        return mcmc::chain::box_of(bounds, x.size());
    };
    m.def(
        "to_unconstrained",
        [box_for](const ColVec_t& x, const ColVec_t& lower, const ColVec_t& upper) {
            return mcmc::chain::to_unconstrained(box_for(x, lower, upper), x);
        },
        py::arg("x"), py::arg("lower"), py::arg("upper"), "A point of the box in the chains' sampling space.");
    m.def(
        "to_constrained",
        [box_for](const ColVec_t& q, const ColVec_t& lower, const ColVec_t& upper) {
            ColVec_t x(q.size());
            mcmc::chain::to_constrained(box_for(q, lower, upper), q, x);
            return x;
        },
        py::arg("q"), py::arg("lower"), py::arg("upper"),
        "A point of the sampling space mapped back into the box, strictly inside it.");
}
