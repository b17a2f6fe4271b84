// Configuration records shared by several solvers, declared on the record reader
// (core/record_reader.hpp), so each can be a field of a solver's own record:
//
//   .required("grid", &MyParams::grid)          // GridParamsSpacing, GridParamsExtent, ...
//   .required("time", &MyParams::time)          // TimeParams
//   .defaulted("output", &MyParams::output, default_solidification_output())
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/record_reader.hpp"

namespace tessalume::core {

// Grid by point counts and spacings; every field required ("struct GridParams").
// Used by grain_growth and cahn_hilliard.
struct GridParamsSpacing {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    double dx = 0.0, dy = 0.0, dz = 0.0;
    static const Record<GridParamsSpacing>& toml_record();
};

// Grid by point counts and domain lengths; nz defaults to 1 and Lz to 1.0 ("struct GridParams").
// Used by the three oxidation solvers.
struct GridParamsExtent {
    std::uint64_t nx = 0, ny = 0, nz = 1;
    double Lx = 0.0, Ly = 0.0, Lz = 1.0;
    static const Record<GridParamsExtent>& toml_record();
};

// Time stepping, both fields required ("struct TimeParams"). Used by every solver, key `time`.
struct TimeParams {
    double dt = 0.0;
    std::uint64_t num_steps = 0;
    static const Record<TimeParams>& toml_record();
};

// 2-D grid of the solidification and ripening solvers ("struct GridParams", 4 fields). A missing
// Ly is NaN, which their validation replaces by Lx (as it does an Ly of 0).
struct SolidificationGridParams {
    std::uint64_t nx = 0, ny = 0;
    double Lx = 0.0;
    double Ly = std::numeric_limits<double>::quiet_NaN();
    static const Record<SolidificationGridParams>& toml_record();
};

inline constexpr const char* kSolidificationOutputDirectory = ".cases/grand_potential_solidification/output";

// Output of the solidification and ripening solvers ("struct OutputParams", 4 fields). Every field
// has a default, so an empty table or array is a complete record (stats_interval then 0).
struct SolidificationOutputParams {
    std::string directory = kSolidificationOutputDirectory;
    std::string prefix = "output";
    std::uint64_t interval = 10000;
    std::uint64_t stats_interval = 0;
    static const Record<SolidificationOutputParams>& toml_record();
    friend bool operator==(const SolidificationOutputParams&, const SolidificationOutputParams&) = default;
};

// The record used when a configuration has no `output` key at all: as the table defaults, but with
// stats_interval 10000.
SolidificationOutputParams default_solidification_output();

}  // namespace tessalume::core
