// Helpers shared by the solver tests of every family: configuration values, records read from TOML
// text, event recorders with their short texts, file contents and listings, and a directory of its own
// per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "core/toml_value.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::solver_test {

namespace fs = std::filesystem;

using Obj = ConfigValue::Object;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline ConfigValue u(std::uint64_t v) { return ConfigValue::unsigned_int(v); }
inline ConfigValue i64(std::int64_t v) { return ConfigValue::signed_int(v); }
inline ConfigValue d(double v) { return ConfigValue::real(v); }
inline ConfigValue s(const char* v) { return ConfigValue(v); }
inline ConfigValue s(const std::string& v) { return ConfigValue(v); }

// `base` (an object) with `key` set to `v`.
inline ConfigValue with(ConfigValue base, const std::string& key, ConfigValue v) {
    (*base.as_object())[key] = std::move(v);
    return base;
}

// `base` with every key of `extra` (an object, or pairs of a key and a value) set, over a key of the
// same name.
template <class Pairs>
Obj merged(Obj base, const Pairs& extra) {
    for (const auto& [k, v] : extra) base[k] = v;
    return base;
}

// The inline grid and time of a solver on a line: nx points over Lx, num_steps steps of dt.
inline Obj line_entry(std::uint64_t nx, double Lx, double dt, std::uint64_t steps) {
    return Obj{{"grid", Obj{{"nx", u(nx)}, {"Lx", d(Lx)}}}, {"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}}};
}

// Keeps every event it is given.
struct EventRecorder : ProgressReporter {
    mutable std::vector<ProgressEvent> events;
    void emit(const ProgressEvent& e) const override { events.push_back(e); }
};

// How the short text of an event shows it: "started" (with the solver's name and the total step count
// as asked), "progress {step} {percent}" (the percent as a stream writes it, or in its shortest form),
// "saved {step}" (with the output directory as asked), "remap {step}" (as asked, else "other"),
// "completed {total}", and "other" for the rest.
struct EventText {
    bool solver = false;
    bool total = true;
    bool shortest = false;
    bool directory = false;
    bool remap = false;
};

inline std::string event_text(const ProgressEvent& e, const EventText& t) {
    std::ostringstream o;
    if (auto* p = std::get_if<event::SimulationStarted>(&e)) {
        o << "started";
        if (t.solver) o << " " << p->solver;
        if (t.total) o << " " << p->total_steps;
    } else if (auto* p = std::get_if<event::Progress>(&e)) {
        o << "progress " << p->step << " ";
        if (t.shortest) o << core::format_shortest(p->percent);
        else o << p->percent;
    } else if (auto* p = std::get_if<event::OutputSaved>(&e)) {
        o << "saved " << p->step;
        if (t.directory) o << " " << p->output_dir;
    } else if (auto* p = std::get_if<event::RemappingPerformed>(&e); p && t.remap) {
        o << "remap " << p->step;
    } else if (auto* p = std::get_if<event::SimulationCompleted>(&e)) {
        o << "completed " << p->total_steps;
    } else {
        o << "other";
    }
    return o.str();
}

inline std::vector<std::string> event_texts(const std::vector<ProgressEvent>& events, const EventText& t) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(event_text(e, t));
    return out;
}

// Keeps every event; summary() gives their short texts, by default "started 100", "saved 50",
// "progress 50 50", "completed 100".
struct Recorder : EventRecorder {
    EventText text;
    std::vector<std::string> summary() const { return event_texts(events, text); }
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The sorted names in a directory (none when it does not exist).
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The step column of every statistics row (every line after the header).
inline std::vector<std::string> stat_steps(const fs::path& csv) {
    std::istringstream in(read_file(csv));
    std::vector<std::string> steps;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) steps.push_back(line.substr(0, line.find(',')));
    return steps;
}

// The first column of every line of a statistics file that is not empty and not a "#" comment.
inline std::vector<std::string> uncommented_steps(const fs::path& csv) {
    std::vector<std::string> steps;
    for (const std::string& line : lines_of(read_file(csv))) {
        if (!line.empty() && line[0] != '#') steps.push_back(line.substr(0, line.find(',')));
    }
    return steps;
}

// An empty directory "{prefix}{name of the running test}" in the test temporary directory.
inline fs::path fresh_test_dir(const std::string& prefix) {
    const fs::path dir = fs::path(testing::TempDir()) /
                         (prefix + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A fixture whose every test gets the empty directory dir_ (prefix + the test's name) below the test
// temporary directory, removed afterwards.
class TempDirTest : public testing::Test {
protected:
    explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override { dir_ = fresh_test_dir(prefix_); }
    void TearDown() override { fs::remove_all(dir_); }

    // The output directory of the test's runs, below dir_ (made by the runs themselves).
    fs::path out() const { return dir_ / "out"; }
    // Writes `text` into the file `name` of dir_ and returns its path.
    fs::path write_file(const std::string& name, const std::string& text) const {
        const fs::path path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }
    // The inline configuration that names a file of dir_ holding `text`.
    ConfigValue config_file(const std::string& name, const std::string& text) const {
        return Obj{{"config_file", ConfigValue(write_file(name, text).string())}};
    }

    fs::path dir_;

private:
    std::string prefix_;
};

// The file road of a configuration reader read(config): writes `good` and `bad` (whose time step is 0)
// into the directory `name` of the test temporary directory, expects the road of `bad` to fail with
// its file's message, and returns what the road of `good` gives with the keys of `beside` next to it
// (which that road passes over).
template <class Read>
auto read_file_road(const std::string& name, Read&& read, const std::string& good, const std::string& bad,
                    Obj beside = {}) {
    const fs::path dir = fs::path(testing::TempDir()) / name;
    fs::create_directories(dir);
    std::ofstream(dir / "good.toml") << good;
    std::ofstream(dir / "bad.toml") << bad;
    const auto failed = read(Obj{{"config_file", ConfigValue((dir / "bad.toml").string())}});
    EXPECT_FALSE(failed);
    if (!failed) {
        EXPECT_EQ(failed.error(),
                  "Failed to load config file: " + (dir / "bad.toml").string() + ": Time step must be positive, got 0");
    }
    beside["config_file"] = ConfigValue((dir / "good.toml").string());
    auto read_good = read(ConfigValue(std::move(beside)));
    fs::remove_all(dir);
    return read_good;
}

// One run of a schedule table: the step count and the snapshot and statistics intervals, then the
// events (Recorder::summary), the names in the output directory and the statistics rows' steps it leaves.
struct ScheduleCase {
    std::uint64_t steps, interval, stats;
    std::vector<std::string> events, files, rows;
};

// "{prefix}_step_{step}.vti" of each step given and "{prefix}_statistics.csv", in the order names_in
// lists them.
inline std::vector<std::string> step_files(const std::string& prefix, std::initializer_list<const char*> steps) {
    std::vector<std::string> names{prefix + "_statistics.csv"};
    for (const char* step : steps) names.push_back(prefix + "_step_" + step + ".vti");
    std::sort(names.begin(), names.end());
    return names;
}

// The output schedules of the grain solvers' shared run loop, its files named for `prefix`: a snapshot
// every `interval` steps and at the end, a statistics row every `stats` steps and a final one at the end
// (also where a row of that step is already written), over runs of 0, 2 and 10 steps; intervals of 0 in a
// run of no steps count nothing by them (a run of steps refuses them at load).
inline std::vector<ScheduleCase> grain_run_schedules(const std::string& prefix) {
    auto snaps = [&](std::initializer_list<const char*> steps) { return step_files(prefix, steps); };
    const std::vector<std::string> ten_steps{"started 10", "saved 0", "progress 0 0", "saved 3", "progress 3 30",
                                             "saved 6", "progress 6 60", "saved 9", "progress 9 90", "completed 10"};
    return {
        {0, 5, 5, {"started 0", "saved 0", "progress 0 0", "completed 0"}, snaps({"000000"}), {"0", "0"}},
        {2, 1, 1,
         {"started 2", "saved 0", "progress 0 0", "saved 1", "progress 1 50", "saved 2", "progress 2 100", "completed 2"},
         snaps({"000000", "000001", "000002"}),
         {"0", "1", "2", "2"}},
        {10, 3, 4, ten_steps, snaps({"000000", "000003", "000006", "000009", "000010"}), {"0", "4", "8", "10"}},
        {10, 3, 5, ten_steps, snaps({"000000", "000003", "000006", "000009", "000010"}), {"0", "5", "10", "10"}},
        {0, 0, 0, {"started 0", "saved 0", "progress 0 0", "completed 0"}, snaps({"000000"}), {"0", "0"}},
    };
}

// Runs every case through run_mut, each from an empty output directory `out` on a solver loaded with
// configure(steps, interval, stats), and checks what it leaves there; rows() reads the statistics steps.
template <class Solver, class Configure, class Rows>
void expect_schedules(std::span<const ScheduleCase> cases, const fs::path& out, Configure&& configure, Rows&& rows) {
    for (const ScheduleCase& c : cases) {
        SCOPED_TRACE(c.steps);
        fs::remove_all(out);
        Solver s;
        ASSERT_TRUE(s.load_config(configure(c.steps, c.interval, c.stats)));
        Recorder rec;
        ASSERT_TRUE(s.run_mut(rec));
        EXPECT_EQ(rec.summary(), c.events);
        EXPECT_EQ(names_in(out), c.files);
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(s.current_step(), c.steps);
    }
}

// A Recorder that shows the percent of a progress event in its shortest form: "progress 4 40",
// "progress 1 33.33333333333333".
struct ShortestRecorder : Recorder {
    ShortestRecorder() { text.shortest = true; }
};

// A record read from TOML text by `visit` (a reader of the document's root table); a text that is not
// TOML fails the test.
template <class P>
core::ReadResult<P> read_root_table(const std::string& text, core::ReadResult<P> (*visit)(const toml::table&)) {
    auto doc = core::parse_toml_text(text);
    if (!doc) {
        ADD_FAILURE() << "not TOML: " << doc.error().message;
        return std::unexpected(core::ReadError{"not TOML", {}, {}});
    }
    return visit(doc->root);
}

// The record P that core::read_value reads from the root table of TOML text; a text that is not TOML
// fails the test.
template <class P>
core::ReadResult<P> read_record(const std::string& text) {
    auto doc = core::parse_toml_text(text);
    if (!doc) {
        ADD_FAILURE() << "not TOML: " << doc.error().message;
        return std::unexpected(core::ReadError{"not TOML", {}, {}});
    }
    return core::read_value<P>(doc->root);
}

// read_record where the read must succeed: a failure fails the test and gives P{}.
template <class P>
P read_ok(const std::string& text) {
    auto r = read_record<P>(text);
    if (!r) {
        ADD_FAILURE() << r.error().message << "\n" << text;
        return {};
    }
    return *r;
}

// The message of a read_record that must fail (empty, failing the test, when it succeeds).
template <class P>
std::string read_error(const std::string& text) {
    auto r = read_record<P>(text);
    if (r) {
        ADD_FAILURE() << "read succeeded";
        return {};
    }
    return r.error().message;
}

// A text that a reader refuses, with the message of its failure.
struct TextFailure {
    std::string text;
    const char* message;
};

// Expects read(text) of every case to fail with the case's message.
template <class Read>
void expect_read_failures(std::span<const TextFailure> cases, Read&& read) {
    for (const TextFailure& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// A change of a valid record that breaks a rule, with the message of the first rule validate() reports.
template <class P>
struct RuleBreak {
    void (*change)(P&);
    const char* message;
};

// Expects validate() of `ok` changed by each case to fail with the case's message.
template <class P>
void expect_rules_in_order(const P& ok, std::span<const RuleBreak<P>> cases) {
    for (const RuleBreak<P>& c : cases) {
        P p = ok;
        c.change(p);
        auto r = p.validate();
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// The record P::toml_record() reads from the root table of TOML text; the error is the message of the
// parse or read failure.
template <class P>
std::expected<P, std::string> read_toml_record(const std::string& text) {
    auto doc = core::parse_toml_text(text);
    if (!doc) return std::unexpected(doc.error().message);
    auto r = P::toml_record().read(doc->root);
    if (!r) return std::unexpected(r.error().message);
    return *r;
}

// A record read from TOML text named "case.toml"; the error is the message of the failure.
template <class P>
std::expected<P, std::string> parse_case(const std::string& text) {
    auto doc = core::parse_toml_text(text, "case.toml");
    if (!doc) return std::unexpected(doc.error().message);
    return core::read_document<P>(*doc);
}

}  // namespace tessalume::solver_test
