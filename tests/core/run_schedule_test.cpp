// The run schedule: the order of steps, output points, observer calls and step boundaries; failures and
// stop requests ending the run; the progress events and console lines its observers make.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "core/run_control.hpp"
#include "core/run_schedule.hpp"

using namespace tessalume;
using namespace tessalume::core;

namespace {

// first() is tested before last(), so a point that is both reads as first.
std::string kind_of(const OutputPoint& p) {
    return p.first() ? "first" : p.last() ? (p.repeated ? "last(repeated)" : "last") : "step";
}

// Every observer call, as text.
struct Trace final : RunObserver {
    std::vector<std::string>& log;
    explicit Trace(std::vector<std::string>& l) : log(l) {}
    void opening() override { log.push_back("opening"); }
    void opened() override { log.push_back("opened"); }
    void checked(const OutputPoint& p) override { log.push_back("checked " + std::to_string(p.step)); }
    void saved(const OutputPoint& p) override { log.push_back("saved " + std::to_string(p.step)); }
    void written(const OutputPoint& p) override {
        log.push_back("written " + std::to_string(p.step) + " " + kind_of(p));
    }
    void completed() override { log.push_back("completed"); }
};

// A plan of `n` steps with snapshots every 2 and statistics every 3 steps; `fail_at` names a call that
// fails ("open", "step 3", "outputs 4").
RunPlan plan_of(std::uint64_t n, std::vector<std::string>& log, std::string fail_at = "") {
    // Every plan callback shares this lambda. It logs the call's name, then returns an execution
    // error naming the call when the name equals fail_at. It holds log by reference, so the plan
    // must not outlive the caller's vector.
    auto result = [&log, fail_at](const std::string& what) -> CoreResult<> {
        log.push_back(what);
        if (what == fail_at) return std::unexpected(CoreError::execution("failed: " + what));
        return {};
    };
    RunPlan plan;
    plan.total_steps = n;
    plan.open = [result] { return result("open"); };
    plan.step = [result](std::uint64_t k) { return result("step " + std::to_string(k)); };
    // Steps divisible by 2 get a snapshot and steps divisible by 3 get statistics. For four steps
    // that gives regular points at 2, 3 and 4 and none at 1.
    plan.due = [](std::uint64_t k) { return OutputsDue{every(k, 2), every(k, 3)}; };
    // A point is always checked but saved only where a snapshot is due. Step 3, with statistics
    // alone, shows no saved line. A failing outputs call returns before either note.
    plan.outputs = [result](const OutputPoint& p, const PointNotes& notes) -> CoreResult<> {
        if (auto r = result("outputs " + std::to_string(p.step)); !r) return r;
        notes.checked();
        if (p.due.snapshot) notes.saved();
        return {};
    };
    return plan;
}

// Clears any pending stop around each test. One test requests a stop, and a request left behind
// would end later runs at their first boundary.
class RunSchedule : public testing::Test {
protected:
    void SetUp() override { reset_stop_request(); }
    void TearDown() override { reset_stop_request(); }
};

}  // namespace

TEST_F(RunSchedule, StepsOutputPointsAndObserversInTheirOrder) {
    std::vector<std::string> log;
    Trace trace(log);
    ASSERT_TRUE(run_schedule(plan_of(4, log), {&trace}));
    // Opening and opened bracket plan.open. Step 0 gets the first point before any step runs, and
    // step 1 has nothing due and no point. Step 4 gets its regular point, then the last point
    // again, marked repeated, before completed.
    const std::vector<std::string> want = {
        "opening",   "open",       "opened",  "outputs 0", "checked 0", "saved 0", "written 0 first", "step 1",
        "step 2",    "outputs 2",  "checked 2", "saved 2", "written 2 step", "step 3", "outputs 3", "checked 3",
        "written 3 step", "step 4", "outputs 4", "checked 4", "saved 4", "written 4 step", "outputs 4",
        "checked 4", "saved 4", "written 4 last(repeated)", "completed"};
    EXPECT_EQ(log, want);

    // The last point says whether the last step already had one, and what was due there.
    for (const auto& [n, repeated] : {std::pair<std::uint64_t, bool>{0, true}, {5, false}, {6, true}}) {
        std::vector<std::string> l;
        std::optional<OutputPoint> last;
        RunPlan plan = plan_of(n, l);
        // Keeps only the last point and sends no notes; the run still succeeds without them.
        plan.outputs = [&last](const OutputPoint& p, const PointNotes&) -> CoreResult<> {
            if (p.last()) last = p;
            return {};
        };
        ASSERT_TRUE(run_schedule(plan, {}));
        ASSERT_TRUE(last);
        // Zero steps: the last point falls on step 0, which already had the first point. Five:
        // nothing is due at 5, so it is not repeated. Six: both outputs are due, so it is repeated
        // and reports statistics due.
        EXPECT_EQ(last->step, n);
        EXPECT_EQ(last->repeated, repeated) << n;
        EXPECT_EQ(last->due.statistics, n == 6) << n;
    }
}

