#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "core/periodic.hpp"

using namespace tessalume::core;

TEST(PeriodicLaplacian, ConstantFieldGivesZero) {
    const std::vector<double> v(4 * 3 * 5, -1.5);
    for (double r : periodic_laplacian_3d(v, 4, 3, 5, 2.0, 3.0, 0.5)) EXPECT_EQ(r, 0.0);
}

TEST(PeriodicLaplacian, NeighboursWrapAroundEveryAxis) {
    // A single 1 at (0, 0, 0) of a 4 x 3 x 5 grid: its wrap-around neighbours get the axis coefficient.
    std::vector<double> v(60, 0.0);
    v[0] = 1.0;
    const auto r = periodic_laplacian_3d(v, 4, 3, 5, 2.0, 3.0, 5.0);
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return r[i + 4 * (j + 3 * k)]; };
    EXPECT_EQ(at(0, 0, 0), -2.0 * (2.0 + 3.0 + 5.0));
    EXPECT_EQ(at(1, 0, 0), 2.0);
    EXPECT_EQ(at(3, 0, 0), 2.0);
    EXPECT_EQ(at(0, 1, 0), 3.0);
    EXPECT_EQ(at(0, 2, 0), 3.0);
    EXPECT_EQ(at(0, 0, 1), 5.0);
    EXPECT_EQ(at(0, 0, 4), 5.0);
    EXPECT_EQ(at(2, 1, 2), 0.0);
}

TEST(PeriodicLaplacian, SinglePlaneHasNoZTerm) {
    std::vector<double> v = {1, 2, 3, 4, 5, 6};  // 3 x 2 x 1
    const auto a = periodic_laplacian_3d(v, 3, 2, 1, 1.0, 1.0, 1e300);
    const auto b = periodic_laplacian_3d(v, 3, 2, 1, 1.0, 1.0, 0.0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[0], ((2.0 - 2.0) + 3.0) + ((4.0 - 2.0) + 4.0));
}

TEST(PeriodicGhostLayers, RefreshAndCombinedUse) {
    // Interior 1.0, 2.0 of a two-point periodic domain.
    std::vector<double> v = {0.0, 1.0, 2.0, 0.0};
    apply_periodic_ghost_layers(v, 4, 1, 1);
    EXPECT_EQ(v, (std::vector<double>{2.0, 1.0, 2.0, 1.0}));
    const auto r = periodic_laplacian_3d(v, 4, 1, 1, 1.0, 1.0, 1.0);
    EXPECT_EQ(r[1], 2.0);
    EXPECT_EQ(r[2], -2.0);

    // Size 2 changes nothing; size 3 copies the middle layer to both ends.
    std::vector<double> two = {5.0, 6.0};
    apply_periodic_ghost_layers(two, 2, 1, 1);
    EXPECT_EQ(two, (std::vector<double>{5.0, 6.0}));
    std::vector<double> col = {1.0, 2.0, 3.0};  // 1 x 3 x 1
    apply_periodic_ghost_layers(col, 1, 3, 1);
    EXPECT_EQ(col, (std::vector<double>{2.0, 2.0, 2.0}));
}

TEST(PeriodicGhostLayers, CornersTakeTheirPeriodicImage) {
    // 4 x 4 x 4 with a 2 x 2 x 2 interior holding 1..8: every point afterwards equals the interior
    // point at ((i-1) mod 2 + 1, ...).
    std::vector<double> v(64, -1.0);
    auto idx = [](std::size_t i, std::size_t j, std::size_t k) { return i + 4 * (j + 4 * k); };
    double n = 1.0;
    for (std::size_t k = 1; k <= 2; ++k)
        for (std::size_t j = 1; j <= 2; ++j)
            for (std::size_t i = 1; i <= 2; ++i) v[idx(i, j, k)] = n++;
    apply_periodic_ghost_layers(v, 4, 4, 4);
    auto image = [](std::size_t a) { return (a + 1) % 2 + 1; };
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_EQ(v[idx(i, j, k)], v[idx(image(i), image(j), image(k))]) << i << j << k;
}

TEST(Periodic, ShortArraysAndHugeSizesAreRefused) {
    std::vector<double> v(11, 0.0);
    EXPECT_THROW(periodic_laplacian_3d(v, 3, 2, 2, 1, 1, 1), Panic);
    EXPECT_THROW(apply_periodic_ghost_layers(v, 3, 2, 2), Panic);
    EXPECT_THROW(apply_periodic_ghost_layers(v, SIZE_MAX, 2, 2), Panic);
    std::vector<double> none;
    EXPECT_THROW(periodic_laplacian_3d(none, std::size_t{1} << 63, 0, 1, 1, 1, 1), Panic);
    // Sizes of 0 compute and copy nothing.
    EXPECT_TRUE(periodic_laplacian_3d(none, 0, 5, 5, 1, 1, 1).empty());
    apply_periodic_ghost_layers(none, 5, 0, 5);
}

// An axis of two points is all ghost layers; one of one point carries none, and three points hold one
// point of the domain. The first such axis in the order given is named.
TEST(PeriodicAxes, AnAxisOfTwoPointsHoldsNoDomain) {
    struct Case {
        std::size_t nx, ny, nz;
        const char* named;  // nullptr: no warning
    };
    for (const Case& c : {Case{2, 4, 4, "nx"}, Case{4, 2, 4, "ny"}, Case{4, 4, 2, "nz"}, Case{2, 2, 2, "nx"},
                          Case{3, 2, 1, "ny"}, Case{1, 5, 1, nullptr}, Case{3, 3, 3, nullptr},
                          Case{96, 96, 1, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny) + " x " + std::to_string(c.nz));
        const auto text = axis_without_interior({{"nx", c.nx}, {"ny", c.ny}, {"nz", c.nz}});
        if (!c.named) {
            EXPECT_FALSE(text) << *text;
            continue;
        }
        const std::string k = c.named;
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "Grid " + k + " = 2 holds no cell between the periodic ghost layers: the periodic domain is " +
                             k + " - 2 = 0 cells wide, so the run evolves no part of it and every value it writes is "
                             "a ghost layer's; use " + k + " >= 3 to give it a domain");
    }
}
