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
