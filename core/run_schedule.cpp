/*
 * Drives a solver's run through a fixed sequence: observers hear opening, the plan takes its
 * output directory, observers hear opened, then come the step-0 point, each step with its point
 * when outputs are due, and a last point before completed. Every plan call returns a result, and
 * the first failure returns at once, so observers then never hear completed. RunEvents and
 * ConsoleLines are observers that turn these calls into progress events and console lines.
 * PointNotes lets the solver's outputs function report checked and saved partway through a point.
 */
#include "core/run_schedule.hpp"

#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/run_control.hpp"

namespace tessalume::core {

bool every(std::uint64_t step, std::uint64_t interval) {
    // The panic comes before the modulus, so a zero interval never divides. Example: every(20, 10)
    // is true and every(25, 10) is false.
    if (interval == 0) panic("an output interval of 0 reached the run; load refuses it");
    return step % interval == 0;
}

void PointNotes::checked() const {
    for (RunObserver* o : observers_) o->checked(point_);
}

void PointNotes::saved() const {
    for (RunObserver* o : observers_) o->saved(point_);
}

CoreResult<> run_schedule(const RunPlan& plan, std::initializer_list<RunObserver*> list) {
    // A vector, not the initializer list, because PointNotes keeps a reference to a vector for as
    // long as each point lasts.
    const std::vector<RunObserver*> observers(list);
    for (RunObserver* o : observers) o->opening();
    if (auto r = plan.open(); !r) return r;
    for (RunObserver* o : observers) o->opened();

    auto output_point = [&](const OutputPoint& p) -> CoreResult<> {
        if (auto r = plan.outputs(p, PointNotes(observers, p)); !r) return r;
        // written is called only after outputs succeeded for the point.
        for (RunObserver* o : observers) o->written(p);
        return {};
    };

    OutputPoint first;
    // Step 0 has both outputs due, whatever due() would say.
    first.due = OutputsDue{true, true};
    if (auto r = output_point(first); !r) return r;

    const std::uint64_t n = plan.total_steps;
    OutputsDue last_due;
    StepBoundary boundary(n);
    auto now = [&plan] { return plan.clock ? plan.clock() : std::chrono::steady_clock::now(); };
    // Counted so that the largest step count cannot wrap the counter.
    for (std::uint64_t k = 0; k < n;) {
        ++k;
        const auto step_start = now();
        if (auto r = plan.step(k); !r) return r;
        // The time is taken before due() and the point's outputs run, so step_time covers
        // plan.step alone.
        const auto step_time = now() - step_start;
        // Kept after the loop so the last point reuses what due() said of step n.
        last_due = plan.due(k);
        if (last_due.any()) {
            OutputPoint p;
            p.kind = PointKind::Step;
            p.step = k;
            p.due = last_due;
            p.step_time = step_time;
            if (auto r = output_point(p); !r) return r;
        }
        // Called after every step, with or without a point.
        if (auto r = boundary.reached(k); !r) return r;
    }

    OutputPoint last;
    last.kind = PointKind::Last;
    last.step = n;
    last.due = last_due;
    // True when step n was already output: with n = 0 the first point covered it; otherwise a loop
    // point followed step n. Example: n = 100 with both intervals 30 gives false.
    last.repeated = n == 0 || last_due.any();
    if (auto r = output_point(last); !r) return r;
    for (RunObserver* o : observers) o->completed();
    return {};
}

Result<> run_plugin_schedule(const RunPlan& plan, std::initializer_list<RunObserver*> observers) {
    // Success passes through; a CoreError becomes the plugin error through to_error.
    if (auto r = run_schedule(plan, observers); !r) return std::unexpected(r.error().to_error());
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Progress events

RunEvents::RunEvents(const ProgressReporter& reporter, RunEventSettings settings,
                     std::chrono::steady_clock::time_point start)
    : reporter_(reporter), s_(std::move(settings)), start_(start) {}

void RunEvents::open_point(OpeningPoint at) const {
    if (s_.heading_at == at && !s_.heading.empty()) {
        log_message(LogLevel::Info, s_.heading_target, std::nullopt, s_.heading);
    }
    // When both share the opening point, the heading is logged before started is emitted.
    if (s_.started_at == at) emit_started();
}

void RunEvents::opening() { open_point(OpeningPoint::BeforeOpen); }
void RunEvents::opened() { open_point(OpeningPoint::AfterOpen); }

void RunEvents::saved(const OutputPoint& p) {
    // Loop points announce here only if the solver calls notes.saved(). The first point never
    // announces here.
    if (p.kind == PointKind::Step || (p.last() && s_.announce_last)) announce(p);
}

void RunEvents::written(const OutputPoint& p) {
    // The first point announces after all its files instead.
    if (p.first()) announce(p);
}

void RunEvents::completed() {
    event::SimulationCompleted e;
    e.timestamp = current_timestamp();
    e.total_steps = s_.total_steps;
    e.total_wall_time_s = seconds_of(std::chrono::steady_clock::now() - start_);
    reporter_.emit(ProgressEvent(std::move(e)));
}

void RunEvents::announce(const OutputPoint& p) const {
    emit_saved(p.step);
    const std::uint64_t n = s_.total_steps;
    // With no steps, 0 % unless empty_run_complete hands the case to progress_percent.
    const double percent = n == 0 && !s_.empty_run_complete ? 0.0 : progress_percent(p.step, n);
    double ms = 0.0;
    // Only loop points carry a step time; first and last points report 0 ms.
    if (p.kind == PointKind::Step) {
        ms = s_.step_time == StepTime::WholeMilliseconds
                 ? whole_milliseconds(p.step_time)
                 : std::chrono::duration<double, std::milli>(p.step_time).count();
    }
    emit_progress(p.step, percent, ms);
}

void RunEvents::emit_started() const {
    event::SimulationStarted e;
    e.timestamp = current_timestamp();
    e.solver = s_.solver;
    e.grid = s_.grid;
    e.total_steps = s_.total_steps;
    e.dt = s_.dt;
    reporter_.emit(ProgressEvent(std::move(e)));
}

void RunEvents::emit_saved(std::uint64_t step) const {
    event::OutputSaved e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.output_dir = s_.output_dir;
    reporter_.emit(ProgressEvent(std::move(e)));
}

void RunEvents::emit_progress(std::uint64_t step, double percent, double per_step_time_ms) const {
    event::Progress e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.total_steps = s_.total_steps;
    e.percent = percent;
    e.per_step_time_ms = per_step_time_ms;
    // Metrics are sampled as each event is emitted.
    if (s_.metrics) e.metrics = s_.metrics();
    reporter_.emit(ProgressEvent(std::move(e)));
}

// ---------------------------------------------------------------------------------------------------------
// Console lines

void ConsoleLines::opening() {
    if (banner && banner_at == OpeningPoint::BeforeOpen) banner();
}

void ConsoleLines::opened() {
    if (banner && banner_at == OpeningPoint::AfterOpen) banner();
}

void ConsoleLines::checked(const OutputPoint& p) {
    // Points with only statistics due get no status line.
    if (status && p.kind == PointKind::Step && p.due.snapshot) status(p);
}

void ConsoleLines::written(const OutputPoint& p) {
    // For the first point, its point lines come before its status line.
    if (point_lines && !p.last()) point_lines(p);
    if (status && p.first()) status(p);
}

void ConsoleLines::completed() {
    if (closing) closing();
}

std::function<void()> completed_line(std::string target, std::uint64_t steps) {
    return [target = std::move(target), steps] {
        log_message(LogLevel::Info, target, steps, "Simulation completed successfully!");
    };
}

}  // namespace tessalume::core
