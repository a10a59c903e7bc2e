// Storing of the kept draws into the column-major n_keep x n output. Written one row at a time,
// a draw would touch n columns n_keep * 8 bytes apart, each on a page of its own; the kept draws
// are gathered instead in a small block, one contiguous column per draw, and copied into the
// output a column segment of block_draws values at a time.
#pragma once

#include "misc/box_constraints.hpp"
#include "misc/mcmc_structs.hpp"

namespace mcmc {

namespace internal {

class kept_draws_writer_t {
public:
    // Draws gathered before each copy: 64 doubles are eight cache lines per output column.
    static constexpr Eigen::Index block_draws = 64;

    // Sizes draws_out to n_keep x n_vals.
    kept_draws_writer_t(Mat_t& draws_out, size_t n_keep, size_t n_vals);

    // The next kept row.
    void store(const ColVec_t& draw)
    {
        block_.col(n_in_block_) = draw;
        if (++n_in_block_ == block_.cols()) {
            flush();
        }
    }

    // Copies the draws still in the block; call once the last draw is stored, before reading
    // the output.
    void flush();

    // Ends a run: flushes, then maps every kept draw back to the target's space.
    void finish(const box_constraints_t& box)
    {
        flush();
        draws_to_target_space(draws_out_, box);
    }

private:
    Mat_t& draws_out_;
    Mat_t block_;  // n_vals x block_draws
    Eigen::Index n_flushed_ = 0;
    Eigen::Index n_in_block_ = 0;
    bool bypass_caches_ = false;
};

}  // namespace internal

}  // namespace mcmc
