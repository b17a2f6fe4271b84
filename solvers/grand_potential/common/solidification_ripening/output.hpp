// Output files of the two-phase grand-potential solvers (solidification, ripening), written through
// core/output: the names of a run's own files, ASCII VTK ImageData snapshots and the statistics CSV file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_error.hpp"

namespace tessalume::gp_two_phase {

// "{prefix}_{step:06}.vti": the step zero-padded to at least six digits.
std::string snapshot_name(const std::string& prefix, std::uint64_t step);
// "{prefix}_statistics.csv".
std::string statistics_name(const std::string& prefix);

// Whether `name` is a file these solvers write under `prefix` (a snapshot or the statistics file): the
// entries that the emptying of the output directory removes.
bool is_own_file(std::string_view name, const std::string& prefix);

// One Float64 point array of a snapshot.
struct VtkArray {
    std::string_view name;
    std::span<const double> values;
};

// Writes an ASCII VTK ImageData file of an nx x ny grid, whole or absent: the point arrays in order,
// then the Int32 array "phase_indicator" (1 where eta_b >= eta_a, else 0); each array as ny lines of
// nx values, every value followed by one blank. `scalars` is the PointData Scalars attribute.
core::CoreResult<> write_snapshot(const std::string& path, std::size_t nx, std::size_t ny, double dx, double dy,
                                  std::string_view scalars, std::span<const VtkArray> arrays,
                                  std::span<const double> eta_a, std::span<const double> eta_b);

}  // namespace tessalume::gp_two_phase
