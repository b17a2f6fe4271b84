// The snapshot and statistics files of the grain solvers (through core/output), with the lock of the
// output directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <span>

#include "core/core_error.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

// The step with zeros in front up to six digits.
std::string step_digits(std::uint64_t step);

// The lock of the output directory of the output record `o` for a run: held from the run's start
// to its end, so that no other run writes there meanwhile. Nothing to lock (and no directory made)
// when the run writes no file.
template <class O>
core::CoreResult<core::output::DirectoryLock> lock_output(const O& o) {
    if (!o.save_vtk && !o.save_csv) return core::output::DirectoryLock{};
    return core::output::DirectoryLock::acquire(o.directory);
}

// One Float64 or Int32 DataArray of a snapshot: a row of nx values per line, each value followed by
// a space.
void write_vtk_float_array(core::output::VtkImageWriter& out, std::string_view name,
                                  std::span<const double> values, const GridDims& g);

void write_vtk_int_array(core::output::VtkImageWriter& out, std::string_view name,
                                std::span<const std::int32_t> values, const GridDims& g);

// The snapshot "{prefix}_step_{step:06}.vti" of the output record `o` (directory, prefix, save_vtk):
// nothing when save_vtk is off; else the directory is created and the file written whole or not at
// all, with the head, the arrays `body(out)` writes and the tail. The first failure.
template <class O, class Body>
core::CoreResult<> write_snapshot_file(const O& o, std::uint64_t step, const GridDims& g, std::string_view scalars,
                                       Body body) {
    namespace out = core::output;
    if (!o.save_vtk) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;
    out::VtkHeader h;
    h.extent = out::vtk_extent(g.nx, g.ny, 1);
    h.spacing = core::format_shortest(g.dx) + " " + core::format_shortest(g.dy) + " 1.0";
    h.scalars = std::string(scalars);
    h.cell_data_inline = true;
    auto vtk = out::VtkImageWriter::create(out::join_path(o.directory, o.prefix + "_step_" + step_digits(step) + ".vti"), h);
    if (!vtk) return std::unexpected(vtk.error());
    body(*vtk);
    return vtk->commit();
}

// Appends `row` (with its line feed) to "{prefix}_statistics.csv" of the output record `o`, written
// after `header()` when the file is new: nothing when save_csv is off; the directory is created
// first. The first failure.
template <class O, class Header>
core::CoreResult<> append_statistics_file(const O& o, Header header, const std::string& row) {
    namespace out = core::output;
    if (!o.save_csv) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;
    return out::append_csv_row(out::join_path(o.directory, o.prefix + "_statistics.csv"), header(), row);
}

}  // namespace tessalume::gp_grain
