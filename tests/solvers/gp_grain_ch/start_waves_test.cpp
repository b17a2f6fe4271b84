// The statistics rows while the waves of a noisy start evolve on their own, or while the start's grain
// boundaries collapse: the estimated miss of a column that decays or grows from the start, and the run's
// warning about it against a run at a fifth of the step.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "solvers/grand_potential/grain_ch/start_waves.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_ch;

namespace {

// The rows of a column that falls from the start as t^-p, `every` steps of dt apart, with its values a
// step either side of each row; then one row at `later` times the first row's value (0: the column levels
// off just above its last row).
LinearStartRows decaying(double p, std::uint64_t every, double dt, double later) {
    LinearStartRows rows;
    rows.row(0, 0.0, 1e6);
    const double t1 = dt * static_cast<double>(every);
    const auto value = [&](double t) { return std::pow(t / t1, -p); };
    for (std::uint64_t k = 1; k <= 6; ++k) {
        const std::uint64_t s = k * every;
        const double t = dt * static_cast<double>(s);
        rows.beside(s - 1, value(t - dt));
        rows.row(s, t, value(t));
        rows.beside(s + 1, value(t + dt));
    }
    rows.row(7 * every, 7.0 * t1, later > 0.0 ? later : 1.01 * value(6.0 * t1));
    return rows;
}

}  // namespace

// A column decaying as t^-p from its start misses by 4/5 of t*dt/4 times its second derivative, that is
// of dt*p*(p + 1)/(4t) of its value, against a step five times smaller; the worst row is named only
// beyond 1 % of the column's largest value, and the dt it names brings that row to 0.8 %.
TEST(GrainChStartWaves, TheRowsOfADecayingStartMissByTheirPowerOfTheDecay) {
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
        const auto miss = decaying(c.p, c.every, dt, c.later).worst(dt);
        if (c.share == 0.0) {
            EXPECT_FALSE(miss) << miss->share;
            continue;
        }
        ASSERT_TRUE(miss);
        EXPECT_EQ(miss->step, c.every);
        EXPECT_DOUBLE_EQ(miss->time, dt * static_cast<double>(c.every));
        EXPECT_NEAR(miss->share, c.share, 0.02 * c.share);  // the second difference over a step
        EXPECT_NEAR(miss->holding, dt * 0.008 / miss->share, 1e-15);
    }
}

