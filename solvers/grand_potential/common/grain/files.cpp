/*
 * Formats step numbers for snapshot file names and writes one named Float64 or Int32 array of a
 * VTK image snapshot.
 */
#include "solvers/grand_potential/common/grain/files.hpp"

namespace tessalume::gp_grain {

std::string step_digits(std::uint64_t step) {
    std::string s = std::to_string(step);
    // 42 becomes "000042"; a step of six or more digits is kept whole.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

void write_vtk_float_array(core::output::VtkImageWriter& out, std::string_view name,
                                  std::span<const double> values, const GridDims& g) {
    out.begin_array("Float64", name);
    // Only the first nx·ny values are written, and rows(nx) puts one grid row on each line.
    out.shortest(values.first(g.cells()), core::output::ValueLayout::rows(g.nx));
    out.end_array();
}

void write_vtk_int_array(core::output::VtkImageWriter& out, std::string_view name,
                                std::span<const std::int32_t> values, const GridDims& g) {
    out.begin_array("Int32", name);
    out.integers(values.first(g.cells()), core::output::ValueLayout::rows(g.nx));
    out.end_array();
}

}  // namespace tessalume::gp_grain
