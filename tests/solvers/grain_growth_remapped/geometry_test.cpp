// Grain boxes and their subdivision, the collision graph under the periodic minimum image, greedy
// colouring (fresh and keeping previous colours), the colour check, and the two remapping helpers (identity
// rebuild, value transfer).
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"
#include "core/rng.hpp"

#include "solvers/grain_growth_remapped/aabb.hpp"
#include "solvers/grain_growth_remapped/collision.hpp"
#include "solvers/grain_growth_remapped/color_filling.hpp"
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"
#include "solvers/grain_growth_remapped/remapping.hpp"

using namespace tessalume::grain_growth_remapped;
using testing::ElementsAre;

namespace {

// An identity map of nx*ny*nz voxels, all -1 but the listed (x, y, z) -> grain entries.
std::vector<std::int32_t> map_of(std::size_t nx, std::size_t ny, std::size_t nz,
                                 std::initializer_list<std::array<std::size_t, 4>> voxels) {
    std::vector<std::int32_t> m(nx * ny * nz, -1);
    for (const auto& v : voxels) m[v[0] + nx * (v[1] + ny * v[2])] = static_cast<std::int32_t>(v[3]);
    return m;
}

CollisionGraph graph_of(std::size_t n, std::initializer_list<std::pair<std::size_t, std::size_t>> edges) {
    CollisionGraph g(n);
    for (auto [i, j] : edges) {
        g[i].push_back(static_cast<std::uint32_t>(j));
        g[j].push_back(static_cast<std::uint32_t>(i));
    }
    for (auto& row : g) std::sort(row.begin(), row.end());
    return g;
}

TEST(Boxes, EmptyGrainKeepsInvertedBoxAndHasNoLeaves) {
    const auto id = map_of(4, 3, 2, {{1, 1, 1, 0}});
    auto roots = build_grain_boxes(id, 4, 3, 2, 2, 1.5, 5.0);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[1].tight_min, (Vec3{4, 3, 2}));
    EXPECT_EQ(roots[1].tight_max, (Vec3{-1, -1, -1}));
    EXPECT_TRUE(roots[1].leaf_boxes.empty());
    EXPECT_FALSE(roots[1].left_child);
    EXPECT_FALSE(roots[1].right_child);
    // Identity values that are not grains (-1, beyond n) count for nothing.
    const auto stray = map_of(4, 3, 2, {{0, 0, 0, 7}});
    EXPECT_EQ(compute_grain_aabbs(stray, 4, 3, 2, 2, 1.5, 5.0)[0].tight_max, (Vec3{-1, -1, -1}));
}

TEST(Boxes, SingleVoxelGrainEndsWithEightIdenticalLeaves) {
    const auto id = map_of(8, 8, 8, {{2, 5, 3, 0}});
    auto roots = build_grain_boxes(id, 8, 8, 8, 1, 1.5, 2.0);
    const GrainAabb& r = roots[0];
    EXPECT_EQ(r.tight_min, (Vec3{2, 5, 3}));
    EXPECT_EQ(r.half_extents, (Vec3{2, 2, 2}));
    ASSERT_EQ(r.leaf_boxes.size(), 8u);
    for (const LeafBox& leaf : r.leaf_boxes) {
        EXPECT_EQ(leaf.box_center, (Vec3{2, 5, 3}));
        EXPECT_EQ(leaf.half_extents, (Vec3{2, 2, 2}));
        EXPECT_EQ(leaf.expanded_min, (Vec3{0, 3, 1}));
        EXPECT_EQ(leaf.expanded_max, (Vec3{4, 7, 5}));
    }
}

