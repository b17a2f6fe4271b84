/*
 * Checks the JSON form of each progress event, the JSONL reporter that writes every event as one
 * line to standard output and, when it could open one, to a progress file, and how log_message
 * routes a log line to standard error and, as a log event, to an installed reporter.
 * RecordingReporter keeps the events it is given so a test can inspect them afterwards. SlotGuard
 * empties the global reporter slot at scope end so no test leaves its reporter installed for the
 * next. Output is captured with gtest's capture calls around each emit, and every temporary path
 * carries the process id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/reporters.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::core;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A fixed timestamp lets the expected JSON be compared byte for byte with event_to_json's output.
constexpr const char* kEpoch = "1970-01-01T00:00:00Z";

using solver_test::read_file;

// emit is const in ProgressReporter, so the recorded events and their mutex are mutable; the lock
// lets several threads emit at once.
class RecordingReporter : public ProgressReporter {
public:
    void emit(const ProgressEvent& e) const override {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(e);
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }
    // at takes no lock, so it is read only after all emitting has stopped, as in the test that
    // uses it.
    const ProgressEvent& at(std::size_t i) const { return events_.at(i); }

private:
    mutable std::mutex m_;
    mutable std::vector<ProgressEvent> events_;
};

// Empties the reporter slot when a test ends, whatever happens.
struct SlotGuard {
    ~SlotGuard() { clear_progress_reporter(); }
};

}  // namespace

TEST(EventJson, EveryVariantByteExact) {
    const double third = 1.0 / 3.0;
    struct Row { ProgressEvent e; const char* json; };
    const Row rows[] = {
        {event::OutputSaved{kEpoch, 100, "output"},
         R"({"type":"output_saved","timestamp":"1970-01-01T00:00:00Z","data":{"step":100,"output_dir":"output"}})"},
        {event::SimulationStarted{kEpoch, "grain_growth", GridInfo{64, 32, 1, 0.5, 1.0, 1e16}, 1000, 1e-6},
         R"({"type":"simulation_started","timestamp":"1970-01-01T00:00:00Z","data":{"solver":"grain_growth",)"
         R"("grid":{"nx":64,"ny":32,"nz":1,"dx":0.5,"dy":1.0,"dz":1e+16},"total_steps":1000,"dt":1e-6}})"},
        {event::Progress{kEpoch, 10, 10, 100.0, 0.5, ProgressMetrics{-0.0, 1e15, third, 7, 3}},
         R"({"type":"progress","timestamp":"1970-01-01T00:00:00Z","data":{"step":10,"total_steps":10,)"
         R"("percent":100.0,"per_step_time_ms":0.5,"metrics":{"eta_min":-0.0,"eta_max":1000000000000000.0,)"
         R"("eta_mean":0.3333333333333333,"active_grains":7,"colors_used":3}}})"},
        {event::Progress{kEpoch, 0, 0, 0.0, 1e-5,
                         ProgressMetrics{std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(), 0.0, 0, 0}},
         R"({"type":"progress","timestamp":"1970-01-01T00:00:00Z","data":{"step":0,"total_steps":0,)"
         R"("percent":0.0,"per_step_time_ms":0.00001,"metrics":{"eta_min":null,"eta_max":null,)"
         R"("eta_mean":0.0,"active_grains":0,"colors_used":0}}})"},
        {event::RemappingPerformed{kEpoch, 18446744073709551615ull, 12, 5},
         R"({"type":"remapping_performed","timestamp":"1970-01-01T00:00:00Z","data":{"step":18446744073709551615,)"
         R"("active_grains":12,"colors_used":5}})"},
        {event::SimulationCompleted{kEpoch, 500, 12.25},
         R"({"type":"simulation_completed","timestamp":"1970-01-01T00:00:00Z","data":{"total_steps":500,)"
         R"("total_wall_time_s":12.25}})"},
        {event::SimulationError{kEpoch, std::nullopt, "boom"},
         R"({"type":"simulation_error","timestamp":"1970-01-01T00:00:00Z","data":{"step":null,"error":"boom"}})"},
        {event::SimulationError{kEpoch, 7, "x"},
         R"({"type":"simulation_error","timestamp":"1970-01-01T00:00:00Z","data":{"step":7,"error":"x"}})"},
        {event::Log{kEpoch, LogLevel::Warn, "grain_growth", "q\"b\\t\tn\n\x01 \xC3\xA9", std::nullopt},
         R"({"type":"log","timestamp":"1970-01-01T00:00:00Z","data":{"level":"warn","target":"grain_growth",)"
         "\"message\":\"q\\\"b\\\\t\\tn\\n\\u0001 \xC3\xA9\",\"step\":null}}"},
        {event::Log{kEpoch, LogLevel::Debug, "t", "m", 3},
         R"({"type":"log","timestamp":"1970-01-01T00:00:00Z","data":{"level":"debug","target":"t","message":"m","step":3}})"},
    };
    for (const auto& r : rows) EXPECT_EQ(event_to_json(r.e), r.json);
}

TEST(JsonlReporter, WritesLineToStdoutAndAppendsToFile) {
    // Naming the directory after the process id keeps concurrent test processes out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("tessalume_jsonl_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "progress.jsonl";
    const ProgressEvent a = event::OutputSaved{kEpoch, 1, "out"};
    const ProgressEvent b = event::SimulationCompleted{kEpoch, 2, 0.5};
    const std::string la = event_to_json(a) + "\n", lb = event_to_json(b) + "\n";
    {
        JsonlReporter r(path);
        ASSERT_TRUE(r.has_progress_file());
        CaptureStdout();
        r.emit(a);
        r.emit(b);
        EXPECT_EQ(GetCapturedStdout(), la + lb);
    }
    // The file holds exactly the lines standard output got, each ending in a newline.
    EXPECT_EQ(read_file(path), la + lb);
    {
        // A second reporter on the same file appends, never truncates.
        JsonlReporter r(path);
        CaptureStdout();
        r.emit(a);
        // Ending the capture here only stops it; the line written to standard output is not
        // checked again.
        GetCapturedStdout();
    }
    // The second reporter's line follows the first two, so opening an existing file appends to it.
    EXPECT_EQ(read_file(path), la + lb + la);
    std::filesystem::remove_all(dir);
}

// A link at the progress file's name, symbolic or hard, leaves the reporter without a file and the
// file it leads to as it was.
TEST(JsonlReporter, NeverWritesThroughALinkAtTheProgressFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("tessalume_jsonl_links_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto outside = dir / "precious.txt";
    const auto path = dir / "progress.jsonl";
    // Each pass rewrites the outside file and replaces the progress path, first with a symbolic
    // link, then with a hard link to the same file.
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        {
            std::FILE* f = std::fopen(outside.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("keep me\n", f);
            std::fclose(f);
        }
        // The path from the previous pass is removed first, since creating a link fails when its
        // name already exists.
        std::filesystem::remove(path);
        if (hard) {
            std::filesystem::create_hard_link(outside, path);
        } else {
            std::filesystem::create_symlink(outside, path);
        }
        JsonlReporter r(path);
        EXPECT_FALSE(r.has_progress_file());
        // The reason the reporter keeps names the kind of link it found.
        EXPECT_NE(r.progress_file_error().find(hard ? "hard link" : "symbolic link"), std::string::npos)
            << r.progress_file_error();
        // Emitting still works without a file and must not touch the file the link leads to.
        CaptureStdout();
        r.emit(event::OutputSaved{kEpoch, 1, "out"});
        GetCapturedStdout();
        EXPECT_EQ(read_file(outside), "keep me\n");
    }
    std::filesystem::remove_all(dir);
}

// Four threads each emit 200 events whose 300-character payload makes every line long, so
// interleaved writes would split or mix lines; the regex then checks each line is whole and holds
// a single letter run.
TEST(JsonlReporter, ConcurrentEmitsKeepLinesWholeAndInTheSameOrder) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tessalume_jsonl_mt_" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(path);
    constexpr int kThreads = 4, kEvents = 200;
    {
        JsonlReporter r(path);
        ASSERT_TRUE(r.has_progress_file());
        CaptureStdout();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&r, t] {
                for (int i = 0; i < kEvents; ++i) {
                    // Thread t writes its own letter, 'a' + t, so a line mixing two threads'
                    // output fails the match.
                    r.emit(event::OutputSaved{kEpoch, static_cast<std::uint64_t>(i), std::string(300, 'a' + t)});
                }
            });
        }
        for (auto& th : threads) th.join();
        const std::string out = GetCapturedStdout();
        // Standard output and the file receive the same lines in the same order.
        EXPECT_EQ(out, read_file(path));
    }
    std::istringstream lines(read_file(path));
    std::string line;
    int count = 0;
    const std::regex whole(R"re(\{"type":"output_saved","timestamp":"1970-01-01T00:00:00Z","data":\{"step":\d+,"output_dir":"(a{300}|b{300}|c{300}|d{300})"\}\})re");
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 120);
    }
    EXPECT_EQ(count, kThreads * kEvents);
    std::filesystem::remove(path);
}

// A path under a directory that does not exist: the reporter creates no directories, writes
// nothing to standard error, and still prints each event to standard output.
TEST(JsonlReporter, UnopenableFileStillWritesStdout) {
    JsonlReporter r(std::filesystem::path("/nonexistent-dir-tessalume/x/progress.jsonl"));
    EXPECT_FALSE(r.has_progress_file());
    const ProgressEvent a = event::OutputSaved{kEpoch, 1, "out"};
    CaptureStderr();
    CaptureStdout();
    r.emit(a);
    EXPECT_EQ(GetCapturedStdout(), event_to_json(a) + "\n");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir-tessalume"));
}

// After the reporter is done, the link is still a symbolic link and its target is unchanged, so
// the reporter neither replaced nor followed it.
TEST(JsonlReporter, ProgressFileIsNeverWrittenThroughALink) {
    const auto dir = std::filesystem::temp_directory_path() / ("tessalume_jsonl_link_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "precious.txt") << "keep me\n";
    std::filesystem::create_symlink(dir / "precious.txt", dir / "progress.jsonl");
    {
        JsonlReporter r(dir / "progress.jsonl");
        EXPECT_FALSE(r.has_progress_file());
        CaptureStdout();
        r.emit(event::OutputSaved{kEpoch, 1, "out"});
        GetCapturedStdout();
    }
    EXPECT_EQ(read_file(dir / "precious.txt"), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "progress.jsonl"));
    std::filesystem::remove_all(dir);
}

TEST(LogMessage, ConsoleTags) {
    struct Row { LogLevel level; const char* line; };
    // Only Info is expected with the [INFO] tag in this table; every other level is expected as
    // [WARN].
    const Row rows[] = {{LogLevel::Info, "[INFO] hello\n"},
                        {LogLevel::Warn, "[WARN] hello\n"},
                        {LogLevel::Error, "[WARN] hello\n"},
                        {LogLevel::Debug, "[WARN] hello\n"}};
    for (const auto& r : rows) {
        CaptureStderr();
        log_message(r.level, "t", 5, "hello");
        EXPECT_EQ(GetCapturedStderr(), r.line);
    }
    CaptureStderr();
    log_message(LogLevel::Info, "t", std::nullopt, "two\nlines \"raw\"");
    // The console line is the message as given: newlines and quotes are not escaped there.
    EXPECT_EQ(GetCapturedStderr(), "[INFO] two\nlines \"raw\"\n");
}

// A JsonlReporter built without a path writes events to standard output only; the log event
// follows the console line on standard error.
TEST(LogMessage, JsonlReporterGetsLogEventAfterConsoleLine) {
    SlotGuard guard;
    JsonlReporter reporter;
    set_progress_reporter(reporter);
    CaptureStderr();
    CaptureStdout();
    log_message(LogLevel::Warn, "grain_growth", std::nullopt, "tab\there");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), "[WARN] tab\there\n");
    // The timestamp comes from the clock, so it is matched by shape, and the tab in the message
    // shows up as the JSON escape \t.
    const std::regex line(
        R"(\{"type":"log","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","data":\{"level":"warn",)"
        R"("target":"grain_growth","message":"tab\\there","step":null\}\}\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// TextReporter turns a log message into no event on standard output; the message reaches standard
// error alone.
TEST(LogMessage, TextReporterWritesConsoleLineOnly) {
    SlotGuard guard;
    TextReporter reporter;
    set_progress_reporter(reporter);
    CaptureStderr();
    CaptureStdout();
    log_message(LogLevel::Info, "t", 1, "m");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "[INFO] m\n");
}

// Of all the calls below, only the one made after installation, by the installing thread and
// outside any parallel loop, should become an event.
TEST(LogMessage, EventsOnlyFromInstallingThreadOutsideParallelLoops) {
    SlotGuard guard;
    RecordingReporter rec;
    CaptureStderr();
    // Logged before any reporter is installed, so no event is recorded.
    log_message(LogLevel::Info, "t", std::nullopt, "before");
    set_progress_reporter(rec);
    log_message(LogLevel::Info, "solver", 42, "main");
    {
        tessalume::core::ScopedWorkerCount workers(4);
        parallel_for(0, 16, [](std::size_t) { log_message(LogLevel::Info, "t", std::nullopt, "worker"); });
    }
    {
        tessalume::core::ScopedWorkerCount workers(1);  // the calling thread alone runs the loop: still no event
        parallel_for(0, 2, [](std::size_t) { log_message(LogLevel::Info, "t", std::nullopt, "worker"); });
    }
    // A thread that did not install the reporter produces no event either.
    std::thread([] { log_message(LogLevel::Info, "t", std::nullopt, "other thread"); }).join();
    clear_progress_reporter();
    // After the slot is cleared, logging produces no event.
    log_message(LogLevel::Info, "t", std::nullopt, "after");
    GetCapturedStderr();

    ASSERT_EQ(rec.count(), 1u);
    const auto* ev = std::get_if<event::Log>(&rec.at(0));
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->level, LogLevel::Info);
    EXPECT_EQ(ev->target, "solver");
    EXPECT_EQ(ev->message, "main");
    EXPECT_EQ(ev->step, 42u);
    // Twenty characters is the length of a timestamp shaped like kEpoch.
    EXPECT_EQ(ev->timestamp.size(), 20u);
}
