// The run schedules of the grain solvers, with their console lines and clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/core_error.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/run_schedule.hpp"
#include "tessalume/progress.hpp"
#include "solvers/grand_potential/common/grain/grid.hpp"
#include "solvers/grand_potential/common/grain/voronoi.hpp"
#include "solvers/grand_potential/common/grain/statistics.hpp"
#include "solvers/grand_potential/common/grain/files.hpp"
#include "solvers/grand_potential/common/grain/config.hpp"
#include "solvers/grand_potential/common/grain/checks.hpp"

namespace tessalume::gp_grain {

// Writes text to standard output under the standard-output lock.
void print_out(const std::string& text);

// The value right-aligned in `width` columns.
std::string right_aligned(std::uint64_t v, std::size_t width);

using core::seconds_of;
using core::whole_milliseconds;

// What the run loops need of a solver:
//   step(s) -> CoreResult<>, lock() -> CoreResult<DirectoryLock> (the output directory's lock for the
//   run), check(s) -> CoreResult<> (the unstable-run error when a state field holds
//   a value that is not finite), snapshot(s) -> CoreResult<>, statistics(s) -> CoreResult<>,
//   metrics() -> ProgressMetrics, set_step(s), status() (the console status line).
struct RunInfo {
    const char* solver = "";
    std::uint64_t nx = 0, ny = 0;
    double Lx = 0.0, Ly = 0.0, dt = 0.0;
    std::uint64_t num_steps = 0, interval = 0, stats_interval = 0;
    std::string output_dir;
};

// The run information of a configuration record (grid, time, output).
template <class P>
RunInfo run_info(const P& p, const char* solver) {
    RunInfo info;
    info.solver = solver;
    info.nx = p.grid.nx;
    info.ny = p.grid.ny;
    info.Lx = p.grid.Lx;
    info.Ly = p.grid.Ly;
    info.dt = p.time.dt;
    info.num_steps = p.time.num_steps;
    info.interval = p.output.interval;
    info.stats_interval = p.output.stats_interval;
    info.output_dir = p.output.directory;
    return info;
}

// The run operations of a solver with step(s) or step(), check_state(s), write_vtk_snapshot(s), write_statistics(s),
// progress_stats() and print_status(); `current_step` is the solver's step counter.
template <class Solver>
struct SolverOps {
    const Solver& solver;
    std::uint64_t& current_step;
    core::CoreResult<> step(std::uint64_t s) const {
        if constexpr (requires { solver.step(s); }) {
            return solver.step(s);
        } else {
            return solver.step();
        }
    }
    core::CoreResult<core::output::DirectoryLock> lock() const { return lock_output(solver.params()->output); }
    core::CoreResult<> check(std::uint64_t s) const { return solver.check_state(s); }
    core::CoreResult<> snapshot(std::uint64_t s) const { return solver.write_vtk_snapshot(s); }
    core::CoreResult<> statistics(std::uint64_t s) const { return solver.write_statistics(s); }
    ProgressMetrics metrics() const { return solver.progress_stats(); }
    void set_step(std::uint64_t s) const { current_step = s; }
    void status() const { solver.print_status(); }
};

// The first log line of the framework's run under `target`: "{heading} (JSONL mode) — Grid: {nx} x
// {ny} (Lx={Lx}, Ly={Ly}), steps: {num_steps}, dt: {dt}", without " (JSONL mode)" in the text mode.
template <class P>
void log_run_heading(const char* target, std::string_view heading, const P& p) {
    using core::format_shortest;
    core::log_message(LogLevel::Info, target, std::nullopt,
                      core::run_title(heading) + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) + " x " +
                          std::to_string(p.grid.ny) + " (Lx=" + format_shortest(p.grid.Lx) +
                          ", Ly=" + format_shortest(p.grid.Ly) + "), steps: " + std::to_string(p.time.num_steps) +
                          ", dt: " + format_shortest(p.time.dt));
}

