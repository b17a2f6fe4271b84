/*
 * Names a run's own files and writes one ASCII VTK ImageData snapshot through core::output.
 * is_own_file matches exactly the names that snapshot_name and statistics_name build, so the three
 * change together. write_snapshot emits the given Float64 arrays in order, then a phase indicator,
 * and only the final commit finishes the file.
 */
#include "solvers/grand_potential/common/solidification_ripening/output.hpp"

#include "core/number_text.hpp"
#include "core/output/output.hpp"

namespace tessalume::gp_two_phase {

namespace out = core::output;

std::string snapshot_name(const std::string& prefix, std::uint64_t step) {
    std::string s = std::to_string(step);
    // Pads the step with zeros to six digits: step 42 gives "000042", while step 1234567 keeps all
    // seven digits.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return prefix + "_" + s + ".vti";
}

std::string statistics_name(const std::string& prefix) { return prefix + "_statistics.csv"; }

bool is_own_file(std::string_view name, const std::string& prefix) {
    return name == statistics_name(prefix) || out::is_numbered_name(name, prefix + "_", ".vti");
}

core::CoreResult<> write_snapshot(const std::string& path, std::size_t nx, std::size_t ny, double dx, double dy,
                                  std::string_view scalars, std::span<const VtkArray> arrays,
                                  std::span<const double> eta_a, std::span<const double> eta_b) {
    out::VtkHeader h;
    h.extent = out::vtk_extent(nx, ny, 1);
    h.spacing = core::format_shortest(dx) + " " + core::format_shortest(dy) + " 1.0";
    h.scalars = std::string(scalars);
    auto vtk = out::VtkImageWriter::create(path, h);
    // If the writer cannot be created, the call returns its error before any array is written.
    if (!vtk) return std::unexpected(vtk.error());
    const out::ValueLayout rows = out::ValueLayout::rows(nx);
    for (const VtkArray& a : arrays) {
        vtk->begin_array("Float64", a.name);
        vtk->shortest(a.values, rows);
        vtk->end_array();
    }
    vtk->begin_array("Int32", "phase_indicator");
    vtk->values(eta_b.size(), rows, 1, [&](char* o, std::size_t i) {
        *o++ = eta_b[i] >= eta_a[i] ? '1' : '0';
        return o;
    });
    vtk->end_array();
    return vtk->commit();
}

}  // namespace tessalume::gp_two_phase
