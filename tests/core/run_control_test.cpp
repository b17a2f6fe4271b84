// The step boundary of a run loop: stop requests, the line of an interrupted run, the run marks, the
// terminal progress line and the console text around it.
#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/reporters.hpp"
#include "core/run_control.hpp"

using namespace tessalume;
using namespace tessalume::core;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Stop requests are shared state that every boundary reads. Each test starts and ends with none
// pending, or a stop asked for in one test would fail the next test's boundaries. The console
// routing goes back to standard output because one test switches it.
class RunControl : public testing::Test {
protected:
    void SetUp() override { reset_stop_request(); }
    void TearDown() override {
        reset_stop_request();
        set_stdout_carries_events(false);
    }
};

// An OutputSaved event for `step`. Emitted through a MarkingReporter it becomes the saved mark, so
// saved_at(5) makes run_marks().saved equal 5.
ProgressEvent saved_at(std::uint64_t step) {
    event::OutputSaved e;
    e.step = step;
    e.output_dir = "out";
    return ProgressEvent(std::move(e));
}

}  // namespace

TEST_F(RunControl, InterruptedLineNamesTheSignalTheStepAndTheCompleteFiles) {
    struct Case {
        int sig;
        std::uint64_t step;
        std::optional<std::uint64_t> saved;
        const char* line;
    };
    // An empty saved step means no files are complete yet. A saved step 0 still counts as complete
    // files.
    const Case cases[] = {
        {SIGINT, 120, 100, "Interrupted by SIGINT at step 120; files up to step 100 are complete"},
        {SIGTERM, 7, 0, "Interrupted by SIGTERM at step 7; files up to step 0 are complete"},
        {SIGTERM, 3, std::nullopt, "Interrupted by SIGTERM at step 3; no output files are complete"},
    };
    for (const Case& c : cases) EXPECT_EQ(interrupted_line(c.sig, c.step, c.saved), c.line);
}

TEST_F(RunControl, BoundaryPassesUntilAStopIsAskedForThenFailsWithTheLine) {
    const TextReporter text;
    const MarkingReporter marking(text);
    StepBoundary boundary(100);
    marking.emit(saved_at(0));
    ASSERT_TRUE(boundary.reached(1));
    marking.emit(saved_at(5));
    ASSERT_TRUE(boundary.reached(6));
    EXPECT_EQ(stop_signal(), 0);

    // stop_signal() read 0 while nothing was pending. After these two requests the line names
    // SIGTERM.
    request_stop(SIGTERM);
    request_stop(SIGINT);  // the first request is the one that counts
    // The boundary fails with an execution error that wraps interrupted_line. It sets the step
    // mark to the step it was given, 7, while the saved mark stays at the last OutputSaved, 5.
    const auto r = boundary.reached(7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Execution error: Interrupted by SIGTERM at step 7; files up to step 5 are complete");
    EXPECT_EQ(run_marks().step, 7u);
    EXPECT_EQ(run_marks().saved, 5u);
    // Every later boundary stops as well.
    EXPECT_FALSE(boundary.reached(8));
}

// SimulationCompleted sets the step mark to its total_steps, 50, and leaves the saved mark at 40.
// clear_run_marks then empties both for the next run.
TEST_F(RunControl, MarksFollowTheRunAndAreClearedBetweenRuns) {
    const TextReporter text;
    const MarkingReporter marking(text);
    marking.emit(saved_at(40));
    event::SimulationCompleted done;
    done.total_steps = 50;
    marking.emit(ProgressEvent(done));
    EXPECT_EQ(run_marks().step, 50u);
    EXPECT_EQ(run_marks().saved, 40u);
    clear_run_marks();
    EXPECT_FALSE(run_marks().step);
    EXPECT_FALSE(run_marks().saved);
}

TEST_F(RunControl, ProgressLineText) {
    struct Case {
        std::uint64_t step, total;
        double elapsed, eta;
        const char* text;
    };
    // Percent has one decimal, and 0 of 0 shows as 100.0%. Elapsed 59.6 s rounds to 01:00, and
    // 3725 s gains an hour field, 1:02:05. A negative or NaN ETA shows --:--, and 0.4 s shows
    // 00:00.
    const Case cases[] = {
        {0, 0, 0.0, -1.0, "Step 0/0 (100.0%) | elapsed 00:00 | ETA --:--"},
        {25, 1000, 59.6, 2.4, "Step 25/1000 (2.5%) | elapsed 01:00 | ETA 00:02"},
        {999, 1000, 3725.0, 0.4, "Step 999/1000 (99.9%) | elapsed 1:02:05 | ETA 00:00"},
        {1, 3, 1.0, std::numeric_limits<double>::quiet_NaN(), "Step 1/3 (33.3%) | elapsed 00:01 | ETA --:--"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_line_text(c.step, c.total, c.elapsed, c.eta), c.text);
}

TEST_F(RunControl, OtherConsoleTextClearsTheStatusLineFirst) {
    CaptureStderr();
    show_status_line("Step 1/2");
    write_stderr("line one\n");
    write_stderr("line two\n");  // nothing left to clear
    show_status_line("Step 2/2");
    log_message(LogLevel::Warn, "test", std::nullopt, "careful");
    clear_status_line();  // already cleared
    // A status line is a carriage return, its text and an erase to line end. The next other text
    // first writes one carriage return and erase to wipe it. The second line and the final clear
    // add nothing.
    EXPECT_EQ(GetCapturedStderr(),
              "\rStep 1/2\x1b[K\r\x1b[Kline one\nline two\n\rStep 2/2\x1b[K\r\x1b[K[WARN] careful\n");
}

TEST_F(RunControl, ConsoleTextLeavesStandardOutputToJsonLines) {
    for (const bool events : {false, true}) {
        set_stdout_carries_events(events);
        CaptureStdout();
        CaptureStderr();
        // With events on, console text goes to standard error and standard output stays empty;
        // otherwise it goes to standard output.
        write_console("Step 10 done\n");
        const std::string out = GetCapturedStdout(), err = GetCapturedStderr();
        EXPECT_EQ(events ? err : out, "Step 10 done\n");
        EXPECT_EQ(events ? out : err, "");
    }
}