// The schedule of both runs: outputs of step 0, the steps with snapshots and statistics on their
// intervals (load refuses an interval of 0), and the final outputs. Before anything is written for a
// step (and at the end) the state is checked: a value that is not finite ends the run with the
// unstable-run error, the files of earlier steps left as they are. `lock` holds the output directory
// for the run.
template <class Ops>
core::RunPlan run_plan(const RunInfo& info, Ops& ops, core::output::DirectoryLock& lock) {
    core::RunPlan plan;
    plan.total_steps = info.num_steps;
    plan.open = core::keep_lock(lock, [&ops] { return ops.lock(); });
    plan.step = [&ops](std::uint64_t s) -> core::CoreResult<> {
        if (auto r = ops.step(s); !r) return r;
        ops.set_step(s);
        return {};
    };
    plan.due = [&info](std::uint64_t s) {
        return core::OutputsDue{core::every(s, info.interval), core::every(s, info.stats_interval)};
    };
    plan.outputs = [&ops](const core::OutputPoint& p, const core::PointNotes& notes) -> core::CoreResult<> {
        const bool whole = p.kind != core::PointKind::Step;
        if (!p.repeated) {
            if (auto r = ops.check(p.step); !r) return r;
        }
        notes.checked();
        if (whole || p.due.snapshot) {
            if (auto r = ops.snapshot(p.step); !r) return r;
            notes.saved();
        }
        if (whole || p.due.statistics) return ops.statistics(p.step);
        return {};
    };
    return plan;
}

// The framework's run: the schedule with its events. `start` is the run's first instant.
template <class Ops>
Result<> run_with_events(const ProgressReporter& reporter, const RunInfo& info, Ops& ops,
                         std::chrono::steady_clock::time_point start) {
    core::RunEventSettings settings(info.solver, core::plane_grid(info.nx, info.ny, info.Lx, info.Ly), info.num_steps,
                                    info.dt, info.output_dir);
    settings.metrics = [&ops] { return ops.metrics(); };
    core::RunEvents events(reporter, std::move(settings), start);
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(info, ops, lock), {&events});
}

// The framework's run of a grain solver whose events name it `solver`, from the call on: "Solver not
// initialized. Call load_config first." without a configuration `params`, else the heading line under
// `target`, then the schedule with its events.
template <class Solver, class P>
Result<> run_solver_with_events(const Solver& s, std::uint64_t& current_step, const std::optional<P>& params,
                                const char* target, const char* solver, std::string_view heading,
                                const ProgressReporter& reporter) {
    const auto start = std::chrono::steady_clock::now();
    if (!params) return std::unexpected(core::not_initialized());
    log_run_heading(target, heading, *params);
    SolverOps<Solver> ops{s, current_step};
    return run_with_events(reporter, run_info(*params, solver), ops, start);
}

// The first lines of a console banner: a rule, the title, a rule and "Grid: {nx} x {ny} (Lx={Lx}, Ly={Ly})".
template <class P>
std::string banner_head(std::string_view title, const P& p) {
    using core::format_shortest;
    const std::string rule(core::kRule);
    return rule + "\n" + std::string(title) + "\n" + rule + "\nGrid: " + std::to_string(p.grid.nx) + " x " +
           std::to_string(p.grid.ny) + " (Lx=" + format_shortest(p.grid.Lx) + ", Ly=" + format_shortest(p.grid.Ly) +
           ")\n";
}

// The console run after its banner: the schedule with a status line after the outputs of step 0 and
// before every snapshot of the loop.
template <class Ops>
Result<> run_console_schedule(const RunInfo& info, Ops& ops) {
    core::ConsoleLines console;
    console.status = [&ops](const core::OutputPoint&) { ops.status(); };
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(info, ops, lock), {&console});
}

// The console run of a grain solver after its banner, its run information naming it `solver`.
template <class Solver, class P>
Result<> run_solver_console(const Solver& s, std::uint64_t& current_step, const P& p, const char* solver) {
    SolverOps<Solver> ops{s, current_step};
    return run_console_schedule(run_info(p, solver), ops);
}

}  // namespace tessalume::gp_grain
