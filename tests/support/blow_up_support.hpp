// Checks of a run that blows up, shared by the solver tests: the run fails with the unstable-run text
// at a step that has outputs, and of that step and the steps after it nothing is written.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/solver_test_support.hpp"

namespace tessalume::solver_test {

// The step K of a failure text "... Simulation became unstable at step K: {field} is not finite (at cell
// i, j, k); whether a smaller dt holds it is not known" (or "{field} = {value} left the range [{lo},
// {hi}] that the model keeps it in" in its place), or -1 when the text is not of that form.
inline long long unstable_step(const std::string& text) {
    static const std::regex form(
        "Simulation became unstable at step ([0-9]+): [A-Za-z_][A-Za-z0-9_]* (is not finite|= [-0-9.]+ left the "
        "range \\[[-0-9.]+, [-0-9.]+\\] that the model keeps it in) \\(at cell [0-9]+, [0-9]+, [0-9]+\\); whether a "
        "smaller dt holds it is not known$");
    std::smatch m;
    return std::regex_search(text, m, form) ? std::stoll(m[1]) : -1;
}

// A failed run of a solver writing "{snapshots}_{step:06}.vti" (snapshots: `prefix` where none is given)
// every `interval` steps and statistics rows into "{prefix}_statistics.csv" every `stats_interval` steps
// into `out`: the failure names a step K on one of the intervals, the snapshots are those of the steps
// before K, the rows those of step 0 and the steps before K, and no file holds a non-finite number.
// Returns K.
inline long long expect_blow_up(const std::string& failure, const fs::path& out, std::uint64_t interval,
                                std::uint64_t stats_interval, const std::string& prefix = "output",
                                const std::string& snapshots = "") {
    const long long k = unstable_step(failure);
    EXPECT_GT(k, 0) << failure;
    if (k <= 0) return k;
    const auto step = static_cast<std::uint64_t>(k);
    EXPECT_TRUE(step % interval == 0 || step % stats_interval == 0) << failure;
    std::vector<std::string> files, rows{"0"};
    for (std::uint64_t s = 0; s < step; s += interval) {
        std::string n = std::to_string(s);
        files.push_back((snapshots.empty() ? prefix : snapshots) + "_" +
                        std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n + ".vti");
    }
    for (std::uint64_t s = stats_interval; s < step; s += stats_interval) rows.push_back(std::to_string(s));
    files.push_back(prefix + "_statistics.csv");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(names_in(out), files);
    EXPECT_EQ(stat_steps(out / (prefix + "_statistics.csv")), rows);
    static const std::regex non_finite("(^|[^A-Za-z_])-?(nan|NaN|inf|Inf)([^A-Za-z_]|$)");
    for (const std::string& f : files) EXPECT_FALSE(std::regex_search(read_file(out / f), non_finite)) << f;
    return k;
}

// The X of "use dt <= X" in a refusal's text, or NaN without one.
inline double advised_time_step(const std::string& refusal) {
    static const std::regex advice("use dt <= ([0-9.eE+-]+)");
    std::smatch m;
    return std::regex_search(refusal, m, advice) ? std::stod(m[1]) : std::nan("");
}

// Order parameters (a, b) of an nx x ny grid where both phases sag to 0.2, b with a checkerboard of
// 0.05 on it: there the phase fraction is far steeper than at any interface a limit counts, and the
// checkerboard seeds the fastest mode of the step.
template <class Field>
void plant_sagging_interface(Field& a, Field& b) {
    for (std::size_t q = 0; q < a.data.size(); ++q) {
        const std::size_t i = q % a.nx, j = q / a.nx;
        a.data[q] = 0.2;
        b.data[q] = (i + j) % 2 == 0 ? 0.25 : 0.15;
    }
}

// Runs a configured solver that blows up, through run() (console) or run_mut, and checks the failure
// with expect_blow_up and the step counter left at the failing step. Returns what the run wrote on
// standard error.
template <class Solver>
std::string expect_run_blows_up(Solver& solver, bool console, const fs::path& out, std::uint64_t interval,
                                std::uint64_t stats_interval) {
    Recorder rec;
    testing::internal::CaptureStderr();
    auto r = console ? solver.run() : solver.run_mut(rec);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r);
    if (r) return err;
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind("Other error: Execution error: Simulation became unstable at step ", 0), 0u) << text;
    const long long k = expect_blow_up(text, out, interval, stats_interval);
    EXPECT_EQ(solver.current_step(), static_cast<std::uint64_t>(k));
    if (!console) {
        EXPECT_EQ(std::get_if<event::SimulationCompleted>(&rec.events.back()), nullptr);
    }
    return err;
}

}  // namespace tessalume::solver_test
