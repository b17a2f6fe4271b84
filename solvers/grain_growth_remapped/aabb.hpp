// Bounding boxes of grains in voxel index coordinates: the tight box of a grain's voxels, the box
// expanded by a relative and an absolute margin, and a subdivision into at most eight re-tightened
// leaf boxes, so that a large irregular grain is not represented by one huge box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tessalume::grain_growth_remapped {

using Vec3 = std::array<double, 3>;

// The copy of one leaf node kept in the root's list.
struct LeafBox {
    Vec3 expanded_min{};
    Vec3 expanded_max{};
    Vec3 box_center{};
    Vec3 half_extents{};
};

struct GrainAabb {
    std::vector<LeafBox> leaf_boxes;  // only a root carries it, after collect_leaf_boxes
    Vec3 tight_min{};
    Vec3 tight_max{};
    double epsilon_r = 0.0;
    double epsilon_a = 0.0;
    Vec3 box_center{};
    Vec3 half_extents{};
    Vec3 expanded_min{};
    Vec3 expanded_max{};
    std::unique_ptr<GrainAabb> left_child;   // lower half after a split
    std::unique_ptr<GrainAabb> right_child;  // upper half after a split
    std::uint32_t split_depth = 0;

    // A box with the start values: tight_min = (nx, ny, nz), tight_max = (-1, -1, -1), derived boxes
    // computed from them.
    static GrainAabb empty(std::size_t nx, std::size_t ny, std::size_t nz, double epsilon_r, double epsilon_a);

    // Recomputes box_center, half_extents and the expanded box from the tight box and the margins.
    void update_expanded();

    GrainAabb() = default;
    GrainAabb(GrainAabb&&) = default;
    GrainAabb& operator=(GrainAabb&&) = default;
    // A deep copy (children included).
    GrainAabb clone() const;
};

// One root box per grain 0 .. n-1 from the voxels whose identity is that grain; no children.
std::vector<GrainAabb> compute_grain_aabbs(std::span<const std::int32_t> identity, std::size_t nx, std::size_t ny,
                                           std::size_t nz, std::size_t n, double epsilon_r, double epsilon_a);

struct TightBounds {
    Vec3 min{};
    Vec3 max{};
    bool found = false;
};

// The tight bounds of the voxels of `grain` inside the box [lower, upper] (clamped to the grid; the lower
// corner rounded down, the upper one up).
TightBounds scan_tight_bounds(std::span<const std::int32_t> identity, const Vec3& lower, const Vec3& upper,
                              std::int32_t grain, std::size_t nx, std::size_t ny, std::size_t nz);

// Rebuilds the subtree of `node`: nodes of depth 0, 1 and 2 split their tight box in two along the longest
// axis and keep a re-tightened child for each half holding voxels of the grain.
void subdivide_grain_aabb(std::span<const std::int32_t> identity, GrainAabb& node, std::int32_t grain, std::size_t nx,
                          std::size_t ny, std::size_t nz, double epsilon_r, double epsilon_a);

// Appends the leaves (nodes deeper than 2) of the subtree, depth first, left before right.
void collect_leaf_boxes(const GrainAabb& node, std::vector<LeafBox>& out);

// The whole chain for grains 0 .. n-1: tight boxes, subdivision and each root's leaf list.
std::vector<GrainAabb> build_grain_boxes(std::span<const std::int32_t> identity, std::size_t nx, std::size_t ny,
                                         std::size_t nz, std::size_t n, double epsilon_r, double epsilon_a);

}  // namespace tessalume::grain_growth_remapped
