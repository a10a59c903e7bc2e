#include "mcmc/diagnostics/rank_normal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <tuple>

#include <boost/math/distributions/normal.hpp>

namespace mcmc::diagnostics {
namespace {

constexpr double blom_offset = 3.0 / 8.0;
constexpr int digits = 4;  // bytes of the upper half of a key
constexpr int linear_digits = 3;  // bytes of a key linear in the value
constexpr double linear_key_top = 16777215.0;  // 2^24 - 1
constexpr std::size_t short_run = 16;

double normal_quantile(double probability)
{
    return boost::math::quantile(boost::math::normal_distribution<double>(), probability);
}

double score(double rank, std::size_t size)
{
    return normal_quantile((rank - blom_offset) / (static_cast<double>(size) - 2 * blom_offset + 1));
}

// The upper 32 of a double's bits as an unsigned key in the same order (negative values reversed).
std::uint64_t upper_order_key(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t negative = bits >> 63;
    return ((bits ^ ((0 - negative) | (std::uint64_t{1} << 63))) >> 32);
}

}  // namespace

void sort_with_positions(const double* values, std::size_t size, sorted_values& out, sort_workspace& work)
{
    work.items.resize(size);
    work.scratch.resize(size);
    std::array<std::array<std::uint32_t, 256>, digits> counts{};
    // The span in four independent pairs of running extremes: one pair waits on each comparison.
    double low[4] = {values[0], values[0], values[0], values[0]}, high[4] = {low[0], low[0], low[0], low[0]};
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4)
        for (int k = 0; k < 4; ++k) {
            low[k] = values[i + k] < low[k] ? values[i + k] : low[k];
            high[k] = values[i + k] > high[k] ? values[i + k] : high[k];
        }
    for (; i < size; ++i) {
        low[0] = values[i] < low[0] ? values[i] : low[0];
        high[0] = values[i] > high[0] ? values[i] : high[0];
    }
    const double lowest = std::min(std::min(low[0], low[1]), std::min(low[2], low[3]));
    const double highest = std::max(std::max(high[0], high[1]), std::max(high[2], high[3]));
    // Keys spread over the values' span: the upper bits of a double (sign and exponent) take few
    // values among one element's draws, and counting into the same few buckets waits on each
    // count's last update. The linear key is monotone (rounding is), so equal keys are the runs
    // ordered by value below, and three digits leave few of them.
    const double span = highest - lowest;
    const double scale = linear_key_top / span;  // infinite for a zero or subnormal span
    const bool linear = std::isfinite(span) && std::isfinite(scale);
    const int used_digits = linear ? linear_digits : digits;
    for (i = 0; i < size; ++i) {
        const std::uint64_t key =
            linear ? static_cast<std::uint64_t>(std::min(static_cast<std::int64_t>((values[i] - lowest) * scale),
                                                         static_cast<std::int64_t>(linear_key_top)))
                   : upper_order_key(values[i]);
        work.items[i] = (key << 32) | i;
        for (int digit = 0; digit < used_digits; ++digit) ++counts[digit][(key >> (8 * digit)) & 0xff];
    }
    for (int digit = 0; digit < used_digits; ++digit) {
        std::array<std::uint32_t, 256>& count = counts[digit];
        if (std::find(count.begin(), count.end(), size) != count.end()) continue;  // one bucket: order kept
        std::uint32_t start = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t n = c;
            c = start;
            start += n;
        }
        const int shift = 32 + 8 * digit;
        for (const std::uint64_t item : work.items) work.scratch[count[(item >> shift) & 0xff]++] = item;
        work.items.swap(work.scratch);
    }
    out.values.resize(size);
    out.positions.resize(size);
    // Where a key equals the one before: rare, so noted by a branch that is rarely taken instead
    // of a second pass that compares every pair.
    work.equal_keys.clear();
    for (std::size_t i = 0; i < size; ++i) {
        const auto position = static_cast<std::uint32_t>(work.items[i]);
        out.positions[i] = position;
        out.values[i] = values[position];
        if (i > 0 && (work.items[i] >> 32) == (work.items[i - 1] >> 32)) work.equal_keys.push_back(i);
    }
    // Each run of equal keys (same sign, so ordered as numbers) sorted by value: by insertion in
    // the usual short runs, by comparisons in a long one (a coordinate whose spread is a millionth
    // of its size).
    for (std::size_t k = 0; k < work.equal_keys.size();) {
        const std::size_t first = work.equal_keys[k] - 1;
        std::size_t last = work.equal_keys[k] + 1;
        for (++k; k < work.equal_keys.size() && work.equal_keys[k] == last; ++k) ++last;
        if (last - first > short_run) {
            work.run.clear();
            for (std::size_t i = first; i < last; ++i) work.run.emplace_back(out.values[i], out.positions[i]);
            std::sort(work.run.begin(), work.run.end());
            for (std::size_t i = first; i < last; ++i) std::tie(out.values[i], out.positions[i]) = work.run[i - first];
        } else {
            for (std::size_t i = first + 1; i < last; ++i) {
                const double value = out.values[i];
                const std::uint32_t position = out.positions[i];
                std::size_t j = i;
                for (; j > first && out.values[j - 1] > value; --j) {
                    out.values[j] = out.values[j - 1];
                    out.positions[j] = out.positions[j - 1];
                }
                out.values[j] = value;
                out.positions[j] = position;
            }
        }
    }
}

