// Helpers of the spinodal, two-phase, 1-D binary and ternary solver tests, on top of those of the other
// grand-potential solver tests: more value builders, records read from TOML text, an event recorder
// with its step lines and a fixture with a directory of its own per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "core/toml_value.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/progress.hpp"
#include "tests/solvers/gp_solidification/run_test_support.hpp"

namespace tessalume::gp_test {

namespace fs = std::filesystem;

// u, d, s, read_file, lines_of, names_in and fresh_test_dir come with the helpers of the other
// grand-potential solver tests.
using Obj = ConfigValue::Object;
inline ConfigValue i64(std::int64_t v) { return ConfigValue::signed_int(v); }
inline ConfigValue s(const std::string& v) { return ConfigValue(v); }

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

// Keeps every event it is given.
struct EventRecorder : ProgressReporter {
    mutable std::vector<ProgressEvent> events;
    void emit(const ProgressEvent& e) const override { events.push_back(e); }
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

}  // namespace tessalume::gp_test