TEST(Boxes, SplitAxisTiesGoToXAndChildrenAreRetightened) {
    // An L-shaped grain in a 5x5 plane: (0..4, 0) and (0, 0..4). Equal extents: split on x at 2.
    std::vector<std::int32_t> id(25, -1);
    for (std::size_t k = 0; k < 5; ++k) id[k] = 0, id[5 * k] = 0;
    GrainAabb root = std::move(compute_grain_aabbs(id, 5, 5, 1, 1, 1.0, 0.0)[0]);
    EXPECT_EQ(root.expanded_min, (Vec3{0, 0, 0}));
    EXPECT_EQ(root.expanded_max, (Vec3{4, 4, 0}));
    subdivide_grain_aabb(id, root, 0, 5, 5, 1, 1.0, 0.0);
    ASSERT_TRUE(root.left_child && root.right_child);
    EXPECT_EQ(root.left_child->tight_min, (Vec3{0, 0, 0}));
    EXPECT_EQ(root.left_child->tight_max, (Vec3{2, 4, 0}));
    EXPECT_EQ(root.right_child->tight_min, (Vec3{2, 0, 0}));
    EXPECT_EQ(root.right_child->tight_max, (Vec3{4, 0, 0}));
    EXPECT_EQ(root.left_child->split_depth, 1u);
    std::vector<LeafBox> leaves;
    collect_leaf_boxes(root, leaves);
    EXPECT_LE(leaves.size(), 8u);
    EXPECT_GE(leaves.size(), 2u);
    // The leaves cover exactly the grain's voxels and nothing far from them.
    for (const LeafBox& l : leaves) {
        EXPECT_TRUE(l.box_center[0] <= 2.0 || l.box_center[1] == 0.0);
    }
}

TEST(Boxes, TightScanClampsAndRounds) {
    const auto id = map_of(6, 1, 1, {{1, 0, 0, 3}, {4, 0, 0, 3}});
    auto all = scan_tight_bounds(id, {-5, -1, -1}, {99, 9, 9}, 3, 6, 1, 1);
    ASSERT_TRUE(all.found);
    EXPECT_EQ(all.min[0], 1.0);
    EXPECT_EQ(all.max[0], 4.0);
    auto low = scan_tight_bounds(id, {0, 0, 0}, {2.5, 0, 0}, 3, 6, 1, 1);  // 2.5 rounds up to 3
    ASSERT_TRUE(low.found);
    EXPECT_EQ(low.max[0], 1.0);
    EXPECT_FALSE(scan_tight_bounds(id, {2.0, 0, 0}, {3.0, 0, 0}, 3, 6, 1, 1).found);
    EXPECT_TRUE(scan_tight_bounds(id, {3.5, 0, 0}, {3.6, 0, 0}, 3, 6, 1, 1).found);  // 3 .. 4
}

TEST(Collision, PeriodicMinimumImageAndEquality) {
    // Single-voxel grains at x = 0 and x = 9 of a 10-long axis are 1 apart across the boundary.
    const auto id = map_of(10, 4, 1, {{0, 1, 0, 0}, {9, 1, 0, 1}});
    EXPECT_EQ(build_collision_graph(build_grain_boxes(id, 10, 4, 1, 2, 1.5, 0.5), 10, 4, 1), graph_of(2, {{0, 1}}));
    EXPECT_EQ(build_collision_graph(build_grain_boxes(id, 10, 4, 1, 2, 1.5, 0.49), 10, 4, 1), graph_of(2, {}));
    // Centre distance equal to the sum of half extents on every axis still collides.
    LeafBox a{{}, {}, {1, 1, 1}, {1, 1, 1}};
    LeafBox b{{}, {}, {3, 3, 3}, {1, 1, 1}};
    EXPECT_TRUE(leaf_boxes_overlap(a, b, {100, 100, 100}));
    b.box_center = {3, 3, 3.0000001};
    EXPECT_FALSE(leaf_boxes_overlap(a, b, {100, 100, 100}));
    // A grain without leaves collides with nothing.
    const auto one = map_of(10, 4, 1, {{0, 1, 0, 0}});
    EXPECT_EQ(build_collision_graph(build_grain_boxes(one, 10, 4, 1, 3, 1.5, 50.0), 10, 4, 1), graph_of(3, {}));
    EXPECT_TRUE(build_collision_graph({}, 10, 4, 1).empty());
}

TEST(Collision, LeavesSharingACentreKeepTheirOwnExtents) {
    // Grain 0 has two leaves about one centre; only the wider one reaches grain 1. Sixteen spread-out grains
    // with wider leaves keep both of grain 0's leaves among the ones the cells sort.
    auto grain = [](std::initializer_list<std::pair<Vec3, double>> leaves) {
        GrainAabb g;
        for (const auto& [centre, half] : leaves) g.leaf_boxes.push_back(LeafBox{{}, {}, centre, {half, half, 0.5}});
        return g;
    };
    std::vector<GrainAabb> roots;
    roots.push_back(grain({{{500, 500, 0}, 1.0}, {{500, 500, 0}, 9.0}}));
    roots.push_back(grain({{{510, 500, 0}, 1.0}}));
    for (std::size_t f = 0; f < 16; ++f) {
        const double x = 50.0 + 100.0 * static_cast<double>(f % 4), y = 50.0 + 100.0 * static_cast<double>(f / 4);
        roots.push_back(grain({{{x, y, 0}, 20.0}}));
    }
    const CollisionGraph graph = build_collision_graph(roots, 1000, 1000, 1);
    EXPECT_THAT(graph[0], ElementsAre(1u));
    EXPECT_THAT(graph[1], ElementsAre(0u));
}

