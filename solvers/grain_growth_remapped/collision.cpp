#include "solvers/grain_growth_remapped/collision.hpp"

#include <cmath>

#include "core/parallel.hpp"

namespace tessalume::grain_growth_remapped {

bool leaf_boxes_overlap(const LeafBox& a, const LeafBox& b, const Vec3& lengths) {
    for (std::size_t k = 0; k < 3; ++k) {
        const double d = std::fabs(a.box_center[k] - b.box_center[k]);
        const double wrapped = lengths[k] - d;
        const double periodic = wrapped < d ? wrapped : d;
        if (!(periodic <= a.half_extents[k] + b.half_extents[k])) return false;
    }
    return true;
}

bool grains_collide(const GrainAabb& a, const GrainAabb& b, const Vec3& lengths) {
    for (const LeafBox& la : a.leaf_boxes) {
        for (const LeafBox& lb : b.leaf_boxes) {
            if (leaf_boxes_overlap(la, lb, lengths)) return true;
        }
    }
    return false;
}

CollisionGraph build_collision_graph(const std::vector<GrainAabb>& roots, std::size_t nx, std::size_t ny, std::size_t nz) {
    const std::size_t n = roots.size();
    CollisionGraph graph(n, std::vector<bool>(n, false));
    if (n == 0) return graph;
    const Vec3 lengths = {static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz)};
    // Each first index keeps its own list of later partners; the matrix is filled afterwards in index order.
    std::vector<std::vector<std::uint32_t>> partners(n);
    core::parallel_for(0, n, 8 * n, [&](std::size_t i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (grains_collide(roots[i], roots[j], lengths)) partners[i].push_back(static_cast<std::uint32_t>(j));
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        for (std::uint32_t j : partners[i]) {
            graph[i][j] = true;
            graph[j][i] = true;
        }
    }
    return graph;
}

}  // namespace tessalume::grain_growth_remapped
