/*
 * Builds per-grain bounding boxes in voxel index coordinates from an identity array that names the
 * grain of each voxel, laid out x fastest, then y, then z. compute_grain_aabbs finds every grain's
 * tight box in one pass over the rows, split into slices when grains are few. build_grain_boxes
 * then subdivides each root independently by rescanning halves of its tight box with
 * scan_tight_bounds, and stores the depth-3 nodes' boxes in the root's leaf_boxes. update_expanded
 * must run after any change to a tight box or margin, because the center, half extents and
 * expanded corners are derived from them.
 */
#include "solvers/grain_growth_remapped/aabb.hpp"

#include <algorithm>
#include <cmath>

#include "core/parallel.hpp"

namespace tessalume::grain_growth_remapped {

GrainAabb GrainAabb::empty(std::size_t nx, std::size_t ny, std::size_t nz, double epsilon_r, double epsilon_a) {
    GrainAabb b;
    // The inverted start box, with its minimum past the grid and its maximum below it, lets the
    // first voxel of a grain set both corners; a grain with no voxels keeps this box.
    b.tight_min = {static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz)};
    b.tight_max = {-1.0, -1.0, -1.0};
    b.epsilon_r = epsilon_r;
    b.epsilon_a = epsilon_a;
    b.update_expanded();
    return b;
}

void GrainAabb::update_expanded() {
    for (std::size_t a = 0; a < 3; ++a) {
        box_center[a] = (tight_min[a] + tight_max[a]) * 0.5;
        // The margin scales the half width, not the full width. Tight x from 2 to 6 with epsilon_r
        // = 1.5 and epsilon_a = 0.5 gives center 4, half extent 0.5 + 1.5 * 2 = 3.5 and an
        // expanded range of 0.5 to 7.5.
        half_extents[a] = epsilon_a + epsilon_r * ((tight_max[a] - tight_min[a]) * 0.5);
        expanded_min[a] = box_center[a] - half_extents[a];
        expanded_max[a] = box_center[a] + half_extents[a];
    }
}

// Written out member by member because the unique_ptr children make the type move-only; each child
// subtree is copied recursively.
GrainAabb GrainAabb::clone() const {
    GrainAabb b;
    b.leaf_boxes = leaf_boxes;
    b.tight_min = tight_min;
    b.tight_max = tight_max;
    b.epsilon_r = epsilon_r;
    b.epsilon_a = epsilon_a;
    b.box_center = box_center;
    b.half_extents = half_extents;
    b.expanded_min = expanded_min;
    b.expanded_max = expanded_max;
    if (left_child) b.left_child = std::make_unique<GrainAabb>(left_child->clone());
    if (right_child) b.right_child = std::make_unique<GrainAabb>(right_child->clone());
    b.split_depth = split_depth;
    return b;
}

