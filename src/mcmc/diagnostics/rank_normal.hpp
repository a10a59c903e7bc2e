#pragma once
// Rank normalisation: each value replaced by the normal quantile of its average rank r among S
// values, Phi^-1((r - 3/8) / (S + 1/4)) (Blom's offset).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mcmc::diagnostics {

// Values in ascending order, each with its position in the array they came from.
struct sorted_values {
    std::vector<double> values;
    std::vector<std::uint32_t> positions;
};

// The normal scores of the integer ranks 1..S, computed once per size; tied ranks that fall
// between integers are computed on demand.
class normal_scores {
public:
    explicit normal_scores(std::size_t size);
    // The score of rank `rank` (1-based).
    double of_rank(std::size_t rank) const { return integer_ranks_[rank - 1]; }
    // The score of the average of ranks first..last (1-based).
    double of_rank_sum(std::size_t first, std::size_t last) const
    {
        if ((first + last) % 2 == 0) return integer_ranks_[(first + last) / 2 - 1];
        return between_integers(first + last);
    }

private:
    double between_integers(std::size_t twice_rank) const;
    std::size_t size_;
    std::vector<double> integer_ranks_;
};

// Buffers of the sort, reused from one element to the next.
struct sort_workspace {
    std::vector<std::uint64_t> items, scratch;
    std::vector<std::pair<double, std::uint32_t>> run;
    std::vector<std::size_t> equal_keys;  // each i whose sorted key equals the one before
};

// Sorts values[0, size) (NaN-free, size < 2^32) into `out`: a radix sort of a 24-bit key linear
// in the value over the values' span (three passes of 8 bytes, each key packed with its position;
// the upper half of the value's order-preserving bits in four passes when the span is zero or not
// finite), then the rare runs that share a key ordered by value.
void sort_with_positions(const double* values, std::size_t size, sorted_values& out, sort_workspace& work);

// z[position] of each sorted value; ties share their average rank.
void rank_normalise(const sorted_values& sorted, const normal_scores& scores, double* z);

// The same for |value - median| without a second sort: the values below the median, read
// downwards, and those above, read upwards, are each sorted by distance, so one merge orders them.
void fold_rank_normalise(const sorted_values& sorted, double median, const normal_scores& scores,
                         sorted_values& folded, double* z);

}  // namespace mcmc::diagnostics
