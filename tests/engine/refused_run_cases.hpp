// Starts and run lengths no run can use, each with the message that refuses it. Shared by the
// engine entries' tests and the sample functions' tests, since both paths must say the same.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "misc/mcmc_structs.hpp"

namespace test_support {

struct refused_run_case_t {
    const char* name;
    Eigen::Index start_length;
    size_t n_burnin;
    size_t n_samples;
    std::string message;
};

inline std::vector<refused_run_case_t> refused_run_cases()
{
    constexpr size_t max_count = std::numeric_limits<size_t>::max();
    constexpr size_t two_to_63 = size_t{1} << 63;
    return {
        {"empty start", 0, 0, 5, "x0 must have at least one element"},
        {"2^63 samples", 2, 0, two_to_63, "n_samples must be at most 9223372036854775807, got 9223372036854775808."},
        {"2^64 - 1 samples", 2, 0, max_count,
         "n_samples must be at most 9223372036854775807, got 18446744073709551615."},
        {"burn-in and samples past 2^64", 2, max_count, 3,
         "n_burnin + n_samples must be at most 18446744073709551615, got 18446744073709551615 + 3."},
        {"2^63 + 1 burn-in and 2^63 - 1 samples", 2, two_to_63 + 1, two_to_63 - 1,
         "n_burnin + n_samples must be at most 18446744073709551615, got 9223372036854775809 + "
         "9223372036854775807."},
    };
}

}  // namespace test_support