TEST(Colouring, GreedyByDegree) {
    EXPECT_TRUE(greedy_coloring({}).empty());
    EXPECT_THAT(greedy_coloring(graph_of(1, {})), ElementsAre(0u));
    EXPECT_THAT(greedy_coloring(graph_of(4, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}})), ElementsAre(0u, 1u, 2u, 3u));
    EXPECT_THAT(greedy_coloring(graph_of(4, {{3, 0}, {3, 1}, {3, 2}})), ElementsAre(1u, 1u, 1u, 0u));
    // Path 0-1-2-3: 1 and 2 (degree 2) first, then 0 and 3.
    EXPECT_THAT(greedy_coloring(graph_of(4, {{0, 1}, {1, 2}, {2, 3}})), ElementsAre(1u, 0u, 1u, 0u));
}

TEST(Colouring, KeepingPreviousColours) {
    struct Case {
        const char* what;
        CollisionGraph graph;
        std::vector<std::uint64_t> previous, want;
    };
    const Case cases[] = {
        {"no collision: every colour stays, gaps and all", graph_of(3, {}), {4, 2, 4}, {4, 2, 4}},
        {"valid before: nothing moves", graph_of(4, {{0, 1}, {1, 2}, {2, 3}}), {3, 0, 3, 1}, {3, 0, 3, 1}},
        // Grains 1 and 2 had colour 0 and now collide: grain 1 (degree 3) keeps it, grain 2 takes the
        // smallest colour that neither of its neighbours holds.
        {"collision: the higher degree keeps", graph_of(4, {{0, 1}, {1, 2}, {1, 3}, {2, 3}}), {1, 0, 0, 2}, {1, 0, 1, 2}},
        // Equal degrees: the lower grain number keeps.
        {"tie: lower grain keeps", graph_of(2, {{0, 1}}), {0, 0}, {0, 1}},
        // Grains beyond the previous mapping are coloured afresh.
        {"new grains", graph_of(3, {{0, 2}, {1, 2}}), {0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(coloring_keeping(c.graph, c.previous), c.want);
    }
    // With no previous colours it is the greedy colouring.
    const CollisionGraph star = graph_of(4, {{3, 0}, {3, 1}, {3, 2}});
    EXPECT_EQ(coloring_keeping(star, {}), greedy_coloring(star));
}

TEST(Colouring, CheckWritesSummaryAndRefusesTooManyColours) {
    const std::vector<std::uint64_t> mapping{0, 1, 0, 2};
    testing::internal::CaptureStderr();
    auto ok = check_color_mapping(mapping, 3, "initialization");
    auto bad = check_color_mapping(mapping, 2, "remapping at step 300");
    auto empty = check_color_mapping({}, 0, "initialization");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "Color value 2 exceeds MAX_NUM_ETA (2) during remapping at step 300. Colors needed: 3. Increase MAX_NUM_ETA.");
    EXPECT_FALSE(empty);
    EXPECT_EQ(err,
              "  Color mapping: 3 colors used, max = 2 (limit: 2)\n"
              "  Color mapping: 3 colors used, max = 2 (limit: 1)\n"
              "  Color mapping: 0 colors used, max = 0 (limit: -1)\n");
}

TEST(Colouring, ColourFieldMarksUncoveredVoxels) {
    const std::vector<std::int32_t> id{-1, 0, 1, 2, 5};
    EXPECT_THAT(grain_color_field(id, std::vector<std::uint64_t>{3, 1, 7}, 4, 5, 1, 1), ElementsAre(-1, 3, 1, -1, -1));
}

// ---------------------------------------------------------------------------------------------------------
// Remapping helpers

GrainAabb root_with_leaf(double lo, double hi, std::size_t ny = 1, std::size_t nz = 1) {
    GrainAabb r;
    LeafBox leaf;
    leaf.expanded_min = {lo, 0, 0};
    leaf.expanded_max = {hi, static_cast<double>(ny), static_cast<double>(nz)};
    r.leaf_boxes.push_back(leaf);
    return r;
}

TEST(Rebuild, RangeRoundsUpExcludesUpperAndWraps) {
    const std::size_t n = 10;
    const std::vector<std::vector<double>> one_field{std::vector<double>(n, 1.0)};
    std::vector<GrainAabb> roots;
    roots.push_back(root_with_leaf(2.5, 7.5));
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0}, one_field, n, 1, 1),
                ElementsAre(-1, -1, -1, 0, 0, 0, 0, 0, -1, -1));
    roots[0] = root_with_leaf(2.0, 7.0);
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0}, one_field, n, 1, 1),
                ElementsAre(-1, -1, 0, 0, 0, 0, 0, -1, -1, -1));
    roots[0] = root_with_leaf(-2.0, 1.0);  // -2, -1 wrap to 8, 9
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0}, one_field, n, 1, 1),
                ElementsAre(0, -1, -1, -1, -1, -1, -1, -1, 0, 0));
    roots[0] = root_with_leaf(-1e12, 1e12);  // far wider than the grid: every voxel once
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0}, one_field, n, 1, 1),
                testing::Each(0));
    roots[0] = root_with_leaf(3.0, 2.0);  // inverted: skipped
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0}, one_field, n, 1, 1), testing::Each(-1));
}

