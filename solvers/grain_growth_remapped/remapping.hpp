// Moving grains between order-parameter fields: finding every grain's voxels again from the fields and the
// previous boxes, and moving a recoloured grain's whole profile into its new field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "solvers/grain_growth_remapped/aabb.hpp"

namespace tessalume::grain_growth_remapped {

// Below or at this value no field dominates a voxel.
inline constexpr double kDominanceThreshold = 1e-10;

// The new identity map: grain g claims the voxels inside its previous expanded leaf boxes (wrapped
// periodically) where the field of its old colour holds the largest value (ties to the lower field) and
// that value is above kDominanceThreshold. A later grain overwrites an earlier one; unclaimed voxels are -1.
std::vector<std::int32_t> rebuild_grain_identity(const std::vector<GrainAabb>& roots,
                                                 std::span<const std::uint64_t> old_colors,
                                                 std::span<const std::span<const double>> etas, std::size_t nx,
                                                 std::size_t ny, std::size_t nz);
std::vector<std::int32_t> rebuild_grain_identity(const std::vector<GrainAabb>& roots,
                                                 std::span<const std::uint64_t> old_colors,
                                                 const std::vector<std::vector<double>>& etas, std::size_t nx,
                                                 std::size_t ny, std::size_t nz);

// The voxels whose values move with a recoloured grain: those covered both by one of its previous
// expanded leaf boxes and by one of its new ones (each box covering ceil(min) .. ceil(max) - 1 per axis,
// wrapped periodically), in ascending order. The previous boxes hold no other grain of the old colour and
// the new boxes no other grain of the new colour, so this carries the grain's whole diffuse profile,
// identity voxels and boundary layer alike, without touching a neighbour.
std::vector<std::size_t> moving_region(const GrainAabb& previous, const GrainAabb& next, std::size_t nx,
                                       std::size_t ny, std::size_t nz);

// The move done in the fields themselves, for every grain whose colour changed (both colours below the
// number of fields): at the voxels of its moving region the value of its old field is added to its new
// field and the old field is cleared. Every value is taken before any is added, so grains that trade
// fields do not mix whatever their order, and nothing is overwritten: the sum of all fields at every
// voxel stays as it was.
void move_recoloured_values(const std::vector<GrainAabb>& previous_roots, const std::vector<GrainAabb>& new_roots,
                            std::span<const std::uint64_t> old_colors, std::span<const std::uint64_t> new_colors,
                            std::span<const std::span<double>> fields, std::size_t nx, std::size_t ny,
                            std::size_t nz);

// scratch[i] = etas[i] (zeros beyond the fields), then the move of move_recoloured_values among them.
void transfer_eta_values(const std::vector<GrainAabb>& previous_roots, const std::vector<GrainAabb>& new_roots,
                         std::span<const std::uint64_t> old_colors, std::span<const std::uint64_t> new_colors,
                         const std::vector<std::vector<double>>& etas, std::vector<std::vector<double>>& scratch,
                         std::size_t nx, std::size_t ny, std::size_t nz);

}  // namespace tessalume::grain_growth_remapped
