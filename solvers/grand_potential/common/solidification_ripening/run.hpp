// The solver side of the two-phase grand-potential models (solidification, ripening): model
// constants and grid checks of a configuration, the snapshot and statistics files, the console
// banner and the two run schedules.
//
// The templates take the solver's configuration record `P`, which has the members grid (nx, ny,
// Lx, Ly), time (dt, num_steps), output (directory, prefix, interval, stats_interval), boundary and
// the model constants of ModelConstants.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_enums.hpp"
#include "core/contents.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/parallel.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "core/output/files.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/solidification_ripening/output.hpp"
#include "solvers/grand_potential/common/solidification_ripening/model.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_two_phase {

// "Solver not initialized. Call load_config first." of a run without a configuration.
using gp_support::not_initialized;
// The error of an operation that needs a configured solver.
core::CoreError not_configured();

// The right-aligned "{:6}" of a step.
std::string pad6(std::uint64_t step);

// Whether nx * ny values of 8 bytes can be addressed.
bool grid_fits(std::uint64_t nx, std::uint64_t ny);

// Runs make(), which builds the arrays of the configured grid, `arrays` doubles per point in all at the
// run's peak. A grid whose nx * ny values cannot be addressed, or whose arrays exceed the memory the process
// may use (core counts what its threads reserve besides) or cannot be allocated, is refused with the
// configuration error "Not enough memory for a grid of {nx} x {ny} x 1 points" before any memory is
// touched.
template <class P, class F>
auto allocate_state(const P& p, std::size_t arrays, F&& make) -> core::CoreResult<decltype(make())> {
    const auto nx = static_cast<std::size_t>(p.grid.nx), ny = static_cast<std::size_t>(p.grid.ny);
    if (!grid_fits(p.grid.nx, p.grid.ny)) {
        return std::unexpected(core::CoreError::configuration(core::grid_memory_message(nx, ny, 1)));
    }
    return core::allocate_grid(nx, ny, 1, arrays, std::forward<F>(make));
}

// Blow-up detection. A run checks its state before it writes anything for a step, whenever it computes
// statistics or writes a snapshot: the state fields in the order of the snapshot arrays, then the sums
// its statistics accumulate (a sum of finite values can still overflow). The first quantity holding a
// value that is not finite fails the run with the unstable-run error at its first point.