TEST(Rebuild, DominantColourDecides) {
    // Fields at voxels 0..4: (0,0) below threshold; (0.5,0.5) tie -> field 0; (0.2,0.7) field 1; (0.9,0) field 0;
    // (1e-10, 0) not above the threshold.
    const std::vector<std::vector<double>> etas{{0.0, 0.5, 0.2, 0.9, 1e-10}, {0.0, 0.5, 0.7, 0.0, 0.0}};
    std::vector<GrainAabb> roots;
    roots.push_back(root_with_leaf(0, 5));  // grain 0, colour 0
    roots.push_back(root_with_leaf(0, 5));  // grain 1, colour 1
    roots.push_back(root_with_leaf(3, 4));  // grain 2, colour 0: takes voxel 3 from grain 0
    roots.push_back(root_with_leaf(0, 5));  // grain 3: beyond the mapping
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{0, 1, 0}, etas, 5, 1, 1),
                ElementsAre(-1, 0, 1, 2, -1));
    // A colour without a field is skipped.
    EXPECT_THAT(rebuild_grain_identity(roots, std::vector<std::uint64_t>{2, 5, 2}, etas, 5, 1, 1), testing::Each(-1));
}

TEST(Rebuild, OverlappingClaimsGoToTheHighestGrainOnAnyWorkerCount) {
    // A 3-D grid large enough for the pool, grains of one to three leaves that overlap, wrap around
    // every axis or are inverted, colours with and without a field; against claims made one grain
    // after another, each overwriting the last.
    const std::size_t nx = 40, ny = 32, nz = 16, fields = 4, grains = 40;
    auto rng = tessalume::core::SeededRng::from_seed_u64(11);
    std::vector<std::vector<double>> etas(fields, std::vector<double>(nx * ny * nz));
    for (auto& f : etas) {
        for (double& v : f) v = rng.below(3) == 0 ? 0.0 : rng.next_f64();
    }
    std::vector<GrainAabb> roots(grains);
    std::vector<std::uint64_t> colours(grains - 3);  // the last grains have no colour
    const double sizes[3] = {double(nx), double(ny), double(nz)};
    for (std::size_t g = 0; g < grains; ++g) {
        if (g < colours.size()) colours[g] = rng.below(fields + 1);
        for (std::uint64_t l = 0, leaves = 1 + rng.below(3); l < leaves; ++l) {
            LeafBox leaf;
            for (std::size_t a = 0; a < 3; ++a) {
                leaf.expanded_min[a] = (rng.next_f64() * 1.4 - 0.2) * sizes[a];
                leaf.expanded_max[a] = leaf.expanded_min[a] + (rng.next_f64() * 0.6 - 0.05) * sizes[a];
            }
            roots[g].leaf_boxes.push_back(leaf);
        }
    }
    std::vector<std::int32_t> want(nx * ny * nz, -1);
    auto covered = [](double lo, double hi, std::size_t n) {
        std::vector<std::size_t> out;
        for (double c = std::ceil(lo); c < std::ceil(hi) && out.size() < n; c += 1.0) {
            out.push_back(static_cast<std::size_t>(std::fmod(std::fmod(c, double(n)) + double(n), double(n))));
        }
        return out;
    };
    for (std::size_t g = 0; g < colours.size(); ++g) {
        for (const LeafBox& leaf : roots[g].leaf_boxes) {
            for (std::size_t z : covered(leaf.expanded_min[2], leaf.expanded_max[2], nz))
                for (std::size_t y : covered(leaf.expanded_min[1], leaf.expanded_max[1], ny))
                    for (std::size_t x : covered(leaf.expanded_min[0], leaf.expanded_max[0], nx)) {
                        const std::size_t v = x + nx * (y + ny * z);
                        std::size_t best = 0;
                        for (std::size_t k = 1; k < fields; ++k) best = etas[k][v] > etas[best][v] ? k : best;
                        if (etas[best][v] > kDominanceThreshold && best == colours[g]) want[v] = std::int32_t(g);
                    }
        }
    }
    ASSERT_GT(std::count_if(want.begin(), want.end(), [](std::int32_t g) { return g >= 0; }), 2000);
    for (std::size_t workers : {1, 3}) {
        tessalume::core::ScopedWorkerCount scoped(workers);
        EXPECT_EQ(rebuild_grain_identity(roots, colours, etas, nx, ny, nz), want) << workers << " workers";
    }
}

