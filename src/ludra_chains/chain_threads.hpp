// Chains advanced side by side on native threads. Nothing here touches Python: the threads only
// call the engine, which calls a compiled target. The owner polls the counters and may ask for a
// stop, which every thread sees between two iterations, so each chain then rests at its last
// completed iteration and can be resumed exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mcmc/chain/chain.hpp"

namespace ludra_chains {

// One chain's share of a threaded run: n_iter iterations, row i written into row i of `out`.
struct chain_job_t {
    mcmc::chain_t* chain = nullptr;
    uint64_t n_iter = 0;
    mcmc::chain_output_t out;
};

class chain_threads_t {
public:
    // Starts min(n_threads, jobs) threads at once; each takes the next job not yet taken and runs
    // it to its end, to a stop, or to a failure (which stops every job).
    chain_threads_t(std::vector<chain_job_t> jobs, mcmc::target_t target, unsigned n_threads)
        : jobs_(std::move(jobs)), target_(target), progress_(jobs_.size())
    {
        const size_t count = std::max<size_t>(1, std::min<size_t>(n_threads, jobs_.size()));
        threads_.reserve(count);
        try {
            for (size_t i = 0; i < count; ++i) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++running_;
                }
                try {
                    threads_.emplace_back([this] { work(); });
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --running_;
                    throw;
                }
            }
        } catch (...) {
            stop();
            join();
            throw;
        }
    }

    chain_threads_t(const chain_threads_t&) = delete;
    chain_threads_t& operator=(const chain_threads_t&) = delete;

    ~chain_threads_t()
    {
        stop();
        join();
    }

    void stop() { stop_.store(true, std::memory_order_relaxed); }

    // True once every thread has finished; waits at most `seconds` for that.
    bool wait_for(double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return finished_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                  [this] { return running_ == 0; });
    }

    void join()
    {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    size_t size() const { return jobs_.size(); }
    // Iterations completed so far by job j; its rows [0, done) are written.
    uint64_t done(size_t j) const { return progress_[j].done.load(std::memory_order_acquire); }
    // Divergent sampling (not warm-up) iterations of job j so far.
    uint64_t divergences(size_t j) const { return progress_[j].divergences.load(std::memory_order_relaxed); }
    // The step size and tree size (leapfrog steps) of job j's last completed iteration, for the
    // progress display; false before its first. Rows [0, done) are written before done is stored.
    bool last_step(size_t j, double& step_size, int64_t& n_steps) const
    {
        const uint64_t n_done = done(j);
        const mcmc::chain_output_t& out = jobs_[j].out;
        if (n_done == 0 || out.stats == nullptr) {
            return false;
        }
        step_size = out.stats[n_done - 1].step_size;
        n_steps = out.stats[n_done - 1].n_steps;
        return true;
    }
    // The exception that ended job j, if any. Read only once wait_for has returned true.
    std::exception_ptr failure(size_t j) const { return progress_[j].failure; }

private:
    struct job_progress_t {
        std::atomic<uint64_t> done{0};
        std::atomic<uint64_t> divergences{0};
        std::exception_ptr failure;
    };

    void work()
    {
        for (size_t j = next_job_.fetch_add(1); j < jobs_.size(); j = next_job_.fetch_add(1)) {
            run_job(j);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
        }
        finished_.notify_all();
    }

    void run_job(size_t j)
    {
        chain_job_t& job = jobs_[j];
        job_progress_t& progress = progress_[j];
        const int64_t dim = mcmc::chain_dim(*job.chain);
        try {
            for (uint64_t row = 0; row < job.n_iter && !stop_.load(std::memory_order_relaxed); ++row) {
                const bool sampling = !mcmc::chain_in_warmup(*job.chain);
                const mcmc::chain_output_t out = row_view(job.out, row, dim);
                mcmc::advance(*job.chain, target_, 1, out);
                if (sampling && out.stats != nullptr && out.stats->diverging) {
                    progress.divergences.fetch_add(1, std::memory_order_relaxed);
                }
                progress.done.store(row + 1, std::memory_order_release);
            }
        } catch (...) {
            progress.failure = std::current_exception();
            stop();  // a failing chain ends the run, as a failing Python target does
        }
    }

    // The buffers of `out` from row `row` on: one call of advance writes exactly that row.
    static mcmc::chain_output_t row_view(const mcmc::chain_output_t& out, uint64_t row, int64_t dim)
    {
        return {out.draws ? out.draws + row * static_cast<uint64_t>(dim) : nullptr,
                out.stats ? out.stats + row : nullptr};
    }

    std::vector<chain_job_t> jobs_;
    mcmc::target_t target_;
    std::vector<job_progress_t> progress_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> next_job_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    size_t running_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace ludra_chains
