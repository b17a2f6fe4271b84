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
inline ConfigValue u(std::uint64_t v) { return ConfigValue::unsigned_int(v); }
inline ConfigValue i64(std::int64_t v) { return ConfigValue::signed_int(v); }
inline ConfigValue d(double v) { return ConfigValue::real(v); }
inline ConfigValue s(const char* v) { return ConfigValue(v); }
inline ConfigValue s(const std::string& v) { return ConfigValue(v); }

// Keeps every event it is given.
struct EventRecorder : ProgressReporter {
    mutable std::vector<ProgressEvent> events;
    void emit(const ProgressEvent& e) const override { events.push_back(e); }
};

// Keeps every event; summary() gives "started 100", "saved 50", "progress 50 50", "completed 100".
struct Recorder : EventRecorder {
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::ostringstream o;
            if (auto* p = std::get_if<event::SimulationStarted>(&e)) o << "started " << p->total_steps;
            else if (auto* p = std::get_if<event::Progress>(&e)) o << "progress " << p->step << " " << p->percent;
            else if (auto* p = std::get_if<event::OutputSaved>(&e)) o << "saved " << p->step;
            else if (auto* p = std::get_if<event::SimulationCompleted>(&e)) o << "completed " << p->total_steps;
            else o << "other";
            out.push_back(o.str());
        }
        return out;
    }
};

// "started 10", "saved 4", "progress 4 40", "completed 10" (the percent as its shortest text).
inline std::vector<std::string> step_lines(const std::vector<ProgressEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::ostringstream t;
        if (auto* p = std::get_if<event::SimulationStarted>(&e)) t << "started " << p->total_steps;
        else if (auto* p = std::get_if<event::Progress>(&e)) t << "progress " << p->step << " " << core::format_shortest(p->percent);
        else if (auto* p = std::get_if<event::OutputSaved>(&e)) t << "saved " << p->step;
        else if (auto* p = std::get_if<event::SimulationCompleted>(&e)) t << "completed " << p->total_steps;
        else t << "other";
        out.push_back(t.str());
    }
    return out;
}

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

    fs::path dir_;

private:
    std::string prefix_;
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

// A record read from TOML text named "case.toml"; the error is the message of the failure.
template <class P>
std::expected<P, std::string> parse_case(const std::string& text) {
    auto doc = core::parse_toml_text(text, "case.toml");
    if (!doc) return std::unexpected(doc.error().message);
    return core::read_document<P>(*doc);
}

}  // namespace tessalume::solver_test
