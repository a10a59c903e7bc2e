#include "mcmc/diagnostics/rank_normal.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/math/distributions/normal.hpp>

namespace mcmc::diagnostics {
namespace {

constexpr double blom_offset = 3.0 / 8.0;

double normal_quantile(double probability)
{
    return boost::math::quantile(boost::math::normal_distribution<double>(), probability);
}

double score(double rank, std::size_t size)
{
    return normal_quantile((rank - blom_offset) / (static_cast<double>(size) - 2 * blom_offset + 1));
}

// The bits of a double as an unsigned key in the same order (negative values reversed).
std::uint64_t order_key(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

void sort_by_value(std::vector<ranked_value>& values, std::vector<ranked_value>& scratch)
{
    const std::size_t size = values.size();
    if (size < 256) {
        std::sort(values.begin(), values.end(),
                  [](const ranked_value& a, const ranked_value& b) { return a.first < b.first; });
        return;
    }
    std::array<std::array<std::uint32_t, 256>, 8> counts{};
    for (const ranked_value& v : values) {
        const std::uint64_t key = order_key(v.first);
        for (int digit = 0; digit < 8; ++digit) ++counts[digit][(key >> (8 * digit)) & 0xff];
    }
    scratch.resize(size);
    for (int digit = 0; digit < 8; ++digit) {
        std::array<std::uint32_t, 256>& count = counts[digit];
        if (std::find(count.begin(), count.end(), size) != count.end()) continue;  // one bucket: order kept
        std::uint32_t start = 0;
        for (std::uint32_t& c : count) {
            const std::uint32_t n = c;
            c = start;
            start += n;
        }
        for (const ranked_value& v : values) scratch[count[(order_key(v.first) >> (8 * digit)) & 0xff]++] = v;
        values.swap(scratch);
    }
}

normal_scores::normal_scores(std::size_t size) : size_(size), integer_ranks_(size)
{
    for (std::size_t r = 0; r < size; ++r) integer_ranks_[r] = score(static_cast<double>(r + 1), size);
}

double normal_scores::of_rank_sum(std::size_t first, std::size_t last) const
{
    if ((first + last) % 2 == 0) return integer_ranks_[(first + last) / 2 - 1];
    return score(0.5 * static_cast<double>(first + last), size_);
}

void rank_normalise(const std::vector<ranked_value>& sorted, const normal_scores& scores, double* z)
{
    const std::size_t size = sorted.size();
    for (std::size_t first = 0; first < size;) {
        std::size_t last = first;
        while (last + 1 < size && sorted[last + 1].first == sorted[first].first) ++last;
        const double value = scores.of_rank_sum(first + 1, last + 1);
        for (std::size_t i = first; i <= last; ++i) z[sorted[i].second] = value;
        first = last + 1;
    }
}

void fold_rank_normalise(const std::vector<ranked_value>& sorted, double median,
                         const normal_scores& scores, std::vector<ranked_value>& folded, double* z)
{
    const std::size_t size = sorted.size();
    std::size_t above = 0;
    while (above < size && sorted[above].first < median) ++above;
    std::size_t below = above;  // values [0, below) lie under the median, read from below - 1 down
    folded.clear();
    while (below > 0 || above < size) {
        const double down = below > 0 ? median - sorted[below - 1].first : 0.0;
        const double up = above < size ? sorted[above].first - median : 0.0;
        if (above == size || (below > 0 && down <= up)) {
            folded.emplace_back(down, sorted[below - 1].second);
            --below;
        } else {
            folded.emplace_back(up, sorted[above].second);
            ++above;
        }
    }
    rank_normalise(folded, scores, z);
}

}  // namespace mcmc::diagnostics
