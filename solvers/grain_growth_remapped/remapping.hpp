// Moving grains between order-parameter fields: finding every grain's voxels again from the fields and the
// previous boxes, and moving a recoloured grain's values into its new field.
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

// scratch[i] = etas[i] (zeros beyond the fields), then at every voxel of a grain whose colour changed the
// value moves from the old field to the new one and the old field is cleared there.
void transfer_eta_values(std::span<const std::int32_t> identity, std::span<const std::uint64_t> old_colors,
                         std::span<const std::uint64_t> new_colors, const std::vector<std::vector<double>>& etas,
                         std::vector<std::vector<double>>& scratch);

// The same move done in the fields themselves: at every voxel of a grain whose colour changed (both
// colours below the number of fields) the value moves from the old field to the new one and the old
// field is cleared there. Each voxel is visited once and changes only itself, so the result is that of
// transfer_eta_values copied back; the voxels are shared among the workers.
void move_recoloured_values(std::span<const std::int32_t> identity, std::span<const std::uint64_t> old_colors,
                            std::span<const std::uint64_t> new_colors, std::span<const std::span<double>> fields);

}  // namespace tessalume::grain_growth_remapped
