#include "mcmc/diagnostics/ess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mcmc::diagnostics {
namespace {

// numpy's finfo(float).resolution: an input spanning less than this counts as constant.
constexpr double constant_span = 1e-15;
// Lags computed directly before the FFT is worth its O(n log n) set-up. A well-mixed chain's
// sequence stops within the first 16. One whose autocorrelation at lag 15 is still above a half
// runs on for a hundred lags or more and goes to the FFT; the others mostly stop before lag 64,
// so they are summed directly up to there.
constexpr std::size_t direct_lags = 16;
constexpr std::size_t most_direct_lags = 64;
constexpr double long_run_correlation = 0.5;
static_assert(most_direct_lags <= 64, "an indicator's pairs of ones at a direct lag shift its words by under 64 bits");

// The smallest 2^a 3^b 5^c at or above n: lengths the FFT factors quickly.
std::size_t fast_length(std::size_t n)
{
    for (std::size_t m = n;; ++m) {
        std::size_t rest = m;
        for (std::size_t f : {2, 3, 5})
            while (rest % f == 0) rest /= f;
        if (rest == 1) return m;
    }
}

// Each chain's mean, and the span of all values, summed in four partial sums with four pairs of
// running extremes: one running sum would wait on each addition.
double chain_means_and_span(const double* values, std::size_t chains, std::size_t draws, std::vector<double>& means)
{
    means.resize(chains);
    double low[4] = {values[0], values[0], values[0], values[0]}, high[4] = {low[0], low[0], low[0], low[0]};
    for (std::size_t c = 0; c < chains; ++c) {
        const double* x = values + c * draws;
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t t = 0;
        for (; t + 4 <= draws; t += 4)
            for (int k = 0; k < 4; ++k) {
                sum[k] += x[t + k];
                low[k] = x[t + k] < low[k] ? x[t + k] : low[k];
                high[k] = x[t + k] > high[k] ? x[t + k] : high[k];
            }
        for (; t < draws; ++t) {
            sum[0] += x[t];
            low[0] = x[t] < low[0] ? x[t] : low[0];
            high[0] = x[t] > high[0] ? x[t] : high[0];
        }
        means[c] = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(draws);
    }
    return std::max(std::max(high[0], high[1]), std::max(high[2], high[3])) -
           std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
}

// The two variance estimates of split chains: W, the mean of the chains' variances (ddof 1), from
// the mean over chains of their biased lag-0 autocovariance; and var+, W (n - 1) / n plus the
// variance of the chains' means (ddof 1), as ESS and R-hat both use them.
struct variance_estimates {
    double within, plus;
};
variance_estimates estimate_variance(double lag0, const std::vector<double>& chain_means, std::size_t draws)
{
    const double n = static_cast<double>(draws);
    const std::size_t chains = chain_means.size();
    variance_estimates out{lag0 * n / (n - 1.0), 0.0};
    out.plus = out.within * (n - 1.0) / n;
    if (chains > 1) {
        double grand = 0.0;
        for (double m : chain_means) grand += m;
        grand /= static_cast<double>(chains);
        double squares = 0.0;
        for (double m : chain_means) squares += (m - grand) * (m - grand);
        out.plus += squares / static_cast<double>(chains - 1);
    }
    return out;
}

// Mean over chains of the biased (divide by n) autocovariance at one lag, summed directly in four
// independent partial sums (one sum's chain of additions would bound the speed).
double direct_autocovariance(std::size_t lag, std::size_t chains, std::size_t draws, const ess_workspace& work)
{
    double total = 0.0;
    for (std::size_t c = 0; c < chains; ++c) {
        const double* x = work.centred.data() + c * draws;
        const double* y = x + lag;
        const std::size_t count = draws - lag;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t t = 0;
        for (; t + 4 <= count; t += 4) {
            s0 += x[t] * y[t];
            s1 += x[t + 1] * y[t + 1];
            s2 += x[t + 2] * y[t + 2];
            s3 += x[t + 3] * y[t + 3];
        }
        for (; t < count; ++t) s0 += x[t] * y[t];
        total += ((s0 + s1) + (s2 + s3)) / static_cast<double>(draws);
    }
    return total / static_cast<double>(chains);
}

// Every lag at once: the inverse FFT of the chains' summed power spectra, zero-padded to at
// least 2n so that no lag wraps around.
void fft_autocovariance(std::size_t chains, std::size_t draws, ess_workspace& work)
{
    const std::size_t length = fast_length(2 * draws);
    work.padded.assign(length, 0.0);
    work.power_sum.assign(length / 2 + 1, 0.0);
    for (std::size_t c = 0; c < chains; ++c) {
        std::copy_n(work.centred.data() + c * draws, draws, work.padded.begin());
        work.fft.fwd(work.spectrum, work.padded);
        for (std::size_t f = 0; f < work.power_sum.size(); ++f) work.power_sum[f] += std::norm(work.spectrum[f]);
    }
    for (std::size_t f = 0; f < work.power_sum.size(); ++f) work.spectrum[f] = work.power_sum[f];
    work.fft.inv(work.padded, work.spectrum, static_cast<Eigen::Index>(length));
    const double scale = 1.0 / (static_cast<double>(length) * static_cast<double>(draws) * static_cast<double>(chains));
    for (std::size_t lag = 0; lag < draws; ++lag) work.lags[lag] = work.padded[lag] * scale;
    work.lags_known = draws;
}

// Lags are asked for in increasing order: the first few from `direct(lag)`, the rest from one FFT
// of the centred chains, which `centre()` fills first.
template <class Direct, class Centre>
double autocovariance(std::size_t lag, std::size_t chains, std::size_t draws, ess_workspace& work,
                      const Direct& direct, const Centre& centre)
{
    if (lag < work.lags_known) return work.lags[lag];
    if (lag < direct_lags ||
        (lag < most_direct_lags && work.lags[direct_lags - 1] < long_run_correlation * work.lags[0])) {
        work.lags[lag] = direct(lag);
        work.lags_known = lag + 1;
        return work.lags[lag];
    }
    centre();
    fft_autocovariance(chains, draws, work);
    return work.lags[lag];
}

// Ones in a word (no popcount instruction is assumed of the target machine).
inline std::size_t ones_in(std::uint64_t word)
{
    word -= (word >> 1) & 0x5555555555555555ULL;
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return static_cast<std::size_t>((word * 0x0101010101010101ULL) >> 56);
}

// Ones among the first `count` bits (draws) of an indicator's words.
std::size_t ones_before(const std::uint64_t* bits, std::size_t count)
{
    std::size_t total = 0;
    for (std::size_t w = 0; w < count / 64; ++w) total += ones_in(bits[w]);
    if (count % 64 != 0) total += ones_in(bits[count / 64] & ((std::uint64_t{1} << (count % 64)) - 1));
    return total;
}

// Geyer's sequences from the variance estimates and the mean autocovariances, asked for lag by lag
// from lag 1 on (lag 0 gave the estimates).
template <class Autocovariance>
double geyer_ess(std::size_t chains, std::size_t draws, const variance_estimates& variance, ess_workspace& work,
                 const Autocovariance& autocovariance_at)
{
    const std::size_t size = chains * draws;
    const double mean_var = variance.within, var_plus = variance.plus;
    auto rho_at = [&](std::size_t lag) { return 1.0 - (mean_var - autocovariance_at(lag)) / var_plus; };

    std::vector<double>& rho = work.rho;
    rho.assign(draws, 0.0);
    double rho_even = 1.0;
    double rho_odd = rho_at(1);
    rho[0] = rho_even;
    rho[1] = rho_odd;
    // Geyer's initial positive sequence: sums of adjacent pairs while they stay positive.
    const long last = static_cast<long>(draws);
    long t = 1;
    while (t < last - 3 && rho_even + rho_odd > 0.0) {
        rho_even = rho_at(static_cast<std::size_t>(t + 1));
        rho_odd = rho_at(static_cast<std::size_t>(t + 2));
        if (rho_even + rho_odd >= 0.0) {
            rho[t + 1] = rho_even;
            rho[t + 2] = rho_odd;
        }
        t += 2;
    }
    const long max_t = t - 2;
    if (rho_even > 0.0) rho[max_t + 1] = rho_even;
    // Geyer's initial monotone sequence: no pair sum above the one before it.
    for (t = 1; t <= max_t - 2; t += 2) {
        if (rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]) {
            rho[t + 1] = (rho[t - 1] + rho[t]) / 2.0;
            rho[t + 2] = rho[t + 1];
        }
    }
    double tau = -1.0;
    for (long i = 0; i <= max_t; ++i) tau += 2.0 * rho[i];
    if (max_t + 1 < last) tau += rho[max_t + 1];
    const double total = static_cast<double>(size);
    // The cap ESS <= S log10(S) for antithetic chains.
    const double floor_tau = 1.0 / std::log10(total);
    if (floor_tau > tau) tau = floor_tau;
    // Only rho[0, max_t + 1] were set (a NaN pair sum is never kept, so only rho[1] can be NaN).
    for (long i = 0; i <= max_t + 1; ++i)
        if (std::isnan(rho[i])) return std::numeric_limits<double>::quiet_NaN();
    return total / tau;
}

