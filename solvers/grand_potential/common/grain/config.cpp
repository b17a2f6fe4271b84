/*
 * Checks that a grain configuration's grid lengths and time step can be computed with, and reads
 * grid and time from the inline entry; each returns the first failure's message or nullopt.
 */
#include "solvers/grand_potential/common/grain/config.hpp"

#include "core/number_text.hpp"

namespace tessalume::gp_grain {

std::optional<std::string> check_computable(const GridParams& grid, double dt) {
    struct NamedValue {
        const char* name;
        double value;
    };
    const NamedValue lengths[] = {{"Lx", grid.Lx}, {"Ly", grid.Ly}};
    const std::uint64_t cells[] = {grid.nx, grid.ny};
    for (int a = 0; a < 2; ++a) {
        // Lx = 100 with nx = 200 gives a spacing of 0.5; a NaN length gives a NaN spacing.
        const double spacing = lengths[a].value / static_cast<double>(cells[a]);
        const std::string got = ", got " + core::format_readable(lengths[a].value);
        // The positive test comes first, so a NaN length reports "must be positive"; an infinite
        // length gives an infinite spacing that passes here and fails the finite test below.
        if (!(spacing > 0.0)) return std::string("Grid ") + lengths[a].name + " must be positive" + got;
        if (!std::isfinite(lengths[a].value)) return std::string("Grid ") + lengths[a].name + " must be finite" + got;
    }
    if (!std::isfinite(dt)) return "dt must be finite, got " + core::format_readable(dt);
    return std::nullopt;
}

std::optional<std::string> read_inline_grid_time(const ConfigValue& config, GridParams& grid,
                                                        core::TimeParams& time) {
    namespace cfg = core::config;
    const ConfigValue* g = cfg::value_at(config, "grid");
    const ConfigValue* t = cfg::value_at(config, "time");
    if (!g) return "Missing 'grid' configuration";
    if (!t) return "Missing 'time' configuration";
    // grid.nx is looked up only when `grid` is a non-empty table; otherwise the error is the
    // missing nx.
    const std::optional<std::uint64_t> nx = cfg::non_empty_table(g) ? cfg::size_at(*g, "nx") : std::nullopt;
    if (!nx) return "Missing 'grid.nx'";
    const std::optional<std::uint64_t> ny = cfg::size_at(*g, "ny");
    if (!ny) return "Missing 'grid.ny'";
    grid.nx = *nx;
    grid.ny = *ny;
    grid.Lx = cfg::number_or(*g, "Lx", 100.0);
    // Ly is always set to Lx, and any Ly in the entry is not read.
    grid.Ly = grid.Lx;
    // As with `grid`, dt is read only from a non-empty `time` table.
    const std::optional<double> dt = cfg::non_empty_table(t) ? cfg::number_at(*t, "dt") : std::nullopt;
    if (!dt) return "Missing 'time.dt'";
    const std::optional<std::uint64_t> steps = cfg::count_at(*t, "num_steps");
    if (!steps) return "Missing 'time.num_steps'";
    time.dt = *dt;
    time.num_steps = *steps;
    return std::nullopt;
}

}  // namespace tessalume::gp_grain
