// grand_potential_grain_spinodal files and runs: the snapshot byte for byte, the statistics file with its
// grain columns, the two active-grain counts, metrics and status line, the schedule and its events, the
// console run, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/log.hpp"
#include "core/run_control.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"
#include "tests/support/blow_up_support.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_spinodal;

namespace {

class GrainSpinodalRun : public TempDirTest {
protected:
    GrainSpinodalRun() : TempDirTest("gsp_run_") {}

    Obj config(std::uint64_t steps, std::uint64_t interval, std::uint64_t stats) {
        return Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(6)}, {"Lx", d(16.0)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
                   {"n_grains", u(3)},
                   {"kappa_spinodal", d(6.0)},
                   {"output_directory", ConfigValue(out().string())},
                   {"output_interval", u(interval)},
                   {"stats_interval", u(stats)}};
    }
    void load_file(GrainSpinodalSolver& s, const std::string& text) {
        auto r = s.load_config(config_file("gsp.toml", text));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    // Grain 0 everywhere on the 8 x 6 grid but at cell (3, 2), where grains 1 and 2 meet nearly vanished
    // (1e-3 each); a uniform eta_spinodal, c = 0.9, and mu = 0 but `mu_there` at that cell.
    static void vanishing_junction(GrainSpinodalState& st, double eta_spinodal, double mu_there) {
        const std::size_t n = 48, at = 3 + 8 * 2;
        st.etas = {std::vector<double>(n, 1.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
        st.etas[0][at] = 0.0;
        st.etas[1][at] = st.etas[2][at] = 1e-3;
        st.eta_spinodal.assign(n, eta_spinodal);
        st.concentration.assign(n, 0.9);
        st.mu.assign(n, 0.0);
        st.mu[at] = mu_there;
    }
    // Every line of a run's failure as the program prints it ("FAIL {name}: Other error: {text}", the
    // text's further lines as they are) stays under 300 characters.
    static void expect_printed_lines_short(const std::string& text) {
        const std::string other = "Other error: ";
        std::istringstream lines("FAIL grand_potential_grain_spinodal: " + (text.starts_with(other) ? "" : other) + text);
        for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 300u) << line;
    }
    // The example's polycrystal on 96 x 96 (seed 7, 12 grains, dt = 0.01 over 2000 steps) with `keys`, run
    // without files: the run's error, or "" where it completes.
    std::string example_run(const std::string& keys, const std::string& dt = "0.01", std::uint64_t steps = 2000) {
        GrainSpinodalSolver s;
        const auto loaded = s.load_config(config_file(
            "gsp.toml", "grid = { nx = 96, ny = 96, Lx = 96.0, Ly = 96.0 }\ntime = { dt = " + dt +
                            ", num_steps = " + std::to_string(steps) + " }\n"
                        "n_grains = 12\nseed = 7\noutput = { directory = '" + out().string() +
                            "', save_vtk = false, save_csv = false, interval = 250, stats_interval = 50 }\n" + keys));
        if (!loaded) return "load: " + loaded.error().to_string();
        const auto r = s.run();
        return r ? std::string() : r.error().to_string();
    }
    std::vector<std::string> stats_steps() const {
        return uncommented_steps(out() / "grain_spinodal_statistics.csv");
    }
};

}  // namespace

TEST_F(GrainSpinodalRun, SnapshotBytes) {
    GrainSpinodalSolver s;
    load_file(s, "grid = { nx = 2, ny = 2 }\ntime = { dt = 0.1, num_steps = 1 }\nn_grains = 2\nmobility = 0.01\nkappa_spinodal = 2000\n"
                 "output = { directory = '" + out().string() + "' }\n");
    GrainSpinodalState& st = *s.state_for_testing();
    st.etas = {{0.5, 0, 0.2, 0}, {0.5, 1, 0.8, 0}};
    st.eta_spinodal = {0.5, 1, 0, 0.25};
    st.mu = {-0.001, 0, 2, 1e21};
    st.concentration = {0.1, 0.2, 0.30000000000000004, 0.4};
    ASSERT_TRUE(s.write_vtk_snapshot(0));
    EXPECT_EQ(read_file(out() / "grain_spinodal_step_000000.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 1 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"50 50 1.0\">\n"
              "  <Piece Extent=\"0 1 0 1 0 0\">\n"
              "    <PointData Scalars=\"grain_id, eta_spinodal, mu, concentration\">\n"
              "      <DataArray type=\"Int32\" Name=\"grain_id\" format=\"ascii\">\n"
              "0 1 \n1 0 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta_spinodal\" format=\"ascii\">\n"
              "0.5 1 \n0 0.25 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n"
              "-0.001 0 \n2 1000000000000000000000 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n"
              "0.1 0.2 \n0.30000000000000004 0.4 \n      </DataArray>\n"
              "    </PointData>\n    <CellData></CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");
}

TEST_F(GrainSpinodalRun, StatisticsAndActiveGrains) {
    GrainSpinodalSolver s;
    load_file(s, "grid = { nx = 40, ny = 25 }\ntime = { dt = 0.1, num_steps = 1 }\nn_grains = 3\nmobility = 0.01\nkappa_spinodal = 20\n"
                 "output = { directory = '" + out().string() + "' }\n");
    GrainSpinodalState& st = *s.state_for_testing();
    // 1000 cells, grain 0 everywhere but: grain 1 largest in one cell, grain 2 largest in two; one cell
    // split 0.4 / 0.3 / 0.3 (grain 0 by the map, nobody above one half).
    st.etas = {std::vector<double>(1000, 1.0), std::vector<double>(1000, 0.0), std::vector<double>(1000, 0.0)};
    st.etas[0][10] = 0.0;
    st.etas[1][10] = 1.0;
    st.etas[0][20] = st.etas[0][21] = 0.0;
    st.etas[2][20] = st.etas[2][21] = 0.9;
    st.concentration.assign(1000, 0.5);
    st.concentration[0] = 0.25;
    ASSERT_TRUE(s.write_statistics(3));
    auto lines = lines_of(read_file(out() / "grain_spinodal_statistics.csv"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "# step,time,active_grains,avg_c,c_min,c_max,grain_0,grain_1,grain_2");
    EXPECT_EQ(lines[1], "3,0.30000000000000004,2,0.499750,0.250000,0.500000,0.997000,0.001000,0.002000");
    EXPECT_EQ(s.progress_stats().active_grains, 2u);

    st.etas[0][30] = 0.4;
    st.etas[1][30] = 0.3;
    st.etas[2][30] = 0.3;
    st.etas[1][40] = 0.6;  // grain 1 above one half in a second cell, without being the largest there
    ASSERT_TRUE(s.write_statistics(100));
    lines = lines_of(read_file(out() / "grain_spinodal_statistics.csv"));
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].substr(0, 9), "100,10,2,");
    EXPECT_EQ(s.progress_stats().active_grains, 3u);
    fs::remove(out() / "grain_spinodal_statistics.csv");
    ASSERT_TRUE(s.write_statistics(4));
    EXPECT_EQ(lines_of(read_file(out() / "grain_spinodal_statistics.csv"))[0].substr(0, 6), "# step");
}

TEST_F(GrainSpinodalRun, MetricsAndStatusLine) {
    GrainSpinodalSolver empty;
    const ProgressMetrics e = empty.progress_stats();
    EXPECT_EQ((std::vector<double>{e.eta_min, e.eta_max, e.eta_mean}), (std::vector<double>{0.0, 1.0, 0.5}));
    EXPECT_EQ(e.active_grains + e.colors_used, 0u);

    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(1, 1, 1)));
    GrainSpinodalState& st = *s.state_for_testing();
    st.eta_spinodal.assign(48, 0.5);
    st.eta_spinodal[3] = 0.25;
    st.eta_spinodal[4] = std::nan("");
    st.mu.assign(48, 0.0);
    st.mu[7] = -0.125;
    const ProgressMetrics m = s.progress_stats();
    EXPECT_EQ(m.eta_min, 0.25);
    EXPECT_EQ(m.eta_max, 0.5);
    EXPECT_TRUE(std::isnan(m.eta_mean));
    testing::internal::CaptureStdout();
    s.print_status();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Step      0: eta_s=[0.2500, 0.5000], mu=[-0.1250, 0.0000], active_grains=" +
                  std::to_string(m.active_grains) + "\n");
}

