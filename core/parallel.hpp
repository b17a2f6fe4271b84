// Data-parallel loops on the process-wide worker pool.
//
// The pool is a work-stealing one: a worker that the operating system pauses never stalls a loop,
// because the calling thread and the other workers take over its chunks. This keeps runs fast on a
// machine whose cores are busy with other processes (a shared node, a parameter sweep).
//
// How many workers: OMP_NUM_THREADS sets it (the setting job scripts already use); without it, one
// per logical CPU the process may run on (its affinity mask). Never more than those CPUs, and never
// more threads than the process can start: where a process limit allows fewer, the pool runs with
// the threads it can have, down to the calling thread alone. Results never depend on the number:
// loop bodies write their own cells, and reductions combine fixed chunks in ascending order. A step
// that writes its new state over the old one, which neighbouring rows still read, goes through
// core::RowPipeline (rows.hpp), which orders those writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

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

class AffinityState;
}  // namespace detail

// Where the blocks of a loop ran last time, for a loop run again and again over the same range (once
// per time step, say). Given to parallel_for_blocks, it sends each block back to the worker that ran
// it before, whose cache still holds that block's values from the last run, while idle workers still
// take over blocks of a busy one. It steers the scheduling only: results are the same with or
// without it. One loop at a time may use it; a copy starts afresh.
class LoopAffinity {
public:
    LoopAffinity() = default;
    ~LoopAffinity();
    LoopAffinity(const LoopAffinity&) {}
    LoopAffinity& operator=(const LoopAffinity&) { return *this; }
    LoopAffinity(LoopAffinity&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    LoopAffinity& operator=(LoopAffinity&& other) noexcept;

private:
    friend struct LoopAffinityAccess;
    detail::AffinityState* state_ = nullptr;  // made by the first loop that uses it
};

namespace detail {
// Runs chunk(lo, hi) over a split of [begin, end) into contiguous pieces of at least `grain` indices,
// on the pool limited to `workers` workers, following and updating `affinity` when one is given.
// Defined in parallel.cpp, so that only one source file sees the pool library.
using ChunkFn = void (*)(void* ctx, std::size_t lo, std::size_t hi);
void run_on_pool(std::size_t begin, std::size_t end, std::size_t grain, ChunkFn fn, void* ctx,
                 LoopAffinity* affinity = nullptr);

// First exception of a loop, kept until the loop has ended.
class LoopError {
public:
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    void capture() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};
}  // namespace detail

// True while the calling thread runs part of a parallel loop. Log lines written then produce no
// progress event.
inline bool in_pool_work() { return detail::pool_work_depth > 0; }

// Number of workers a loop may use: the value set by set_worker_count, else OMP_NUM_THREADS (its
// first entry, when it is a positive integer), else the logical CPUs of the affinity mask; capped as
// capped_workers says with the CPUs of the affinity mask and the threads the process can start.
std::size_t worker_count();

// The workers of a pool asked for `requested` on a process that may run on `cpus` logical CPUs and
// can start `startable_threads` threads besides the calling one: no more than either allows, and at
// least the calling thread.
std::size_t capped_workers(std::size_t requested, std::size_t cpus, std::size_t startable_threads);

// The number of workers from now on; 0 goes back to the default above. For tests and benchmarks
// that compare worker counts.
void set_worker_count(std::size_t n);

// Sets the worker count for one scope and restores the previous one at its end.
class ScopedWorkerCount {
public:
    explicit ScopedWorkerCount(std::size_t n);
    ~ScopedWorkerCount();
    ScopedWorkerCount(const ScopedWorkerCount&) = delete;
    ScopedWorkerCount& operator=(const ScopedWorkerCount&) = delete;

private:
    std::size_t saved_;
};

namespace detail {
template <class F>
void blocks_on_pool(std::size_t begin, std::size_t end, F&& block, LoopAffinity* affinity) {
    if (end <= begin) return;
    if (end - begin == 1 || worker_count() <= 1) {
        detail::PoolWorkScope scope;
        block(begin, end);
        return;
    }
    using Block = std::remove_reference_t<F>;
    struct Ctx {
        Block* block;
        detail::LoopError error;
    } ctx{&block, {}};
    detail::run_on_pool(
        begin, end, 1,
        [](void* p, std::size_t lo, std::size_t hi) {
            auto& c = *static_cast<Ctx*>(p);
            if (c.error.failed()) return;
            detail::PoolWorkScope scope;
            try {
                (*c.block)(lo, hi);
            } catch (...) {
                c.error.capture();
            }
        },
        &ctx, affinity);
    ctx.error.rethrow();
}
}  // namespace detail

// Calls block(lo, hi) for contiguous blocks that together cover [begin, end) once each, on the pool.
// Where the blocks fall depends on the pool's scheduling: the body must give the same result for any
// split (write only its own cells, no running sums across indices). The first exception thrown by any
// call is rethrown here after the loop has stopped; blocks not yet started are then skipped.
template <class F>
void parallel_for_blocks(std::size_t begin, std::size_t end, F&& block) {
    detail::blocks_on_pool(begin, end, block, nullptr);
}

// Calls body(i) for every i in [begin, end) on the pool. The first exception thrown by any call is
// rethrown here after the loop has stopped; the remaining iterations of a failed loop may or may not run.
template <class F>
void parallel_for(std::size_t begin, std::size_t end, F&& body) {
    if (end <= begin) return;
    if (end - begin == 1) {
        // A single unit of work runs on the calling thread without waking the pool.
        detail::PoolWorkScope scope;
        body(begin);
        return;
    }
    detail::LoopError error;
    parallel_for_blocks(begin, end, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (error.failed()) return;
            try {
                body(i);
            } catch (...) {
                error.capture();
                return;
            }
        }
    });
    error.rethrow();
}

