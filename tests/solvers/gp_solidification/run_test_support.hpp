// Helpers of the grand-potential solver tests (solidification, ripening, grain + Cahn-Hilliard,
// grain + spinodal): configuration values, an event recorder, file contents and listings, and a
// fresh directory per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessalume/config_value.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_test {

namespace fs = std::filesystem;

inline ConfigValue u(std::uint64_t v) { return ConfigValue::unsigned_int(v); }
inline ConfigValue d(double v) { return ConfigValue::real(v); }
inline ConfigValue s(const char* v) { return ConfigValue(v); }

struct Recorder : ProgressReporter {
    mutable std::vector<ProgressEvent> events;
    void emit(const ProgressEvent& e) const override { events.push_back(e); }
    // "started 100", "saved 50", "progress 50 50", "completed 100"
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

}  // namespace tessalume::gp_test
