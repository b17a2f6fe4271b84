// Snapshot files: ASCII VTK ImageData with one point-data array, named "{dir}/{name}_step_{step:06}.vti".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/core_error.hpp"

namespace tessalume::grain_growth_remapped {

// "{directory}/{name}_step_{step:06}.vti"; an empty directory means the current one ("{name}_step_...").
std::string snapshot_path(const std::string& directory, const std::string& name, std::uint64_t step);

// Writes an Int32 array of nx*ny*nz values (x fastest), one line per (y, z) row, each value followed by a
// blank. The file appears under its name only when complete (core/output).
core::CoreResult<> write_vtk_int_field(std::span<const std::int32_t> values, std::uint64_t step, std::size_t nx,
                                       std::size_t ny, std::size_t nz, const std::string& directory,
                                       const std::string& name);

// The same layout for a Float64 array, values in their shortest plain form.
core::CoreResult<> write_vtk_float_field(std::span<const double> values, std::uint64_t step, std::size_t nx,
                                         std::size_t ny, std::size_t nz, const std::string& directory,
                                         const std::string& name);

}  // namespace tessalume::grain_growth_remapped
