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

// Rough number of elementary operations (cell updates, say) below which a loop stays on the
// calling thread: waking the pool costs more than such a loop, far more on a busy machine.
inline constexpr std::size_t kParallelWorkThreshold = std::size_t{1} << 16;

// As parallel_for(begin, end, body), but the loop goes to the pool only when its total work,
// (end - begin) * work_per_index elementary operations (a work_per_index of 0 counts as 1), reaches
// `threshold` and the pool has more than one worker. Otherwise every index runs on the calling
// thread in increasing order, counted as pool work (log lines then produce no event), and the first
// exception propagates at once. Each index runs exactly once with the same body either way, so a
// body that writes only its own cells gives bit-identical results on both roads.
//
//   parallel_for(0, nz, nx * ny, [&](std::size_t k) { /* one z-plane */ });
template <class F>
void parallel_for(std::size_t begin, std::size_t end, std::size_t work_per_index, F&& body,
                  std::size_t threshold = kParallelWorkThreshold) {
    if (end <= begin) return;
    const std::size_t count = end - begin;
    const std::size_t per = work_per_index == 0 ? 1 : work_per_index;
    std::size_t total = 0;
    const bool large = __builtin_mul_overflow(count, per, &total) || total >= threshold;
    if (count > 1 && large && worker_count() > 1) {
        parallel_for(begin, end, body);
        return;
    }
    detail::PoolWorkScope scope;
    for (std::size_t i = begin; i < end; ++i) body(i);
}

}  // namespace tessalume::core
