#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/numeric.hpp"
#include "core/parallel.hpp"

using namespace tessalume::core;

TEST(ParallelFor, VisitsEveryIndexOnce) {
    for (int threads : {1, 3, 8}) {
        ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        std::vector<std::atomic<int>> hits(101);
        parallel_for(5, 101, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), i < 5 ? 0 : 1) << i;
    }
    parallel_for(7, 7, [](std::size_t) { FAIL(); });
    EXPECT_GE(worker_count(), 1u);
}

TEST(ParallelFor, ExceptionLeavesTheRegionAndIsRethrown) {
    {
        ScopedWorkerCount workers(4);
        EXPECT_THROW(parallel_for(0, 1000,
                                  [](std::size_t i) {
                                      if (i == 700) throw std::runtime_error("cell 700");
                                  }),
                     std::runtime_error);
    }
    EXPECT_FALSE(in_pool_work());
}

TEST(ParallelFor, SmallTotalWorkStaysOnTheCallingThread) {
    ScopedWorkerCount four(4);
    struct Row { std::size_t begin, end, per_index, threshold; bool pooled; };
    const Row rows[] = {
        {0, 100, 10, kParallelWorkThreshold, false},                        // 1000 operations
        {0, 64, 1024, kParallelWorkThreshold, true},                        // exactly the threshold
        {0, 64, 1023, kParallelWorkThreshold, false},                       // just below it
        {10, 20, 0, 5, true},                                               // 0 per index counts as 1
        {0, 3, SIZE_MAX, kParallelWorkThreshold, true},                     // the product overflows
        {0, 1, SIZE_MAX, kParallelWorkThreshold, false},                    // one index never wakes the pool
    };
    const auto caller = std::this_thread::get_id();
    // On a machine of one CPU the pool has one worker, and no loop is worth it.
    const bool pool_has_workers = worker_count() > 1;
    for (Row r : rows) {
        r.pooled = r.pooled && pool_has_workers;
        EXPECT_EQ(worth_pool(r.end - r.begin, r.per_index, r.threshold), r.pooled) << r.end << " x " << r.per_index;
        std::vector<std::atomic<int>> hits(r.end);
        std::vector<std::size_t> order;
        std::atomic<bool> elsewhere{false}, outside_pool_work{false};
        parallel_for(
            r.begin, r.end, r.per_index,
            [&](std::size_t i) {
                hits[i].fetch_add(1);
                if (std::this_thread::get_id() != caller) elsewhere = true;
                if (!in_pool_work()) outside_pool_work = true;
                if (!r.pooled) order.push_back(i);
            },
            r.threshold);
        for (std::size_t i = 0; i < r.end; ++i) EXPECT_EQ(hits[i].load(), i >= r.begin ? 1 : 0) << r.end << " " << i;
        EXPECT_FALSE(outside_pool_work.load());
        if (!r.pooled) {
            EXPECT_FALSE(elsewhere.load());
            for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], r.begin + k);
        }
    }
    // A single worker never leaves the calling thread, whatever the work.
    {
        ScopedWorkerCount one(1);
        EXPECT_FALSE(worth_pool(1000, 1000));
        bool elsewhere = false;
        parallel_for(0, 1000, [&](std::size_t) { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
        EXPECT_FALSE(elsewhere);
    }

    // On the calling thread the first exception leaves at once, and the loop is no longer pool work.
    std::size_t ran = 0;
    EXPECT_THROW(parallel_for(0, 10, 1,
                              [&](std::size_t i) {
                                  ++ran;
                                  if (i == 3) throw std::runtime_error("cell 3");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran, 4u);
    EXPECT_FALSE(in_pool_work());
}

TEST(ParallelFor, LoopsReallyRunOnSeveralWorkers) {
    // With workers to spare, a long loop whose indices wait for one another can only finish when
    // more than one thread runs it: the pool is not silently serial.
    // The pool may give fewer workers than asked for (one on a machine of one CPU): the loop then
    // runs on the threads it has, and waits only for those.
    ScopedWorkerCount two(2);
    const int workers = static_cast<int>(worker_count());
    ASSERT_GE(workers, 1);
    ASSERT_LE(workers, 2);
    std::atomic<int> arrived{0};
    std::set<std::thread::id> threads;
    std::mutex m;
    parallel_for(0, 2, [&](std::size_t) {
        arrived.fetch_add(1);
        for (int spin = 0; spin < 2000 && arrived.load() < workers; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(m);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(arrived.load(), 2);
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(workers));
}

TEST(ParallelFor, BlocksCoverTheRangeAndReductionsIgnoreTheWorkerCount) {
    std::vector<double> v(100003);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / static_cast<double>(i + 1) * ((i % 7) ? 1.0 : -3.0);
    std::vector<double> sums;
    for (std::size_t workers : {1, 2, 3, 8}) {
        ScopedWorkerCount count(workers);
        std::vector<std::atomic<int>> hits(v.size());
        parallel_for_blocks(0, v.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
        });
        for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        sums.push_back(reduce_chunks(
            v.size(), 1000, 0.0,
            [&](std::size_t lo, std::size_t hi) {
                double s = 0.0;
                for (std::size_t i = lo; i < hi; ++i) s += v[i];
                return s;
            },
            [](double a, double b) { return a + b; }));
    }
    // The serial fold of the same fixed chunks, bit for bit.
    double want = 0.0;
    for (std::size_t lo = 0; lo < v.size(); lo += 1000) {
        double s = 0.0;
        for (std::size_t i = lo; i < std::min(v.size(), lo + 1000); ++i) s += v[i];
        want += s;
    }
    for (double s : sums) EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0);
    EXPECT_EQ(reduce_chunks(0, 10, 5.0, [](std::size_t, std::size_t) { return 1.0; }, std::plus<double>()), 5.0);
}

// Every chunk's result reaches the fold, also for result types that std::vector packs into shared
// words (bool): chunks finished at once by several workers must not overwrite each other's results.
TEST(ParallelFor, ReductionsKeepEveryChunksResultForEveryType) {
    // 64 chunks share one word of a packed vector<bool>; each does a little work so that several
    // workers store their results at about the same time.
    constexpr std::size_t chunks = 64;
    for (std::size_t workers : {2, 4, 8}) {
        ScopedWorkerCount count(workers);
        for (int round = 0; round < 200; ++round) {
            std::size_t seen = 0;
            reduce_chunks(
                chunks, 1, false,
                [](std::size_t lo, std::size_t) {
                    volatile double x = 0.0;
                    for (int i = 0; i < 2000 + static_cast<int>(lo % 7) * 50; ++i) x = x + 1.0;
                    return x > 0.0;
                },
                [&](bool acc, bool v) {
                    seen += v ? 1 : 0;
                    return acc || v;
                },
                std::size_t{1} << 16);
            ASSERT_EQ(seen, chunks) << workers << " workers, round " << round;
        }
    }
}

// A loop steered by a LoopAffinity covers its range once per run whatever the worker count between
// runs, and the affinity stays usable after being moved or copied.
TEST(ParallelFor, LoopsWithAnAffinityCoverTheRangeEveryRun) {
    std::vector<std::atomic<int>> hits(5003);
    auto run = [&](LoopAffinity& affinity, std::size_t workers) {
        ScopedWorkerCount count(workers);
        for (auto& h : hits) h.store(0);
        parallel_for_blocks(
            0, hits.size(), 100,
            [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
            },
            1, affinity);
        for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << workers << " workers, " << i;
    };
    LoopAffinity affinity;
    for (std::size_t workers : {8, 8, 3, 1, 8}) run(affinity, workers);
    LoopAffinity moved = std::move(affinity);
    run(moved, 4);
    LoopAffinity copy = moved;
    run(copy, 4);
    run(moved, 4);
    moved = std::move(copy);
    run(moved, 2);
}

TEST(ParallelFor, WorkerCountSetting) {
    const std::size_t def = worker_count();
    EXPECT_GE(def, 1u);
    // What the pool may give on this machine: a count far above any CPU count is capped to it.
    std::size_t cap = 0;
    {
        ScopedWorkerCount many(100000);
        cap = worker_count();
    }
    EXPECT_GE(cap, 1u);
    EXPECT_GE(cap, def);
    const std::size_t three_or_fewer = std::min<std::size_t>(3, cap);
    {
        ScopedWorkerCount three(3);
        EXPECT_EQ(worker_count(), three_or_fewer);
        {
            ScopedWorkerCount one(1);
            EXPECT_EQ(worker_count(), 1u);
        }
        EXPECT_EQ(worker_count(), three_or_fewer);
    }
    EXPECT_EQ(worker_count(), def);
}

TEST(SaturatingCast, ClampsAndTruncates) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-5.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(3.99), 3u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709549568.0), 18446744073709549568u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(inf), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::int64_t>(-inf), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), INT64_MAX);
    EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(-2.7), -2);
    EXPECT_EQ(saturating_cast<std::int32_t>(3e9), INT32_MAX);
    EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255u);
    EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255u);
    EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
}