// A column that grows as exp(2gt) (the spinodal's waves) misses by 4/5 of g^2*t*dt of its value, most at
// its last row; a column that bends downwards no longer follows waves on their own, and rows without the
// start before them or without their values beside them are not read.
TEST(GrainChStartWaves, GrowingWavesAndRowsThatAreNotRead) {
    const double dt = 0.01, g = 2.0;
    enum class Kind { Growing, Bending, NoStart, NothingBeside };
    const auto rows_of = [&](Kind kind) {
        LinearStartRows rows;
        if (kind != Kind::NoStart) rows.row(0, 0.0, 1.0);
        const auto value = [&](double t) { return kind == Kind::Bending ? 1.0 - std::exp(-t) : std::exp(2.0 * g * t); };
        for (std::uint64_t k = 1; k <= 6; ++k) {
            const std::uint64_t s = 10 * k;
            const double t = dt * static_cast<double>(s);
            if (kind != Kind::NothingBeside) rows.beside(s - 1, value(t - dt));
            rows.row(s, t, value(t));
            if (kind != Kind::NothingBeside) rows.beside(s + 1, value(t + dt));
        }
        return rows;
    };
    LinearStartRows growing = rows_of(Kind::Growing);
    const auto miss = growing.worst(dt);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->step, 60u);
    EXPECT_NEAR(miss->share, 0.8 * g * g * 0.6 * dt, 1e-3 * miss->share);
    EXPECT_TRUE(growing.watching());
    // The last row written twice, as a run's last row is, changes nothing.
    growing.row(60, 0.6, std::exp(2.0 * g * 0.6));
    EXPECT_DOUBLE_EQ(growing.worst(dt)->share, miss->share);
    LinearStartRows bending = rows_of(Kind::Bending);
    EXPECT_FALSE(bending.watching());
    EXPECT_FALSE(bending.worst(dt));
    EXPECT_FALSE(rows_of(Kind::NoStart).worst(dt));
    EXPECT_FALSE(rows_of(Kind::NothingBeside).worst(dt));
    // A miss the written column does not show.
    EXPECT_FALSE(growing.worst(dt, 1.01 * miss->share * std::exp(2.0 * g * 0.6)));
    EXPECT_TRUE(growing.worst(dt, 0.99 * miss->share * std::exp(2.0 * g * 0.6)));
    // A second start (step 0 again) starts afresh.
    growing.row(0, 0.0, 1.0);
    growing.row(10, 0.1, 2.0);
    EXPECT_FALSE(growing.worst(dt));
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
    std::vector<double> gradient_energy(const std::string& dir) const { return column(dir, 8); }
    // The column at `index` of each statistics row, by step.
    std::vector<double> column(const std::string& dir, std::size_t index) const {
        std::vector<double> out;
        for (const std::string& line : lines_of(read_file(dir_ / dir / "grain_ch_statistics.csv"))) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> cells;
            std::size_t from = 0;
            for (std::size_t at; (at = line.find(',', from)) != std::string::npos; from = at + 1)
                cells.push_back(line.substr(from, at - from));
            cells.push_back(line.substr(from));
            out.push_back(std::stod(cells[index]));
        }
        return out;
    }
    // Four grains whose boundaries, far narrower than a cell (kappa_g 0.002) with a strong interaction
    // (eps 150), collapse from the painted start within a few dozen steps of the advice.
    Obj narrow(double dt, std::uint64_t steps, std::uint64_t stats, const std::string& dir) {
        Obj o = config(dt, steps, stats, dir);
        o["n_grains"] = u(4);
        o["c0"] = d(0.5);
        o["kappa_g"] = d(0.002);
        o["eps"] = d(150.0);
        o["L_ac"] = d(5.0);
        return o;
    }
    std::string run(double dt, std::uint64_t steps, std::uint64_t stats, const std::string& dir) {
        return run(config(dt, steps, stats, dir));
    }
    std::string run(const Obj& cfg) {
        GrainChSolver s;
        testing::internal::CaptureStderr();
        const auto loaded = s.load_config(cfg);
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

// The grains' energy, taken from the state a step before, lags a smaller step's by 4/5 of its change over
// a step while the start's narrow boundaries collapse. The run names the row that misses beyond 1 % by
// about what it misses, with energy_total's share, once; the dt it names, with rows at the same times,
// writes the row within 1 % and is not told.
TEST_F(GrainChStartRows, TheRunTellsARowWrittenWhileNarrowBoundariesCollapse) {
    const double dt = 9e-5;
    const std::string told = run(narrow(dt, 72, 18, "whole"));
    run(narrow(dt / 5.0, 360, 90, "fifth"));
    const std::vector<double> whole = column("whole", 7), fifth = column("fifth", 7);
    ASSERT_EQ(whole.size(), fifth.size());
    const double missed = std::abs(whole[1] - fifth[1]) / fifth[1];
    EXPECT_GT(missed, 0.01);
    const std::size_t at = told.find("The statistics row at t = " + core::format_readable(18 * dt) + " (step 18)");
    ASSERT_NE(at, std::string::npos) << told;
    const std::size_t named = told.find("its energy_bulk_grain lies about ", at);
    ASSERT_NE(named, std::string::npos) << told;
    EXPECT_EQ(told.find("its energy_bulk_grain", named + 1), std::string::npos) << told;  // once
    const double said = std::stod(told.substr(named + 33)) / 100.0;
    EXPECT_GT(said, 0.8 * missed);
    EXPECT_LT(said, 1.25 * missed);
    const std::size_t total = told.find("(energy_total by as much, ", named);
    ASSERT_NE(total, std::string::npos) << told;
    const double total_missed = std::abs(column("whole", 10)[1] - column("fifth", 10)[1]) / column("fifth", 10)[1];
    const double total_said = std::stod(told.substr(total + 26)) / 100.0;
    EXPECT_GT(total_said, 0.8 * total_missed);
    EXPECT_LT(total_said, 1.25 * total_missed);
    const std::size_t dt_at = told.find("dt <= ", named);
    ASSERT_NE(dt_at, std::string::npos) << told;
    const std::size_t every = told.find("stats_interval >= ", dt_at);
    ASSERT_NE(every, std::string::npos) << told;
    const auto rows = static_cast<std::uint64_t>(std::stod(told.substr(every + 18)));
    const double held_dt = 18 * dt / static_cast<double>(rows);
    EXPECT_LE(held_dt, std::stod(told.substr(dt_at + 6)) * 1.05);
    const std::string held = run(narrow(held_dt, 4 * rows, rows, "held"));
    run(narrow(held_dt / 5.0, 20 * rows, 5 * rows, "held_fifth"));
    EXPECT_LT(std::abs(column("held", 7)[1] - column("held_fifth", 7)[1]) / column("held_fifth", 7)[1], 0.01);
    EXPECT_EQ(held.find("The statistics row at"), std::string::npos) << held;
}