// Geyer's ESS of an input whose chain means are in work.chain_means, its autocovariance at lag k
// given by autocovariance(lag, ...) with `direct` and `centre` as that takes them.
template <class Direct, class Centre>
double ess_from_lags(std::size_t chains, std::size_t draws, ess_workspace& work, const Direct& direct,
                     const Centre& centre, variance_estimates* estimates = nullptr)
{
    work.lags.resize(draws);
    work.lags_known = 0;
    const auto autocovariance_at = [&](std::size_t lag) {
        return autocovariance(lag, chains, draws, work, direct, centre);
    };
    const variance_estimates variance = estimate_variance(autocovariance_at(0), work.chain_means, draws);
    if (estimates) *estimates = variance;
    return geyer_ess(chains, draws, variance, work, autocovariance_at);
}

// sqrt(var+ / W), the same as sqrt((B / W + n - 1) / n) with B = n times the variance of the means.
double r_hat_of(const variance_estimates& variance) { return std::sqrt(variance.plus / variance.within); }

}  // namespace

ess_and_r_hat effective_sample_size_and_r_hat(const double* values, std::size_t chains, std::size_t draws,
                                             ess_workspace& work)
{
    const std::size_t size = chains * draws;
    if (chain_means_and_span(values, chains, draws, work.chain_means) < constant_span)
        return {static_cast<double>(size), std::numeric_limits<double>::quiet_NaN()};

    work.fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    work.fft.SetFlag(Eigen::FFT<double>::Unscaled);
    work.centred.resize(size);
    for (std::size_t c = 0; c < chains; ++c) {
        const double* x = values + c * draws;
        for (std::size_t t = 0; t < draws; ++t) work.centred[c * draws + t] = x[t] - work.chain_means[c];
    }
    const auto direct = [&](std::size_t lag) { return direct_autocovariance(lag, chains, draws, work); };
    const auto centred_already = [] {};
    variance_estimates variance{};
    const double ess = ess_from_lags(chains, draws, work, direct, centred_already, &variance);
    return {ess, r_hat_of(variance)};
}