TEST_F(RunSchedule, TheFirstFailureEndsTheRunWithNothingAfterIt) {
    struct Case {
        const char* fail_at;
        std::vector<std::string> tail;  // the log from the failing call on
    };
    // Each tail ends at the failing call: a failed open leaves out opened, and a failed step has
    // no outputs after it. For five steps, outputs 4 is a regular point and outputs 5 is the last
    // point, since nothing is due at 5.
    const Case cases[] = {
        {"open", {"opening", "open"}},
        {"outputs 0", {"outputs 0"}},
        {"step 3", {"step 3"}},
        {"outputs 4", {"step 4", "outputs 4"}},
        {"outputs 5", {"step 5", "outputs 5"}},  // the last point's outputs
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        Trace trace(log);
        const auto r = run_schedule(plan_of(5, log, c.fail_at), {&trace});
        ASSERT_FALSE(r) << c.fail_at;
        EXPECT_EQ(r.error().to_string(), CoreError::execution(std::string("failed: ") + c.fail_at).to_string());
        ASSERT_GE(log.size(), c.tail.size());
        // Compared from the end because the log before the failure differs per case. The cast
        // gives the iterator a signed offset.
        const std::vector<std::string> tail(log.end() - static_cast<long>(c.tail.size()), log.end());
        EXPECT_EQ(tail, c.tail) << c.fail_at;
    }
}