TEST_F(GrainSpinodalRun, ScheduleAndEvents) {
    expect_schedules<GrainSpinodalSolver>(
        grain_run_schedules("grain_spinodal"), out(),
        [&](std::uint64_t n, std::uint64_t every, std::uint64_t k) { return config(n, every, k); },
        [&] { return stats_steps(); });
    fs::remove_all(out());
    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(1, 1, 1)));
    Recorder rec;
    core::set_progress_reporter(rec);
    ASSERT_TRUE(s.run_mut(rec));
    core::clear_progress_reporter();
    const auto& log = std::get<event::Log>(rec.events[0]);
    EXPECT_EQ(log.target, "grain_spinodal");
    EXPECT_EQ(log.message, "Grand Potential Grain + Spinodal Solver \xE2\x80\x94 Grid: 8 x 6 (Lx=16, Ly=16), "
                           "steps: 1, dt: 0.01");
    const auto& st = std::get<event::SimulationStarted>(rec.events[1]);
    EXPECT_EQ(st.solver, "grand_potential_grain_spinodal");
    EXPECT_EQ((std::vector<double>{st.grid.dx, st.grid.dy, st.grid.dz}), (std::vector<double>{2.0, 16.0 / 6.0, 1.0}));
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[2]).output_dir, out().string());
}

TEST_F(GrainSpinodalRun, ConsoleRun) {
    // Default output record with both switches off: the banner shows it and nothing is written.
    GrainSpinodalSolver s;
    load_file(s, "grid = { nx = 64, ny = 64 }\ntime = { dt = 0.01, num_steps = 2 }\nseed = 9\nkappa_spinodal = 2\n"
                 "output = { save_vtk = false, save_csv = false, interval = 1 }\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.run());
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    const std::vector<std::string> head{
        "========================================",
        "Grand Potential Grain + Spinodal Solver",
        "========================================",
        "Grid: 64 x 64 (Lx=100, Ly=100)",
        "dx: 1.5625, dy: 1.5625",
        "Time steps: 2, dt: 0.01",
        "Grains: n=12, kappa_g=1, kappa_s=2, L_ac=0.1, gamma=1.5",
        "Spinodal: m=1.5, eps=1, mobility=0.5, diffusivity=10",
        "c_alpha=0.2, c_beta=0.8",
        "seed=9, interface_width=2",
        "Output: .cases/grand_potential_grain_spinodal/output/grain_spinodal (VTK every 1, stats every 1000)",
        "========================================",
        ""};
    ASSERT_EQ(lines.size(), head.size() + 3 + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(lines[head.size()].substr(0, 20), "Step      0: eta_s=[");
    EXPECT_EQ(lines[head.size() + 2].substr(0, 13), "Step      2: ");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"", "========================================",
                                        "Simulation completed successfully!", "========================================"}));
    EXPECT_FALSE(fs::exists(".cases/grand_potential_grain_spinodal"));
}

TEST_F(GrainSpinodalRun, Failures) {
    GrainSpinodalSolver none;
    Recorder rec;
    const std::string msg = "Other error: Solver not initialized. Call load_config first.";
    EXPECT_EQ(none.run_mut(rec).error().to_string(), msg);
    EXPECT_EQ(none.run().error().to_string(), msg);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(none.step().error().to_string(), "Execution error: Solver not initialized");

    // Statistics into a path that is a directory: the run stops after its snapshot of step 0.
    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(3, 1, 1)));
    fs::create_directories(out() / "grain_spinodal_statistics.csv");
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 3"}));
    EXPECT_TRUE(fs::exists(out() / "grain_spinodal_step_000000.vti"));
}

TEST_F(GrainSpinodalRun, NonFiniteStateNamesFieldStepAndCell) {
    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(4, 2, 2)));
    GrainSpinodalState& st = *s.state_for_testing();
    EXPECT_TRUE(s.check_state(7));
    const std::string tail = "; whether a smaller dt holds it is not known";
    // Fields in the order eta_spinodal, mu, concentration, the grains; within a field the first cell.
    st.etas[1][5] = std::nan("");
    st.mu[3 + 8 * 2] = INFINITY;
    st.mu[7 + 8 * 4] = -INFINITY;
    EXPECT_EQ(s.check_state(7).error().to_string(),
              "Execution error: Simulation became unstable at step 7: mu is not finite (at cell 3, 2, 0)" + tail);
    st.mu[3 + 8 * 2] = 0.0;
    st.mu[7 + 8 * 4] = 0.0;
    EXPECT_EQ(s.check_state(9).error().to_string(),
              "Execution error: Simulation became unstable at step 9: eta_1 is not finite (at cell 5, 0, 0)" + tail);
}

