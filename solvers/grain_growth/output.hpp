// Snapshot files of the grain growth solver: CSV tables and ASCII VTK ImageData files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_error.hpp"

namespace tessalume::grain_growth {

// A read-only view of one scalar field with its grid.
struct FieldView {
    std::span<const double> data;
    std::size_t nx = 0, ny = 0, nz = 0;
    double dx = 1.0, dy = 1.0, dz = 1.0;
};

// "x,y,z,{column}" then one line "i,j,k,value" per point (z outermost, x innermost), values in shortest form.
// The file appears under its name only when complete (core/output); a failure is an I/O error.
core::CoreResult<> write_field_csv(const FieldView& field, std::string_view column, const std::string& path);

// One Float64 point array named `name`, values in fixed(10), six to a line; whole or absent.
core::CoreResult<> write_vtk_scalar_field(const FieldView& field, std::string_view name, const std::string& path);

// "grain_ids_000100.csv" style names: the step zero-padded to at least six digits, the order-parameter
// index to at least two.
std::string padded(std::uint64_t value, int width);

}  // namespace tessalume::grain_growth
