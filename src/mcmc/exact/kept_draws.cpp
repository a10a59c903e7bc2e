#include "mcmc/exact/kept_draws.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace mcmc {

namespace internal {

namespace {

// Outputs beyond this size are written past the caches: they are not read again while the run
// goes on, and each cache line of them would otherwise be read from memory before it is written.
constexpr std::size_t bypass_bytes = std::size_t{8} << 20;

// Large outputs ask for transparent huge pages: the first touch then faults once per 2 MiB
// instead of once per 4 KiB page, and the column segments of a block share far fewer TLB
// entries. A hint only: refused or unsupported, nothing changes.
void advise_huge_pages(fp_t* data, std::size_t n_bytes)
{
#ifdef __linux__
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + n_bytes) / page * page;
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)n_bytes;
#endif
}

// dst[i] = src[i * src_stride] for i < n. The values are moved, never computed on: every bit,
// NaN payloads included, arrives unchanged.
void gather_copy(const fp_t* src, Eigen::Index src_stride, Eigen::Index n, fp_t* dst, bool bypass_caches)
{
#ifdef __SSE2__
    if (bypass_caches) {
        auto stream_one = [](fp_t* to, const fp_t* from) {
            long long bits;
            std::memcpy(&bits, from, sizeof bits);
            _mm_stream_si64(reinterpret_cast<long long*>(to), bits);
        };
        Eigen::Index i = 0;
        if (n > 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 != 0) {
            stream_one(dst, src);
            i = 1;
        }
        for (; i + 2 <= n; i += 2) {
            _mm_stream_pd(dst + i, _mm_set_pd(src[(i + 1) * src_stride], src[i * src_stride]));
        }
        if (i < n) {
            stream_one(dst + i, src + i * src_stride);
        }
        return;
    }
#else
    (void)bypass_caches;
#endif
    for (Eigen::Index i = 0; i < n; ++i) {
        dst[i] = src[i * src_stride];
    }
}

}  // namespace

kept_draws_writer_t::kept_draws_writer_t(Mat_t& draws_out, size_t n_keep, size_t n_vals)
    : draws_out_(draws_out)
{
    const auto rows = static_cast<Eigen::Index>(n_keep);
    const auto cols = static_cast<Eigen::Index>(n_vals);
    draws_out_.resize(rows, cols);
    const std::size_t n_bytes = static_cast<std::size_t>(draws_out_.size()) * sizeof(fp_t);
    bypass_caches_ = n_bytes >= bypass_bytes;
    if (bypass_caches_) {
        advise_huge_pages(draws_out_.data(), n_bytes);
    }
    block_.resize(cols, std::min(block_draws, std::max<Eigen::Index>(rows, 1)));
}

void kept_draws_writer_t::flush()
{
    if (n_in_block_ == 0) {
        return;
    }
    const Eigen::Index n_vals = block_.rows();
    for (Eigen::Index j = 0; j < n_vals; ++j) {
        gather_copy(block_.data() + j, n_vals, n_in_block_, &draws_out_(n_flushed_, j), bypass_caches_);
    }
#ifdef __SSE2__
    if (bypass_caches_) {
        _mm_sfence();  // the streamed stores are ordered before whatever reads the output next
    }
#endif
    n_flushed_ += n_in_block_;
    n_in_block_ = 0;
}

}  // namespace internal

}  // namespace mcmc
