#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/numeric.hpp"
#include "core/parallel.hpp"

using namespace tessalume::core;

TEST(ParallelFor, VisitsEveryIndexOnce) {
    const int saved = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        std::vector<std::atomic<int>> hits(101);
        parallel_for(5, 101, [&](std::size_t i) { hits[i].fetch_add(1); });
        for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), i < 5 ? 0 : 1) << i;
    }
    omp_set_num_threads(saved);
    parallel_for(7, 7, [](std::size_t) { FAIL(); });
    EXPECT_GE(worker_count(), 1u);
}

TEST(ParallelFor, ExceptionLeavesTheRegionAndIsRethrown) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    EXPECT_THROW(parallel_for(0, 1000,
                              [](std::size_t i) {
                                  if (i == 700) throw std::runtime_error("cell 700");
                              }),
                 std::runtime_error);
    omp_set_num_threads(saved);
    EXPECT_FALSE(in_pool_work());
}

TEST(ParallelFor, SmallTotalWorkStaysOnTheCallingThread) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    struct Row { std::size_t begin, end, per_index, threshold; bool pooled; };
    const Row rows[] = {
        {0, 100, 10, kParallelWorkThreshold, false},                        // 1000 operations
        {0, 64, 1024, kParallelWorkThreshold, true},                        // exactly the threshold
        {0, 64, 1023, kParallelWorkThreshold, false},                       // just below it
        {10, 20, 0, 5, true},                                               // 0 per index counts as 1
        {0, 3, SIZE_MAX, kParallelWorkThreshold, true},                     // the product overflows
        {0, 1, SIZE_MAX, kParallelWorkThreshold, false},                    // one index never wakes the pool
    };
    for (const Row& r : rows) {
        std::vector<int> thread_of(r.end, -1);
        std::vector<std::size_t> order;
        std::atomic<bool> region{false}, outside_pool_work{false};
        parallel_for(
            r.begin, r.end, r.per_index,
            [&](std::size_t i) {
                thread_of[i] = omp_get_thread_num();
                if (omp_in_parallel()) region = true;
                if (!in_pool_work()) outside_pool_work = true;
                if (!r.pooled) order.push_back(i);
            },
            r.threshold);
        for (std::size_t i = 0; i < r.end; ++i) EXPECT_EQ(thread_of[i] >= 0, i >= r.begin) << r.end << " " << i;
        EXPECT_EQ(region.load(), r.pooled) << r.end << " x " << r.per_index;
        EXPECT_FALSE(outside_pool_work.load());
        if (!r.pooled) {
            for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], r.begin + k);
            for (std::size_t i = r.begin; i < r.end; ++i) EXPECT_EQ(thread_of[i], 0);
        }
    }
    // A single worker never starts a team, whatever the work.
    omp_set_num_threads(1);
    bool region = false;
    parallel_for(0, 1000, 1000, [&](std::size_t) { region = region || omp_in_parallel(); });
    EXPECT_FALSE(region);
    omp_set_num_threads(saved);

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