// Rough number of elementary operations (cell updates, say) below which a loop stays on the
// calling thread: waking the pool costs more than such a loop, far more on a busy machine.
inline constexpr std::size_t kParallelWorkThreshold = std::size_t{1} << 16;

// True when a loop of `count` indices of `work_per_index` operations each (0 counts as 1) is worth
// the pool: its total reaches `threshold`, it has more than one index and the pool more than one worker.
inline bool worth_pool(std::size_t count, std::size_t work_per_index,
                       std::size_t threshold = kParallelWorkThreshold) {
    const std::size_t per = work_per_index == 0 ? 1 : work_per_index;
    std::size_t total = 0;
    const bool large = __builtin_mul_overflow(count, per, &total) || total >= threshold;
    return count > 1 && large && worker_count() > 1;
}

// As parallel_for(begin, end, body), but the loop goes to the pool only when worth_pool says so.
// Otherwise every index runs on the calling thread in increasing order, counted as pool work (log
// lines then produce no event), and the first exception propagates at once. Each index runs exactly
// once with the same body either way, so a body that writes only its own cells gives bit-identical
// results on both roads.
//
//   parallel_for(0, nz, nx * ny, [&](std::size_t k) { /* one z-plane */ });
template <class F>
void parallel_for(std::size_t begin, std::size_t end, std::size_t work_per_index, F&& body,
                  std::size_t threshold = kParallelWorkThreshold) {
    if (end <= begin) return;
    if (worth_pool(end - begin, work_per_index, threshold)) {
        parallel_for(begin, end, body);
        return;
    }
    detail::PoolWorkScope scope;
    for (std::size_t i = begin; i < end; ++i) body(i);
}

// As parallel_for_blocks(begin, end, block), with the same choice between pool and calling thread as
// parallel_for(begin, end, work_per_index, body, threshold). On the calling thread the block is the
// whole range.
template <class F>
void parallel_for_blocks(std::size_t begin, std::size_t end, std::size_t work_per_index, F&& block,
                         std::size_t threshold = kParallelWorkThreshold) {
    if (end <= begin) return;
    if (worth_pool(end - begin, work_per_index, threshold)) {
        parallel_for_blocks(begin, end, block);
        return;
    }
    detail::PoolWorkScope scope;
    block(begin, end);
}

// The same, with the blocks steered by `affinity` (see LoopAffinity) when the loop goes to the pool.
template <class F>
void parallel_for_blocks(std::size_t begin, std::size_t end, std::size_t work_per_index, F&& block,
                         std::size_t threshold, LoopAffinity& affinity) {
    if (end <= begin) return;
    if (worth_pool(end - begin, work_per_index, threshold)) {
        detail::blocks_on_pool(begin, end, block, &affinity);
        return;
    }
    detail::PoolWorkScope scope;
    block(begin, end);
}

// Reduction over [0, n) in fixed chunks of `chunk` indices (the last may be shorter): partial(lo, hi)
// computes each chunk's value, possibly on the pool, and combine(acc, value) folds the values into
// `init` in ascending chunk order on the calling thread. The chunks and the order of combination do
// not depend on the number of workers, so neither does the result.
template <class T, class Partial, class Combine>
T reduce_chunks(std::size_t n, std::size_t chunk, T init, Partial&& partial, Combine&& combine,
                std::size_t work_per_index = 1) {
    if (n == 0) return init;
    if (chunk == 0) chunk = 1;
    const std::size_t chunks = n / chunk + (n % chunk != 0 ? 1 : 0);
    // Each chunk's result has an object of its own: std::vector<T> packs some types (bool) into shared
    // words, and workers storing neighbouring results at once would overwrite each other's.
    struct Slot {
        T value;
    };
    std::vector<Slot> parts(chunks, Slot{init});
    parallel_for(0, chunks, chunk * (work_per_index == 0 ? 1 : work_per_index), [&](std::size_t c) {
        const std::size_t lo = c * chunk;
        const std::size_t hi = lo + chunk < n ? lo + chunk : n;
        parts[c].value = partial(lo, hi);
    });
    for (std::size_t c = 0; c < chunks; ++c) init = combine(std::move(init), std::move(parts[c].value));
    return init;
}

}  // namespace tessalume::core
