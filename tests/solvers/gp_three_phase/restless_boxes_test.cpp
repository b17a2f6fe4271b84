// The boxes of a start where phases meet: every cell whose order parameters are not a fixed point of the
// step lies inside one with its margin, and cells far apart get boxes of their own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/grand_potential/three_phase/restless_boxes.hpp"

namespace tessalume::three_phase {
namespace {

struct Mark {
    std::size_t i, j;
    double a, b, g, mu;
};

// A 200 x 100 alpha matrix at mu = 0.5 with the marked cells set.
ThreePhaseFields matrix_with(const std::vector<Mark>& marks) {
    const core::Field3D one = core::Field3D::zeros(200, 100, 1, 1.0, 1.0, 1.0);
    ThreePhaseFields f{one, one, one, one, one, one, one, one, one, one, one};
    std::fill(f.eta_alpha.data.begin(), f.eta_alpha.data.end(), 1.0);
    std::fill(f.mu.data.begin(), f.mu.data.end(), 0.5);
    for (const Mark& m : marks) {
        const std::size_t q = m.i + 200 * m.j;
        f.eta_alpha.data[q] = m.a, f.eta_beta.data[q] = m.b, f.eta_gamma.data[q] = m.g, f.mu.data[q] = m.mu;
    }
    return f;
}

TEST(ThreePhaseRestlessBoxes, EveryMovingCellLiesInsideABoxWithItsMargin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string what;
        std::vector<Mark> marks;
        std::size_t margin;
        std::size_t boxes;
    };
    const std::vector<Case> cases{
        {"all at rest", {}, 10, 0},
        {"one interface cell", {{100, 50, 0.5, 0.5, 0.0, 0.5}}, 10, 1},
        {"a whole beta cell in alpha", {{100, 50, 0.0, 1.0, 0.0, 0.5}}, 10, 1},
        {"mu alone", {{100, 50, 1.0, 0.0, 0.0, 0.51}}, 10, 0},
        {"not a number", {{100, 50, nan, 0.0, 0.0, 0.5}}, 10, 1},
        {"two far apart", {{20, 20, 0.5, 0.5, 0.0, 0.5}, {180, 80, 0.5, 0.0, 0.5, 0.5}}, 10, 2},
        {"two within two margins", {{60, 50, 0.5, 0.5, 0.0, 0.5}, {100, 50, 0.5, 0.5, 0.0, 0.5}}, 20, 1},
        {"at the grid's corners", {{0, 0, 0.5, 0.5, 0.0, 0.5}, {199, 99, 0.5, 0.5, 0.0, 0.5}}, 10, 2},
        {"a margin beyond the grid", {{20, 20, 0.5, 0.5, 0.0, 0.5}}, 500, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ThreePhaseFields f = matrix_with(c.marks);
        const std::vector<CellBox> boxes = restless_boxes(f, c.margin);
        ASSERT_EQ(boxes.size(), c.boxes);
        for (std::size_t x = 0; x < boxes.size(); ++x) {
            EXPECT_LT(boxes[x].i0, boxes[x].i1);
            EXPECT_LE(boxes[x].i1, 200u);
            EXPECT_LE(boxes[x].j1, 100u);
            for (std::size_t y = x + 1; y < boxes.size(); ++y) {
                const bool apart = boxes[x].i1 <= boxes[y].i0 || boxes[y].i1 <= boxes[x].i0 ||
                                   boxes[x].j1 <= boxes[y].j0 || boxes[y].j1 <= boxes[x].j0;
                EXPECT_TRUE(apart);
            }
        }
        // Each cell not at rest (the marks and their neighbours) with its margin, within the grid.
        for (std::size_t j = 0; j < 100; ++j) {
            for (std::size_t i = 0; i < 200; ++i) {
                if (at_rest(f, i, j)) continue;
                const CellBox need{i - std::min(i, c.margin), std::min<std::size_t>(200, i + c.margin + 1),
                                   j - std::min(j, c.margin), std::min<std::size_t>(100, j + c.margin + 1)};
                const bool inside = std::ranges::any_of(boxes, [&](const CellBox& b) {
                    return b.i0 <= need.i0 && need.i1 <= b.i1 && b.j0 <= need.j0 && need.j1 <= b.j1;
                });
                EXPECT_TRUE(inside) << "cell " << i << ", " << j;
            }
        }
        if (c.margin >= 200) {
            EXPECT_EQ(boxes[0], (CellBox{0, 200, 0, 100}));
        }
    }
    // The grid's borders hold a whole phase at rest: a beta half beside an alpha half moves only
    // where they meet.
    ThreePhaseFields halves = matrix_with({});
    for (std::size_t j = 0; j < 100; ++j) {
        for (std::size_t i = 100; i < 200; ++i) halves.eta_alpha.data[i + 200 * j] = 0.0, halves.eta_beta.data[i + 200 * j] = 1.0;
    }
    const std::vector<CellBox> seam = restless_boxes(halves, 5);
    ASSERT_EQ(seam.size(), 1u);
    EXPECT_LT(seam[0].i1 - seam[0].i0, 130u);
    EXPECT_EQ(seam[0].j1 - seam[0].j0, 100u);
}

}  // namespace
}  // namespace tessalume::three_phase