TEST(Transfer, MovesRecolouredGrainsWhereTheirPreviousAndNewBoxesMeet) {
    // Grain 0 moves from colour 2 to colour 5; grain 1 keeps colour 0.
    std::vector<std::vector<double>> etas(6, std::vector<double>(5, 0.0));
    etas[2] = {0.3, 0.8, 0.9, 0.1, 0.4};
    etas[5] = {0.6, 0.2, 0.0, 0.0, 0.0};
    etas[0] = {0.0, 0.0, 0.0, 1.0, 0.0};
    const std::vector<std::uint64_t> old_colours{2, 0}, new_colours{5, 0};
    auto boxes = [](double lo0, double hi0) {
        std::vector<GrainAabb> roots;
        roots.push_back(root_with_leaf(lo0, hi0));
        roots.push_back(root_with_leaf(3, 4));
        return roots;
    };
    struct Case {
        double prev_lo, prev_hi, new_lo, new_hi;
        std::vector<double> field2, field5;
    };
    const Case cases[] = {
        // Both boxes on voxels 1 and 2: the values there move, joining the 0.2 that field 5 held at 1
        // (no grain's), everything else stays.
        {1, 3, 1, 3, {0.3, 0.0, 0.0, 0.1, 0.4}, {0.6, 1.0, 0.9, 0.0, 0.0}},
        // Previous boxes on 0 .. 3, new ones on 1 .. 4: voxels 1 .. 3 move.
        {0, 4, 1, 5, {0.3, 0.0, 0.0, 0.0, 0.4}, {0.6, 1.0, 0.9, 0.1, 0.0}},
        // A grain without new boxes (no voxels left) moves nothing.
        {0, 5, 3, 2, etas[2], etas[5]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prev_lo);
        const auto before = boxes(c.prev_lo, c.prev_hi), after = boxes(c.new_lo, c.new_hi);
        std::vector<std::vector<double>> scratch(6, std::vector<double>(5, 7.0));
        transfer_eta_values(before, after, old_colours, new_colours, etas, scratch, 5, 1, 1);
        EXPECT_THAT(scratch[2], testing::ElementsAreArray(c.field2));
        EXPECT_THAT(scratch[5], testing::ElementsAreArray(c.field5));
        EXPECT_THAT(scratch[0], ElementsAre(0.0, 0.0, 0.0, 1.0, 0.0));
        EXPECT_THAT(scratch[1], testing::Each(0.0));
        // The same move done in the fields themselves.
        std::vector<std::vector<double>> in_place = etas;
        std::vector<std::span<double>> fields(in_place.begin(), in_place.end());
        move_recoloured_values(before, after, old_colours, new_colours, fields, 5, 1, 1);
        EXPECT_EQ(in_place, scratch);
    }
}

