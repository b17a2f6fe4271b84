/*
 * Non-template helpers of the two-phase runs: a check that a grid fits in addressable memory, the
 * blow-up check of named fields, and writing of snapshots and statistics rows. Each writer creates
 * the output directory before it writes. Claiming a directory takes its lock before it removes an
 * earlier run's files under the prefix, so a failed lock deletes nothing.
 */
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"

#include <limits>

#include "core/output/output.hpp"

namespace tessalume::gp_two_phase {

bool grid_fits(std::uint64_t nx, std::uint64_t ny) {
    const auto n = core::checked_grid_size(static_cast<std::size_t>(nx), static_cast<std::size_t>(ny), 1);
    // An empty n means nx * ny overflowed; otherwise the byte count n * 8 must fit ptrdiff_t, e.g.
    // 65536 x 65536 gives 2^32 points, which is 2^35 bytes and fits.
    return n && *n <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
}

core::CoreResult<> check_fields(std::uint64_t step, std::span<const NamedField> fields, std::size_t nx, std::size_t ny) {
    for (const NamedField& f : fields) {
        // Returns at the first failing field, so the order of `fields` decides which one is
        // reported.
        if (auto bad = core::check_finite(step, f.name, f.values, nx, ny)) return std::unexpected(std::move(*bad));
    }
    return {};
}

void watch_concentration(core::ContentWatch& contents, std::uint64_t step, std::uint64_t num_steps,
                         const core::Field3D& c) {
    contents.observe_values(step, num_steps, {c.data}, {c.nx, c.ny, 1});
}

double mean_from_negative_zero(std::span<const double> v) {
    // Starting at -0.0 keeps an all-negative-zero input at -0.0, since 0.0 + -0.0 would give +0.0.
    double sum = -0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

core::CoreResult<> write_phase_snapshot(const char* target, const std::string& directory, const std::string& prefix,
                                        std::uint64_t step, const core::Field3D& eta_a, const core::Field3D& eta_b,
                                        std::string_view scalars, std::span<const VtkArray> arrays,
                                        std::span<const double> concentration) {
    if (auto r = core::output::create_directory(directory); !r) return r;
    const std::string path = core::output::join_path(directory, snapshot_name(prefix, step));
    // The grid size and spacing are taken from eta_a only.
    if (auto r = write_snapshot(path, eta_a.nx, eta_a.ny, eta_a.dx, eta_a.dy, scalars, arrays, eta_a.data, eta_b.data);
        !r) {
        return r;
    }
    // Logged only after the write succeeds, so a failed write logs nothing.
    const double avg_c = mean_from_negative_zero(concentration);
    core::log_message(LogLevel::Info, target, step,
                      "Step " + std::to_string(step) + ": saved VTK, avg_c = " + core::format_fixed(avg_c, 6));
    return {};
}

core::CoreResult<> append_statistics_row(const std::string& directory, const std::string& prefix,
                                         std::string_view header, std::string_view row) {
    if (auto r = core::output::create_directory(directory); !r) return r;
    return core::output::append_csv_row(core::output::join_path(directory, statistics_name(prefix)),
                                        std::string(header) + "\n", std::string(row) + "\n");
}

core::CoreResult<core::output::DirectoryLock> claim_output_directory(const std::string& directory,
                                                                      const std::string& prefix) {
    auto lock = core::output::DirectoryLock::acquire(directory);
    // Returns before any files are emptied, so a directory held by another run is left untouched.
    if (!lock) return lock;
    core::output::empty_own_files(directory, [&](std::string_view name) { return is_own_file(name, prefix); });
    return lock;
}

core::CoreError not_configured() { return core::CoreError::execution("Solver not initialized"); }

std::string pad6(std::uint64_t step) { return gp_support::space_padded(step, 6); }

}  // namespace tessalume::gp_two_phase