TEST_F(RunSchedule, AStopRequestEndsTheRunAtTheBoundaryAfterTheStepsOutputs) {
    std::vector<std::string> log;
    RunPlan plan = plan_of(6, log);
    // The stop is requested inside step 2. That step's outputs still run before the boundary turns
    // the request into the interrupted error, and step 3 never starts.
    plan.step = [&log](std::uint64_t k) -> CoreResult<> {
        log.push_back("step " + std::to_string(k));
        if (k == 2) request_stop(SIGTERM);
        return {};
    };
    const auto r = run_schedule(plan, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("Interrupted by SIGTERM at step 2"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(log.back(), "outputs 2");
}

TEST_F(RunSchedule, EventsOfARun) {
    // emit is const, so the record is mutable. It keeps only the four event kinds the cases check.
    struct Recorder final : ProgressReporter {
        mutable std::vector<std::string> got;
        void emit(const ProgressEvent& e) const override {
            std::visit(
                [this](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, event::SimulationStarted>) got.push_back("started " + v.solver);
                    if constexpr (std::is_same_v<T, event::OutputSaved>) got.push_back("saved " + std::to_string(v.step));
                    if constexpr (std::is_same_v<T, event::Progress>) {
                        got.push_back("progress " + std::to_string(v.step) + " " + std::to_string(v.percent) + " " +
                                      std::to_string(v.metrics.active_grains));
                    }
                    if constexpr (std::is_same_v<T, event::SimulationCompleted>) got.push_back("completed");
                },
                e);
        }
    };
    struct Case {
        std::uint64_t n;
        bool announce_last, empty_run_complete;
        OpeningPoint started_at;
        std::vector<std::string> want;
    };
    // BeforeOpen announces the start ahead of plan.open, and AfterOpen after it. With four steps,
    // the repeated last point at 4 saves again but is not announced. With three steps and
    // announce_last set, the save at 3 is announced although no snapshot is due there. 2 of 3
    // prints as 66.666667 through std::to_string.
    const Case cases[] = {
        {4, false, false, OpeningPoint::BeforeOpen,
         {"started s", "open", "saved 0", "progress 0 0.000000 7", "saved 2", "progress 2 50.000000 7", "saved 4",
          "progress 4 100.000000 7", "completed"}},
        {3, true, false, OpeningPoint::AfterOpen,
         {"open", "started s", "saved 0", "progress 0 0.000000 7", "saved 2", "progress 2 66.666667 7", "saved 3",
          "progress 3 100.000000 7", "completed"}},
        {0, false, true, OpeningPoint::BeforeOpen, {"started s", "open", "saved 0", "progress 0 100.000000 7", "completed"}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        RunEventSettings s("s", GridInfo{}, c.n, 0.1, "out");
        s.started_at = c.started_at;
        s.announce_last = c.announce_last;
        s.empty_run_complete = c.empty_run_complete;
        s.metrics = [] { return ProgressMetrics{0, 1, 0.5, 7, 0}; };
        RunEvents events(rec, s);
        std::vector<std::string> log;
        RunPlan plan = plan_of(c.n, log);
        // Logs into the recorder, so the start event's place relative to opening shows in one
        // list.
        plan.open = [&rec]() -> CoreResult<> {
            rec.got.push_back("open");
            return {};
        };
        // The last point has a snapshot too; whether it is announced is the observer's setting.
        plan.outputs = [](const OutputPoint& p, const PointNotes& notes) -> CoreResult<> {
            notes.checked();
            if (p.due.snapshot || p.last()) notes.saved();
            return {};
        };
        ASSERT_TRUE(run_schedule(plan, {&events}));
        EXPECT_EQ(rec.got, c.want) << c.n;
    }
}

TEST_F(RunSchedule, TheTimeOfAStepIsTheStepAloneNotItsOutputs) {
    struct Recorder final : ProgressReporter {
        mutable std::vector<double> ms;
        void emit(const ProgressEvent& e) const override {
            if (const auto* p = std::get_if<event::Progress>(&e)) ms.push_back(p->per_step_time_ms);
        }
    };
    // Step k takes k + 0.5 ms, and writing a point's files 40 ms.
    using namespace std::chrono_literals;
    for (const StepTime unit : {StepTime::WholeMilliseconds, StepTime::Milliseconds}) {
        std::chrono::steady_clock::time_point t{};
        Recorder rec;
        RunEventSettings s("s", GridInfo{}, 4, 0.1, "out");
        s.step_time = unit;
        RunEvents events(rec, s);
        std::vector<std::string> log;
        RunPlan plan = plan_of(4, log);
        // The clock is read only through plan.clock. Each step advances it by k ms plus 500 us,
        // and each outputs call advances it by 80 ms, 40 on each side of the notes.
        plan.clock = [&t] { return t; };
        plan.step = [&t](std::uint64_t k) -> CoreResult<> {
            t += std::chrono::milliseconds(k) + 500us;
            return {};
        };
        plan.outputs = [&t](const OutputPoint& p, const PointNotes& notes) -> CoreResult<> {
            t += 40ms;
            notes.checked();
            if (p.due.snapshot) notes.saved();
            t += 40ms;
            return {};
        };
        ASSERT_TRUE(run_schedule(plan, {&events}));
        // Progress comes at the snapshot steps 0, 2 and 4, each with only the step just run: 2.5
        // ms for step 2 and 4.5 ms for step 4. Step 0 has no step, so it gets 0. Whole
        // milliseconds give 2.0 and 4.0.
        const std::vector<double> want = unit == StepTime::Milliseconds ? std::vector<double>{0.0, 2.5, 4.5}
                                                                        : std::vector<double>{0.0, 2.0, 4.0};
        EXPECT_EQ(rec.ms, want);
    }
}

TEST_F(RunSchedule, ConsoleLinesOfARun) {
    std::vector<std::string> lines;
    ConsoleLines console;
    console.banner = [&lines] { lines.push_back("banner"); };
    console.status = [&lines](const OutputPoint& p) { lines.push_back("status " + std::to_string(p.step)); };
    console.point_lines = [&lines](const OutputPoint& p) { lines.push_back("lines " + std::to_string(p.step)); };
    console.closing = [&lines] { lines.push_back("closing"); };
    std::vector<std::string> log;
    RunPlan plan = plan_of(4, log);
    plan.open = [&lines]() -> CoreResult<> {
        lines.push_back("open");
        return {};
    };
    plan.outputs = [&lines](const OutputPoint& p, const PointNotes& notes) -> CoreResult<> {
        notes.checked();
        lines.push_back("files " + std::to_string(p.step));
        return {};
    };
    ASSERT_TRUE(run_schedule(plan, {&console}));
    // Open precedes the banner, and each point's files come before its lines. Status 0 follows
    // point 0, while status 2 and 4 precede those points' files, and step 3 has no status. The
    // repeated last point at 4 writes files but no lines, and closing comes last.
    EXPECT_EQ(lines, (std::vector<std::string>{"open", "banner", "files 0", "lines 0", "status 0", "status 2", "files 2",
                                               "lines 2", "files 3", "lines 3", "status 4", "files 4", "lines 4",
                                               "files 4", "closing"}));
}
