/*
 * Supplies the shared support steps of a two-phase run: a grid-size check, finiteness checks of
 * named fields, a VTK snapshot with a phase indicator, a statistics row appended to a CSV file,
 * and locked writes to standard error. Output steps first create the directory and turn an error
 * code into an I/O failure.
 */
#include "solvers/grand_potential/solidification/two_phase_run.hpp"

#include <cstdio>
#include <limits>
#include <mutex>

namespace tessalume::gp_two_phase {

bool grid_fits(std::uint64_t nx, std::uint64_t ny) {
    const auto n = core::checked_grid_size(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny), 1);
    // An overflowing product fails; otherwise the byte size of one double array must fit in
    // ptrdiff_t.
    return n && *n <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
}

core::CoreResult<> check_fields(std::uint64_t step, std::span<const NamedField> fields, std::size_t nx, std::size_t ny) {
    for (const NamedField& f : fields) {
        // Fields are checked in span order, and only the first failure is returned.
        if (auto bad = core::check_finite(step, f.name, f.values, nx, ny)) return std::unexpected(std::move(*bad));
    }
    return {};
}

double mean_from_negative_zero(std::span<const double> v) {
    // Starting from -0.0 lets a span made entirely of -0.0 keep its sign. An empty span yields
    // 0/0, a NaN.
    double sum = -0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

core::CoreResult<> write_phase_snapshot(const char* target, const std::string& directory, const std::string& prefix,
                                        std::uint64_t step, const core::Field3D& eta_a, const core::Field3D& eta_b,
                                        std::string_view scalars, std::span<const VtkArray> arrays,
                                        std::span<const double> concentration) {
    if (auto ec = create_output_directory(directory)) return std::unexpected(core::CoreError::io(ec));
    std::vector<std::int32_t> indicator(eta_b.data.size());
    // Marks 1 where eta_b is at least eta_a, so ties count as phase b; a NaN compares false and
    // gives 0.
    for (std::size_t q = 0; q < indicator.size(); ++q) indicator[q] = eta_b.data[q] >= eta_a.data[q] ? 1 : 0;
    const std::string path = join_output_path(directory, snapshot_name(prefix, step));
    if (auto ec = write_snapshot(path, eta_a.nx, eta_a.ny, eta_a.dx, eta_a.dy, scalars, arrays, indicator)) {
        return std::unexpected(core::CoreError::io(ec));
    }
    const double avg_c = mean_from_negative_zero(concentration);
    core::log_message(LogLevel::Info, target, step,
                      "Step " + std::to_string(step) + ": saved VTK, avg_c = " + core::format_fixed(avg_c, 6));
    return {};
}

core::CoreResult<> append_statistics_row(const std::string& directory, const std::string& prefix,
                                         std::string_view header, std::string_view row) {
    if (auto ec = create_output_directory(directory)) return std::unexpected(core::CoreError::io(ec));
    const std::string path = join_output_path(directory, statistics_name(prefix));
    if (auto ec = append_csv_row(path, header, row)) return std::unexpected(core::CoreError::io(ec));
    return {};
}

void write_stderr(const std::string& text) {
    // The shared lock stops text from other threads interleaving; the flush makes each write show
    // at once.
    std::lock_guard<std::mutex> lock(core::stderr_lock());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tessalume::gp_two_phase