// One named quantity, scanned point by point in ascending index order (the statistics pass).
template <std::size_t N>
class NonFiniteScan {
public:
    explicit NonFiniteScan(const std::array<std::string_view, N>& names) : names_(names) { first_.fill(kNone); }
    // Value v of quantity `which` at point q; the first point that is not finite counts.
    void see(std::size_t which, std::size_t q, double v) {
        if (first_[which] == kNone && !std::isfinite(v)) first_[which] = q;
    }
    // The unstable-run failure of `step` for the first quantity (in name order) that held such a value.
    core::CoreResult<> result(std::uint64_t step, std::size_t nx, std::size_t ny) const {
        for (std::size_t k = 0; k < N; ++k) {
            if (first_[k] != kNone) return std::unexpected(core::unstable_error(step, names_[k], first_[k], nx, ny));
        }
        return {};
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::string_view, N> names_;
    std::array<std::size_t, N> first_;
};

// A field of a snapshot with its name.
struct NamedField {
    std::string_view name;
    std::span<const double> values;
};

// The check of the fields alone (for a snapshot without statistics): the unstable-run failure of `step`
// for the first field, in the order given, that holds a value that is not finite.
core::CoreResult<> check_fields(std::uint64_t step, std::span<const NamedField> fields, std::size_t nx, std::size_t ny);

// Hands the concentration `c` after `step` of a run of `num_steps` steps to the run's watch of the
// contents it writes.
void watch_concentration(core::ContentWatch& contents, std::uint64_t step, std::uint64_t num_steps,
                         const core::Field3D& c);

// Mean of the values, summed in index order from -0.0.
double mean_from_negative_zero(std::span<const double> v);

// Writes the snapshot of `step` into the output directory (created first), whole or absent: the
// point arrays in order and the phase indicator (1 where eta_b >= eta_a), then logs "Step {step}:
// saved VTK, avg_c = {mean of concentration}" under `target`.
core::CoreResult<> write_phase_snapshot(const char* target, const std::string& directory, const std::string& prefix,
                                        std::uint64_t step, const core::Field3D& eta_a, const core::Field3D& eta_b,
                                        std::string_view scalars, std::span<const VtkArray> arrays,
                                        std::span<const double> concentration);

// Appends `row` to the statistics file of the output directory (created first) as one whole line,
// with `header` when the file is new.
core::CoreResult<> append_statistics_row(const std::string& directory, const std::string& prefix,
                                         std::string_view header, std::string_view row);

// The start of a run: the exclusive lock of the output directory (created first), held by the result
// for the run, then the emptying of the files an earlier run wrote there under `prefix` (snapshots,
// the statistics file, links at their names, leftover temporary files). A directory in use by another
// run fails with "Output directory '{dir}' is in use by another run" and is left as it was.
core::CoreResult<core::output::DirectoryLock> claim_output_directory(const std::string& directory,
                                                                      const std::string& prefix);

// A field of zeros on the configured grid (spacing Lx / nx, Ly / ny, one plane).
template <class P>
core::Field3D zero_field(const P& p) {
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    return core::Field3D::zeros(static_cast<std::size_t>(p.grid.nx), static_cast<std::size_t>(p.grid.ny), 1, dx, dy, 1.0);
}

template <class P>
ModelConstants constants_of(const P& p) {
    ModelConstants c;
    c.energy_model = p.energy_model;
    c.m = p.m;
    c.gamma = p.gamma;
    c.Va = p.Va;
    c.epsilon = p.epsilon;
    c.D0 = p.D0;
    c.D1 = p.D1;
    c.c0 = p.c0;
    c.c1 = p.c1;
    c.chi = p.chi;
    c.kT = p.kT;
    c.mu_eq = p.mu_eq;
    c.dt = p.time.dt;
    return c;
}

// The console banner: a rule, the title, a rule, the grid, time and model lines with the phases
// labelled `a` and `b`, the solver's own lines, the boundary and output lines, a rule and a blank
// line.
template <class P>
std::string banner(const P& p, std::string_view title, std::string_view a, std::string_view b,
                   const std::vector<std::string>& own_lines) {
    using core::format_fixed;
    using core::format_shortest;
    const std::string rule = core::kRule;
    const std::string A(a), B(b);
    std::string text;
    auto line = [&](const std::string& s) {
        text += s;
        text.push_back('\n');
    };
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx), dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    line(rule);
    line(std::string(title));
    line(rule);
    line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny));
    line("Domain: " + format_shortest(p.grid.Lx) + " x " + format_shortest(p.grid.Ly) + ", dx=" + format_fixed(dx, 4) +
         ", dy=" + format_fixed(dy, 4));
    line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
    line("kappa: " + format_shortest(p.kappa) + ", mobility: " + format_shortest(p.mobility) +
         ", m: " + format_shortest(p.m) + ", gamma: " + format_shortest(p.gamma));
    line("Va: " + format_shortest(p.Va) + ", epsilon: " + format_shortest(p.epsilon));
    line("D0(" + A + "): " + format_shortest(p.D0) + ", D1(" + B + "): " + format_shortest(p.D1) + ", c0(" + A +
         "): " + format_shortest(p.c0) + ", c1(" + B + "): " + format_shortest(p.c1));
    for (const std::string& s : own_lines) line(s);
    line("Boundary: " + std::string(core::to_text(p.boundary)));
    line("Output: " + p.output.directory + " (vtk every " + std::to_string(p.output.interval) + " steps, stats every " +
         std::to_string(p.output.stats_interval) + " steps)");
    line(rule);
    line("");
    return text;
}

// What the run schedules need of a solver:
//   prepare() -> CoreResult<>          the state of step 0 (derived fields) before its outputs
//   step() -> CoreResult<>             one time step
//   set_step(k)                        the solver's current step
//   snapshot(k) -> CoreResult<>        the snapshot of step k
//   statistics(k) -> CoreResult<Stats> the statistics of the current state, or the unstable-run
//                                      failure of step k (the check fused into the statistics pass)
//   check(k) -> CoreResult<>           the same check alone
//   write_statistics(k, s) -> CoreResult<>
// and for the console run:
//   status()                           the status line
//   log_statistics(k, s, first)        the log lines of a statistics row (first: the row of step 0)
//   finish(n, s)                       the closing line, with the statistics of the last row

// The state of step 0 and its outputs (checked first): the snapshot and the statistics row, whose
// statistics are returned.
template <class Ops>
auto first_outputs(const Ops& ops) -> decltype(ops.statistics(0)) {
    if (auto r = ops.prepare(); !r) return std::unexpected(std::move(r.error()));
    auto s = ops.statistics(0);
    if (!s) return s;
    if (auto r = ops.snapshot(0); !r) return std::unexpected(std::move(r.error()));
    if (auto r = ops.write_statistics(0, *s); !r) return std::unexpected(std::move(r.error()));
    return s;
}

// The schedule of both runs without its outputs: the output directory claimed (locked and emptied)
// into `lock`, the steps, and the statistics and snapshot intervals (load refuses an interval of 0).
template <class P, class Ops>
core::RunPlan run_plan(const P& p, Ops& ops, core::output::DirectoryLock& lock) {
    core::RunPlan plan;
    plan.total_steps = p.time.num_steps;
    plan.open = core::keep_lock(lock, [&p] { return claim_output_directory(p.output.directory, p.output.prefix); });
    plan.step = [&ops](std::uint64_t k) -> core::CoreResult<> {
        if (auto r = ops.step(); !r) return r;
        ops.set_step(k);
        return {};
    };
    plan.due = [&p](std::uint64_t k) {
        return core::OutputsDue{core::every(k, p.output.interval), core::every(k, p.output.stats_interval)};
    };
    return plan;
}