// A step whose mu leaves the runaway bound (100 x 1.202 here) is reported at that step and cell by the
// next check. Where the grains' coupling drives it (two nearly vanished grains meeting in a composition
// above c_mid, whose weights then change at a rate of order 1/eta) and it runs away at a fifth of the
// step from where mu left a stable run's range, the model itself runs away and the failure names L_ac;
// where diffusion overshoots (a checkerboard of mu at a large step), or the state mu left that range
// from holds at a fifth of the step over the run's end, it is the step's. Where that run at a fifth stops
// short of the end, the failure says how far it went, that the grains' coupling drives mu, and the L_ac
// that moves them half as far. Each fact below the first line goes on a line of its own, as the program
// prints them.
TEST_F(GrainSpinodalRun, RunawayOfMuNamesWhatDrivesIt) {
    const std::string model = "\n  where grains meet, their coupling to mu at L_ac = 1 (kappa_grain = 1, gamma = 1.5) "
                              "feeds it faster than it diffuses: the model itself runs away there after t = 0.01, "
                              "which a smaller time step does not stop\n  L_ac = 0.1666, which moves the grains over "
                              "the run's t = 0.03 half as far as they had moved here, holds it";
    // A runaway the grains do not drive is told as any other: whether a smaller step holds it is not known.
    const std::string unmeasured = "; whether a smaller dt holds it is not known";
    // Where the run at a fifth of the step passes the run's end, a smaller step holds it.
    const std::string step = "; a smaller time step may help";
    // Where the run at a fifth of the step stops short of the run's end, how far it went is known, and
    // the L_ac that moves the grains half as far is advised.
    const std::string short_of_end = "a run at a fifth of the step from t = 0 passes t = 0.03, and whether a "
                                     "smaller step holds to t = 0.2 is not known";
    const std::string half_as_far =
        "\n  L_ac = 0.02499, which moves the grains over the run's t = 0.2 half as far as they had moved here, "
        "holds it";
    const std::string coupled = "\n  where grains meet, their coupling to mu at L_ac = 1 (kappa_grain = 1, gamma = "
                                "1.5) drives it out of its range after t = 0.01\n  " +
                                short_of_end + half_as_far;
    const std::string vacated =
        "\n  c = 5.5 drives the grains out of this junction (sum of eta^2 = 2e-6): " + short_of_end + half_as_far;
    struct Case {
        const char* name;
        double dt;
        std::uint64_t steps;
        bool checkerboard;  // else two grains of 1e-3 meet at cell (3, 2) in grain 0
        bool left_first;  // a first step from uniform mu = 5, beyond a stable run's reach (1.202)
        bool c_in_range;  // else the composition c = 5.5 that step leaves, out of the grains' range
        std::string cell, tail;
    };
    for (const Case& c :
         {Case{"grains", 0.01, 3, false, false, true, "(at cell 3, 2, 0)", model},
          Case{"diffusion", 1.0, 3, true, false, true, "(at cell 0, 0, 0)", unmeasured},
          Case{"holds at a fifth", 0.01, 3, false, true, false, "(at cell 3, 2, 0)", step},
          Case{"holds at a fifth short of the end", 0.01, 20, false, true, true, "(at cell 3, 2, 0)", coupled},
          Case{"vacated, holds at a fifth short of the end", 0.01, 20, false, true, false, "(at cell 3, 2, 0)",
               vacated}}) {
        SCOPED_TRACE(c.name);
        GrainSpinodalSolver s;
        ASSERT_TRUE(s.load_config(config(c.steps, 1, 1)));
        s.params_for_testing()->L_ac = 1.0;
        s.params_for_testing()->time.dt = c.dt;
        GrainSpinodalState& st = *s.state_for_testing();
        const std::size_t n = 48, at = 3 + 8 * 2;
        st.etas = {std::vector<double>(n, 1.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
        st.eta_spinodal.assign(n, 0.5);
        st.concentration.assign(n, 0.9);
        if (c.left_first) {
            // mu = 5 everywhere in one grain: mu left the range from a state that steps on at a fifth of
            // the step without running away.
            st.mu.assign(n, 5.0);
            ASSERT_TRUE(s.step());
            ASSERT_TRUE(s.check_state(1));
        }
        // A state changed after a step is taken through the accessor again.
        GrainSpinodalState& now = *s.state_for_testing();
        now.mu.assign(n, 0.0);
        if (c.c_in_range) now.concentration.assign(n, 0.9);
        if (c.checkerboard) {
            for (std::size_t k = 0; k < n; ++k) now.mu[k] = (k % 8 + k / 8) % 2 == 0 ? 100.0 : -100.0;
        } else {
            now.etas[0][at] = 0.0;
            now.etas[1][at] = now.etas[2][at] = 1e-3;
        }
        ASSERT_TRUE(s.step());
        ASSERT_TRUE(s.step());  // the run goes on to its next check, which reports the first runaway
        const auto r = s.check_state(9);
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        // Steps called directly leave the run's step counter at 0: the runaway is that of step 1.
        const std::string head = "Execution error: Simulation became unstable at step 1: mu = ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(c.cell + c.tail), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(c.tail)) << text;
        expect_printed_lines_short(text);
    }
}

// A runaway the grains drive at any step (mu far beyond its bound at the cell where two vanishing grains
// meet, nothing else moving it) advises L_ac / 6 for a failure at t = dt of a run of 3 steps: a value a run
// takes, or, where that is below the smallest normal number, that none is known. Every line stays short
// at extreme values.
TEST_F(GrainSpinodalRun, RunawayAdviceIsAnLacARunTakes) {
    struct Case {
        double L_ac, kappa_grain, gamma, dt;
        std::string advice;  // the failure's last line
    };
    const std::string half = " moves the grains over the run's t = 0.03 half as far as they had moved here";
    for (const Case& c :
         {Case{1e-300, 1.0, 1.5, 0.01, "L_ac = 1.666e-301, which" + half + ", holds it"},
          Case{1e-307, 1.0, 1.5, 0.01, "no L_ac is known to hold it: the one that" + half + " is below 1e-307"},
          Case{5e-324, 1.0, 1.5, 0.01, "no L_ac is known to hold it: the one that" + half + " is below 1e-307"},
          Case{1.234567e300, 1.234567e-300, 1.234567e-300, 1.234567e-300,
               "L_ac = 2.057e299, which moves the grains over the run's t = 3.704e-300 half as far as they had "
               "moved here, holds it"}}) {
        SCOPED_TRACE(c.L_ac);
        GrainSpinodalSolver s;
        ASSERT_TRUE(s.load_config(config(3, 1, 1)));
        GrainSpinodalParams& p = *s.params_for_testing();
        p.L_ac = c.L_ac;
        p.kappa_grain = c.kappa_grain;
        p.gamma = c.gamma;
        p.time.dt = c.dt;
        p.diffusivity = 0.0;
        vanishing_junction(*s.state_for_testing(), 0.0, 200.0);
        ASSERT_TRUE(s.step());
        const auto r = s.check_state(1);
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find("(at cell 3, 2, 0)\n  where grains meet, their coupling to mu at L_ac = "), std::string::npos)
            << text;
        EXPECT_TRUE(text.ends_with("\n  " + c.advice)) << text;
        expect_printed_lines_short(text);
    }
}

// The grains' coupling is named only where it pushes mu the way mu runs away: at a cell where two
// vanishing grains feed mu upward while mu, set far below the range, runs away downward (no diffusion to
// spread it to other cells first), the runaway is the step's, although the grains' term outweighs the
// rest of the rate and a fifth of the step runs away as well.
TEST_F(GrainSpinodalRun, GrainsAgainstTheRunawayAreNotNamed) {
    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(3, 1, 1)));
    s.params_for_testing()->L_ac = 1.0;
    s.params_for_testing()->diffusivity = 0.0;
    vanishing_junction(*s.state_for_testing(), 0.5, -2000.0);
    ASSERT_TRUE(s.step());
    const auto r = s.check_state(1);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find("(at cell 3, 2, 0); whether a smaller dt holds it is not known"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("L_ac"), std::string::npos) << text;
}

