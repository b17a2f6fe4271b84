// What the spinodal, two-phase and three-phase grand-potential solvers share: reading the entry's flat
// keys and choosing between them and a configuration file, the rules of spacings and coefficients,
// grid allocation and the check of a run's state, number texts of file names and status lines,
// standard-error lines and the events that open and close a run. The files themselves are written
// through core/output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_support {

// ---------------------------------------------------------------------------------------------------------
// Configuration

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }


// "{key} must be finite, got {v}" when `v` is NaN or infinite (core::domain_rule).
std::optional<std::string> finite_rule(std::string_view key, double v);

// A grid spacing or domain length: "{key} must be finite, got {v}", then "{key} must be positive, got {v}".
std::optional<std::string> length_rule(std::string_view key, double v);

// The finite rule of each (key, value) in turn; the first that fails.
std::optional<std::string> finite_rules(std::initializer_list<std::pair<std::string_view, double>> values);

// The `grid` and `time` tables of the entry's flat keys with the point counts along x and y, checked in
// this order: the entry is a non-empty table holding `grid`, it holds `time`, `grid` is a non-empty
// table with `grid.nx`, then `grid.ny`.
struct InlineGridHead {
    const ConfigValue* grid = nullptr;
    const ConfigValue* time = nullptr;
    std::uint64_t nx = 0, ny = 0;
};

std::expected<InlineGridHead, std::string> read_inline_grid_head(const ConfigValue& config);

// `time.dt`, then `time.num_steps`, of the entry's `time` table.
std::expected<core::TimeParams, std::string> read_inline_time(const ConfigValue& time);

// ---------------------------------------------------------------------------------------------------------
// Grids

// The arrays of an nx x ny x nz grid, `arrays` doubles per point in all, built by make(): a cell count
// that no array can hold, arrays that together exceed the memory the process may use, or memory that
// runs out, is the configuration error "Not enough memory for a grid of {nx} x {ny} x {nz} points".
template <class F>
auto allocate_grids(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t arrays, F&& make) {
    return core::allocate_grid(nx, ny, nz, arrays, [&] {
        const auto n = core::checked_grid_size(nx, ny, nz);
        if (!n || *n > std::vector<double>().max_size()) throw std::length_error("grid too large");
        return make();
    });
}

// One field of a run's check: its name in the files, its values and the range the model keeps them in
// (every finite value when no range is given).
struct FieldCheck {
    std::string_view name;
    const std::vector<double>* values = nullptr;
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
};

// The run's failure at `step` when one of `fields` (of an nx x ny x nz grid, in this order) holds a value
// that is not finite or lies outside its range: the first such field, at its first such cell.
std::optional<core::CoreError> check_fields(std::uint64_t step, std::size_t nx, std::size_t ny,
                                            std::initializer_list<FieldCheck> fields);

// The check of dt against the model's stability limits (core::check_time_step) with the smallest limit
// first, so that a refusal names the bound every term keeps.
std::optional<core::CoreError> check_time_step(double dt, std::vector<core::StepLimit> limits, std::string_view target);

// The bound beyond which a chemical potential has run away: a hundred times what a stable run can reach,
// its largest initial magnitude plus the change the model's own terms can make (`scale`). Explicit steps
// beyond the stability limit grow such values by orders of magnitude within a few steps, while a stable
// run stays within a few times that reach.
double runaway_bound(double initial_magnitude, double scale);

// The largest magnitude of `values` (NaN ignored).
double largest_magnitude(std::span<const double> values);

// ---------------------------------------------------------------------------------------------------------
// Texts

std::string zero_padded(std::uint64_t v, std::size_t width);
std::string space_padded(std::uint64_t v, std::size_t width);

void stderr_line(const std::string& text);

// ---------------------------------------------------------------------------------------------------------
// Runs

using core::kRule;
using core::not_initialized;

inline std::unexpected<Error> wrap(const core::CoreError& e) { return std::unexpected(e.to_error()); }

using core::seconds_of;
using core::whole_milliseconds;

void emit_started(const ProgressReporter& reporter, std::string_view solver, const GridInfo& grid,
                  std::uint64_t total_steps, double dt);
void emit_saved(const ProgressReporter& reporter, std::uint64_t step, const std::string& dir);
// The closing event of a run that started at `t0`.
void emit_completed(const ProgressReporter& reporter, std::uint64_t total_steps,
                    std::chrono::steady_clock::time_point t0);

// ---------------------------------------------------------------------------------------------------------
// Divergence

// The range beyond which a field of a run has diverged: the span of `reference` (the values the
// initial state and the boundaries hold) widened on each side by `factor` times its width, the width
// being at least the largest magnitude among them and 1 when all are 0. An unstable explicit step
// grows an error by a fixed factor per step and soon leaves such a range; a stable run stays within
// reach of the values it started from.
inline constexpr double kDivergenceFactor = 10.0;
struct FieldRange {
    double lo, hi;
};
FieldRange divergence_range(std::span<const double> reference, double factor = kDivergenceFactor);
inline FieldRange divergence_range(std::initializer_list<double> reference, double factor = kDivergenceFactor) {
    return divergence_range(std::span<const double>(reference.begin(), reference.size()), factor);
}

}  // namespace tessalume::gp_support
