#include "mcmc/diagnostics/rank_normal.hpp"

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

}  // namespace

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
