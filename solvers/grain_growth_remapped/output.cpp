/*
 * Writes the solver's snapshot files. Each public writer cuts its values to the grid size and
 * passes a callback to the shared write_vtk template. That template builds a nested ImageData
 * header with unit origin and spacing, opens a writer at snapshot_path, and writes one named array
 * of the given type. A failure to create the writer is returned before any array is begun;
 * otherwise the result of commit is the result of the whole write.
 */
#include "solvers/grain_growth_remapped/output.hpp"

#include "core/output/files.hpp"
#include "core/output/vtk.hpp"

namespace tessalume::grain_growth_remapped {

namespace {

namespace out = core::output;

// One snapshot file, whole or absent: the nested layout with a unit origin and spacing, the array's
// values written by `values`, one line per (y, z) row.
template <class WriteValues>
core::CoreResult<> write_vtk(std::uint64_t step, std::size_t nx, std::size_t ny, std::size_t nz,
                             const std::string& directory, const std::string& name, std::string_view type,
                             WriteValues write_values) {
    out::VtkHeader h;
    h.style = out::VtkStyle::Nested;
    h.extent = out::vtk_extent(nx, ny, nz);
    h.origin = "0 0 0";
    h.spacing = "1 1 1";
    h.scalars = name;
    auto vtk = out::VtkImageWriter::create(snapshot_path(directory, name, step), h);
    if (!vtk) return std::unexpected(vtk.error());
    vtk->begin_array(type, name);
    write_values(*vtk, out::ValueLayout::rows(nx));
    vtk->end_array();
    return vtk->commit();
}

}  // namespace

std::string snapshot_path(const std::string& directory, const std::string& name, std::uint64_t step) {
    std::string s = std::to_string(step);
    // Zero-pads the step to six digits, so step 42 becomes "000042"; a step with seven or more
    // digits, such as 1234567, is kept whole.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return out::join_path(directory, name + "_step_" + s + ".vti");
}

core::CoreResult<> write_vtk_int_field(std::span<const std::int32_t> values, std::uint64_t step, std::size_t nx,
                                       std::size_t ny, std::size_t nz, const std::string& directory,
                                       const std::string& name) {
    return write_vtk(step, nx, ny, nz, directory, name, "Int32", [&](out::VtkImageWriter& w, const out::ValueLayout& l) {
        // A span longer than nx*ny*nz is cut to that length; a shorter span is passed on
        // unchanged.
        w.integers(values.first(std::min(values.size(), nx * ny * nz)), l);
    });
}

core::CoreResult<> write_vtk_float_field(std::span<const double> values, std::uint64_t step, std::size_t nx,
                                         std::size_t ny, std::size_t nz, const std::string& directory,
                                         const std::string& name) {
    return write_vtk(step, nx, ny, nz, directory, name, "Float64", [&](out::VtkImageWriter& w, const out::ValueLayout& l) {
        w.shortest(values.first(std::min(values.size(), nx * ny * nz)), l);
    });
}

}  // namespace tessalume::grain_growth_remapped
