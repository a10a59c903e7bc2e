/*
 * Computes R-hat and effective sample sizes for each element of a set of variables, and an energy
 * diagnostic per chain. The main entry point cuts the variables into blocks of neighbouring
 * elements, which worker threads claim from a shared atomic counter. A worker copies a block into
 * split-chain layout, then takes its elements one at a time through sorting, rank normalisation
 * and the ESS routines, using buffers of its own. Results go to slots fixed by element, so the
 * order in which blocks finish does not matter. The energy diagnostic is a separate serial loop
 * that shares none of this.
 */
#include "mcmc/diagnostics/convergence.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "mcmc/diagnostics/ess.hpp"
#include "mcmc/diagnostics/rank_normal.hpp"

namespace mcmc::diagnostics {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double tail_low = 0.05;
constexpr double tail_high = 0.95;
// Four draws split into halves of two, the shortest for which a variance dividing by n - 1 is
// defined.
constexpr std::size_t min_draws = 4;
// Elements gathered together: two cache lines of each row of draws, whose reads far apart in
// a wide run the hardware does not prefetch.
constexpr std::size_t block = 16;
// Rows read ahead while gathering.
constexpr std::size_t gather_ahead = 8;

// numpy's quantile (linear, "type 7") of ascending values, to the bit.
double quantile(const std::vector<double>& sorted, double probability)
{
    const std::size_t size = sorted.size();
    const double index = static_cast<double>(size - 1) * probability;
    // Past this test, below + 1 is a valid index. A single value also returns here, since its
    // index is 0. The vector must not be empty, or size - 1 would wrap.
    if (index >= static_cast<double>(size - 1)) return sorted.back();
    if (index < 0.0) return sorted.front();
    const double below = std::floor(index);
    const double gamma = index - below;
    const double a = sorted[static_cast<std::size_t>(below)];
    const double b = sorted[static_cast<std::size_t>(below) + 1];
    const double difference = b - a;
    // Interpolates from the nearer end, which matters for matching to the last bit. Five values at
    // 0.05 give index 0.2, so the result is a + 0.2 * (b - a).
    return gamma >= 0.5 ? b - difference * (1.0 - gamma) : a + difference * gamma;
}

// Scratch space owned by one worker and overwritten by each element, so nothing in it may be kept
// between elements or shared across threads.
struct element_work {
    std::vector<double> sorted_all;  // every draw sorted, for the quantiles
    std::vector<double> z;
    sorted_values sorted, folded;
    sort_workspace sort;
    ess_workspace ess;
};

struct element_figures {
    double r_hat = nan, ess_bulk = nan, ess_tail = nan, ess_mean = nan;
};

// One element's figures from its split chains: `split` holds 2 * chains halves of `half` draws
// (each chain's first halves, then its second halves), `middles` each chain's middle draw when
// the draw count is odd (else null).
element_figures element_convergence(const double* split, const double* middles, std::size_t chains,
                                    std::size_t half, const normal_scores& scores, bool want_mean,
                                    element_work& work)
{
    element_figures out;
    const std::size_t halves = 2 * chains, size = halves * half;
    const auto is_nan = [](double v) { return std::isnan(v); };
    // This must come before the sort, because NaN has no place in an ordering. Returning early
    // leaves every figure at its NaN default.
    if (std::any_of(split, split + size, is_nan) || (middles && std::any_of(middles, middles + chains, is_nan)))
        return out;
    sort_with_positions(split, size, work.sorted, work.sort);

    work.z.resize(size);
    rank_normalise(work.sorted, scores, work.z.data());
    const ess_and_r_hat bulk = effective_sample_size_and_r_hat(work.z.data(), halves, half, work.ess);
    out.ess_bulk = bulk.ess;
    const std::vector<double>& sorted = work.sorted.values;
    if (chains > 1) {
        // The size is a multiple of 2 * chains, so it is even and the median is the mean of the
        // two central values: sorted[3] and sorted[4] for eight draws.
        const double median = (sorted[size / 2 - 1] + sorted[size / 2]) / 2.0;
        // Overwrites work.z, so the bulk figures have to be taken from it first.
        fold_rank_normalise(work.sorted, median, scores, work.folded, work.z.data());
        const double folded = split_r_hat(work.z.data(), halves, half, work.ess);
        // When the folded value is NaN, as for draws all equally far from the median, the
        // comparison is false and the bulk R-hat stands.
        out.r_hat = folded > bulk.r_hat ? folded : bulk.r_hat;
    }

    // The quantiles are those of every draw, the middle ones of an odd count included.
    const std::vector<double>* all = &sorted;
    if (middles) {
        work.sorted_all.assign(sorted.begin(), sorted.end());
        work.sorted_all.insert(work.sorted_all.end(), middles, middles + chains);
        // Only the few appended middle draws need sorting; the merge then joins two ascending runs
        // without sorting everything again.
        std::sort(work.sorted_all.begin() + static_cast<long>(size), work.sorted_all.end());
        std::inplace_merge(work.sorted_all.begin(), work.sorted_all.begin() + static_cast<long>(size),
                           work.sorted_all.end());
        all = &work.sorted_all;
    }
    double tail[2];
    for (int side = 0; side < 2; ++side) {
        const double cut = quantile(*all, side == 0 ? tail_low : tail_high);
        // Counts split draws only, since the sorted positions refer to the split layout, although
        // the cut comes from all draws. Ties with the cut are included: 1, 2, 2, 3 with cut 2
        // gives 3.
        const std::size_t at_or_below = static_cast<std::size_t>(
            std::upper_bound(sorted.begin(), sorted.end(), cut) - sorted.begin());
        tail[side] = indicator_effective_sample_size(work.sorted.positions.data(), at_or_below, halves, half, work.ess);
    }
    out.ess_tail = tail[1] < tail[0] ? tail[1] : tail[0];
    // Uses the raw draws, not their normal scores, because this figure concerns the mean itself.
    if (want_mean) out.ess_mean = effective_sample_size(split, halves, half, work.ess);
    return out;
}

// Copies `count` elements from column `first` of every draw into split form, element after
// element: `split` holds each element's 2 * chains halves, `middles` its chains' middle draws.
void gather_split(const draws_view& variable, std::size_t first, std::size_t count, std::size_t draws,
                  std::vector<double>& split, std::vector<double>& middles)
{
    const std::size_t chains = variable.chains.size(), half = draws / 2, size = 2 * chains * half;
    split.resize(count * size);
    middles.resize(count * chains);
    for (std::size_t c = 0; c < chains; ++c) {
        for (std::size_t t = 0; t < draws; ++t) {
            const double* source = variable.chains[c] + t * variable.row_stride + first;
            // Rows a stride apart are not prefetched by the hardware in a wide run.
            if (t + gather_ahead < draws) {
                __builtin_prefetch(source + gather_ahead * variable.row_stride);
                __builtin_prefetch(source + gather_ahead * variable.row_stride + count - 1);
            }
            if (t < half || t >= draws - half) {
                // With 2 chains of 5 draws, half is 2: chain 1's draw 0 lands at 2 and its draw 3
                // at (2 + 1) * 2 + 0 = 6, while draw 2 goes to the middles.
                const std::size_t at = t < half ? c * half + t : (chains + c) * half + (t - (draws - half));
                for (std::size_t j = 0; j < count; ++j) split[j * size + at] = source[j];
            } else {
                for (std::size_t j = 0; j < count; ++j) middles[j * chains + c] = source[j];
            }
        }
    }
}

}  // namespace

