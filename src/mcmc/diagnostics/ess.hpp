#pragma once
// Effective sample size of split chains: the autocovariance averaged over chains, then Geyer's
// initial positive and initial monotone sequences.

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

// The same for the indicator values[i] <= cut (a tail quantile's ESS), its autocovariances at the
// first lags counted on the indicator's bits instead of summed as doubles: equal up to rounding.
double indicator_effective_sample_size(const double* values, double cut, std::size_t chains,
                                       std::size_t draws, ess_workspace& work);

}  // namespace mcmc::diagnostics
