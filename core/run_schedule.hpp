// The run schedule every time-stepping solver runs: the outputs of step 0, the steps with the outputs
// due after them and a step boundary after each, the final outputs, and observers called at fixed
// points of that sequence. A solver supplies its step, which outputs are due when, and one function
// that checks the state of an output point and writes its files; observers turn the run into progress
// events (RunEvents) or console lines (ConsoleLines).
//
//   core::RunPlan plan;
//   plan.total_steps = n;
//   plan.open = [&] { return take_output_directory(); };
//   plan.step = [&](std::uint64_t k) { return solver.step(k); };
//   plan.due = [&](std::uint64_t k) { return core::OutputsDue{core::every(k, vtk), core::every(k, stats)}; };
//   plan.outputs = [&](const core::OutputPoint& p, core::PointNotes& notes) -> core::CoreResult<> {
//       ... check the state of p.step; notes.checked(); write the snapshot; notes.saved(); ...
//   };
//   core::RunEvents events(reporter, settings);
//   return core::run_schedule(plan, {&events});
//
// The order of files, lines and events within a point is the solver's: its outputs function says where
// the state is accepted (checked) and where the snapshot is on disk (saved). The first point's lines and
// events follow all of its files (written).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tessalume/error.hpp>
#include <tessalume/progress.hpp>

#include "core/core_error.hpp"

namespace tessalume::core {

// An interval's multiple test. Load refuses an interval of 0 for a run that steps
// (config::refuse_zero_interval), so meeting one here is an internal fault: the panic, never a division.
bool every(std::uint64_t step, std::uint64_t interval);

// The outputs due after a step.
struct OutputsDue {
    bool snapshot = false;
    bool statistics = false;
    bool any() const { return snapshot || statistics; }
};

// Where an output point lies: the state of step 0, a step of the loop with outputs due, the end.
enum class PointKind : std::uint8_t { First, Step, Last };

struct OutputPoint {
    PointKind kind = PointKind::First;
    std::uint64_t step = 0;
    // Step points: the outputs due. The first point has both; the last point has what the plan's due()
    // says of the last step.
    OutputsDue due;
    // Last point: whether the state of the last step was already checked at an earlier point (the loop's
    // last step had outputs, or the run has no steps).
    bool repeated = false;
    // Step points: how long the step itself took, from its start to its end (the per-step time of
    // progress); the checks and files of the point come after and are not part of it.
    std::chrono::steady_clock::duration step_time{};

    bool first() const { return kind == PointKind::First; }
    bool last() const { return kind == PointKind::Last; }
};

// Called at the fixed points of a run, each in the order the observers were given.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Before the run takes its output directory, and once it holds it (nothing is written yet).
    virtual void opening() {}
    virtual void opened() {}
    // The state of the point passed its check; none of its files is written yet unless the solver
    // writes some before accepting the state.
    virtual void checked(const OutputPoint&) {}
    // The snapshot of the point is on disk.
    virtual void saved(const OutputPoint&) {}
    // Every file of the point is written.
    virtual void written(const OutputPoint&) {}
    // The run ended with every output written.
    virtual void completed() {}
};

// What a solver's outputs function reports of the point it is writing.
class PointNotes {
public:
    PointNotes(const std::vector<RunObserver*>& observers, const OutputPoint& point)
        : observers_(observers), point_(point) {}
    void checked() const;
    void saved() const;

private:
    const std::vector<RunObserver*>& observers_;
    const OutputPoint& point_;
};

