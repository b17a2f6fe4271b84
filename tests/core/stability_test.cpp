#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
              "Simulation became unstable at step 12: mu is not finite (at cell 3, 4, 0); a smaller time step may help");
    // Flat index 3 + 10 * (4 + 5 * 2) on a 10 x 5 grid.
    EXPECT_EQ(unstable_message_at(7, "eta", 3 + 10 * (4 + 5 * 2), 10, 5),
              "Simulation became unstable at step 7: eta is not finite (at cell 3, 4, 2); a smaller time step may help");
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
}
