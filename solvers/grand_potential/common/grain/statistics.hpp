// What the grain solvers derive from their state for their files and lines: the grain map, the grains
// still present and range statistics.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/config_road.hpp"
#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/rows.hpp"
#include "core/reporters.hpp"
#include "core/rng.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"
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