// A solver's part of the schedule.
struct RunPlan {
    std::uint64_t total_steps = 0;
    // Takes the output directory for the run (its lock is held until the run returns).
    std::function<CoreResult<>()> open;
    // Advances the state to step k (k = 1 .. total_steps).
    std::function<CoreResult<>(std::uint64_t k)> step;
    // The outputs due after step k; a step with none has no output point.
    std::function<OutputsDue(std::uint64_t k)> due;
    // Checks the state of an output point and writes its files; a failure ends the run.
    std::function<CoreResult<>(const OutputPoint&, const PointNotes&)> outputs;
    // The clock that times the steps; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// An open() that keeps the lock `take()` gives (or its failure) in `lock`, which outlives the run.
template <class Lock, class Take>
std::function<CoreResult<>()> keep_lock(Lock& lock, Take take) {
    return [&lock, take]() -> CoreResult<> {
        auto held = take();
        if (!held) return std::unexpected(std::move(held.error()));
        lock = std::move(*held);
        return {};
    };
}

// Runs `plan`: opening, open(), opened, the first point, then for k = 1 .. total_steps the step, its
// output point when one is due, and the step boundary (where a stop request ends the run and the
// terminal progress line is fed), then the last point and completed. The first failure ends the run.
CoreResult<> run_schedule(const RunPlan& plan, std::initializer_list<RunObserver*> observers);

// run_schedule with its failure as the plugin interface reports it: the run functions of solvers.
Result<> run_plugin_schedule(const RunPlan& plan, std::initializer_list<RunObserver*> observers);

// ---------------------------------------------------------------------------------------------------------
// Progress events

enum class OpeningPoint : std::uint8_t { BeforeOpen, AfterOpen };

// The grid of a run on one plane of nx x ny points spanning Lx x Ly.
inline GridInfo plane_grid(std::uint64_t nx, std::uint64_t ny, double Lx, double Ly) {
    return GridInfo{nx, ny, 1, Lx / static_cast<double>(nx), Ly / static_cast<double>(ny), 1.0};
}

// How per_step_time_ms counts the time of a step: whole milliseconds (truncated) or fractional ones.
enum class StepTime : std::uint8_t { WholeMilliseconds, Milliseconds };

struct RunEventSettings {
    RunEventSettings(std::string solver_name, GridInfo grid_info, std::uint64_t steps, double time_step,
                     std::string directory)
        : solver(std::move(solver_name)), grid(grid_info), total_steps(steps), dt(time_step),
          output_dir(std::move(directory)) {}

    std::string solver;
    GridInfo grid;
    std::uint64_t total_steps = 0;
    double dt = 0.0;
    std::string output_dir;
    // The log line that opens the run (none when the text is empty), under `heading_target`.
    std::string heading;
    std::string heading_target;
    OpeningPoint heading_at = OpeningPoint::BeforeOpen;
    OpeningPoint started_at = OpeningPoint::BeforeOpen;
    // The metrics of the progress events, taken when they are emitted.
    std::function<ProgressMetrics()> metrics;
    StepTime step_time = StepTime::WholeMilliseconds;
    // Whether the progress of the first point of a run with no steps is 100 % (else 0 %).
    bool empty_run_complete = false;
    // Whether the last point's snapshot is announced as the loop's are.
    bool announce_last = false;
};

// The progress events of a run: simulation_started (after the heading log line), output_saved with
// progress after the first point's files and after each snapshot of the loop, and simulation_completed
// with the wall time since `start`.
class RunEvents final : public RunObserver {
public:
    RunEvents(const ProgressReporter& reporter, RunEventSettings settings,
              std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    void opening() override;
    void opened() override;
    void saved(const OutputPoint& p) override;
    void written(const OutputPoint& p) override;
    void completed() override;

    // The events of one kind, for solvers whose runs announce other points.
    void emit_started() const;
    void emit_saved(std::uint64_t step) const;
    void emit_progress(std::uint64_t step, double percent, double per_step_time_ms) const;

private:
    void open_point(OpeningPoint at) const;
    void announce(const OutputPoint& p) const;

    const ProgressReporter& reporter_;
    RunEventSettings s_;
    std::chrono::steady_clock::time_point start_;
};

// ---------------------------------------------------------------------------------------------------------
// Console lines

// The console text of a run: the banner, a status line after the first point's files and at each
// snapshot of the loop once its state is checked, the lines of each point after its files (not the
// last point's), and the closing lines.
struct ConsoleLines final : public RunObserver {
    std::function<void()> banner;
    OpeningPoint banner_at = OpeningPoint::AfterOpen;
    std::function<void(const OutputPoint&)> status;
    std::function<void(const OutputPoint&)> point_lines;
    std::function<void()> closing;

    void opening() override;
    void opened() override;
    void checked(const OutputPoint& p) override;
    void written(const OutputPoint& p) override;
    void completed() override;
};

// The closing line most consoles print: "Simulation completed successfully!" at the info level under
// `target`, as the log line of step `steps`.
std::function<void()> completed_line(std::string target, std::uint64_t steps);

}  // namespace tessalume::core