TEST_F(GrainSpinodalRun, BlowUpStopsBeforeTheStepsFiles) {
    for (const bool events : {true, false}) {
        SCOPED_TRACE(events);
        fs::remove_all(out());
        GrainSpinodalSolver s;
        ASSERT_TRUE(s.load_config(config(30, 1, 1)));
        s.params_for_testing()->time.dt = 5.0;  // far beyond the limits that load refuses
        Recorder rec;
        testing::internal::CaptureStdout();
        auto r = events ? s.run_mut(rec) : s.run();
        testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r);
        // Every earlier step wrote its snapshot and row, finite throughout; the failing step nothing.
        const long long failed =
            expect_blow_up(r.error().to_string(), out(), 1, 1, "grain_spinodal", "grain_spinodal_step");
        if (events && failed > 0) {
            EXPECT_EQ(rec.summary().back().rfind("progress " + std::to_string(failed - 1) + " ", 0), 0u);
        }
    }
}

namespace {

// A polycrystal of `grains` grains on side x side cells (seed 7) at gamma and L_ac, stepped at dt.
GrainSpinodalSolver polycrystal(std::uint64_t side, std::uint64_t grains, double gamma, double L_ac, double dt) {
    GrainSpinodalSolver s;
    const auto r = s.load_config(Obj{{"grid", Obj{{"nx", u(side)}, {"ny", u(side)}, {"Lx", d(static_cast<double>(side))}}},
                                     {"time", Obj{{"dt", d(dt)}, {"num_steps", u(1)}}},
                                     {"n_grains", u(grains)},
                                     {"seed", u(7)},
                                     {"gamma", d(gamma)},
                                     {"L_ac", d(L_ac)}});
    EXPECT_TRUE(r) << r.error().to_string();
    return s;
}

double mean_concentration(const GrainSpinodalSolver& s) {
    double sum = 0.0;
    for (double c : s.state()->concentration) sum += c;
    return sum / static_cast<double>(s.state()->concentration.size());
}

}  // namespace

// Where boundaries collapse fast (L_ac = 10), the grains' source of mu moves the mean composition; a run
// near the limit and one at a fifth of its step end on the same mean within a small share of that change
// (taking the source as the rate of the weights times dt, they ended 1.8 % of it apart).
TEST_F(GrainSpinodalRun, MeanCompositionDoesNotDependOnTheStep) {
    struct Case {
        double gamma, L_ac, dt;
    };
    for (const Case& c : {Case{0.6, 10.0, 0.00225}, Case{1.5, 1.0, 0.01}}) {
        SCOPED_TRACE(testing::Message() << "gamma " << c.gamma << ", L_ac " << c.L_ac);
        double start = 0.0, ends[2] = {0.0, 0.0};
        for (int fine = 0; fine < 2; ++fine) {
            const double dt = fine ? c.dt / 5.0 : c.dt;
            GrainSpinodalSolver s = polycrystal(24, 4, c.gamma, c.L_ac, dt);
            start = mean_concentration(s);
            for (int k = 0; k < std::lround(2.0 / dt); ++k) ASSERT_TRUE(s.step());
            ASSERT_TRUE(s.check_state(1));
            ends[fine] = mean_concentration(s);
        }
        EXPECT_LT(std::fabs(ends[0] - ends[1]), 0.005 * std::fabs(ends[1] - start)) << ends[0] << " " << ends[1];
    }
}

// At gamma = 15 the start's collapsing boundaries carry the composition beyond [0, 1] within the first
// steps, where the coupling of the grains and mu is faster than the model's limits: near them mu runs
// away although a run at a fifth of the step passes. The failure says so, and only a
// runaway at a fifth of the step from the run's start, before the coarse steps spoil the state, names
// L_ac (at L_ac = 30 a fifth runs away from the state where mu left a stable run's range, but not from
// the start).
TEST_F(GrainSpinodalRun, StartsRunawayIsNamedForWhatDrivesIt) {
    const std::string excursion = "where grains meet, their motion carries the composition to ";
    struct Case {
        std::uint64_t side, grains;
        double L_ac, dt;
    };
    for (const Case& c : {Case{24, 4, 10.0, 0.002061}, Case{96, 12, 30.0, 0.0007051}}) {
        SCOPED_TRACE(testing::Message() << "L_ac " << c.L_ac);
        // The load holds the start's first steps to a smaller step; the run steps at the model's advice.
        GrainSpinodalSolver s = polycrystal(c.side, c.grains, 15.0, c.L_ac, c.dt / 10.0);
        s.params_for_testing()->time.dt = c.dt;
        core::CoreResult<> r;
        for (int k = 0; k < 40 && r; ++k) {
            ASSERT_TRUE(s.step());
            r = s.check_state(1);
        }
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find(excursion), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("beyond the range [0, 1] that the model's time-step limits hold for; a smaller "
                                   "time step may help"))
            << text;
    }
}

