/*
 * Shared helpers for grand-potential runs: configuration rules that return the first broken rule's
 * message, readers of inline grid and time keys, per-step field checks, time-step limits, padded
 * number text, progress events, and a range beyond which a field counts as diverged. The readers
 * stop at the first missing key, checked in the order grid, time, nx, ny, and the field checks
 * stop at the first failing field. Every event is stamped with current_timestamp when it is
 * emitted.
 */
#include "solvers/grand_potential/common/gp_run_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/coefficient_rules.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_support {

// ---------------------------------------------------------------------------------------------------------
// Configuration

std::optional<std::string> finite_rule(std::string_view key, double v) {
    return core::domain_rule({key, v, core::Domain::Finite});
}

std::optional<std::string> length_rule(std::string_view key, double v) {
    return core::domain_rule({key, v, core::Domain::Positive});
}

// Pairs are checked in the order given, so the message names the earliest broken key.
std::optional<std::string> finite_rules(std::initializer_list<std::pair<std::string_view, double>> values) {
    for (const auto& [key, v] : values) {
        if (auto bad = finite_rule(key, v)) return bad;
    }
    return std::nullopt;
}

namespace cfg = core::config;

std::expected<InlineGridHead, std::string> read_inline_grid_head(const ConfigValue& config) {
    // Grid is checked before time, so a configuration lacking both reports 'grid'.
    if (!cfg::non_empty_table(&config) || !cfg::value_at(config, "grid")) return fail("Missing 'grid' configuration");
    if (!cfg::value_at(config, "time")) return fail("Missing 'time' configuration");
    InlineGridHead h;
    h.grid = cfg::value_at(config, "grid");
    h.time = cfg::value_at(config, "time");
    // A grid that fails non_empty_table is reported as missing its first key, nx.
    if (!cfg::non_empty_table(h.grid)) return fail("Missing 'grid.nx'");
    const auto nx = cfg::size_at(*h.grid, "nx");
    if (!nx) return fail("Missing 'grid.nx'");
    const auto ny = cfg::size_at(*h.grid, "ny");
    if (!ny) return fail("Missing 'grid.ny'");
    // Only nx and ny are taken here; the other grid keys are left to the caller through h.grid.
    h.nx = *nx;
    h.ny = *ny;
    return h;
}

std::expected<core::TimeParams, std::string> read_inline_time(const ConfigValue& time) {
    if (!cfg::non_empty_table(&time)) return fail("Missing 'time.dt'");
    const auto dt = cfg::number_at(time, "dt");
    if (!dt) return fail("Missing 'time.dt'");
    const auto num_steps = cfg::count_at(time, "num_steps");
    if (!num_steps) return fail("Missing 'time.num_steps'");
    return core::TimeParams{*dt, *num_steps};
}

// ---------------------------------------------------------------------------------------------------------
// Grids

std::optional<core::CoreError> check_fields(std::uint64_t step, std::size_t nx, std::size_t ny,
                                            std::initializer_list<FieldCheck> fields) {
    for (const FieldCheck& f : fields) {
        // A field with neither bound finite is only checked for finite values; a single finite
        // bound makes it a range check.
        const bool ranged = std::isfinite(f.lo) || std::isfinite(f.hi);
        if (auto bad = ranged ? core::check_range(step, f.name, *f.values, nx, ny, f.lo, f.hi)
                              : core::check_finite(step, f.name, *f.values, nx, ny)) {
            return bad;
        }
    }
    return std::nullopt;
}

std::optional<core::CoreError> check_time_step(double dt, std::vector<core::StepLimit> limits, std::string_view target) {
    // The vector is taken by value, so sorting leaves the caller's list untouched; sorting ascends
    // by limit, and stable sorting keeps equal limits in the caller's order.
    std::ranges::stable_sort(limits, {}, &core::StepLimit::limit);
    return core::check_time_step(dt, limits, target);
}

double runaway_bound(double initial_magnitude, double scale) {
    // Example: initial magnitude 2 and scale -3 give 100 * (2 + 3) = 500.
    return 100.0 * (std::abs(initial_magnitude) + std::abs(scale));
}

double largest_magnitude(std::span<const double> values) {
    double m = 0.0;
    // An empty span gives 0. A NaN never replaces m, since std::max keeps its first argument when
    // the comparison is false.
    for (double v : values) m = std::max(m, std::abs(v));
    return m;
}

// ---------------------------------------------------------------------------------------------------------
// Files and texts

std::string zero_padded(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    // A number wider than width is kept whole: zero_padded(7, 3) is "007", zero_padded(12345, 3)
    // is "12345".
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

std::string space_padded(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

void stderr_line(const std::string& text) { core::write_stderr(text + "\n"); }

// ---------------------------------------------------------------------------------------------------------
// Runs



void emit_started(const ProgressReporter& reporter, std::string_view solver, const GridInfo& grid,
                  std::uint64_t total_steps, double dt) {
    event::SimulationStarted e;
    e.timestamp = current_timestamp();
    e.solver = std::string(solver);
    e.grid = grid;
    e.total_steps = total_steps;
    e.dt = dt;
    reporter.emit(ProgressEvent(std::move(e)));
}

void emit_saved(const ProgressReporter& reporter, std::uint64_t step, const std::string& dir) {
    event::OutputSaved e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.output_dir = dir;
    reporter.emit(ProgressEvent(std::move(e)));
}

void emit_completed(const ProgressReporter& reporter, std::uint64_t total_steps,
                    std::chrono::steady_clock::time_point t0) {
    event::SimulationCompleted e;
    e.timestamp = current_timestamp();
    e.total_steps = total_steps;
    // Wall time runs on the steady clock from t0, which the caller takes at the start.
    e.total_wall_time_s = seconds_of(std::chrono::steady_clock::now() - t0);
    reporter.emit(ProgressEvent(std::move(e)));
}

// ---------------------------------------------------------------------------------------------------------
// Divergence

FieldRange divergence_range(std::span<const double> reference, double factor) {
    // lo and hi start at +inf and -inf, so the first value replaces both; fmin and fmax skip NaN
    // values.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, magnitude = 0.0;
    for (double v : reference) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
        magnitude = std::fmax(magnitude, std::fabs(v));
    }
    // Magnitude keeps a constant field from getting zero width. Example: reference {2, 4} with
    // factor 0.5 gives width max(2, 4) = 4 and range [0, 6]. An all-zero reference gives width 1
    // and range [-factor, factor].
    double width = std::fmax(hi - lo, magnitude);
    if (!(width > 0.0)) width = 1.0;
    return FieldRange{lo - factor * width, hi + factor * width};
}

}  // namespace tessalume::gp_support
