// The kept-draws writer gathers draws in blocks before copying them into the column-major
// output, and streams them past the caches when the output is large. Each row must land in its
// place with every bit, whatever the number of draws against the block size, the alignment of
// the column segments or the burn-in before the first kept draw.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "mcmc/exact/hmc.hpp"
#include "mcmc/exact/kept_draws.hpp"
#include "mcmc/exact/nuts.hpp"
#include "mcmc/exact/rwmh.hpp"

namespace {

using mcmc::algo_settings_t;
using mcmc::ColVec_t;
using mcmc::fp_t;
using mcmc::Mat_t;
using mcmc::internal::kept_draws_writer_t;

constexpr Eigen::Index block = kept_draws_writer_t::block_draws;

// A value of its own for every entry, with a signed zero and a NaN payload among them, so a
// value that lands elsewhere or is converted on the way shows.
fp_t entry(Eigen::Index row, Eigen::Index col)
{
    if ((row + col) % 7 == 3) {
        return -0.0;
    }
    if ((row + col) % 11 == 5) {
        const std::uint64_t bits = 0x7ff8000000000000ULL | static_cast<std::uint64_t>(row * 131 + col + 1);
        fp_t nan_with_payload;
        std::memcpy(&nan_with_payload, &bits, sizeof bits);
        return nan_with_payload;
    }
    return static_cast<fp_t>(row) * 1000.0 + static_cast<fp_t>(col) + 0.25;
}

bool same_bits(fp_t a, fp_t b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(KeptDraws, EveryRowLandsInItsPlaceBitForBit)
{
    struct Case {
        Eigen::Index n_keep, n_vals;
    };
    // Fewer draws than a block, one block exactly, one more, several blocks with a tail, and an
    // output of over 8 MiB (streamed past the caches) with an odd row count, so that half of
    // its column segments start off a 16-byte boundary.
    const Case cases[] = {{1, 1}, {5, 3}, {block, 2}, {block + 1, 4}, {3 * block + 17, 5}, {2 * block + 3, 8200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n_keep << " x " << c.n_vals);
        Mat_t draws_out(2, 2);  // a stale shape is replaced
        {
            kept_draws_writer_t writer(draws_out, static_cast<size_t>(c.n_keep), static_cast<size_t>(c.n_vals));
            ColVec_t draw(c.n_vals);
            for (Eigen::Index r = 0; r < c.n_keep; ++r) {
                for (Eigen::Index j = 0; j < c.n_vals; ++j) {
                    draw(j) = entry(r, j);
                }
                writer.store(draw);
            }
            writer.flush();
            writer.flush();  // a second flush has nothing left to write
        }
        ASSERT_EQ(draws_out.rows(), c.n_keep);
        ASSERT_EQ(draws_out.cols(), c.n_vals);
        size_t n_wrong = 0;
        for (Eigen::Index r = 0; r < c.n_keep; ++r) {
            for (Eigen::Index j = 0; j < c.n_vals; ++j) {
                n_wrong += same_bits(draws_out(r, j), entry(r, j)) ? 0 : 1;
            }
        }
        EXPECT_EQ(n_wrong, 0u);
    }
}

// The chain does not depend on where burn-in ends (no adaptation here), so the kept draws after
// a burn-in of b must be rows b.. of a run that keeps everything: written at other offsets of
// other blocks, they must come out the same.
TEST(KeptDraws, BurnInShiftsTheKeptRowsOnlyInEverySampler)
{
    const ColVec_t start = ColVec_t::Constant(3, 0.3);
    const mcmc::grad_log_kernel_t gaussian = [](const ColVec_t& x, ColVec_t* grad, void*) {
        if (grad) {
            *grad = -x;
        }
        return -0.5 * x.dot(x);
    };
    const mcmc::log_kernel_t gaussian_value = [&](const ColVec_t& x, void* data) {
        return gaussian(x, nullptr, data);
    };
    struct Split {
        size_t n_burnin, n_keep;
    };
    const Split splits[] = {{1, 1}, {5, block - 1}, {7, static_cast<size_t>(block)}, {block, block + 1}, {3, 2 * block + 5}};
    for (const Split& split : splits) {
        SCOPED_TRACE(::testing::Message() << split.n_burnin << " + " << split.n_keep);
        const size_t n_total = split.n_burnin + split.n_keep;
        auto run = [&](const char* sampler, size_t n_burnin, size_t n_keep) {
            algo_settings_t s;
            s.rand_engine.seed(17);
            s.rwmh_settings.n_burnin_draws = n_burnin;
            s.rwmh_settings.n_keep_draws = n_keep;
            s.hmc_settings.n_burnin_draws = n_burnin;
            s.hmc_settings.n_keep_draws = n_keep;
            s.hmc_settings.n_leap_steps = 3;
            s.hmc_settings.step_size = 0.4;
            s.nuts_settings.n_burnin_draws = n_burnin;
            s.nuts_settings.n_keep_draws = n_keep;
            s.nuts_settings.n_adapt_draws = 0;
            s.nuts_settings.step_size = 0.4;
            Mat_t draws;
            if (std::strcmp(sampler, "rwmh") == 0) {
                mcmc::rwmh(start, gaussian_value, draws, nullptr, s);
            } else if (std::strcmp(sampler, "hmc") == 0) {
                mcmc::hmc(start, gaussian, draws, nullptr, s);
            } else {
                mcmc::nuts(start, gaussian, draws, nullptr, s);
            }
            return draws;
        };
        for (const char* sampler : {"rwmh", "hmc", "nuts"}) {
            SCOPED_TRACE(sampler);
            const Mat_t all = run(sampler, 0, n_total);
            const Mat_t kept = run(sampler, split.n_burnin, split.n_keep);
            ASSERT_EQ(kept.rows(), static_cast<Eigen::Index>(split.n_keep));
            EXPECT_TRUE(kept == all.bottomRows(static_cast<Eigen::Index>(split.n_keep)));
        }
    }
}

}  // namespace