// Where grains meet, the start's boundaries collapse and carry the composition there with them; the step's
// error in the grains' exchange with mu moves its largest value (c_max of the statistics). At the advice
// that exchange's accuracy sets, c_max over the collapse stays within 1 % of a run at a fifth of the step,
// whether the start's boundaries hardly collapse (the example's gamma, at which they hold the balance of
// two grains, with fast grains and narrow boundaries) or collapse far (gamma 4.5, with narrow and with
// broad boundaries, and 15).
TEST_F(GrainSpinodalRun, ExchangeAdviceHoldsTheCollapseWhereGrainsMeet) {
    struct Case {
        const char* keys;
        double span;  // the collapse's time
    };
    for (const Case& c : {Case{"L_ac = 20.0\nkappa_grain = 0.05\n", 0.35},
                          Case{"L_ac = 20.0\nkappa_grain = 0.05\ngamma = 4.5\n", 0.05},
                          Case{"L_ac = 3.0\ngamma = 4.5\n", 0.05},
                          Case{"L_ac = 1.0\ngamma = 15.0\neps = 0.4204\n", 0.1}}) {
        SCOPED_TRACE(c.keys);
        const auto text = [&](const std::string& dt, std::uint64_t steps) {
            return "grid = { nx = 96, ny = 96, Lx = 96.0, Ly = 96.0 }\ntime = { dt = " + dt +
                   ", num_steps = " + std::to_string(steps) + " }\nn_grains = 12\nseed = 7\n" + c.keys;
        };
        GrainSpinodalSolver probe;
        const auto refused = probe.load_config(config_file("gsp.toml", text("1.0", 2000)));
        ASSERT_FALSE(refused);
        const std::string why = refused.error().to_string();
        ASSERT_NE(why.find("(accuracy of the grains' exchange with mu where grains meet"), std::string::npos) << why;
        const std::string advice = why.substr(why.find("use dt <= ") + 10);
        const double dt = std::stod(advice);
        const auto steps = static_cast<std::uint64_t>(std::ceil(c.span / dt));
        GrainSpinodalSolver coarse, fine;
        load_file(coarse, text(advice, steps));
        std::ostringstream fifth;
        fifth.precision(17);
        fifth << dt / 5.0;
        load_file(fine, text(fifth.str(), 5 * steps));
        const auto c_max = [](const GrainSpinodalSolver& s) {
            const auto& v = s.state()->concentration;
            return *std::max_element(v.begin(), v.end());
        };
        double worst = 0.0;
        for (std::uint64_t k = 0; k < steps; ++k) {
            ASSERT_TRUE(coarse.step());
            for (int f = 0; f < 5; ++f) ASSERT_TRUE(fine.step());
            worst = std::max(worst, std::fabs(c_max(coarse) / c_max(fine) - 1.0));
        }
        EXPECT_LT(worst, 0.01);
    }
}

// The grains' limit does not depend on which phase takes the higher composition: the exchange of the
// grains and mu, and so the accuracy of its step, grows with the size of the gap, whatever its sign (a
// signed gap under the root left no grain limit). A slow eta_spinodal keeps its own separation's limit (faster with the gap reversed) away,
// a slow mu the accuracy of its coupled step with eta_spinodal, and narrow boundaries the accuracy of the
// grains' gradient term.
TEST_F(GrainSpinodalRun, SwappedCompositionsKeepTheLimits) {
    std::string advice[2];
    for (int swapped = 0; swapped < 2; ++swapped) {
        GrainSpinodalSolver s;
        const auto r = s.load_config(config_file(
            "gsp.toml", std::string("grid = [96, 96, 96.0, 96.0]\ntime = [1.0, 2000]\nn_grains = 12\nL_ac = 1.0\n"
                                    "kappa_grain = 0.05\nmobility = 0.001\ndiffusivity = 0.1\n") +
                            (swapped ? "c_alpha = 0.8\nc_beta = 0.2\n" : "c_alpha = 0.2\nc_beta = 0.8\n")));
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        ASSERT_NE(text.find("use dt <= "), std::string::npos) << text;
        EXPECT_NE(text.find("(accuracy of the grains' exchange with mu where grains meet"), std::string::npos) << text;
        advice[swapped] = text.substr(text.find("use dt <= "));
    }
    EXPECT_EQ(advice[0], advice[1]);
    EXPECT_EQ(advice[0], "use dt <= 0.1025");
}

// The grains' exchange with mu grows with the composition farthest from c_mid that a mole fraction
// reaches, max(c_mid, 1 - c_mid): compositions mirrored about 0.5 keep the limit, and a gap of the same
// size placed off-centre gives a smaller one than centred (the accuracy of its step binds below its
// stability). eta_spinodal's exchange with mu (c_beta above
// c_alpha) makes their coupled step faster than mu's diffusion alone, and the accuracy of that step binds
// at the example's coefficients. (A slow eta_spinodal keeps its separation's limit, which a smaller gap
// lowers, away from the grains', a slow mu the accuracy of its coupled step, and narrow boundaries the
// accuracy of the grains' gradient term.)
TEST_F(GrainSpinodalRun, ExchangesWithMuSetTheLimits) {
    const auto advice = [&](const std::string& keys) {
        GrainSpinodalSolver s;
        const auto r = s.load_config(
            config_file("gsp.toml", "grid = [96, 96, 96.0, 96.0]\ntime = [1.0, 2000]\nn_grains = 12\n" + keys));
        EXPECT_FALSE(r);
        if (r) return std::string();
        const std::string text = r.error().to_string();
        const std::size_t at = text.find("exceeds the ");
        return at == std::string::npos ? text : text.substr(at);
    };
    const std::string grains = "L_ac = 1.0\nkappa_grain = 0.05\nmobility = 0.01\ndiffusivity = 0.1\n";
    const std::string low = advice(grains + "c_alpha = 0.05\nc_beta = 0.35\n");
    const std::string high = advice(grains + "c_alpha = 0.65\nc_beta = 0.95\n");
    const std::string centred = advice(grains + "c_alpha = 0.35\nc_beta = 0.65\n");
    EXPECT_NE(low.find("(accuracy of the grains' exchange with mu where grains meet"), std::string::npos) << low;
    EXPECT_EQ(low, high);
    const auto limit = [](const std::string& t) { return std::stod(t.substr(t.find("limit ") + 6)); };
    EXPECT_LT(limit(low), limit(centred)) << low << "\n" << centred;
    EXPECT_EQ(low.substr(0, 40), "exceeds the accuracy limit 0.1424 of thi");

    const std::string spinodal = advice("");
    EXPECT_NE(spinodal.find("(accuracy of diffusion of mu and growth of eta_spinodal, coupled across the interfaces"),
              std::string::npos)
        << spinodal;
    EXPECT_EQ(spinodal, "exceeds the accuracy limit 0.01115 of this model (accuracy of diffusion of mu and growth of "
                        "eta_spinodal, coupled across the interfaces, D/chi = 10, mobility*kappa_spinodal = 0.5); use dt "
                        "<= 0.01003");
}