TEST(Transfer, SumOfTheFieldsKeptAtEveryVoxel) {
    // A line of 8 voxels, fields 0 .. 2. Grain 0 moves from field 0 to field 1 over voxels 1 .. 4 (its
    // previous and new boxes); what else field 1 holds there belongs to no grain whose new boxes meet
    // grain 0's, so nothing in the graph keeps it apart from the move. Values are binary fractions, so
    // the sums compare exactly.
    struct Grain {
        double prev_lo, prev_hi, new_lo, new_hi;
        std::uint64_t from, to;
    };
    struct Case {
        const char* what;
        std::vector<Grain> grains;  // grain 0 first
        std::vector<std::vector<double>> fields;
        std::vector<double> field1;  // after the move
    };
    const std::vector<double> grain0{0.0, 0.25, 1.0, 1.0, 0.5, 0.0, 0.0, 0.0};
    const Case cases[] = {
        {"tail of a grain of the new field whose boxes stay clear of the mover's",
         {{1, 5, 1, 5, 0, 1}, {6, 8, 6, 8, 1, 1}},
         {grain0, {0.0, 0.0, 0.0, 0.0, 0.125, 0.5, 1.0, 1.0}, std::vector<double>(8, 0.0)},
         {0.0, 0.25, 1.0, 1.0, 0.625, 0.5, 1.0, 1.0}},
        {"remains of a grain that has no voxels left",
         {{1, 5, 1, 5, 0, 1}, {2, 4, 3, 2, 1, 0}},
         {grain0, {0.0, 0.0, 0.0, 0.0625, 0.0625, 0.0, 0.0, 0.0}, std::vector<double>(8, 0.0)},
         {0.0, 0.25, 1.0, 1.0625, 0.5625, 0.0, 0.0, 0.0}},
        {"tail that a grain leaving the new field leaves behind outside its own boxes",
         {{1, 5, 1, 5, 0, 1}, {5, 8, 6, 8, 1, 2}},
         {grain0, {0.0, 0.0, 0.0, 0.0, 0.25, 0.5, 1.0, 1.0}, std::vector<double>(8, 0.0)},
         {0.0, 0.25, 1.0, 1.0, 0.75, 0.5, 0.0, 0.0}},
        {"grains trading fields with tails in each other's region",
         {{1, 5, 1, 5, 0, 1}, {4, 8, 4, 8, 1, 0}},
         {{0.0, 0.25, 1.0, 1.0, 0.5, 0.125, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.125, 0.5, 1.0, 1.0, 0.0},
          std::vector<double>(8, 0.0)},
         {0.0, 0.25, 1.0, 1.125, 0.5, 0.0, 0.0, 0.0}},
    };
    auto sums = [](const std::vector<std::vector<double>>& f) {
        std::vector<double> out(f[0].size(), 0.0);
        for (const auto& field : f) {
            for (std::size_t v = 0; v < out.size(); ++v) out[v] += field[v];
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<GrainAabb> before, after;
        std::vector<std::uint64_t> old_colours, new_colours;
        for (const Grain& g : c.grains) {
            before.push_back(root_with_leaf(g.prev_lo, g.prev_hi));
            after.push_back(root_with_leaf(g.new_lo, g.new_hi));
            old_colours.push_back(g.from);
            new_colours.push_back(g.to);
        }
        std::vector<std::vector<double>> scratch(3, std::vector<double>(8, 0.0));
        transfer_eta_values(before, after, old_colours, new_colours, c.fields, scratch, 8, 1, 1);
        EXPECT_EQ(sums(scratch), sums(c.fields));
        EXPECT_EQ(scratch[1], c.field1);
    }
}

TEST(Transfer, GrainsTradingFieldsKeepBothProfiles) {
    // Grains 0 and 1 swap fields 0 and 1 over shared voxels 1 .. 3: each ends whole in the other field.
    const std::vector<std::vector<double>> etas{{0.0, 0.7, 0.5, 0.2, 0.0}, {0.0, 0.1, 0.5, 0.8, 0.0}};
    std::vector<GrainAabb> roots;
    roots.push_back(root_with_leaf(1, 4));
    roots.push_back(root_with_leaf(1, 4));
    std::vector<std::vector<double>> scratch(2, std::vector<double>(5, 0.0));
    transfer_eta_values(roots, roots, std::vector<std::uint64_t>{0, 1}, std::vector<std::uint64_t>{1, 0}, etas, scratch,
                        5, 1, 1);
    EXPECT_EQ(scratch[0], etas[1]);
    EXPECT_EQ(scratch[1], etas[0]);
}

}  // namespace
