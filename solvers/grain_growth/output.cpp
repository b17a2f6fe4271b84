/*
 * Writes one scalar field of the grain growth solver to disk, either as a CSV table with one row
 * per grid point or as an ASCII VTK ImageData file, and builds zero-padded numbers for snapshot
 * file names. Both writers go through an atomic file object: they write everything, then commit,
 * and return the commit's result.
 */
#include "solvers/grain_growth/output.hpp"

#include <limits>

#include "core/number_text.hpp"
#include "core/output/files.hpp"
#include "core/output/vtk.hpp"

namespace tessalume::grain_growth {

namespace out = core::output;

// Pads only and never truncates: padded(42, 6) gives "000042", while padded(1234567, 6) gives
// "1234567".
std::string padded(std::uint64_t value, int width) {
    std::string s = std::to_string(value);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

core::CoreResult<> write_field_csv(const FieldView& field, std::string_view column, const std::string& path) {
    auto file = out::AtomicFile::create(path);
    if (!file) return std::unexpected(file.error());
    file->write("x,y,z,");
    file->write(column);
    file->write('\n');
    std::string line;
    // The file->ok() test is made once per z plane, so after a failed write the loop stops at the
    // next plane and commit reports the failure.
    for (std::size_t k = 0; k < field.nz && file->ok(); ++k) {
        for (std::size_t j = 0; j < field.ny; ++j) {
            for (std::size_t i = 0; i < field.nx; ++i) {
                line.clear();
                line += std::to_string(i);
                line.push_back(',');
                line += std::to_string(j);
                line.push_back(',');
                line += std::to_string(k);
                line.push_back(',');
                // Flat index with x fastest: for nx = 4 and ny = 3, the point (1, 2, 1) is 1 + 4 *
                // (2 + 3 * 1) = 21.
                line += core::format_shortest(field.data[i + field.nx * (j + field.ny * k)]);
                line.push_back('\n');
                file->write(line);
            }
        }
    }
    return file->commit();
}

core::CoreResult<> write_vtk_scalar_field(const FieldView& field, std::string_view name, const std::string& path) {
    // The range skips NaN values (v != v). With no data, or with only NaN values, RangeMin stays
    // +infinity and RangeMax stays -infinity.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double v : field.data) {
        if (v != v) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    out::VtkHeader h;
    h.style = out::VtkStyle::Flat;
    h.extent = out::vtk_extent(field.nx, field.ny, field.nz);
    h.spacing = core::format_shortest(field.dx) + " " + core::format_shortest(field.dy) + " " +
                core::format_shortest(field.dz);
    h.scalars = std::string(name);
    auto vtk = out::VtkImageWriter::create(path, h);
    if (!vtk) return std::unexpected(vtk.error());
    vtk->begin_array("Float64", name,
                     " NumberOfComponents=\"1\" RangeMin=\"" + core::format_shortest(lo) + "\" RangeMax=\"" +
                         core::format_shortest(hi) + "\"");
    vtk->fixed(field.data, 10, out::ValueLayout{6, 0});
    vtk->end_array();
    return vtk->commit();
}

}  // namespace tessalume::grain_growth