// Where eta_spinodal's well at 1/2 outgrows its exchange with mu there (a small eps or gap, or a reversed
// gap, whose exchange feeds the growth), the phases separate in place at mobility*(m - 2.25*eps*dc), and
// the step's accuracy in that growth sets the limit, 0.003 over the rate; its advice loads. At the
// example's coefficients the exchange holds the growth to 0.075 and the accuracy of the coupled step
// binds (ExchangesWithMuSetTheLimits).
TEST_F(GrainSpinodalRun, SeparationInPlaceSetsTheLimit) {
    struct Case {
        const char* keys;
        const char* growth;
        const char* limit;
        const char* advice;
    };
    for (const Case& c : {Case{"eps = 0.01\n", "0.7432", "0.004036", "0.003632"},
                          Case{"c_alpha = 0.0002\nc_beta = 0.0008\n", "0.7493", "0.004004", "0.003603"},
                          Case{"c_alpha = 0.8\nc_beta = 0.2\n", "1.425", "0.002105", "0.001894"},
                          Case{"c_beta = 0.0008\n", "0.9741", "0.00308", "0.002771"},
                          Case{"eps = 0.5\nmobility = 0.05\nm = 3.0\nkappa_spinodal = 2.0\ndiffusivity = 2.0\n", "0.1163", "0.02581",
                               "0.02322"}}) {
        SCOPED_TRACE(c.keys);
        const std::string head = "grid = [96, 96, 96.0, 96.0]\nn_grains = 12\n" + std::string(c.keys);
        GrainSpinodalSolver s;
        const auto r = s.load_config(config_file("gsp.toml", head + "time = [1.0, 2000]\n"));
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find("exceeds the accuracy limit " + std::string(c.limit) +
                            " of this model (accuracy of the phases' separation in place from eta_spinodal = 1/2, "
                            "mobility*(m - 2.25*eps*(c_beta - c_alpha)) = " + c.growth + "); use dt <= " + c.advice),
                  std::string::npos)
            << text;
        const auto advised = s.load_config(config_file("gsp.toml", head + "time = [" + c.advice + ", 2000]\n"));
        EXPECT_TRUE(advised) << advised.error().to_string();
    }

    // A run that ends before the separation takes its e-folds from the start's noise (diffusivity 0.1: 3.7
    // of 5.5 by t = 40) carries that share of the step's error, and the advice loads for the same time; a
    // start without noise leaves the seeds to the grains' feed and keeps the whole rule.
    const std::string slow = "grid = [96, 96, 96.0, 96.0]\nn_grains = 12\ndiffusivity = 0.1\n";
    for (const auto& [keys, limit, advice] :
         {std::tuple{"", "0.0589", "0.053"}, std::tuple{"noise_factor = 0.0\n", "0.04", "0.036"}}) {
        SCOPED_TRACE(keys);
        GrainSpinodalSolver s;
        const auto r = s.load_config(config_file("gsp.toml", slow + keys + "time = [1.0, 40]\n"));
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        const std::string share =
            std::string(keys).empty() ? ", 0.6792 of the separation's e-folds taken by t = 40" : "";
        EXPECT_NE(text.find("exceeds the accuracy limit " + std::string(limit) +
                            " of this model (accuracy of the phases' separation in place from eta_spinodal = 1/2, "
                            "mobility*(m - 2.25*eps*(c_beta - c_alpha)) = 0.075" + share + "); use dt <= " + advice),
                  std::string::npos)
            << text;
        const auto steps = static_cast<int>(std::ceil(40.0 / std::stod(advice)));
        const auto advised = s.load_config(
            config_file("gsp.toml", slow + keys + "time = [" + advice + ", " + std::to_string(steps) + "]\n"));
        EXPECT_TRUE(advised) << advised.error().to_string();
    }

    // Over a run whose composition spreads little after the separation (D*eps*t within 6 profile lengths
    // squared, kappa_spinodal/(2m)), the pattern keeps its shape and the rule's step is doubled; the factor
    // falls as 1/spread to none at twice that spread, and counts nowhere near the eps that holds the
    // composition where grains meet (gamma = 15: 0.0133).
    for (const auto& [keys, limit, still, advice] :
         {std::tuple{"eps = 0.01\n", "0.008073", ", 2 times it where the composition spreads D*eps*t = 2 over the run",
                     "0.007265"},
          std::tuple{"eps = 0.015\n", "0.005406",
                     ", 1.333 times it where the composition spreads D*eps*t = 3 over the run", "0.004865"},
          std::tuple{"eps = 0.02\n", "0.004073", "", "0.003665"},
          std::tuple{"eps = 0.0133\ngamma = 15.0\n", "0.004048", "", "0.003643"}}) {
        SCOPED_TRACE(keys);
        const std::string head = "grid = [96, 96, 96.0, 96.0]\nn_grains = 12\n" + std::string(keys);
        GrainSpinodalSolver s;
        const auto r = s.load_config(config_file("gsp.toml", head + "time = [1.0, 20]\n"));
        ASSERT_FALSE(r);
        const std::string text = r.error().to_string();
        EXPECT_NE(text.find("exceeds the accuracy limit " + std::string(limit) +
                            " of this model (accuracy of the phases' separation in place from eta_spinodal = 1/2, "
                            "mobility*(m - 2.25*eps*(c_beta - c_alpha)) = "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string(still) + "); use dt <= " + advice), std::string::npos) << text;
        const auto steps = static_cast<int>(std::ceil(20.0 / std::stod(advice)));
        const auto advised = s.load_config(
            config_file("gsp.toml", head + "time = [" + advice + ", " + std::to_string(steps) + "]\n"));
        EXPECT_TRUE(advised) << advised.error().to_string();
    }
}

