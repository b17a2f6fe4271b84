// A load of a grain solver with its memory and stability checks, and the checks of a run's state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config_road.hpp"
#include "core/core_error.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"

namespace tessalume::gp_grain {

// A load: the record `read(config)` (its message a configuration error) and the state `build(p)`
// of nx·ny cells in `grain_copies`·n_grains + `further_arrays` arrays (the grains' state, the next state
// and any copy a solver keeps for the whole run); the grid memory error ("Not enough memory
// for a grid of nx x ny x 1 points with n_grains = {n} fields") when those cannot be addressed or allocated; then, before anything
// is allocated, the configuration error of `refuse(p)` when it holds one (a time step beyond the
// model's stability limit). Only a load that succeeds replaces the record and state and resets the step
// counter.
// `judge(p, state)` then looks at the start built: the configuration error it returns (a start the model
// cannot hold, core/initial_state_checks.hpp) fails the load like the others.
template <class P, class S, class Read, class Refuse, class Build, class Judge>
Result<> load_checked(const ConfigValue& config, Read read, Refuse refuse, std::uint64_t further_arrays, Build build,
                      Judge judge, std::optional<P>& params, std::optional<S>& state, std::uint64_t& current_step,
                      std::uint64_t grain_copies = 2) {
    std::expected<P, std::string> r = read(config);
    if (!r) return std::unexpected(core::CoreError::configuration(r.error()).to_error());
    P p = std::move(*r);
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps,
            {{"output.interval", "output_interval", p.output.interval, "snapshot"},
             {"output.stats_interval", "stats_interval", p.output.stats_interval, "statistics row"}})) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }
    const std::size_t nx = static_cast<std::size_t>(p.grid.nx), ny = static_cast<std::size_t>(p.grid.ny);
    const std::uint64_t arrays =
        p.n_grains > (UINT64_MAX - further_arrays) / grain_copies ? UINT64_MAX : grain_copies * p.n_grains + further_arrays;
    const std::optional<std::size_t> cells = checked_cells(p.grid.nx, p.grid.ny, arrays);
    const core::ArrayCount count{"n_grains", p.n_grains};
    // The grid alone (the further arrays) first, then with the grains' arrays, which name their count.
    if (!checked_cells(p.grid.nx, p.grid.ny, further_arrays))
        return std::unexpected(core::CoreError::configuration(core::grid_memory_message(nx, ny, 1)).to_error());
    if (!cells)
        return std::unexpected(core::CoreError::configuration(core::grid_memory_message(nx, ny, 1, count)).to_error());
    if (auto refused = core::refuse_grid_beyond_memory(nx, ny, 1, static_cast<std::size_t>(further_arrays) * sizeof(double),
                                                       grain_copies * sizeof(double), count))
        return std::unexpected(refused->to_error());
    if (std::optional<std::string> refused = refuse(p))
        return std::unexpected(core::CoreError::configuration(std::move(*refused)).to_error());
    core::CoreResult<S> st = core::allocate_grid(nx, ny, 1, count, [&] { return build(p); });
    if (!st) return std::unexpected(st.error().to_error());
    if (std::optional<core::CoreError> refused = judge(p, *st)) return std::unexpected(refused->to_error());
    params = std::move(p);
    state = std::move(*st);
    current_step = 0;
    return {};
}

template <class P, class S, class Read, class Refuse, class Build>
Result<> load_checked(const ConfigValue& config, Read read, Refuse refuse, std::uint64_t further_arrays, Build build,
                      std::optional<P>& params, std::optional<S>& state, std::uint64_t& current_step) {
    return load_checked(config, read, refuse, further_arrays, build,
                        [](const P&, const S&) { return std::optional<core::CoreError>{}; }, params, state,
                        current_step);
}

// One state field under the name the checks report, with the range the model keeps it in (every finite
// value when no range is given).
struct NamedField {
    std::string name;
    std::span<const double> values;
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
};

// The fields in order, each searched for its first value that is not finite or outside its range: the
// unstable-run error of `step` for the first one found (field name and cell i, j, 0), else success.
core::CoreResult<> check_fields(std::uint64_t step, const GridDims& g, const std::vector<NamedField>& fields);

// The grain order parameters as fields "eta_0", "eta_1", ... after `first`, each kept in [lo, hi].
std::vector<NamedField> with_grains(std::vector<NamedField> first, const std::vector<std::vector<double>>& etas,
                                    double lo = -std::numeric_limits<double>::infinity(),
                                    double hi = std::numeric_limits<double>::infinity());

}  // namespace tessalume::gp_grain
