#include <gtest/gtest.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/parallel.hpp"
#include "core/stability.hpp"

using namespace tessalume::core;

TEST(Stability, FirstNonFiniteIsTheLowestIndexForAnyWorkerCount) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v(200000, 0.5);
    EXPECT_EQ(first_non_finite(v), std::nullopt);
    EXPECT_EQ(first_non_finite(std::span<const double>()), std::nullopt);
    v[150001] = nan;  // a later chunk
    v[70000] = -inf;  // an earlier one
    v[70001] = nan;
    for (std::size_t workers : {1, 2, 8}) {
        ScopedWorkerCount count(workers);
        EXPECT_EQ(first_non_finite(v), std::optional<std::size_t>(70000)) << workers;
    }
    v[0] = inf;
    EXPECT_EQ(first_non_finite(v), std::optional<std::size_t>(0));
    // Huge but finite values are not a blow-up.
    const std::vector<double> big{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min()};
    EXPECT_EQ(first_non_finite(big), std::nullopt);
}

TEST(Stability, MessagesNameStepFieldAndCell) {
    EXPECT_EQ(unstable_message(12, "mu", 3, 4, 0),
              "Simulation became unstable at step 12: mu is not finite (at cell 3, 4, 0); whether a smaller dt holds it is not known");
    // Flat index 3 + 10 * (4 + 5 * 2) on a 10 x 5 grid.
    EXPECT_EQ(unstable_message_at(7, "eta", 3 + 10 * (4 + 5 * 2), 10, 5),
              "Simulation became unstable at step 7: eta is not finite (at cell 3, 4, 2); whether a smaller dt holds it is not known");
    const CoreError e = unstable_error(1, "c", 5, 4, 4);
    EXPECT_EQ(e.kind(), CoreError::Kind::Execution);
    EXPECT_EQ(e.payload(), unstable_message(1, "c", 1, 1, 0));

    std::vector<double> f(12, 1.0);
    EXPECT_FALSE(check_finite(3, "phi", f, 4, 3).has_value());
    f[9] = std::nan("");
    EXPECT_EQ(check_finite(3, "phi", f, 4, 3)->payload(), unstable_message(3, "phi", 1, 2, 0));

    EXPECT_EQ(grid_memory_message(1000000, 1000000, 1), "Not enough memory for a grid of 1000000 x 1000000 x 1 points");
}

TEST(Stability, AllocateGridTurnsAllocationFailureIntoARefusal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator aborts on a request it cannot serve";
#endif
    const std::size_t n = 1000000;
    auto huge = allocate_grid(n, n, 1, [&] { return std::vector<double>(n * n); });
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), CoreError::configuration("Not enough memory for a grid of 1000000 x 1000000 x 1 points"));
    auto beyond = allocate_grid(n, n, n, [&] { return std::vector<double>(std::numeric_limits<std::size_t>::max() / 4); });
    EXPECT_FALSE(beyond.has_value());
    auto fine = allocate_grid(4, 4, 1, [] { return std::vector<double>(16, 2.0); });
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->size(), 16u);
}

TEST(Stability, GridBeyondMemoryIsRefusedWithoutAllocating) {
    // 10^12 points of 8 bytes: more than any machine this runs on holds; sizes whose byte count overflows.
    const auto huge = refuse_grid_beyond_memory(1000000, 1000000, 1, 8);
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(*huge, CoreError::configuration("Not enough memory for a grid of 1000000 x 1000000 x 1 points"));
    EXPECT_TRUE(refuse_grid_beyond_memory(std::size_t{1} << 32, std::size_t{1} << 32, 2, 1).has_value());
    EXPECT_TRUE(refuse_grid_beyond_memory(std::size_t{1} << 40, 1, 1, std::size_t{1} << 30).has_value());
    EXPECT_FALSE(refuse_grid_beyond_memory(512, 512, 1, 200).has_value());
    EXPECT_FALSE(refuse_grid_beyond_memory(0, 7, 1, 8).has_value());

    // A small grid whose arrays a count multiplies names the count; a grid too large by itself does not.
    const ArrayCount fields{"num_order_params", 1000000};
    EXPECT_EQ(refuse_grid_beyond_memory(96, 96, 1, 20, 16, fields),
              CoreError::configuration("Not enough memory for a grid of 96 x 96 x 1 points with num_order_params = "
                                       "1000000 fields"));
    EXPECT_EQ(refuse_grid_beyond_memory(1000000, 1000000, 1, 20, 16, fields), huge);
    EXPECT_TRUE(refuse_grid_beyond_memory(96, 96, 1, 20, std::size_t{1} << 62, ArrayCount{"n", 8}).has_value());
    EXPECT_FALSE(refuse_grid_beyond_memory(96, 96, 1, 20, 16, ArrayCount{"n", 10}).has_value());
}