// The load's probe steps the configured start where it is small, and otherwise windows cut from it about
// the places where three of its grains meet: each window holds the start's own values (the grains
// present in it, in the start's order), its edges held, and judges the block it is about.
TEST_F(GrainSpinodalRun, StartWindowsHoldTheStartsOwnValues) {
    GrainSpinodalParams p;
    p.grid = {96, 96, 96.0, 96.0};
    p.n_grains = 12;
    EXPECT_TRUE(GrainSpinodalSolver::probes_whole_start(p));
    p.grid = {128, 96, 64.0, 288.0};
    p.n_grains = 21;
    p.seed = 7;
    ASSERT_FALSE(GrainSpinodalSolver::probes_whole_start(p));
    const GrainSpinodalState start = init_grain_spinodal_state(p);
    const auto cuts = GrainSpinodalSolver::start_cuts(p);
    ASSERT_GE(cuts.size(), 10u);
    for (const auto& cut : cuts) {
        const GrainSpinodalSolver::StartSample w = GrainSpinodalSolver::window_of(p, cut);
        const GrainSpinodalState& st = w.state;
        ASSERT_TRUE(w.held_x && w.held_y);
        ASSERT_LT(w.i0, w.i1);
        ASSERT_LE(w.i1, st.grid.nx);
        ASSERT_LT(w.j0, w.j1);
        ASSERT_LE(w.j1, st.grid.ny);
        EXPECT_EQ(w.params.n_grains, st.etas.size());
        EXPECT_EQ(st.grid.dx, 0.5);
        EXPECT_EQ(st.grid.dy, 3.0);
        std::size_t differing = 0;
        for (std::size_t b = 0; b < st.grid.ny; ++b)
            for (std::size_t a = 0; a < st.grid.nx; ++a) {
                const std::size_t k = a + st.grid.nx * b;
                const std::size_t at = (w.x0 + a) % 128 + 128 * ((w.y0 + b) % 96);
                double s_window = 0.0, s_start = 0.0;
                for (const auto& e : st.etas) s_window += e[k] * e[k];
                for (const auto& e : start.etas) s_start += e[at] * e[at];
                differing += st.eta_spinodal[k] != start.eta_spinodal[at] || st.mu[k] != start.mu[at] ||
                             st.concentration[k] != start.concentration[at] || s_window != s_start;
            }
        EXPECT_EQ(differing, 0u) << "window at " << w.x0 << ", " << w.y0;
    }
}

// The limit of the windows is the whole start's: at 128 x 128 with 21 grains the whole start holds at
// the advice 1.822e-4 (a run there agrees with one at a fifth of it), and the windows give it.
TEST_F(GrainSpinodalRun, StartWindowsGiveTheWholeStartsLimit) {
    GrainSpinodalSolver s;
    const auto refused = s.load_config(Obj{{"grid", Obj{{"nx", u(128)}, {"ny", u(128)}, {"Lx", d(128.0)}}},
                                           {"time", Obj{{"dt", d(1.0)}, {"num_steps", u(2000)}}},
                                           {"n_grains", u(21)},
                                           {"seed", u(7)},
                                           {"gamma", d(15.0)},
                                           {"L_ac", d(10.0)}});
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    ASSERT_NE(text.find("(the collapse of the start's grain boundaries"), std::string::npos) << text;
    const double advice = std::stod(text.substr(text.find("use dt <= ") + 10));
    EXPECT_LE(advice, 1.822e-4);
    EXPECT_GE(advice, 0.5 * 1.822e-4);
}

// With many grains the worst of the start's junctions runs away down to 1/64 of the model's advice, so
// the whole start holds no step: the model runs away, not the step, and the load names no limit of the
// start (the accuracy of the grains' exchange with mu binds). A probe of a share of the windows misses that junction and advises a step at which the whole
// start runs away (5.153e-4 at 96 x 96, 9.11e-5 at 128 x 128).
TEST_F(GrainSpinodalRun, StartWindowsMissNoJunction) {
    for (const std::uint64_t n : {96u, 128u}) {
        SCOPED_TRACE(n);
        GrainSpinodalSolver s;
        const auto refused = s.load_config(Obj{{"grid", Obj{{"nx", u(n)}, {"ny", u(n)}, {"Lx", d(double(n))}}},
                                               {"time", Obj{{"dt", d(1.0)}, {"num_steps", u(2000)}}},
                                               {"n_grains", u(100)},
                                               {"seed", u(7)},
                                               {"gamma", d(15.0)},
                                               {"L_ac", d(10.0)}});
        ASSERT_FALSE(refused);
        const std::string text = refused.error().to_string();
        EXPECT_EQ(text.find("(the collapse of the start's grain boundaries"), std::string::npos) << text;
        EXPECT_NE(text.find("(accuracy of the grains' exchange with mu where grains meet"), std::string::npos) << text;
    }
}

// At gamma = 15 the start's collapsing boundaries run away at the stability limits' advice within its
// first steps: the load refuses that dt, naming the accuracy of the grains' exchange with mu where they
// meet, which lies below the start's own limit, and the advice it gives loads and runs the probe's whole
// span (100 steps of the refused dt) from the start. A stop signal during the probe fails the load with
// the interruption.
TEST_F(GrainSpinodalRun, StartsCollapseSetsTheAdvice) {
    auto load = [&](GrainSpinodalSolver& s, double dt) {
        return s.load_config(Obj{{"grid", Obj{{"nx", u(24)}, {"ny", u(24)}, {"Lx", d(24.0)}}},
                                 {"time", Obj{{"dt", d(dt)}, {"num_steps", u(100000)}}},
                                 {"n_grains", u(4)},
                                 {"seed", u(7)},
                                 {"gamma", d(15.0)},
                                 {"L_ac", d(10.0)}});
    };
    GrainSpinodalSolver s;
    const auto refused = load(s, 0.002061);
    ASSERT_FALSE(refused);
    const std::string text = refused.error().to_string();
    ASSERT_NE(text.find("(accuracy of the grains' exchange with mu where grains meet, "), std::string::npos) << text;
    const double advice = std::stod(text.substr(text.find("use dt <= ") + 10));
    EXPECT_LT(advice, 0.6 * 0.002061);
    ASSERT_TRUE(load(s, advice));
    const auto steps = static_cast<int>(std::ceil(100.0 * 0.002061 / advice));
    core::CoreResult<> r;
    for (int k = 0; k < steps && r; ++k) {
        ASSERT_TRUE(s.step());
        r = s.check_state(1);
    }
    EXPECT_TRUE(r) << r.error().to_string();

    // A weaker exchange of the grains with mu still runs away at the start (k*dt = 0.32 at the model's
    // advice): the probe is stepped there. (An eps whose exchange holds eta_spinodal's fast well at 1/2
    // keeps the limit of the phases' separation in place away.)
    GrainSpinodalSolver weak;
    const auto weak_refused =
        weak.load_config(Obj{{"grid", Obj{{"nx", u(24)}, {"ny", u(24)}, {"Lx", d(24.0)}}},
                             {"time", Obj{{"dt", d(1.0)}, {"num_steps", u(100000)}}},
                             {"n_grains", u(4)},
                             {"seed", u(7)},
                             {"gamma", d(15.0)},
                             {"L_ac", d(30.0)},
                             {"kappa_grain", d(0.1)},
                             {"mobility", d(500.0)},
                             {"eps", d(1.2)}});
    ASSERT_FALSE(weak_refused);
    EXPECT_NE(weak_refused.error().to_string().find("(the collapse of the start's grain boundaries"), std::string::npos)
        << weak_refused.error().to_string();

    core::request_stop(SIGINT);
    GrainSpinodalSolver stopped;
    const auto interrupted = load(stopped, 0.002061);
    core::reset_stop_request();
    ASSERT_FALSE(interrupted);
    EXPECT_NE(interrupted.error().to_string().find("Interrupted by SIGINT at step 0"), std::string::npos)
        << interrupted.error().to_string();
    EXPECT_FALSE(stopped.params());
}