TEST(ClampUnitKeepNan, CutsToTheUnitIntervalAndLetsNanThrough) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(clamp_unit_keep_nan(-0.25), 0.0);
    EXPECT_EQ(clamp_unit_keep_nan(-inf), 0.0);
    EXPECT_EQ(clamp_unit_keep_nan(0.375), 0.375);
    EXPECT_EQ(clamp_unit_keep_nan(1.5), 1.0);
    EXPECT_EQ(clamp_unit_keep_nan(inf), 1.0);
    EXPECT_TRUE(std::isnan(clamp_unit_keep_nan(nan)));
}

TEST(Workers, CappedAtTheCpusAndTheThreadsThatCanStart) {
    struct Case {
        std::size_t requested, cpus, startable, workers;
    };
    const Case cases[] = {
        {8, 8, 7, 8},          // as many as the CPUs, all threads start
        {100000, 8, 7, 8},     // far more than the CPUs
        {3, 8, 7, 3},          // fewer than the CPUs
        {8, 8, 2, 3},          // a process limit lets two threads start besides the caller
        {8, 8, 0, 1},          // none: the calling thread alone
        {0, 8, 7, 1},          // never less than the calling thread
        {16, 4, std::numeric_limits<std::size_t>::max(), 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capped_workers(c.requested, c.cpus, c.startable), c.workers)
            << c.requested << " " << c.cpus << " " << c.startable;
    }
    // This process: whatever is asked for, no more workers than the CPUs it may run on.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const auto cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    ScopedWorkerCount many(100000);
    EXPECT_GE(worker_count(), 1u);
    EXPECT_LE(worker_count(), cpus);
    std::vector<std::atomic<int>> hits(1000);
    parallel_for(0, hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}
