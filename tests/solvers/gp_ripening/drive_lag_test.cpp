// The watch of interface_avg_driving's rows against a smaller step's.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "solvers/grand_potential/ripening/drive_lag.hpp"

using tessalume::gp_ripening::DriveLag;

TEST(DriveLag, StepsNextToARowAreWanted) {
    struct Case {
        std::uint64_t step, interval, last;
        bool wanted;
    };
    const Case cases[] = {
        {0, 100, 3000, false},    {1, 100, 3000, true},    {10, 100, 3000, true},   {11, 100, 3000, false},
        {89, 100, 3000, false},   {90, 100, 3000, true},   {100, 100, 3000, false}, {2990, 100, 3000, true},
        {3000, 100, 3000, false}, {19, 7, 20, true},       {17, 100, 20, true},     {5, 100, 20, true},
        {25, 40, 35, true},       {15, 40, 35, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriveLag::wants(c.step, c.interval, c.last), c.wanted) << c.step << " of " << c.last << " every " << c.interval;
    }
}

// Rows every 20 steps of a column that reads 1 but a step either side of the row of step 40, and there the
// drive at the state's own potentials. A row lies off where its lag takes the smaller step's column beyond
// what that column covers around it; the share is of the rows' largest |value|, 1.
TEST(DriveLag, ARowOffTheColumnsNeighbourhoodIsTold) {
    struct Case {
        const char* what;
        double before, at, after;  // the column around the row of step 40 (1 elsewhere)
        double at_state;           // the drive at the row's own potentials
        std::optional<double> share;
    };
    const Case cases[] = {
        // 4/5 of 0.05 lag, with the column at its low: the smaller step's lies 0.04 of it higher.
        {"at a low", 1.2, 1.0, 1.2, 1.05, 0.04},
        {"at a high", 0.8, 1.0, 0.8, 0.95, 0.04},
        // The column passes through the row's value and beyond the lag: a smaller step's crosses it too.
        {"passing through", 0.9, 1.0, 1.1, 1.05, std::nullopt},
        {"passing partly", 0.98, 1.0, 1.02, 1.05, 0.02},
        {"a lag within 1 %", 1.2, 1.0, 1.2, 1.01, std::nullopt},
    };
    for (const Case& c : cases) {
        DriveLag w;
        w.row(0, 0.0, 0.0, -1.0);  // the column reads 0 at the start: not a row that counts
        for (std::uint64_t k = 1; k <= 80; ++k) {
            const double column = k == 39 ? c.before : k == 41 ? c.after : k == 40 ? c.at : 1.0;
            if (k % 20 == 0) w.row(k, 0.5 * static_cast<double>(k), column, k == 40 ? c.at_state : column);
            else if (DriveLag::wants(k, 20, 80)) w.beside(k, column);
        }
        const std::optional<DriveLag::Miss> m = w.worst(0.5);
        ASSERT_EQ(m.has_value(), c.share.has_value()) << c.what;
        if (!m) continue;
        EXPECT_EQ(m->step, 40u) << c.what;
        EXPECT_DOUBLE_EQ(m->time, 20.0) << c.what;
        EXPECT_NEAR(m->share, *c.share, 1e-12) << c.what;
        EXPECT_NEAR(m->holding, 0.5 * DriveLag::kAimed / *c.share, 1e-12) << c.what;
    }
}

TEST(DriveLag, TheStartCountsNextToItTheLastRowOnce) {
    DriveLag w;
    w.row(0, 0.0, 0.0, 3.0);
    // Within ten steps of the start the smaller step's column takes the start's 0 as well: it covers the lag.
    w.row(5, 1.0, 1.0, 1.1);
    EXPECT_FALSE(w.worst(0.5));
    w.beside(19, 1.0);
    w.row(20, 4.0, 1.0, 1.1);  // lies 0.08 off
    const std::optional<DriveLag::Miss> once = w.worst(0.5);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->step, 20u);
    EXPECT_NEAR(once->share, 0.08, 1e-12);
    // The closing row of the same step, its own potentials whatever they read, changes nothing.
    w.row(20, 4.0, 1.0, 5.0);
    ASSERT_TRUE(w.worst(0.5));
    EXPECT_NEAR(w.worst(0.5)->share, 0.08, 1e-12);
    // A run from the start again: nothing of the last one is kept.
    w.row(0, 0.0, 0.0, 0.0);
    w.row(20, 4.0, 1.0, 1.0);
    EXPECT_FALSE(w.worst(0.5));
    // A column of zeros: nothing to tell.
    DriveLag none;
    none.row(0, 0.0, 0.0, 3.0);
    none.row(20, 1.0, 0.0, 3.0);
    EXPECT_FALSE(none.worst(0.5));
}