convergence_t convergence(const std::vector<draws_view>& variables, std::size_t chains,
                          std::size_t draws, const convergence_options& options)
{
    // Sorted positions are stored as 32-bit integers, which bounds the number of draws per
    // element.
    if (chains * draws >= (std::size_t{1} << 32))
        throw std::invalid_argument("the checks take fewer than 2^32 draws of each element");
    std::size_t total = 0;
    struct block_t { const draws_view* variable; std::size_t first, count, offset; };
    std::vector<block_t> blocks;
    for (const draws_view& v : variables) {
        if (v.chains.size() != chains) throw std::invalid_argument("every variable must hold the same chains");
        // Blocks never span two variables. Variables of 20 and 3 elements give blocks of 16, 4 and
        // 3 at output offsets 0, 16 and 20.
        for (std::size_t k = 0; k < v.elements; k += block)
            blocks.push_back({&v, k, std::min(block, v.elements - k), total + k});
        total += v.elements;
    }
    convergence_t out;
    out.r_hat.assign(total, nan);
    out.ess_bulk.assign(total, nan);
    out.ess_tail.assign(total, nan);
    if (options.ess_mean) out.ess_mean.assign(total, nan);
    if (total == 0 || chains == 0 || draws < min_draws) return out;
    const std::size_t half = draws / 2, size = 2 * chains * half;
    // Every element has the same number of split draws, so one const table serves all the workers.
    const normal_scores scores(size);

    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto worker = [&] {
        try {
            element_work work;
            std::vector<double> split, middles;
            while (true) {
                const std::size_t b = next.fetch_add(1);
                if (b >= blocks.size()) return;
                const block_t& bl = blocks[b];
                gather_split(*bl.variable, bl.first, bl.count, draws, split, middles);
                for (std::size_t j = 0; j < bl.count; ++j) {
                    const element_figures f =
                        element_convergence(split.data() + j * size, draws % 2 == 1 ? middles.data() + j * chains : nullptr,
                                            chains, half, scores, options.ess_mean, work);
                    const std::size_t at = bl.offset + j;
                    // Each element belongs to one block and each block to one worker, so these
                    // writes need no lock.
                    out.r_hat[at] = f.r_hat;
                    out.ess_bulk[at] = f.ess_bulk;
                    out.ess_tail[at] = f.ess_tail;
                    if (options.ess_mean) out.ess_mean[at] = f.ess_mean;
                }
            }
        } catch (...) {
            // An exception leaving a thread's function would terminate the program, so the first
            // one is kept for the caller. Moving the counter to the end makes the other workers
            // stop after their current block.
            std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next = blocks.size();
        }
    };
    const unsigned threads = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(blocks.size())));
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread runs the worker too.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
    // Rethrown only after every thread has joined, since they use this function's locals by
    // reference.
    if (failure) std::rethrow_exception(failure);
    return out;
}

std::vector<double> e_bfmi(const double* energy, std::size_t chains, std::size_t draws)
{
    std::vector<double> out(chains, nan);
    if (draws < 2) return out;
    for (std::size_t c = 0; c < chains; ++c) {
        const double* e = energy + c * draws;
        double steps = 0.0, mean = 0.0;
        for (std::size_t t = 1; t < draws; ++t) steps += (e[t] - e[t - 1]) * (e[t] - e[t - 1]);
        for (std::size_t t = 0; t < draws; ++t) mean += e[t];
        mean /= static_cast<double>(draws);
        double squares = 0.0;
        for (std::size_t t = 0; t < draws; ++t) squares += (e[t] - mean) * (e[t] - mean);
        // There are draws - 1 steps, so both divisors agree. Energies 1, 2, 4 give 2.5 / 2.33,
        // about 1.07; constant energies give 0 / 0, which is NaN.
        out[c] = (steps / static_cast<double>(draws - 1)) / (squares / static_cast<double>(draws - 1));
    }
    return out;
}

}  // namespace mcmc::diagnostics
