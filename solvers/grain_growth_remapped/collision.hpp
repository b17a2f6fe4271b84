// The collision graph of grains: two grains collide when some expanded leaf box of the one overlaps some
// expanded leaf box of the other under the periodic minimum image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "solvers/grain_growth_remapped/aabb.hpp"

namespace tessalume::grain_growth_remapped {

// One row per grain: the grains it collides with, in ascending order. Symmetric (j is in row i exactly when i
// is in row j); no grain is in its own row. The rows hold the collisions only, so the graph of many small
// grains grows with its edges, not with the square of the grains.
using CollisionGraph = std::vector<std::vector<std::uint32_t>>;

// Whether two leaf boxes overlap on every axis, the centre distance taken as the shorter way round the
// periodic lengths (equality counts as overlap).
bool leaf_boxes_overlap(const LeafBox& a, const LeafBox& b, const Vec3& lengths);

// Whether two grains collide: each has a leaf and some pair of their leaves overlaps.
bool grains_collide(const GrainAabb& a, const GrainAabb& b, const Vec3& lengths);

// The graph over the roots (leaf lists filled). The pair tests run on the worker pool; the result does not
// depend on the number of workers.
CollisionGraph build_collision_graph(const std::vector<GrainAabb>& roots, std::size_t nx, std::size_t ny, std::size_t nz);

}  // namespace tessalume::grain_growth_remapped
