// What the grain solvers derive from their state for their files and lines: the grain map, the grains
// still present and range statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

// Per cell the index of the largest order parameter; a later grain wins only when strictly larger,
// so ties (and values that are not numbers) keep the lower index.
std::vector<std::int32_t> grain_map(const std::vector<std::vector<double>>& etas, std::size_t cells);

// Number of grains whose share of the cells (by the grain map) exceeds 0.1 %.
std::uint64_t map_active_grains(const std::vector<std::int32_t>& map, std::size_t grains);

// Minimum and maximum passing over NaN (from ±1.7976931348623157e308), and the mean of the values
// summed in index order.
struct RangeStats {
    double min = std::numeric_limits<double>::max();
    double max = -std::numeric_limits<double>::max();
    double mean = 0.0;
};

RangeStats range_stats(std::span<const double> v);

}  // namespace tessalume::gp_grain
