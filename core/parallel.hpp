// Data-parallel loops on the process-wide OpenMP worker pool.
#pragma once

#include <omp.h>

#include <cstddef>
#include <exception>
#include <utility>

namespace tessalume::core {

namespace detail {
// Non-zero while this thread runs a chunk of a parallel loop (the calling thread included).
inline thread_local int pool_work_depth = 0;

struct PoolWorkScope {
    PoolWorkScope() { ++pool_work_depth; }
    ~PoolWorkScope() { --pool_work_depth; }
    PoolWorkScope(const PoolWorkScope&) = delete;
    PoolWorkScope& operator=(const PoolWorkScope&) = delete;
};
}  // namespace detail

// True while the calling thread runs part of a parallel loop. Log lines written then produce no
// progress event.
inline bool in_pool_work() { return detail::pool_work_depth > 0; }

// Number of workers the pool uses for a loop (OMP_NUM_THREADS, else one per logical CPU).
inline std::size_t worker_count() {
    const int n = omp_get_max_threads();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Calls body(i) for every i in [begin, end), the range split into equal contiguous chunks among
// the workers (static schedule). The first exception thrown by any call is rethrown here after all
// workers have stopped; the remaining iterations of a failed loop may or may not run.
template <class F>
void parallel_for(std::size_t begin, std::size_t end, F&& body) {
    if (end <= begin) return;
    const std::size_t count = end - begin;
    if (count == 1) {
        // A single unit of work runs on the calling thread without starting the team.
        detail::PoolWorkScope scope;
        body(begin);
        return;
    }
    std::exception_ptr error;
    bool failed = false;
#pragma omp parallel
    {
        detail::PoolWorkScope scope;
        const std::size_t workers = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t id = static_cast<std::size_t>(omp_get_thread_num());
        // Contiguous chunks: the first `count % workers` chunks get one extra iteration.
        const std::size_t base = count / workers, extra = count % workers;
        const std::size_t lo = begin + id * base + (id < extra ? id : extra);
        const std::size_t hi = lo + base + (id < extra ? 1 : 0);
        for (std::size_t i = lo; i < hi; ++i) {
            bool stop;
#pragma omp atomic read
            stop = failed;
            if (stop) break;
            try {
                body(i);
            } catch (...) {
#pragma omp critical(tessalume_parallel_for_error)
                {
                    if (!error) error = std::current_exception();
                }
#pragma omp atomic write
                failed = true;
                break;
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tessalume::core