std::vector<GrainAabb> compute_grain_aabbs(std::span<const std::int32_t> identity, std::size_t nx, std::size_t ny,
                                           std::size_t nz, std::size_t n, double epsilon_r, double epsilon_a) {
    std::vector<GrainAabb> boxes;
    boxes.reserve(n);
    for (std::size_t g = 0; g < n; ++g) boxes.push_back(GrainAabb::empty(nx, ny, nz, epsilon_r, epsilon_a));
    // Tight bounds per grain: smallest and largest coordinates along x, y, z. They are minima and maxima of
    // whole numbers, so slices of rows can be scanned side by side and combined in any order.
    using Bounds = std::vector<double>;  // 6 per grain: min x, y, z, max x, y, z
    // Each slice starts from the same start values as the boxes, so combining slices by min and
    // max gives the same result as one full scan.
    auto empty_bounds = [&] {
        Bounds b(6 * n);
        for (std::size_t g = 0; g < n; ++g) {
            for (std::size_t a = 0; a < 3; ++a) {
                b[6 * g + a] = boxes[g].tight_min[a];
                b[6 * g + 3 + a] = boxes[g].tight_max[a];
            }
        }
        return b;
    };
    const std::size_t rows = ny * nz;
    auto scan = [&](std::size_t row_lo, std::size_t row_hi) {
        Bounds b = empty_bounds();
        for (std::size_t r = row_lo; r < row_hi; ++r) {
            // Row r is y = r % ny and z = r / ny, so with ny = 10, row 23 is y = 3, z = 2; x comes
            // from the inner loop.
            const double c[3] = {0.0, static_cast<double>(r % ny), static_cast<double>(r / ny)};
            const std::size_t v0 = r * nx;
            if (v0 >= identity.size()) break;
            const std::size_t end = std::min(nx, identity.size() - v0);
            for (std::size_t x = 0; x < end; ++x) {
                const std::int32_t g = identity[v0 + x];
                if (g < 0 || static_cast<std::size_t>(g) >= n) continue;
                double* m = b.data() + 6 * static_cast<std::size_t>(g);
                const double p[3] = {static_cast<double>(x), c[1], c[2]};
                for (std::size_t a = 0; a < 3; ++a) {
                    if (p[a] < m[a]) m[a] = p[a];
                    if (p[a] > m[3 + a]) m[3 + a] = p[a];
                }
            }
        }
        return b;
    };
    // A slice's bounds are worth their set-up only when the grains are few against the voxels of a slice.
    constexpr std::size_t kSlices = 16;
    const std::size_t rows_per_slice = (rows + kSlices - 1) / kSlices;
    Bounds all;
    // Slices are used only when there is more than one row and there are at least 256 voxels per
    // grain. A 64^3 grid (4096 rows of 64) is sliced for up to 1024 grains.
    if (rows > 1 && n * kSlices * 16 <= nx * rows) {
        all = core::reduce_chunks(
            rows, rows_per_slice, Bounds{},
            [&](std::size_t lo, std::size_t hi) { return scan(lo, hi); },
            [&](Bounds acc, Bounds part) {
                if (acc.empty()) return part;
                for (std::size_t g = 0; g < n; ++g) {
                    for (std::size_t a = 0; a < 3; ++a) {
                        if (part[6 * g + a] < acc[6 * g + a]) acc[6 * g + a] = part[6 * g + a];
                        if (part[6 * g + 3 + a] > acc[6 * g + 3 + a]) acc[6 * g + 3 + a] = part[6 * g + 3 + a];
                    }
                }
                return acc;
            },
            nx);
    } else {
        all = scan(0, rows);
    }
    for (std::size_t g = 0; g < n; ++g) {
        for (std::size_t a = 0; a < 3; ++a) {
            boxes[g].tight_min[a] = all[6 * g + a];
            boxes[g].tight_max[a] = all[6 * g + 3 + a];
        }
        boxes[g].update_expanded();
    }
    return boxes;
}

namespace {

// Index range of one axis covered by [lo, hi], clamped to 0 .. n-1.
std::size_t lower_index(double lo, std::size_t n) {
    // lower_index rounds down and upper_index rounds up, both clamped to the grid. On n = 10, lo =
    // 2.5 and hi = 4.5 cover indices 2 to 5, and hi = 12 is cut to 9.
    const double last = static_cast<double>(n - 1);
    if (lo < 0.0) return 0;
    if (lo > last) return n - 1;
    return static_cast<std::size_t>(std::floor(lo));
}
std::size_t upper_index(double hi, std::size_t n) {
    const double last = static_cast<double>(n - 1);
    if (hi < 0.0) return 0;
    if (hi >= last) return n - 1;
    return static_cast<std::size_t>(std::ceil(hi));
}

}  // namespace

TightBounds scan_tight_bounds(std::span<const std::int32_t> identity, const Vec3& lower, const Vec3& upper,
                              std::int32_t grain, std::size_t nx, std::size_t ny, std::size_t nz) {
    TightBounds out;
    // An empty grid returns found = false before n - 1 could wrap around in the index helpers.
    if (nx == 0 || ny == 0 || nz == 0) return out;
    const std::size_t n[3] = {nx, ny, nz};
    std::size_t lo[3], hi[3];
    for (std::size_t a = 0; a < 3; ++a) {
        // A NaN corner covers nothing.
        if (lower[a] != lower[a] || upper[a] != upper[a]) return out;
        lo[a] = lower_index(lower[a], n[a]);
        hi[a] = upper_index(upper[a], n[a]);
        // An upper corner below the lower one after rounding yields nothing found. An inverted
        // start box gives lo = n - 1 and hi = 0 and lands here.
        if (lo[a] > hi[a]) return out;
    }
    for (std::size_t z = lo[2]; z <= hi[2]; ++z) {
        for (std::size_t y = lo[1]; y <= hi[1]; ++y) {
            const std::size_t row = nx * (y + ny * z);
            for (std::size_t x = lo[0]; x <= hi[0]; ++x) {
                const std::size_t v = x + row;
                if (v >= identity.size() || identity[v] != grain) continue;
                const double c[3] = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
                if (!out.found) {
                    out.min = {c[0], c[1], c[2]};
                    out.max = out.min;
                    out.found = true;
                    continue;
                }
                for (std::size_t a = 0; a < 3; ++a) {
                    if (c[a] < out.min[a]) out.min[a] = c[a];
                    if (c[a] > out.max[a]) out.max[a] = c[a];
                }
            }
        }
    }
    return out;
}

