#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace tessalume::core {

namespace {

// Logical CPUs this process may run on.
std::size_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const int n = tbb::info::default_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// The first entry of OMP_NUM_THREADS ("4" or "4,2"), when it is a positive integer; else 0.
std::size_t env_workers() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    const std::size_t comma = s.find(',');
    if (comma != std::string_view::npos) s = s.substr(0, comma);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n == 0) return 0;
    return n;
}

std::size_t default_workers() {
    static const std::size_t n = [] {
        const std::size_t env = env_workers();
        return env != 0 ? env : affinity_cpus();
    }();
    return n;
}

// Size of the stack the pool gives each of its threads.
std::size_t pool_stack_size() {
    return tbb::global_control::active_value(tbb::global_control::thread_stack_size);
}

// How many of `wanted` threads with stacks of `stack` bytes the process can hold at once (a process
// limit or the address space may allow fewer). The threads are started, wait until the last one has
// been tried, and end; their room is free again for the pool when this returns.
std::size_t startable_threads(std::size_t wanted, std::size_t stack) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable open;
        bool released = false;
    } gate;
    auto wait = [](void* p) -> void* {
        auto& g = *static_cast<Gate*>(p);
        std::unique_lock<std::mutex> lock(g.mutex);
        g.open.wait(lock, [&] { return g.released; });
        return nullptr;
    };
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    std::vector<pthread_t> started;
    started.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, &attr, wait, &gate) != 0) break;
        started.push_back(t);
    }
    pthread_attr_destroy(&attr);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.released = true;
    }
    gate.open.notify_all();
    for (pthread_t t : started) pthread_join(t, nullptr);
    return started.size();
}

// The most workers the pool may have: the CPUs the process may run on, and no more threads than the
// process can start besides the calling one (found once, on first use).
std::size_t worker_limit() {
    static const std::size_t limit = [] {
        const std::size_t cpus = affinity_cpus();
        const std::size_t startable = cpus > 1 ? startable_threads(cpus - 1, pool_stack_size()) : 0;
        return capped_workers(cpus, cpus, startable);
    }();
    return limit;
}

}  // namespace

std::size_t capped_workers(std::size_t requested, std::size_t cpus, std::size_t startable_threads) {
    std::size_t n = requested < cpus ? requested : cpus;
    // The calling thread is one of the workers.
    if (n > 0 && startable_threads < n - 1) n = startable_threads + 1;
    return n == 0 ? 1 : n;
}

namespace {

std::atomic<std::size_t> g_set_workers{0};

struct Pool {
    std::mutex mutex;
    // One arena per worker count asked for, kept for the life of the process.
    std::map<std::size_t, std::unique_ptr<tbb::task_arena>> arenas;
    // The library never starts more threads than the pool may have, whatever the arenas ask for.
    tbb::global_control control{tbb::global_control::max_allowed_parallelism, worker_limit()};

    tbb::task_arena& arena(std::size_t workers) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = arenas[workers];
        if (!slot) slot = std::make_unique<tbb::task_arena>(static_cast<int>(workers));
        return *slot;
    }
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: loops may run during static destruction
    return *p;
}

}  // namespace

std::size_t worker_count() {
    const std::size_t set = g_set_workers.load(std::memory_order_relaxed);
    const std::size_t wanted = set != 0 ? set : default_workers();
    if (wanted <= 1) return 1;
    const std::size_t limit = worker_limit();
    return wanted < limit ? wanted : limit;
}

void set_worker_count(std::size_t n) { g_set_workers.store(n, std::memory_order_relaxed); }

ScopedWorkerCount::ScopedWorkerCount(std::size_t n) : saved_(g_set_workers.load()) { set_worker_count(n); }
ScopedWorkerCount::~ScopedWorkerCount() { set_worker_count(saved_); }

namespace detail {

class AffinityState {
public:
    tbb::affinity_partitioner partitioner;
};

}  // namespace detail

struct LoopAffinityAccess {
    static detail::AffinityState& state(LoopAffinity& a) {
        if (a.state_ == nullptr) a.state_ = new detail::AffinityState();
        return *a.state_;
    }
};

LoopAffinity::~LoopAffinity() { delete state_; }

LoopAffinity& LoopAffinity::operator=(LoopAffinity&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

namespace detail {

void run_on_pool(std::size_t begin, std::size_t end, std::size_t grain, ChunkFn fn, void* ctx,
                 LoopAffinity* affinity) {
    tbb::task_arena& arena = pool().arena(worker_count());
    const tbb::blocked_range<std::size_t> range(begin, end, grain == 0 ? 1 : grain);
    auto body = [&](const tbb::blocked_range<std::size_t>& r) { fn(ctx, r.begin(), r.end()); };
    arena.execute([&] {
        if (affinity != nullptr) {
            tbb::parallel_for(range, body, LoopAffinityAccess::state(*affinity).partitioner);
        } else {
            tbb::parallel_for(range, body);
        }
    });
}

}  // namespace detail

}  // namespace tessalume::core
