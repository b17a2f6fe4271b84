// The configuration of the grain solvers: the output record, the rules both apply after their own and
// the grid and time of the inline road.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

// The output record of a grain solver ("struct OutputParams", six fields, each with its default):
// the solver's directory and prefix, interval (5000), stats_interval (1000), save_vtk and save_csv (true).
template <const char* Directory, const char* Prefix>
struct OutputParamsOf {
    std::string directory = Directory;
    std::string prefix = Prefix;
    std::uint64_t interval = 5000;
    std::uint64_t stats_interval = 1000;
    bool save_vtk = true;
    bool save_csv = true;

    static const core::Record<OutputParamsOf>& toml_record() {
        using O = OutputParamsOf;
        static const auto r = core::Record<O>("OutputParams")
                                  .defaulted("directory", &O::directory, Directory)
                                  .defaulted("prefix", &O::prefix, Prefix)
                                  .defaulted("interval", &O::interval, std::uint64_t{5000})
                                  .defaulted("stats_interval", &O::stats_interval, std::uint64_t{1000})
                                  .defaulted("save_vtk", &O::save_vtk, true)
                                  .defaulted("save_csv", &O::save_csv, true);
        return r;
    }
    friend bool operator==(const OutputParamsOf&, const OutputParamsOf&) = default;
};

// The rules both grain solvers apply after their own and before their coefficients' domains: a domain
// length whose spacing L/n is 0, below 0 or not a number ("Grid Lx must be positive, got {Lx}"), an
// infinite one ("Grid Lx must be finite, got inf") and a time step that is not finite ("dt must be
// finite, got NaN"), in this order. The message of the first, or nothing.
std::optional<std::string> check_computable(const GridParams& grid, double dt);

// The grid and time of the inline road, checked in this order: `grid` present, `time` present, then
// grid.nx, grid.ny (counts inside a non-empty `grid` object), time.dt (a number inside a non-empty
// `time` object), time.num_steps (a count). grid.Lx is 100 when absent; Ly always equals Lx. The
// message of the first failure, or nothing.
std::optional<std::string> read_inline_grid_time(const ConfigValue& config, GridParams& grid,
                                                        core::TimeParams& time);

}  // namespace tessalume::gp_grain
