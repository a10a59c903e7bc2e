#pragma once
// Rank normalisation: each value replaced by the normal quantile of its average rank r among S
// values, Phi^-1((r - 3/8) / (S + 1/4)) (Blom's offset).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mcmc::diagnostics {

// A value and its position in the array being ranked.
using ranked_value = std::pair<double, std::uint32_t>;

// The normal scores of the integer ranks 1..S, computed once per size; tied ranks that fall
// between integers are computed on demand.
class normal_scores {
public:
    explicit normal_scores(std::size_t size);
    double of_rank_sum(std::size_t first, std::size_t last) const;  // average of ranks first..last (1-based)

private:
    std::size_t size_;
    std::vector<double> integer_ranks_;
};

// Sorts by value (NaN-free): a radix sort on the values' bits, several times quicker than
// comparisons for the thousands of draws of one element.
void sort_by_value(std::vector<ranked_value>& values, std::vector<ranked_value>& scratch);

// z[position] for `sorted`, ascending by value (ties in any order); ties share their average rank.
void rank_normalise(const std::vector<ranked_value>& sorted, const normal_scores& scores,
                    double* z);

// The same for |value - median| without a second sort: the values below the median, read
// downwards, and those above, read upwards, are each sorted by distance, so one merge orders them.
void fold_rank_normalise(const std::vector<ranked_value>& sorted, double median,
                         const normal_scores& scores, std::vector<ranked_value>& folded, double* z);

}  // namespace mcmc::diagnostics
