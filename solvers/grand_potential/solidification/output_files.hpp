// Output files of the two-phase grand-potential solvers (solidification, ripening): the output
// directory, ASCII VTK ImageData snapshots and appended statistics CSV files.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessalume::gp_two_phase {

// `directory` + "/" + `name`; an empty directory text means the current directory.
std::string join_output_path(const std::string& directory, const std::string& name);

// "{prefix}_{step:06}.vti": the step zero-padded to at least six digits.
std::string snapshot_name(const std::string& prefix, std::uint64_t step);
// "{prefix}_statistics.csv".
std::string statistics_name(const std::string& prefix);

// Empties the output directory of an earlier run and creates it with its missing parents. Only
// regular files whose names these solvers write under `prefix` (snapshots and the statistics file)
// are deleted; other files, links and subdirectories stay. Every failure is ignored: the first file
// written reports a directory that cannot be created.
void clear_output_directory(const std::string& directory, const std::string& prefix);

// Creates `directory` with its missing parents (nothing for an empty text).
std::error_code create_output_directory(const std::string& directory);

// One Float64 point array of a snapshot.
struct VtkArray {
    std::string_view name;
    std::span<const double> values;
};

// Writes an ASCII VTK ImageData file of an nx x ny grid: the point arrays in order, then the Int32
// array "phase_indicator"; each array as ny lines of nx values, every value followed by one blank.
// `scalars` is the PointData Scalars attribute. Returns the first failure of creating, writing or
// closing the file; a file cut short stays on disk.
std::error_code write_snapshot(const std::string& path, std::size_t nx, std::size_t ny, double dx, double dy,
                               std::string_view scalars, std::span<const VtkArray> arrays,
                               std::span<const std::int32_t> phase_indicator);

// Appends `row` (with its line feed) to the CSV file at `path`, writing `header` and a line feed
// first when the file did not exist. Returns the first failure.
std::error_code append_csv_row(const std::string& path, std::string_view header, std::string_view row);

// The right-aligned "{:6}" of a step.
std::string pad6(std::uint64_t step);

// Whole seconds plus nanoseconds / 1e9 of a duration.
double seconds_of(std::chrono::steady_clock::duration d);
// Whole (truncated) milliseconds of a duration, as a double.
double whole_milliseconds(std::chrono::steady_clock::duration d);

}  // namespace tessalume::gp_two_phase
