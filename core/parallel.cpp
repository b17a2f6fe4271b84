#include "core/parallel.hpp"

#include <sched.h>

#include <cerrno>
#include <charconv>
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

std::atomic<std::size_t> g_set_workers{0};

struct Pool {
    std::mutex mutex;
    // One arena per worker count asked for, kept for the life of the process.
    std::map<std::size_t, std::unique_ptr<tbb::task_arena>> arenas;
    std::unique_ptr<tbb::global_control> control;
    std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);

    tbb::task_arena& arena(std::size_t workers) {
        std::lock_guard<std::mutex> lock(mutex);
        if (workers > allowed) {
            // Let the pool start as many threads as asked for, even beyond the default.
            control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                             workers);
            allowed = workers;
        }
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
    return set != 0 ? set : default_workers();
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
    const std::size_t workers = worker_count();
    const int cap = workers > 4096 ? 4096 : static_cast<int>(workers);
    tbb::task_arena& arena = pool().arena(static_cast<std::size_t>(cap));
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