TEST(Stability, CountsBeyondTheGridsPointsAreRefusedByKey) {
    EXPECT_EQ(refuse_count_beyond_grid("max_num_grains", 1000000, "grains", 128, 128, 1),
              "max_num_grains = 1000000 exceeds the 16384 grains that a 128 x 128 x 1 grid holds (one point each)");
    EXPECT_EQ(refuse_count_beyond_grid("initial.n_beta", std::uint64_t{1} << 63, "circles", 4, 2, 1),
              "initial.n_beta = 9223372036854775808 exceeds the 8 circles that a 4 x 2 x 1 grid holds (one point each)");
    EXPECT_EQ(refuse_count_beyond_grid("n", 16384, "grains", 128, 128, 1), std::nullopt);
    EXPECT_EQ(refuse_count_beyond_grid("n", 0, "grains", 0, 128, 1), std::nullopt);
    // A grid whose point count overflows holds any count; its arrays are refused as memory.
    EXPECT_EQ(refuse_count_beyond_grid("n", UINT64_MAX, "grains", std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1),
              std::nullopt);
}

TEST(Stability, StatisticsThatAreNotFiniteNameTheirQuantity) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double big = std::numeric_limits<double>::max();
    EXPECT_EQ(unstable_statistic_message(4, "energy_total"),
              "Simulation became unstable at step 4: energy_total is not finite (the statistic overflows)");
    EXPECT_FALSE(check_finite_numbers(1, {{"a", 1.0}, {"b", -big}}).has_value());
    const auto named = check_finite_numbers(9, {{"a", 1.0}, {"b", nan}, {"c", inf}});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(*named, CoreError::execution(unstable_statistic_message(9, "b")));

    // A row's numbers named by the file's header, from a given column on.
    struct Row {
        std::string_view header;
        std::size_t first_column;
        std::vector<double> values;
        std::optional<std::string> named;
    };
    const Row rows[] = {
        {"# step,time,c_avg,c_max\n", 1, {0.5, 1.0, big}, std::nullopt},
        {"# step,time,c_avg,c_max\n", 1, {0.5, inf, nan}, "c_avg"},
        {"# step,time,c_avg,c_max", 2, {1.0, -inf}, "c_max"},
        {"step,time,avg", 1, {nan}, "time"},
        {"# step,time", 1, {1.0, nan}, "column 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.header);
        const auto bad = check_statistics_row(3, r.header, r.first_column, r.values);
        ASSERT_EQ(bad.has_value(), r.named.has_value());
        if (bad) {
            EXPECT_EQ(bad->payload(), unstable_statistic_message(3, *r.named));
        }
    }

    // A summary's numbers by key, in the object's order; texts and counts pass.
    tessalume::ConfigValue::Object summary{{"N", tessalume::ConfigValue::unsigned_int(5)},
                                           {"dt", tessalume::ConfigValue::real(0.1)},
                                           {"final_c_max", tessalume::ConfigValue::real(-inf)},
                                           {"final_c_min", tessalume::ConfigValue::real(nan)}};
    EXPECT_EQ(check_finite_summary(2, summary)->payload(), unstable_statistic_message(2, "final_c_max"));
    summary.erase("final_c_max");
    summary.erase("final_c_min");
    EXPECT_FALSE(check_finite_summary(2, summary).has_value());
}

TEST(Stability, GridWhoseArraysTogetherExceedMemoryIsRefusedBeforeAnyIsMade) {
    // 2^40 points: one array alone is already beyond memory; 2^26 points of 2^12 arrays together are
    // 2^41 bytes. make() must not run for either; a small grid is made.
    bool made = false;
    auto make = [&] {
        made = true;
        return std::vector<double>(16);
    };
    const auto one = allocate_grid(std::size_t{1} << 20, std::size_t{1} << 20, 1, 1, make);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), CoreError::configuration(grid_memory_message(1 << 20, 1 << 20, 1)));
    EXPECT_FALSE(allocate_grid(std::size_t{1} << 13, std::size_t{1} << 13, 1, std::size_t{1} << 12, make).has_value());
    EXPECT_FALSE(allocate_grid(4, 4, 1, std::numeric_limits<std::size_t>::max() / 4, make).has_value());
    EXPECT_FALSE(made);
    EXPECT_TRUE(allocate_grid(4, 4, 1, 12, make).has_value());
    EXPECT_TRUE(made);
}

