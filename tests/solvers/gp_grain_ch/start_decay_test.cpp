// The first statistics rows after a noisy start: the estimated miss of a column that falls from the
// start, and the run's warning about it against a run at a fifth of the step.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "solvers/grand_potential/grain_ch/start_decay.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_ch;

// A column decaying as t^-p from its start misses by 4/5 of dt*p*(p + 1)/(4t) of its value against a
// step five times smaller; the worst row is named only beyond 1 % of the column's largest value, and
// the dt it names brings that row to 0.9 %.
TEST(GrainChStartDecay, TheRowsOfAFallingStartMissByTheirPowerOfTheDecay) {
    struct Case {
        const char* what;
        double p;             // the decay's power
        std::uint64_t every;  // steps between rows
        double later;         // the value the column rises to after the decay, of its first row's (0: it levels off)
        double share;         // the expected share of the worst row (0: none named)
    };
    const double dt = 0.01;
    const Case cases[] = {
        {"gradient energy, rows 20 steps apart", 1.0, 20, 0.0, 0.8 * 2.0 / (4.0 * 20.0)},
        {"variance, rows 10 steps apart", 0.5, 10, 0.0, 0.8 * 0.75 / (4.0 * 10.0)},
        {"variance, rows 20 steps apart miss less than 1 %", 0.5, 20, 0.0, 0.0},
        {"faster decay, rows 10 steps apart", 1.5, 10, 0.0, 0.8 * 3.75 / (4.0 * 10.0)},
        {"rows 60 steps apart miss less than 1 %", 1.0, 60, 0.0, 0.0},
        {"a column that grows far beyond its start", 1.0, 20, 50.0, 0.0},
        {"a column that grows to 1.5 times its start", 1.0, 20, 1.5, 0.8 * 2.0 / (4.0 * 20.0) / 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartDecayRows rows;
        rows.row(0, 0.0, 1e6);
        const double t1 = dt * static_cast<double>(c.every);
        for (std::uint64_t k = 1; k <= 6; ++k) {
            const double t = t1 * static_cast<double>(k);
            rows.row(k * c.every, t, std::pow(t / t1, -c.p));
        }
        // Then the composition separates, and the column rises, or the column levels off.
        rows.row(7 * c.every, 7.0 * t1, c.later > 0.0 ? c.later : 1.01 * std::pow(6.0, -c.p));
        const auto miss = rows.worst(dt);
        if (c.share == 0.0) {
            EXPECT_FALSE(miss) << miss->share;
            continue;
        }
        ASSERT_TRUE(miss);
        EXPECT_EQ(miss->step, c.every);
        EXPECT_DOUBLE_EQ(miss->time, t1);
        EXPECT_NEAR(miss->share, c.share, 1e-12);
        EXPECT_NEAR(miss->holding, dt * 0.009 / c.share, 1e-15);
    }
}

// Rows that do not fall from a start they follow are no decay of its noise: without the start's row, a
// first row above the start, a column of zeros, a row written twice.
TEST(GrainChStartDecay, OnlyRowsFallingFromTheStartAreRead) {
    const double dt = 0.01;
    {
        StartDecayRows rows;  // no row at the start
        for (std::uint64_t k = 1; k <= 4; ++k) rows.row(10 * k, 0.1 * static_cast<double>(k), 1.0 / static_cast<double>(k));
        EXPECT_FALSE(rows.worst(dt));
    }
    {
        StartDecayRows rows;  // the first row rises
        rows.row(0, 0.0, 0.5);
        for (std::uint64_t k = 1; k <= 4; ++k) rows.row(10 * k, 0.1 * static_cast<double>(k), 1.0 / static_cast<double>(k));
        EXPECT_FALSE(rows.worst(dt));
    }
    {
        StartDecayRows rows;  // nothing to decay
        for (std::uint64_t k = 0; k <= 4; ++k) rows.row(10 * k, 0.1 * static_cast<double>(k), 0.0);
        EXPECT_FALSE(rows.worst(dt));
    }
    {
        // The last row written twice closes the decay; the rows before it still count, and a second
        // start (step 0 again) starts afresh.
        StartDecayRows rows;
        rows.row(0, 0.0, 10.0);
        rows.row(10, 0.1, 1.0);
        rows.row(20, 0.2, 0.5);
        rows.row(20, 0.2, 0.5);
        const auto miss = rows.worst(dt);
        ASSERT_TRUE(miss);
        EXPECT_NEAR(miss->share, 0.8 * 0.01 * 2.0 / (4.0 * 0.1), 1e-12);
        rows.row(0, 0.0, 0.1);
        rows.row(10, 0.1, 1.0);
        EXPECT_FALSE(rows.worst(dt));
    }
}

namespace {

class GrainChStartRows : public TempDirTest {
protected:
    GrainChStartRows() : TempDirTest("gch_start_rows_") {}

    // A 32 x 32 box of one grain whose composition, c0 = 0.05 with noise 0.05, lies outside the spinodal:
    // its noise decays and the first rows hold the columns' largest values.
    Obj config(double dt, std::uint64_t steps, std::uint64_t stats, const std::string& dir) {
        return Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                   {"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}},
                   {"n_grains", u(1)},
                   {"c0", d(0.05)},
                   {"noise", d(0.05)},
                   {"output_directory", ConfigValue((dir_ / dir).string())},
                   {"output_interval", u(steps)},
                   {"stats_interval", u(stats)}};
    }
    // energy_grad_c of each statistics row, by step.
    std::vector<double> gradient_energy(const std::string& dir) const {
        std::vector<double> out;
        for (const std::string& line : lines_of(read_file(dir_ / dir / "grain_ch_statistics.csv"))) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> cells;
            std::size_t from = 0;
            for (std::size_t at; (at = line.find(',', from)) != std::string::npos; from = at + 1)
                cells.push_back(line.substr(from, at - from));
            out.push_back(std::stod(cells[8]));
        }
        return out;
    }
    std::string run(double dt, std::uint64_t steps, std::uint64_t stats, const std::string& dir) {
        GrainChSolver s;
        testing::internal::CaptureStderr();
        const auto loaded = s.load_config(config(dt, steps, stats, dir));
        EXPECT_TRUE(loaded) << loaded.error().to_string();
        const auto ran = s.run_mut(Recorder{});
        EXPECT_TRUE(ran) << ran.error().to_string();
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

// The run names the row whose gradient energy misses a run at a fifth of the step beyond 1 %, by about
// what it misses, once; rows written at five times as many steps from the start are not named.
TEST_F(GrainChStartRows, TheRunTellsAFirstRowThatMissesASmallerStepsAnswer) {
    const double dt = 0.007;
    const std::string told = run(dt, 88, 22, "whole");
    run(dt / 5.0, 440, 110, "fifth");
    const std::vector<double> whole = gradient_energy("whole"), fifth = gradient_energy("fifth");
    ASSERT_EQ(whole.size(), fifth.size());
    const double largest = fifth[1];  // the first row after the start
    const double missed = std::abs(whole[1] - fifth[1]) / largest;
    EXPECT_GT(missed, 0.01);
    const std::string head = "The statistics row at t = " + core::format_readable(22 * dt) + " (step 22) is written";
    const std::size_t at = told.find(head);
    ASSERT_NE(at, std::string::npos) << told;
    const std::size_t named = told.find("its energy_grad_c lies about ", at);
    EXPECT_EQ(told.find("its energy_grad_c", named + 1), std::string::npos) << told;  // once
    ASSERT_NE(named, std::string::npos) << told;
    const double said = std::stod(told.substr(named + 28)) / 100.0;
    EXPECT_GT(said, 0.9 * missed);
    EXPECT_LT(said, 1.5 * missed);
    // The dt it names, with rows at the same times, brings the row within 1 %.
    const std::size_t dt_at = told.find("dt <= ", named);
    ASSERT_NE(dt_at, std::string::npos) << told;
    const double holding = std::stod(told.substr(dt_at + 6));
    const std::size_t every = told.find("stats_interval >= ", dt_at);
    ASSERT_NE(every, std::string::npos) << told;
    const auto rows = static_cast<std::uint64_t>(std::stod(told.substr(every + 18)));
    const std::uint64_t steps = static_cast<std::uint64_t>(std::round(22 * dt / holding));
    EXPECT_LE(std::abs(static_cast<double>(rows) - static_cast<double>(steps)), 1.0);
    const std::string held = run(22 * dt / static_cast<double>(rows), 4 * rows, rows, "held");
    run(22 * dt / static_cast<double>(rows) / 5.0, 20 * rows, 5 * rows, "held_fifth");
    EXPECT_LT(std::abs(gradient_energy("held")[1] - gradient_energy("held_fifth")[1]) / gradient_energy("held_fifth")[1],
              0.01);
    EXPECT_EQ(held.find("The statistics row at"), std::string::npos) << held;
    // Rows five times as many steps from the start.
    const std::string later = run(dt, 440, 110, "later");
    EXPECT_EQ(later.find("The statistics row at"), std::string::npos) << later;
}
