/*
 * Runs one Markov chain for each of five samplers, from plain callables to a matrix of stored
 * draws. Each public function picks its own settings record inside the sampler and its engine
 * entry, then hands over to a shared template that does the bookkeeping around the run. The four
 * gradient-based samplers go through one more layer, which joins the two callables into a single
 * kernel. State lives in the sampler object between calls: stored counts and the last draw carry
 * over, so a later call without a start continues from there.
 */
#include "ludra/samplers.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "mcmc/exact/automala.hpp"
#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/mala.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"

namespace ludra {

namespace {

// Fallback for a record without n_adapt_draws: run_chain then compiles without the assignment to
// that field.
template <typename SubRecord, typename = void>
struct has_adapt_draws : std::false_type {};

// Chosen only when the record has n_adapt_draws. Otherwise the decltype is ill-formed, which
// silently drops this specialisation instead of failing the build.
template <typename SubRecord>
struct has_adapt_draws<SubRecord, std::void_t<decltype(SubRecord::n_adapt_draws)>> : std::true_type {};

// Steps common to every sample function: pick the start, store the overrides, check the
// stored-draw count, run, remember the last draw.
template <typename Sampler, typename SubRecord, typename RunEngine>
Mat_t run_chain(Sampler& sampler, SubRecord& sub_record, const std::optional<ColVec_t>& initial_val,
                std::optional<size_t> n_samples, std::optional<size_t> n_burnin, std::optional<size_t> n_adapt,
                RunEngine&& run_engine)
{
    Mat_t draws_out;
    // Tested before any count is stored, so a call without a start leaves the settings as they
    // were.
    if (!initial_val && !sampler.current_val) {
        throw std::invalid_argument("No starting point supplied.");
    }
    // A given start wins over the stored point.
    const ColVec_t start_val = initial_val ? *initial_val : *sampler.current_val;

    // An absent count keeps the stored one: after a call with 500, a call without n_samples asks
    // for 500 again.
    if (n_samples) {
        sub_record.n_keep_draws = *n_samples;
    }
    if (n_burnin) {
        sub_record.n_burnin_draws = *n_burnin;
    }
    // Has to be if constexpr: a plain if would still compile the member access and break the build
    // for records that lack the field.
    if constexpr (has_adapt_draws<SubRecord>::value) {
        if (n_adapt) {
            sub_record.n_adapt_draws = *n_adapt;
        }
    }
    // Looks at the stored value, not the argument, so a 0 left by an earlier call is caught too.
    // With no rows, the last-row index below would be -1.
    if (sub_record.n_keep_draws == 0) {
        throw std::invalid_argument("Number of samples n_samples needs to be larger equal 1.");
    }
    // The engine refuses counts no run can hold, before its first kernel call.
    run_engine(start_val, draws_out);

    // Reached only when the engine returns normally; if it throws, the old point stays. Draws are
    // rows and points are columns, hence the transpose: of 1000 draws, row 999 becomes the next
    // start.
    sampler.current_val = draws_out.row(draws_out.rows() - 1).transpose();
    return draws_out;
}

// run_chain for the samplers that take the gradient-form kernel over the two callables.
template <typename Sampler, typename SubRecord, typename EngineEntry>
Mat_t run_gradient_chain(Sampler& sampler, SubRecord& sub_record, EngineEntry engine_entry,
                         const log_density_fn_t& log_density, const grad_log_density_fn_t& grad_log_density,
                         const std::optional<ColVec_t>& initial_val, std::optional<size_t> n_samples,
                         std::optional<size_t> n_burnin, std::optional<size_t> n_adapt)
{
    return run_chain(sampler, sub_record, initial_val, n_samples, n_burnin, n_adapt,
                     [&](const ColVec_t& start_val, Mat_t& draws_out) {
                         // The engine reads sampler.settings, and sub_record is a reference into
                         // it, so the counts run_chain has just stored are the ones used here.
                         engine_entry(start_val, make_gradient_kernel(log_density, grad_log_density), draws_out,
                                      nullptr, sampler.settings);
                     });
}

}  // namespace

mcmc::grad_log_kernel_t make_gradient_kernel(log_density_fn_t log_density, grad_log_density_fn_t grad_log_density)
{
    // The callables are moved into the closure, so the returned kernel owns them and may outlive
    // the caller's arguments.
    return [log_density = std::move(log_density), grad_log_density = std::move(grad_log_density)](
               const ColVec_t& vals_inp, ColVec_t* grad_out, void*) -> fp_t {
        // A null grad_out means only the density is wanted, and the gradient callable is skipped.
        if (grad_out) {
            grad_log_density(vals_inp, *grad_out);
            // Checked after the call because the callable may resize the vector. For a point of
            // length 3, a gradient of length 2 throws before log_density runs.
            if (grad_out->size() != vals_inp.size()) {
                std::ostringstream msg;
                msg << "grad_log_density returned a vector of length " << grad_out->size()
                    << ", but the point has length " << vals_inp.size() << ".";
                throw std::invalid_argument(msg.str());
            }
        }
        return log_density(vals_inp);
    };
}

Mat_t sample_rwmh(rwmh_t& sampler, log_density_fn_t log_density,
                  std::optional<grad_log_density_fn_t> /* never called */, std::optional<ColVec_t> initial_val,
                  std::optional<size_t> n_samples, std::optional<size_t> n_burnin)
{
    return run_chain(sampler, sampler.settings.rwmh_settings, initial_val, n_samples, n_burnin, std::nullopt,
                     [&](const ColVec_t& start_val, Mat_t& draws_out) {
                         // Capturing by reference is enough: log_density is a parameter of
                         // sample_rwmh, and the run ends before that function returns.
                         const mcmc::log_kernel_t kernel = [&log_density](const ColVec_t& vals_inp, void*) {
                             return log_density(vals_inp);
                         };
                         mcmc::rwmh(start_val, kernel, draws_out, nullptr, sampler.settings);
                     });
}

Mat_t sample_mala(mala_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                  std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                  std::optional<size_t> n_burnin)
{
    return run_gradient_chain(sampler, sampler.settings.mala_settings, mcmc::mala, log_density, grad_log_density,
                              initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_hmc(hmc_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                 std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                 std::optional<size_t> n_burnin)
{
    return run_gradient_chain(sampler, sampler.settings.hmc_settings, mcmc::hmc, log_density, grad_log_density,
                              initial_val, n_samples, n_burnin, std::nullopt);
}

Mat_t sample_nuts(nuts_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                  std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                  std::optional<size_t> n_burnin, std::optional<size_t> n_adapt)
{
    // Unlike the functions above, this passes the caller's n_adapt on, to be stored if the record
    // has the field.
    return run_gradient_chain(sampler, sampler.settings.nuts_settings, mcmc::nuts, log_density, grad_log_density,
                              initial_val, n_samples, n_burnin, n_adapt);
}

Mat_t sample_automala(automala_t& sampler, log_density_fn_t log_density, grad_log_density_fn_t grad_log_density,
                      std::optional<ColVec_t> initial_val, std::optional<size_t> n_samples,
                      std::optional<size_t> n_burnin, std::optional<size_t> n_adapt)
{
    return run_gradient_chain(sampler, sampler.settings.automala_settings, mcmc::automala, log_density,
                              grad_log_density, initial_val, n_samples, n_burnin, n_adapt);
}

}  // namespace ludra
