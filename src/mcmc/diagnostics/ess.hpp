#pragma once
// Effective sample size of split chains: the autocovariance averaged over chains, then Geyer's
// initial positive and initial monotone sequences; and split R-hat, from the same variances.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <unsupported/Eigen/FFT>

namespace mcmc::diagnostics {

// Buffers and FFT plans reused from one element to the next.
struct ess_workspace {
    Eigen::FFT<double> fft;
    std::vector<double> chain_means, centred, padded, power_sum, lags, rho;
    std::vector<std::complex<double>> spectrum;
    std::vector<std::uint64_t> bits;        // an indicator's chains, 64 draws a word
    std::vector<std::size_t> chain_counts;  // its ones in each chain
    std::size_t lags_known = 0;  // lags[0..lags_known) hold the mean autocovariance
};

// ESS of `values`: `chains` split chains of `draws` each, one after another. A constant input
// gives its number of values; a NaN in an autocorrelation gives NaN.
double effective_sample_size(const double* values, std::size_t chains, std::size_t draws,
                             ess_workspace& work);

// Split R-hat of the same layout (NaN for a constant input).
double split_r_hat(const double* values, std::size_t chains, std::size_t draws, ess_workspace& work);

// Both at once: they share each chain's mean and the chains' variances.
struct ess_and_r_hat {
    double ess, r_hat;
};
ess_and_r_hat effective_sample_size_and_r_hat(const double* values, std::size_t chains, std::size_t draws,
                                             ess_workspace& work);

// The ESS of an indicator that is one at sorted_positions[0, ones) and zero at the other
// positions of the permutation sorted_positions[0, chains * draws): values[i] <= cut for a tail
// quantile's cut, read off the values' sort. Its autocovariances at the first lags are counted
// on the indicator's bits instead of summed as doubles: equal up to rounding.
double indicator_effective_sample_size(const std::uint32_t* sorted_positions, std::size_t ones, std::size_t chains,
                                       std::size_t draws, ess_workspace& work);

}  // namespace mcmc::diagnostics