double effective_sample_size(const double* values, std::size_t chains, std::size_t draws, ess_workspace& work)
{
    return effective_sample_size_and_r_hat(values, chains, draws, work).ess;
}

double split_r_hat(const double* values, std::size_t chains, std::size_t draws, ess_workspace& work)
{
    chain_means_and_span(values, chains, draws, work.chain_means);
    // The biased lag-0 autocovariance, as direct_autocovariance sums it, without storing the centred values.
    double lag0 = 0.0;
    for (std::size_t c = 0; c < chains; ++c) {
        const double* x = values + c * draws;
        const double m = work.chain_means[c];
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t t = 0;
        for (; t + 4 <= draws; t += 4)
            for (int k = 0; k < 4; ++k) s[k] += (x[t + k] - m) * (x[t + k] - m);
        for (; t < draws; ++t) s[0] += (x[t] - m) * (x[t] - m);
        lag0 += ((s[0] + s[1]) + (s[2] + s[3])) / static_cast<double>(draws);
    }
    return r_hat_of(estimate_variance(lag0 / static_cast<double>(chains), work.chain_means, draws));
}

double indicator_effective_sample_size(const std::uint32_t* sorted_positions, std::size_t ones, std::size_t chains,
                                       std::size_t draws, ess_workspace& work)
{
    const std::size_t size = chains * draws, words = (draws + 63) / 64;
    if (ones == 0 || ones == size) return static_cast<double>(size);  // a constant indicator
    // The indicator set from whichever side is shorter: a tail's few positions, not every draw compared.
    const bool from_ones = ones <= size - ones;
    work.bits.assign(chains * words, 0);
    if (!from_ones)
        for (std::size_t c = 0; c < chains; ++c)
            for (std::size_t w = 0; w < words; ++w)
                work.bits[c * words + w] = w + 1 < words || draws % 64 == 0 ? ~std::uint64_t{0}
                                                                           : (std::uint64_t{1} << (draws % 64)) - 1;
    const std::uint32_t* first = from_ones ? sorted_positions : sorted_positions + ones;
    const std::uint32_t* last = from_ones ? sorted_positions + ones : sorted_positions + size;
    for (const std::uint32_t* p = first; p != last; ++p) {
        const std::size_t c = *p / draws, t = *p - c * draws;
        work.bits[c * words + t / 64] ^= std::uint64_t{1} << (t % 64);
    }
    work.chain_counts.resize(chains);
    work.chain_means.resize(chains);
    for (std::size_t c = 0; c < chains; ++c) {
        std::size_t count = 0;
        for (std::size_t w = 0; w < words; ++w) count += ones_in(work.bits[c * words + w]);
        work.chain_counts[c] = count;
        // The sum of 0s and 1s is exact, so this is the mean the doubles would give.
        work.chain_means[c] = static_cast<double>(count) / static_cast<double>(draws);
    }

    work.fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    work.fft.SetFlag(Eigen::FFT<double>::Unscaled);
    // Per chain, sum over t < n - k of (x_t - m)(x_{t+k} - m) = A - m (H + T) + (n - k) m^2, with
    // A the pairs of ones k apart, H the ones among the first n - k draws and T among the last n - k.
    const auto direct = [&](std::size_t lag) {
        double total = 0.0;
        for (std::size_t c = 0; c < chains; ++c) {
            const std::uint64_t* bits = work.bits.data() + c * words;
            std::size_t pairs = 0;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t later = bits[w];  // draws t + lag for the draws t of word w
                if (lag > 0) later = (later >> lag) | (w + 1 < words ? bits[w + 1] << (64 - lag) : 0);
                pairs += ones_in(bits[w] & later);
            }
            const double m = work.chain_means[c];
            const double head = static_cast<double>(ones_before(bits, draws - lag));
            const double tail = static_cast<double>(work.chain_counts[c] - ones_before(bits, lag));
            const double sum = static_cast<double>(pairs) - m * (head + tail) + static_cast<double>(draws - lag) * m * m;
            total += sum / static_cast<double>(draws);
        }
        return total / static_cast<double>(chains);
    };
    const auto centre = [&] {
        work.centred.resize(size);
        for (std::size_t c = 0; c < chains; ++c) {
            const std::uint64_t* bits = work.bits.data() + c * words;
            for (std::size_t t = 0; t < draws; ++t)
                work.centred[c * draws + t] = static_cast<double>((bits[t / 64] >> (t % 64)) & 1) - work.chain_means[c];
        }
    };
    return ess_from_lags(chains, draws, work, direct, centre);
}

}  // namespace mcmc::diagnostics