normal_scores::normal_scores(std::size_t size) : size_(size), integer_ranks_(size)
{
    for (std::size_t r = 0; r < size; ++r) integer_ranks_[r] = score(static_cast<double>(r + 1), size);
}

double normal_scores::between_integers(std::size_t twice_rank) const
{
    return score(0.5 * static_cast<double>(twice_rank), size_);
}

void rank_normalise(const sorted_values& sorted, const normal_scores& scores, double* z)
{
    const double* values = sorted.values.data();
    const std::uint32_t* positions = sorted.positions.data();
    const std::size_t size = sorted.values.size();
    for (std::size_t first = 0; first < size;) {
        // Ties are rare: a value unlike the next takes its own rank's score straight from the table.
        if (first + 1 == size || values[first + 1] != values[first]) {
            z[positions[first]] = scores.of_rank(first + 1);
            ++first;
            continue;
        }
        std::size_t last = first + 1;
        while (last + 1 < size && values[last + 1] == values[first]) ++last;
        const double value = scores.of_rank_sum(first + 1, last + 1);
        for (std::size_t i = first; i <= last; ++i) z[positions[i]] = value;
        first = last + 1;
    }
}

void fold_rank_normalise(const sorted_values& sorted, double median, const normal_scores& scores,
                         sorted_values& folded, double* z)
{
    const double* values = sorted.values.data();
    const std::uint32_t* positions = sorted.positions.data();
    const std::size_t size = sorted.values.size();
    // Values [0, split) lie under the median.
    const std::size_t split = static_cast<std::size_t>(std::lower_bound(values, values + size, median) - values);
    folded.values.resize(size);
    folded.positions.resize(size);
    // Two merges of the sides by distance: the nearest first from k = 0 up, the farthest first
    // from k = size - 1 down. Each step's choice waits on the one before, so two independent
    // chains run in half the time; a tie goes to the lower side in both, so they meet exactly.
    // Which side comes next is a coin toss to the branch predictor, so it is picked by arithmetic.
    // Each merge holds its two candidates' distances and reads the value after each before the
    // choice, so a step waits on a comparison and a pick, not on a read that the choice addresses.
    // |v - median| is median - v bit for bit below it. An infinite value makes infinite
    // distances, which compare equal; they are merged one way.
    const bool finite = size > 0 && std::isfinite(values[0]) && std::isfinite(values[size - 1]);
    const std::size_t meet = finite ? size / 2 : 0;
    const auto at_most_last = [&](std::size_t i) { return i < size ? i : size - 1; };
    const auto at_least_first = [](std::size_t i, std::size_t back) { return i >= back ? i - back : 0; };
    // a when take is 1, b when 0, by masks: a conditional would be compiled to a mispredicted branch.
    const auto pick = [](std::size_t take, double a, double b) {
        std::uint64_t bits_a, bits_b;
        std::memcpy(&bits_a, &a, sizeof a);
        std::memcpy(&bits_b, &b, sizeof b);
        const std::uint64_t bits = bits_b ^ ((bits_a ^ bits_b) & (0 - static_cast<std::uint64_t>(take)));
        double out;
        std::memcpy(&out, &bits, sizeof out);
        return out;
    };
    auto place = [&](std::size_t k, std::size_t at, double distance) {
        folded.values[k] = std::fabs(distance);
        folded.positions[k] = positions[at];
    };
    // Next: near_below - 1 and near_above; their distances (read at a valid index whether or not
    // the side has run out).
    std::size_t near_below = split, near_above = split;
    double near_down = median - values[at_least_first(split, 1)], near_up = values[at_most_last(split)] - median;
    // Next: far_below and far_above - 1.
    std::size_t far_below = 0, far_above = size;
    double far_down = median - values[0], far_up = values[size - 1] - median;
    for (std::size_t k = 0; k < size - meet; ++k) {
        const double after_down = median - values[at_least_first(near_below, 2)];
        const double after_up = values[at_most_last(near_above + 1)] - median;
        const std::size_t take_down = static_cast<std::size_t>(near_above == size) |
                                      (static_cast<std::size_t>(near_below > 0) & static_cast<std::size_t>(near_down <= near_up));
        const std::size_t down_at = near_below - (near_below > 0), up_at = at_most_last(near_above);
        place(k, up_at ^ ((down_at ^ up_at) & (0 - take_down)), pick(take_down, near_down, near_up));
        near_below -= take_down;
        near_above += 1 - take_down;
        near_down = pick(take_down, after_down, near_down);
        near_up = pick(take_down, near_up, after_up);
        if (k >= meet) continue;
        const double after_far_down = median - values[at_most_last(far_below + 1)];
        const double after_far_up = values[at_least_first(far_above, 2)] - median;
        const std::size_t take_up = static_cast<std::size_t>(far_below == split) |
                                    (static_cast<std::size_t>(far_above != split) & static_cast<std::size_t>(far_down <= far_up));
        const std::size_t far_down_at = at_most_last(far_below), far_up_at = far_above - (far_above > 0);
        place(size - 1 - k, far_down_at ^ ((far_down_at ^ far_up_at) & (0 - take_up)), pick(take_up, far_up, far_down));
        far_below += 1 - take_up;
        far_above -= take_up;
        far_down = pick(take_up, far_down, after_far_down);
        far_up = pick(take_up, after_far_up, far_up);
    }
    rank_normalise(folded, scores, z);
}

}  // namespace mcmc::diagnostics
