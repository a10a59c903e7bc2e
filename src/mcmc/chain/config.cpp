// The settings' names and their one validation, shared by make_chain, the serialiser and the
// Python binding (which checks a run's settings before any call of its target).
#include "mcmc/chain/config.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace mcmc::chain {

namespace {

// Seventeen significant digits identify a double uniquely, so a rejected value just past a limit
// is not rounded onto it. The cost is that 0.1 prints as 0.10000000000000001.
std::string str(double v)
{
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// The position of the matching name becomes the enum value, so the table must list names in
// enumerator order, starting from 0 without gaps. The match is exact and case-sensitive.
template <typename E, size_t N>
E parse_name(const char* setting, const char* const (&names)[N], const std::string& name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<E>(i);
        }
    }
    std::string choices;
    for (size_t i = 0; i < N; ++i) {
        // Commas separate the names except before the last: four metrics read "unit", "diag",
        // "dense" or "lowrank".
        choices += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + "\"" + names[i] + "\"";
    }
    throw std::invalid_argument(std::string(setting) + " must be " + choices + ", got \"" + name + "\".");
}

}  // namespace

metric_kind_t parse_metric(const std::string& name)
{
    return parse_name<metric_kind_t>("metric", metric_names, name);
}

metric_adaptation_t parse_adaptation(const std::string& name)
{
    return parse_name<metric_adaptation_t>("adaptation", adaptation_names, name);
}

// Checks in a fixed order and returns the first fault instead of throwing, leaving callers to
// choose how to report it. The message has no final full stop; check_settings adds it.
std::optional<setting_fault_t> setting_fault(const chain_config_t& config, int64_t d)
{
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(config.target_accept > 0.0 && config.target_accept < 1.0)) {
        return setting_fault_t{"target_accept",
                               "target_accept must lie strictly between 0 and 1, got " + str(config.target_accept)};
    }
    if (config.max_tree_depth < 1 || config.max_tree_depth > 30) {
        return setting_fault_t{"max_tree_depth",
                               "max_tree_depth must lie between 1 and 30, got " +
                                   std::to_string(config.max_tree_depth)};
    }
    if (!(config.initial_step_size > 0.0) || !std::isfinite(config.initial_step_size)) {
        return setting_fault_t{"initial_step_size",
                               "initial_step_size must be positive and finite, got " + str(config.initial_step_size)};
    }
    // There is no finiteness test here, so +inf is accepted, while NaN fails the comparison.
    if (!(config.max_energy_error > 0.0)) {
        return setting_fault_t{"max_energy_error",
                               "max_energy_error must be positive, got " + str(config.max_energy_error)};
    }
    // One non-empty vector is enough to require both. With d = 3, three lower bounds and no upper
    // ones, the fault names upper_bounds and reports 3 lower and 0 upper.
    const bool bounded = config.lower_bounds.size() > 0 || config.upper_bounds.size() > 0;
    if (!bounded) {
        return std::nullopt;
    }
    for (const auto& [field, bounds] : {std::pair{"lower_bounds", &config.lower_bounds},
                                        std::pair{"upper_bounds", &config.upper_bounds}}) {
        if (bounds->size() != d) {
            return setting_fault_t{field, "The bounds need " + std::to_string(d) + " entries each, got " +
                                              std::to_string(config.lower_bounds.size()) + " lower and " +
                                              std::to_string(config.upper_bounds.size()) + " upper"};
        }
    }
    for (int64_t i = 0; i < d; ++i) {
        // The size check above makes both reads valid. Equal bounds and NaN are rejected, and -inf
        // < inf passes. The fault is filed under lower_bounds whichever side is wrong.
        if (!(config.lower_bounds(i) < config.upper_bounds(i))) {
            return setting_fault_t{"lower_bounds", "bounds of coordinate " + std::to_string(i) +
                                                       " must satisfy lower < upper (use -inf/inf for a free "
                                                       "side); got (" +
                                                       str(config.lower_bounds(i)) + ", " +
                                                       str(config.upper_bounds(i)) + ")"};
        }
    }
    return std::nullopt;
}

void check_settings(const chain_config_t& config, int64_t d)
{
    if (const auto fault = setting_fault(config, d)) {
        throw std::invalid_argument(fault->message + ".");
    }
}

}  // namespace mcmc::chain