void subdivide_grain_aabb(std::span<const std::int32_t> identity, GrainAabb& node, std::int32_t grain, std::size_t nx,
                          std::size_t ny, std::size_t nz, double epsilon_r, double epsilon_a) {
    if (node.split_depth > 2) return;
    Vec3 e;
    for (std::size_t a = 0; a < 3; ++a) e[a] = node.tight_max[a] - node.tight_min[a];
    // Ties go to x over y and z, then to y over z, so z is chosen only when it is strictly the
    // longest.
    std::size_t axis = 2;
    if (e[0] >= e[1] && e[0] >= e[2]) axis = 0;
    else if (e[1] >= e[0] && e[1] >= e[2]) axis = 1;
    const double mid = (node.tight_min[axis] + node.tight_max[axis]) * 0.5;

    // The two halves share the plane at mid. With tight x from 0 to 10, both scans include x = 5,
    // so a voxel there can belong to both children.
    Vec3 lower_max = node.tight_max;
    lower_max[axis] = mid;
    Vec3 upper_min = node.tight_min;
    upper_min[axis] = mid;
    const TightBounds halves[2] = {
        scan_tight_bounds(identity, node.tight_min, lower_max, grain, nx, ny, nz),
        scan_tight_bounds(identity, upper_min, node.tight_max, grain, nx, ny, nz),
    };

    // Old children are dropped first, so calling this again on a node rebuilds its subtree instead
    // of adding to it.
    node.left_child.reset();
    node.right_child.reset();
    for (std::size_t h = 0; h < 2; ++h) {
        // A half without voxels of the grain gets no child, so a node may end up with one child or
        // none.
        if (!halves[h].found) continue;
        auto child = std::make_unique<GrainAabb>();
        child->tight_min = halves[h].min;
        child->tight_max = halves[h].max;
        child->epsilon_r = epsilon_r;
        child->epsilon_a = epsilon_a;
        child->update_expanded();
        child->split_depth = node.split_depth + 1;
        // The child is subdivided before it is attached; its depth was set beforehand so that the
        // recursion stops below depth 3.
        subdivide_grain_aabb(identity, *child, grain, nx, ny, nz, epsilon_r, epsilon_a);
        (h == 0 ? node.left_child : node.right_child) = std::move(child);
    }
}

void collect_leaf_boxes(const GrainAabb& node, std::vector<LeafBox>& out) {
    // Only depth-3 nodes are leaves. A node of depth 0 to 2 without children adds nothing, so a
    // grain without voxels gets an empty leaf list.
    if (node.split_depth > 2) {
        out.push_back(LeafBox{node.expanded_min, node.expanded_max, node.box_center, node.half_extents});
        return;
    }
    if (node.left_child) collect_leaf_boxes(*node.left_child, out);
    if (node.right_child) collect_leaf_boxes(*node.right_child, out);
}

std::vector<GrainAabb> build_grain_boxes(std::span<const std::int32_t> identity, std::size_t nx, std::size_t ny,
                                         std::size_t nz, std::size_t n, double epsilon_r, double epsilon_a) {
    std::vector<GrainAabb> roots = compute_grain_aabbs(identity, nx, ny, nz, n, epsilon_r, epsilon_a);
    // Every grain's tree depends on its own root only, so the grains are handled in parallel.
    // A grain scans a few times the voxels of its tight box: about 4 * nx*ny*nz / n voxels.
    const std::size_t per_grain = roots.empty() ? 0 : 4 * (identity.size() / roots.size() + 1);
    core::parallel_for(0, roots.size(), per_grain, [&](std::size_t g) {
        GrainAabb& root = roots[g];
        subdivide_grain_aabb(identity, root, static_cast<std::int32_t>(g), nx, ny, nz, epsilon_r, epsilon_a);
        std::vector<LeafBox> leaves;
        collect_leaf_boxes(root, leaves);
        root.leaf_boxes = std::move(leaves);
    });
    return roots;
}

}  // namespace tessalume::grain_growth_remapped
