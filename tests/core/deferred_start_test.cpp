// The start that waits for the first use of the state: built once, and where its arrays cannot be held,
// the grid memory error at every use, with the state as the load left it.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/deferred_start.hpp"

using namespace tessalume::core;

TEST(DeferredStart, BuildsOnceAndKeepsItsInputWhereTheArraysCannotBeHeld) {
    DeferredStart<std::vector<int>> start;
    int made = 0, undone = 0;
    bool fail = false;
    std::vector<double> state;
    const auto build = [&] {
        return start.build(
            4, 3, 1, ArrayCount{"n_grains", 7},
            [&](const std::vector<int>& input) {
                ++made;
                state.assign(input.size(), 1.0);
                EXPECT_FALSE(start.waiting());  // a use of the state while building finds nothing to build
                EXPECT_TRUE(start.build(4, 3, 1, ArrayCount{"n_grains", 7}, [&](const auto&) { ++made; }, [] {}));
                if (fail) throw std::bad_alloc();
            },
            [&] {
                ++undone;
                state.clear();
            });
    };

    // Nothing waiting: nothing is made.
    EXPECT_TRUE(build());
    EXPECT_EQ(made, 0);

    start.keep({1, 2, 3});
    EXPECT_TRUE(start.waiting());
    fail = true;
    for (int use = 1; use <= 2; ++use) {
        const auto r = build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().payload(), "Not enough memory for a grid of 4 x 3 x 1 points with n_grains = 7 fields");
        EXPECT_EQ(made, use);
        EXPECT_EQ(undone, use);
        EXPECT_TRUE(state.empty());
        EXPECT_TRUE(start.waiting());
    }

    fail = false;
    EXPECT_TRUE(build());
    EXPECT_EQ(state.size(), 3u);
    EXPECT_FALSE(start.waiting());
    EXPECT_TRUE(build());
    EXPECT_EQ(made, 3);
    EXPECT_EQ(undone, 2);

    start.keep({5});
    start.drop();
    EXPECT_TRUE(build());
    EXPECT_EQ(made, 3);
}