// A small eps divides the start's noise of mu into a composition farther from c_mid than a mole fraction
// lies, which the load refuses naming the eps that starts it within and keeps the composition where grains
// meet within reach (junction_eps): at the example's gamma and L_ac the start's own eps, which runs the
// example's time at the step the separation of the phases in place allows, as a larger eps and a smaller
// noise do; with gamma = 15 and L_ac = 1, where the start's own eps (0.004018) and a smaller noise at
// eps = 0.001 both run away at the junctions, the junctions' eps, at its own advice.
TEST_F(GrainSpinodalRun, TheStartsAdvisedEpsAndNoiseRun) {
    const std::string dt = "0.0035";
    EXPECT_NE(example_run("eps = 1e-6\n", dt).find("eps = 0.004018 or more starts it within 0.5 of c_mid and keeps it "
                                                   "there where grains meet"),
              std::string::npos);
    EXPECT_EQ(example_run("eps = 0.01501\n", dt), "");
    EXPECT_EQ(example_run("eps = 1e-6\nnoise_factor = 4.999e-6\n", dt), "");
    EXPECT_EQ(example_run("eps = 0.004018\n", dt), "");
    const std::string fast = "gamma = 15.0\nL_ac = 1.0\n";
    EXPECT_NE(example_run(fast + "eps = 0.001\n", dt).find("eps = 0.4204 or more starts it"), std::string::npos);
    EXPECT_EQ(example_run(fast + "eps = 0.4204\n", "0.003319"), "");
}

// A small eps with gamma = 4.5 and L_ac = 1: the start's collapsing boundaries carry the composition
// where grains meet beyond their range, the grains leave that cell and mu runs away there at any step
// (at the advised one here). The failure names the eps that holds, not a step or an L_ac; it runs.
TEST_F(GrainSpinodalRun, GrainsLeavingAJunctionAdviseAnEpsThatRuns) {
    const std::string dt = "0.003613";
    const std::string text = example_run("gamma = 4.5\nL_ac = 1.0\neps = 0.004018\n", dt);
    EXPECT_NE(text.find("Simulation became unstable at step 106: "), std::string::npos) << text;
    EXPECT_NE(text.find(" drives the grains out of this junction (sum of eta^2 = "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("), which a smaller step may only delay\n  eps = 0.04814 or more holds it")) << text;
    expect_printed_lines_short(text);
    EXPECT_EQ(example_run("gamma = 4.5\nL_ac = 1.0\neps = 0.04814\n", dt), "");
}

// Broad boundaries (kappa_grain above the example's) at a small eps: the grains leave a junction whose
// composition lies far beyond [0, 1] and mu runs away there, where no eps is known to hold. Where a run
// at a fifth of the step does not run away within twice the time this one took from where mu left its
// range, the failure says how far that run went, that the rest is not known, and advises the L_ac that
// moves the grains half as far over the whole run; that L_ac runs. kappa_grain = 30 over the example's
// t = 20 at the advised dt; gamma = 45 with L_ac = 1 at the start's advised dt, over 2000 steps.
TEST_F(GrainSpinodalRun, GrainsLeavingAJunctionOfBroadBoundariesAdviseAnLacThatRuns) {
    struct Case {
        std::string keys;  // all but L_ac
        const char* L_ac;  // the failing run's
        const char* dt;
        std::uint64_t steps;
        const char* head;  // the failing step
        const char* tail;
    };
    for (const Case& c :
         {Case{"kappa_grain = 30.0\ngamma = 4.5\neps = 0.004018\n", "0.1", "0.003613", 5536, "at step 1256: ",
               "(at cell 93, 0, 0)\n  c = 14.54 drives the grains out of this junction (sum of eta^2 = 8.9e-5): a "
               "run at a fifth of the step from t = 4.498 passes t = 4.578, and whether a smaller step holds to t = 20 "
               "is not known\n  L_ac = 0.01134, which moves the grains over the run's t = 20 half as far as they had "
               "moved here, holds it"},
          Case{"kappa_grain = 3.0\ngamma = 45.0\neps = 0.004018\n", "1.0", "0.0009032", 2000, "at step 628: ",
               "(at cell 68, 31, 0)\n  c = 2.877 drives the grains out of this junction (sum of eta^2 = 7.5e-6): a "
               "run at a fifth of the step from t = 0 passes t = 1.134, and whether a smaller step holds to t = 1.806 "
               "is not known\n  L_ac = 0.157, which moves the grains over the run's t = 1.806 half as far as they "
               "had moved here, holds it"}}) {
        SCOPED_TRACE(c.keys);
        const std::string text = example_run(c.keys + "L_ac = " + c.L_ac + "\n", c.dt, c.steps);
        EXPECT_NE(text.find(std::string("Simulation became unstable ") + c.head + "mu = "), std::string::npos) << text;
        ASSERT_TRUE(text.ends_with(c.tail)) << text;
        expect_printed_lines_short(text);
        const std::size_t at = text.rfind("\n  L_ac = ") + 3;
        const std::string advised = text.substr(at, text.find(',', at) - at);
        EXPECT_EQ(example_run(c.keys + advised + "\n", c.dt, c.steps), "");
    }
}

// A large kappa_grain: the grains' broad boundaries carry the composition where they meet beyond [0, 1]
// and the model runs away near t = 16.9 at any step; the failure advises the L_ac that moves the grains
// half as far over the whole run, which runs (at the advice of the grains' accuracy, 0.00225).
TEST_F(GrainSpinodalRun, RunawayOfTheModelAdvisesAnLacThatRuns) {
    const std::string text = example_run("kappa_grain = 100.0\n", "0.00225", 8889);
    EXPECT_NE(text.find("Simulation became unstable at step 7521"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("(kappa_grain = 100, gamma = 1.5) feeds it faster than it diffuses: the model itself "
                               "runs away there after t = 16.92, which a smaller time step does not stop\n  "
                               "L_ac = 0.0423, which moves the grains over the run's t = 20 half as far as they had "
                               "moved here, holds it"))
        << text;
    expect_printed_lines_short(text);
    EXPECT_EQ(example_run("kappa_grain = 100.0\nL_ac = 0.0423\n", "0.00225", 8889), "");
}
