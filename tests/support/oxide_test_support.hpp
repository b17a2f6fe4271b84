// Helpers of the oxidation solvers' tests, beside the shared solver test helpers they reuse:
// configuration values, TOML records read from text, a thread-count comparison, and a fixture with a
// test directory of its own that configures a solver from a file in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/toml_value.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::gp_oxide_test {

namespace fs = std::filesystem;

inline ConfigValue object(std::initializer_list<std::pair<const std::string, ConfigValue>> entries) {
    return ConfigValue(ConfigValue::Object(entries));
}
inline ConfigValue num(double v) { return ConfigValue::real(v); }
inline ConfigValue count(std::uint64_t v) { return ConfigValue::unsigned_int(v); }

using solver_test::lines_of;
using solver_test::read_file;

inline std::string error_text(const Result<>& r) { return r ? std::string("success") : r.error().to_string(); }

// A 64 x 32 grid of unit cells and ten steps of 0.01.
inline constexpr const char* kGridTime = "[grid]\nnx = 64\nny = 32\nLx = 64.0\nLy = 32.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Expects `run()` to return the same value with one worker thread and with four; the thread count
// is restored after.
template <class F>
void expect_same_for_one_and_four_threads(F&& run) {
    const int all = static_cast<int>(tessalume::core::worker_count());
    tessalume::core::set_worker_count(static_cast<std::size_t>(1));
    const auto one = run();
    tessalume::core::set_worker_count(static_cast<std::size_t>(4));
    const auto many = run();
    tessalume::core::set_worker_count(static_cast<std::size_t>(all));
    EXPECT_TRUE(one == many);
}

// The record P read from TOML text; text that is not TOML fails the test.
template <class P>
core::ReadResult<P> read_record(const std::string& text) {
    auto doc = core::parse_toml_text(text);
    if (!doc) {
        ADD_FAILURE() << "not TOML: " << doc.error().message;
        return std::unexpected(core::ReadError{"not TOML", {}, {}});
    }
    return core::read_value<P>(doc->root);
}

// A fresh directory "{temp}/{prefix}{test name}" for each test, removed afterwards.
class SolverFileTest : public solver_test::TempDirTest {
protected:
    explicit SolverFileTest(std::string prefix) : TempDirTest(std::move(prefix)) {}

    // Configures `s` from a solver file holding `body` as it is.
    template <class S>
    Result<> load_text(S& s, const std::string& body) {
        const fs::path file = dir_ / "solver.toml";
        std::ofstream(file) << body;
        return s.load_config(object({{"config_file", ConfigValue(file.string())}}));
    }

    // Configures `s` from a solver file holding `text`, its output going into "{dir}/out" with CSV
    // statistics and the given cadence keys.
    template <class S>
    Result<> load_file(S& s, const std::string& text, const std::string& output = "interval = 10, stats_interval = 5") {
        return load_text(s, "output = { directory = \"" + (dir_ / "out").string() + "\", save_csv = true, " + output +
                                " }\n" + text);
    }

    // The console text of a whole run.
    template <class S>
    std::string run_quietly(const S& s, Result<>* result) {
        ::testing::internal::CaptureStdout();
        *result = s.run();
        return ::testing::internal::GetCapturedStdout();
    }
};

}  // namespace tessalume::gp_oxide_test