TEST(Stability, AddressSpaceLimitBoundsTheMemoryForArrays) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
    // Under a limit of 1 GiB of data, a grid of 2 GiB of arrays is refused and one of 256 MiB is not,
    // whatever the machine holds. The limit only bounds what is asked for later, so it is lowered and
    // put back around the checks alone.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < (rlim_t{1} << 30)) GTEST_SKIP() << "lower hard limit";
    struct rlimit lowered = saved;
    lowered.rlim_cur = rlim_t{1} << 30;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &lowered), 0);
    const bool refused_large = refuse_grid_beyond_memory(16384, 16384, 1, 8).has_value();
    const bool refused_small = refuse_grid_beyond_memory(4096, 4096, 1, 16).has_value();
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &saved), 0);
    EXPECT_TRUE(refused_large);
    EXPECT_FALSE(refused_small);
}

namespace {

// The address space the process holds now, as its limit counts it.
rlim_t address_space_now() {
    unsigned long long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
}

// The most MiB of arrays accepted now.
std::size_t most_mib_accepted() {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::size_t lo = 0, hi = 2048;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        (refuse_grid_beyond_memory(kMiB, 1, 1, mid) ? hi : lo) = mid;
    }
    return lo;
}

}  // namespace

TEST(Stability, WhatTheProcessHoldsLeavesLessRoomUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
    // The pool's size is found before the limit is lowered: found under it, it would stay small.
    (void)worker_count();
    ScopedWorkerCount one(1);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The limit lies 1 GiB above what the test program holds already (its pool's threads and their
    // heaps included, which the count takes as they are).
    const rlim_t limit = address_space_now() + (rlim_t{1} << 30);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) GTEST_SKIP() << "lower hard limit";
    struct rlimit lowered = saved;
    lowered.rlim_cur = limit;
    // 384 MiB held (mapped, never touched): 768 MiB of arrays no longer fit, though they would without
    // it; without it 512 MiB do.
    void* held = ::mmap(nullptr, 384 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(held, MAP_FAILED);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const bool refused_beside_held = refuse_grid_beyond_memory(96 * kMiB, 1, 1, 8).has_value();
    ::munmap(held, 384 * kMiB);
    const bool refused_alone = refuse_grid_beyond_memory(64 * kMiB, 1, 1, 8).has_value();
    const bool refused_without_held = refuse_grid_beyond_memory(96 * kMiB, 1, 1, 8).has_value();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_TRUE(refused_beside_held);
    EXPECT_FALSE(refused_alone);
    EXPECT_FALSE(refused_without_held);
}

TEST(Stability, ThreadsARunStartsAreReservedOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
    (void)worker_count();
    if (ScopedWorkerCount two(2); worker_count() != 2) GTEST_SKIP() << "a second worker cannot start here";
    // A child of one thread (the test program's pool stays behind) counts as a program does at its load:
    // the snapshot writer's thread at one worker and, at two, the second worker's too, each with its
    // heap (64 MiB) and stack (at least 8 MiB). The pool's threads of the test program would be counted
    // in what it holds, once.
    std::size_t stack = 8u << 20;
    if (pthread_attr_t attr; pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0) stack = std::max(stack, size);
        pthread_attr_destroy(&attr);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        struct rlimit lowered {};
        ::getrlimit(RLIMIT_AS, &lowered);
        lowered.rlim_cur = address_space_now() + (rlim_t{1} << 30);
        std::size_t found[2] = {0, 0};
        if (::setrlimit(RLIMIT_AS, &lowered) == 0) {
            {
                ScopedWorkerCount one(1);
                found[0] = most_mib_accepted();
            }
            ScopedWorkerCount two(2);
            found[1] = most_mib_accepted();
        }
        const ssize_t put = ::write(fds[1], found, sizeof found);
        ::_exit(put == static_cast<ssize_t>(sizeof found) ? 0 : 1);
    }
    ::close(fds[1]);
    std::size_t found[2] = {0, 0};
    const ssize_t got = ::read(fds[0], found, sizeof found);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof found));
    // 1 GiB less the writer's thread, the margin of the run's other allocations (32 MiB) and the child's
    // growth while it measures.
    const std::size_t writer = 64 + stack / (1u << 20);
    EXPECT_LE(found[0], 1024 - writer - 32);
    EXPECT_GE(found[0], 1024 - writer - 32 - 8);
    EXPECT_EQ(found[0] - found[1], writer) << found[0] << " " << found[1];
}