// The blow-up check of a step point before anything of it is written: fused into the statistics pass
// when statistics are due (`stats` keeps them for the point's lines), else on its own when a snapshot is
// due.
template <class Ops, class Stats>
core::CoreResult<> check_point(const Ops& ops, const core::OutputPoint& p, std::optional<Stats>& stats) {
    stats.reset();
    if (p.due.statistics) {
        auto s = ops.statistics(p.step);
        if (!s) return std::unexpected(std::move(s.error()));
        stats = std::move(*s);
        return {};
    }
    if (p.due.snapshot) return ops.check(p.step);
    return {};
}

// The framework's run: outputs of step 0, the steps with statistics and snapshots on their
// intervals, the final statistics row, and the events. The output directory is claimed first and
// `heading` logged with the grid, steps and dt. `start` is the run's first instant. Every step with
// outputs is checked for blow-up before anything of it is written; a step that fails the check writes
// nothing and ends the run with that failure.
template <class P, class Ops>
Result<> run_with_events(const ProgressReporter& reporter, const P& p, const char* solver, const char* target,
                         std::string_view heading, Ops& ops, std::chrono::steady_clock::time_point start) {
    core::RunEventSettings settings(solver, core::plane_grid(p.grid.nx, p.grid.ny, p.grid.Lx, p.grid.Ly),
                                    p.time.num_steps, p.time.dt, p.output.directory);
    settings.heading = core::run_title(heading, "2D") + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) +
                       " x " + std::to_string(p.grid.ny) + ", steps: " + std::to_string(p.time.num_steps) +
                       ", dt: " + core::format_shortest(p.time.dt);
    settings.heading_target = target;
    settings.heading_at = core::OpeningPoint::AfterOpen;
    settings.started_at = core::OpeningPoint::AfterOpen;
    settings.metrics = [] { return ProgressMetrics{0.0, 1.0, 0.5, 0, 0}; };
    settings.empty_run_complete = true;
    core::RunEvents events(reporter, std::move(settings), start);

    core::output::DirectoryLock lock;
    core::RunPlan plan = run_plan(p, ops, lock);
    using Stats = typename decltype(ops.statistics(0))::value_type;
    plan.outputs = [&ops](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        if (pt.first()) {
            if (auto s = first_outputs(ops); !s) return std::unexpected(std::move(s.error()));
            return {};
        }
        if (pt.last()) {
            const auto s = ops.statistics(pt.step);
            if (!s) return std::unexpected(s.error());
            return ops.write_statistics(pt.step, *s);
        }
        std::optional<Stats> s;
        if (auto r = check_point(ops, pt, s); !r) return r;
        notes.checked();
        if (pt.due.statistics) {
            if (auto r = ops.write_statistics(pt.step, *s); !r) return r;
        }
        if (pt.due.snapshot) {
            if (auto r = ops.snapshot(pt.step); !r) return r;
            notes.saved();
        }
        return {};
    };
    return core::run_plugin_schedule(plan, {&events});
}

// The console run: the output directory claimed, the banner on standard error, then the outputs of
// step 0 with their log lines and a status line, the steps with a status line and snapshot on the
// snapshot interval and a logged statistics row on the statistics interval, the final snapshot and
// statistics row, and the closing line. Steps with outputs are checked for blow-up as in
// run_with_events.
template <class P, class Ops>
Result<> run_console(const P& p, const std::string& banner_text, Ops& ops) {
    using Stats = typename decltype(ops.statistics(0))::value_type;
    std::optional<Stats> stats;
    core::ConsoleLines console;
    console.banner = [&banner_text] { gp_support::stderr_line(banner_text.substr(0, banner_text.size() - 1)); };
    console.status = [&ops](const core::OutputPoint&) { ops.status(); };
    console.point_lines = [&ops, &stats](const core::OutputPoint& pt) {
        if (pt.first() || pt.due.statistics) ops.log_statistics(pt.step, *stats, pt.first());
    };
    console.closing = [&ops, &stats, &p] { ops.finish(p.time.num_steps, *stats); };

    core::output::DirectoryLock lock;
    core::RunPlan plan = run_plan(p, ops, lock);
    plan.outputs = [&ops, &stats](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        if (pt.first()) {
            auto s = first_outputs(ops);
            if (!s) return std::unexpected(std::move(s.error()));
            stats = std::move(*s);
            return {};
        }
        if (pt.last()) {
            auto s = ops.statistics(pt.step);
            if (!s) return std::unexpected(std::move(s.error()));
            stats = std::move(*s);
            if (auto r = ops.snapshot(pt.step); !r) return r;
            return ops.write_statistics(pt.step, *stats);
        }
        if (auto r = check_point(ops, pt, stats); !r) return r;
        notes.checked();
        if (pt.due.snapshot) {
            if (auto r = ops.snapshot(pt.step); !r) return r;
        }
        if (pt.due.statistics) return ops.write_statistics(pt.step, *stats);
        return {};
    };
    return core::run_plugin_schedule(plan, {&console});
}

}  // namespace tessalume::gp_two_phase
