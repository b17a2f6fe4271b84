// The solidification solver's files and run loops: snapshot and statistics bytes, events, the
// emptying of the output directory, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/output/files.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"
#include "tests/support/blow_up_support.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_solidification;

namespace {

// Fixture for the run tests; it is built with the prefix "gps_run_", and out() is the directory
// that every config below sends its output to.
class SolidificationRun : public TempDirTest {
protected:
    SolidificationRun() : TempDirTest("gps_run_") {}

    // Builds a 10 x 10 grid with Lx 10, so the spacing is 10 / 10 = 1
    // (EventsFilesAndRowsOfFrameworkRuns checks dx 1.0). Each test picks the step count, the
    // snapshot interval and the statistics interval. For example, steps 4, interval 2 and stats 3
    // give snapshots at 0, 2 and 4 and statistics rows at 0, 3 and 4 in ConsoleRun.
    ConfigValue config(std::uint64_t steps, std::uint64_t interval, std::uint64_t stats) {
        return Obj{{"grid", Obj{{"nx", u(10)}, {"ny", u(10)}, {"Lx", d(10.0)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
                   {"output_directory", ConfigValue(out().string())},
                   {"output_interval", u(interval)},
                   {"stats_interval", u(stats)}};
    }
    // A failed load is recorded with a non-fatal EXPECT, so the caller still gets a solver back
    // and its later assertions report the failure.
    SolidificationSolver loaded(std::uint64_t steps, std::uint64_t interval, std::uint64_t stats) {
        SolidificationSolver s;
        EXPECT_TRUE(s.load_config(config(steps, interval, stats)));
        return s;
    }
};

}  // namespace

// The cases show when rows are written: step 0 always gets a snapshot and a row, and the last step
// gets another row. So 3 steps with stats 2 give 0, 2, 3, and 100 steps with stats 25 list 100
// twice. A run of 0 steps also lists row 0 twice.
TEST_F(SolidificationRun, EventsFilesAndRowsOfFrameworkRuns) {
    struct Case {
        std::uint64_t steps, interval, stats;
        std::vector<std::string> events, files, rows;
    };
    const Case cases[] = {
        {0, 50, 25, {"started 0", "saved 0", "progress 0 100", "completed 0"},
         {"output_000000.vti", "output_statistics.csv"}, {"0", "0"}},
        {100, 50, 25,
         {"started 100", "saved 0", "progress 0 0", "saved 50", "progress 50 50", "saved 100", "progress 100 100",
          "completed 100"},
         {"output_000000.vti", "output_000050.vti", "output_000100.vti", "output_statistics.csv"},
         {"0", "25", "50", "75", "100", "100"}},
        // An interval beyond the run writes no snapshot after step 0.
        {3, 1000, 2, {"started 3", "saved 0", "progress 0 0", "completed 3"},
         {"output_000000.vti", "output_statistics.csv"}, {"0", "2", "3"}},
    };
    // Every case writes to the same directory. The run removes the solver's own earlier files
    // first, so names_in sees only the files of this case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        SolidificationSolver s = loaded(c.steps, c.interval, c.stats);
        Recorder rec;
        // Captured only to keep the run's log out of the test output; the text is thrown away.
        testing::internal::CaptureStderr();
        auto r = s.run_mut(rec);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(rec.summary(), c.events);
        EXPECT_EQ(names_in(out()), c.files);
        EXPECT_EQ(stat_steps(out() / "output_statistics.csv"), c.rows);
        // The solver's step ends at num_steps, and this holds for a run of 0 steps too.
        EXPECT_EQ(s.current_step(), c.steps);
    }
    // Event contents.
    SolidificationSolver s = loaded(4, 2, 2);
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec));
    const std::string err = testing::internal::GetCapturedStderr();
    // The events come in this order: started, saved 0, progress 0, saved 2, progress 2. So index 4
    // is the progress event at step 2 of 4, and 2 / 4 gives the 50 percent checked below.
    const auto& st = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(st.solver, "grand_potential_solidification");
    EXPECT_EQ(st.grid.nx, 10u);
    // The grid is 2D, so the event reports one layer in z with spacing 1.
    EXPECT_EQ(st.grid.nz, 1u);
    // dx = Lx / nx = 10 / 10 = 1.
    EXPECT_EQ(st.grid.dx, 1.0);
    EXPECT_EQ(st.grid.dz, 1.0);
    EXPECT_EQ(st.dt, 0.01);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[1]).output_dir, out().string());
    const auto& pr = std::get<event::Progress>(rec.events[4]);
    EXPECT_EQ(pr.percent, 50.0);
    EXPECT_EQ(pr.metrics.eta_max, 1.0);
    EXPECT_EQ(pr.metrics.eta_mean, 0.5);
    // The step time is reported in whole milliseconds, so the value equals its own floor.
    EXPECT_EQ(pr.per_step_time_ms, std::floor(pr.per_step_time_ms));
    // rfind(prefix, 0) == 0 is a prefix test. Only the header and the start of the step-0 line are
    // pinned, because the avg_c value after them is not fixed by the test.
    EXPECT_EQ(err.rfind("[INFO] Grand Potential Solidification Solver (2D) \xE2\x80\x94 Grid: 10 x 10, steps: 4, "
                        "dt: 0.01\n[INFO] Step 0: saved VTK, avg_c = ",
                        0),
              0u)
        << err;
}

// run() with no recorder reports through stderr: it prints a banner, step lines and a completion
// line.
TEST_F(SolidificationRun, ConsoleRun) {
    SolidificationSolver s = loaded(4, 2, 3);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"output_000000.vti", "output_000002.vti", "output_000004.vti",
                                                        "output_statistics.csv"}));
    EXPECT_EQ(stat_steps(out() / "output_statistics.csv"), (std::vector<std::string>{"0", "3", "4"}));
    const std::string banner =
        "========================================\n"
        "Grand Potential Solidification Solver (2D)\n"
        "========================================\n"
        "Grid: 10 x 10\n"
        "Domain: 10 x 10, dx=1.0000, dy=1.0000\n"
        "Time steps: 4, dt: 0.01\n"
        "kappa: 0.4242, mobility: 2, m: 1, gamma: 1.5\n"
        "Va: 1, epsilon: 1\n"
        "D0(L): 1, D1(S): 0.1, c0(L): 0.3, c1(S): 0.05\n"
        "Anisotropy: kind=Cubic, sigma_param=0.2, mu_param=0.2\n"
        "Nucleus: shape=Square, center=(5,5), radius=1.5, interface_width=1\n"
        "Boundary: Periodic\n"
        "Output: " + out().string() + " (vtk every 2 steps, stats every 3 steps)\n"
        "========================================\n\n";
    // The banner must match exactly as a prefix, including the spacing printed with four decimals
    // and both intervals on the Output line.
    EXPECT_EQ(err.substr(0, banner.size()), banner);
    // Step numbers are right-aligned to six characters, as pad6 does: step 0 prints as "Step"
    // followed by six spaces and "0".
    EXPECT_NE(err.find("[INFO] Step      0: solid_frac="), std::string::npos);
    EXPECT_NE(err.find(", liq_frac="), std::string::npos);
    // At step 0, mu is still 0 everywhere and eta_solid spans the full range from 0 to 1.
    EXPECT_NE(err.find("[INFO] Step      0: eta_solid=[0.0000, 1.0000], mu=[0.0000, 0.0000]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] Step      2: eta_solid=["), std::string::npos);
    EXPECT_NE(err.find("[INFO] Step      3: solid_frac="), std::string::npos);
    // The completion line is 42 characters: 7 for the tag, 34 for the sentence and 1 for the
    // newline. It must end the output.
    EXPECT_EQ(err.substr(err.size() - 42), "[INFO] Simulation completed successfully!\n");

    // num_steps 0: the snapshot of step 0 twice, two rows for step 0.
    SolidificationSolver z = loaded(0, 2, 3);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(z.run());
    const std::string zerr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stat_steps(out() / "output_statistics.csv"), (std::vector<std::string>{"0", "0"}));
    std::size_t saved = 0;
    // Each match restarts the search one character later, so every occurrence is counted once.
    for (std::size_t p = zerr.find("Step 0: saved VTK"); p != std::string::npos; p = zerr.find("Step 0: saved VTK", p + 1)) ++saved;
    EXPECT_EQ(saved, 2u);
}

// The run clears only its own top-level files. Those are the prefix with an underscore, a
// six-digit step and ".vti", or the prefix's statistics file.
TEST_F(SolidificationRun, EmptyingKeepsForeignFilesAndSubdirectories) {
    fs::create_directories(out() / "sub");
    // A file inside a subdirectory survives even when its name matches the pattern.
    std::ofstream(out() / "sub" / "output_000001.vti") << "x";
    std::ofstream(out() / "notes.txt") << "keep";
    // This one matches the prefix and the six-digit pattern, so it is removed.
    std::ofstream(out() / "output_000007.vti") << "old";
    std::ofstream(out() / "output_statistics.csv") << "old\n";
    std::ofstream(out() / "other_000007.vti") << "keep";
    // A two-digit step field does not match the pattern, so the file is kept.
    std::ofstream(out() / "output_07.vti") << "keep";
    SolidificationSolver s = loaded(0, 1, 1);
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"notes.txt", "other_000007.vti", "output_000000.vti",
                                                         "output_07.vti", "output_statistics.csv", "sub"}));
    EXPECT_TRUE(fs::exists(out() / "sub" / "output_000001.vti"));
    // The statistics file is rewritten from its header, not appended to the old content.
    EXPECT_EQ(read_file(out() / "output_statistics.csv").rfind("# step,time,solid_fraction,", 0), 0u);
}

// Writes the two output formats directly from planted fields and compares them byte for byte.
TEST_F(SolidificationRun, SnapshotAndStatisticsBytes) {
    SolidificationSolver s;
    // A slow model, so that dt = 0.5 on spacings of 0.5 is within its limits.
    ASSERT_TRUE(s.load_config(Obj{{"grid", Obj{{"nx", u(2)}, {"ny", u(1)}, {"Lx", d(1.0)}, {"Ly", d(1.0)}}},
                                  {"time", Obj{{"dt", d(0.5)}, {"num_steps", u(1)}}},
                                  {"mobility", d(0.1)},
                                  {"kappa", d(0.1)},
                                  {"D0", d(0.1)},
                                  {"boundary", ConfigValue("ZeroFlux")},
                                  {"nucleus_radius", d(0.25)},
                                  {"output_directory", ConfigValue(out().string())}}));
    // The grid has two cells, so each field gets two values set straight into its data.
    s.eta_liquid_for_testing()->data = {0.5, 1.0};
    s.eta_solid_for_testing()->data = {0.5, 0.0};
    s.mu_for_testing()->data = {0.125, -2.0};
    s.concentration_for_testing()->data = {0.25, 0.5};
    testing::internal::CaptureStderr();
    // A step wider than six digits is written in full. avg_c = (0.25 + 0.5) / 2 = 0.375.
    ASSERT_TRUE(s.write_vtk_snapshot(1234567));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] Step 1234567: saved VTK, avg_c = 0.375000\n");
    // The x spacing is Lx / nx = 1 / 2 = 0.5 and the y spacing is Ly / ny = 1 / 1 = 1. Values are
    // separated by spaces, with a trailing space.
    EXPECT_EQ(read_file(out() / "output_1234567.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 1 0 0 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 1 1.0\">\n"
              "  <Piece Extent=\"0 1 0 0 0 0\">\n"
              "    <PointData Scalars=\"eta_liquid, eta_solid, mu, concentration, kappa_eff, mobility_eff, phase_indicator\">\n"
              "      <DataArray type=\"Float64\" Name=\"eta_liquid\" format=\"ascii\">\n0.5 1 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta_solid\" format=\"ascii\">\n0.5 0 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n0.125 -2 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n0.25 0.5 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"kappa_eff\" format=\"ascii\">\n0 0 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mobility_eff\" format=\"ascii\">\n0 0 \n      </DataArray>\n"
              "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n1 0 \n      </DataArray>\n"
              "    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");

    // Fields left unset print as zero. The counts print as integers, and the doubles print in
    // scientific form with eight decimals.
    SolidificationStats st;
    st.solid_fraction = 0.5;
    st.liquid_fraction = 12.5;
    st.interface_area_count = 3;
    st.avg_mu = -0.002;
    st.negative_concentration_count = 7;
    st.c_min_observed = -0.25;
    ASSERT_TRUE(s.write_statistics(3, st));
    // A second call appends one more row; the header is written only once.
    ASSERT_TRUE(s.write_statistics(3, st));
    // The time column is step × dt: 3 × 0.5 = 1.5.
    const std::string row =
        "3,1.5,5.00000000e-1,1.25000000e1,0.00000000e0,0.00000000e0,0.00000000e0,3,-2.00000000e-3,0.00000000e0,"
        "0.00000000e0,7,-2.50000000e-1\n";
    EXPECT_EQ(read_file(out() / "output_statistics.csv"), std::string(kStatisticsHeader) + "\n" + row + row);
    // A number that is not finite fails the run naming its column, and the row is not written.
    st.c_min_observed = std::numeric_limits<double>::infinity();
    // A non-finite value refuses the whole row, and the error names the step and the column. The
    // file stays at its two earlier rows.
    const auto refused = s.write_statistics(4, st);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload(), core::unstable_statistic_message(4, "c_min_observed"));
    EXPECT_EQ(read_file(out() / "output_statistics.csv"), std::string(kStatisticsHeader) + "\n" + row + row);
}

// Failures here stop a run before it emits any event or touches existing output.
TEST_F(SolidificationRun, FailuresOfRuns) {
    SolidificationSolver fresh;
    Recorder rec;
    // A solver that has not been loaded fails on both entry points with the same message.
    EXPECT_EQ(fresh.run_mut(rec).error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_EQ(fresh.run().error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_TRUE(rec.events.empty());

    // The output directory is a file: it cannot be claimed, and the run stops before its first event.
    std::ofstream(out()) << "in the way";
    SolidificationSolver s = loaded(5, 1, 1);
    testing::internal::CaptureStderr();
    auto r = s.run_mut(rec);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_TRUE(rec.events.empty());
    // The file in the way is left untouched.
    EXPECT_EQ(read_file(out()), "in the way");

    // A directory in use by another run: both runs fail at once and leave it as it was.
    fs::remove(out());
    fs::create_directories(out());
    std::ofstream(out() / "output_000003.vti") << "earlier run";
    // The lock on the directory is held from outside the solver for the rest of the loop.
    auto held = core::output::DirectoryLock::acquire(out().string());
    ASSERT_TRUE(held);
    for (bool console : {false, true}) {
        Recorder busy;
        testing::internal::CaptureStderr();
        // Both entry points stop at the lock, before they write a log line or emit an event.
        auto second = console ? s.run() : s.run_mut(busy);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().to_string(),
                  "Other error: Execution error: Output directory '" + out().string() + "' is in use by another run");
        EXPECT_TRUE(busy.events.empty());
        EXPECT_EQ(err, "");
    }
    // After the lock is released, the earlier file is still there, so neither refused run emptied
    // the directory.
    held->release();
    EXPECT_EQ(names_in(out()), std::vector<std::string>{"output_000003.vti"});
}

// The cases differ in which pass, the snapshot or the statistics, first meets the bad step. Each
// one must end the run before that step is written, on either entry point.
TEST_F(SolidificationRun, BlowUpEndsTheRunBeforeTheStepIsWritten) {
    struct Case {
        bool console;
        std::uint64_t interval, stats;
    };
    // Statistics and snapshot on the same step, a snapshot alone (the check without the statistics
    // pass), statistics alone.
    for (const Case c : {Case{false, 5, 5}, Case{true, 5, 5}, Case{false, 1, 1000}, Case{true, 1, 1000},
                         Case{false, 1000, 1}, Case{true, 1000, 1}}) {
        SCOPED_TRACE(std::to_string(c.console) + " " + std::to_string(c.interval) + " " + std::to_string(c.stats));
        // Each case starts with no output directory, so files from one case cannot satisfy the
        // checks of the next.
        fs::remove_all(out());
        ConfigValue cfg = config(200, c.interval, c.stats);
        // At the advised step of a small susceptibility, order parameters planted where both phases
        // sag to 0.2 exchange solute with mu through a phase fraction far steeper than at any interface
        // the limits count, and the coupling of mu and the phase fraction diverges.
        Obj& o = *cfg.as_object();
        o["time"] = Obj{{"dt", d(1000.0)}, {"num_steps", u(200)}};
        o["energy_model"] = ConfigValue("Parabolic");
        o["D0"] = d(0.001);
        o["D1"] = d(0.001);
        o["chi"] = d(0.001);
        SolidificationSolver refused;
        testing::internal::CaptureStderr();
        // This load is expected to fail because dt 1000 is too large. Its error text carries the
        // advised step, which advised_time_step reads back out.
        const auto r = refused.load_config(cfg);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        // Loading again with the advised dt succeeds, so the blow-up comes from the planted state,
        // not from the step size.
        o["time"] = Obj{{"dt", d(advised_time_step(r.error().to_string()))}, {"num_steps", u(200)}};
        SolidificationSolver s;
        ASSERT_TRUE(s.load_config(cfg));
        plant_sagging_interface(*s.eta_liquid_for_testing(), *s.eta_solid_for_testing());
        // The helper asserts that the run blows up with these intervals and returns the captured
        // stderr.
        const std::string err = expect_run_blows_up(s, c.console, out(), c.interval, c.stats);
        EXPECT_EQ(err.find("Simulation completed successfully"), std::string::npos);
    }
}

// Checks which field and cell the failure message reports, first for the statistics check and then
// for the field check.
TEST_F(SolidificationRun, BlowUpCheckNamesTheFirstFieldAndItsCell) {
    const std::string pre = "Simulation became unstable at step 7: ";
    const std::string post = "; whether a smaller dt holds it is not known";
    // mu of a run from the liquid at 0 (and mu_eq 0): within ten widths of its references 0 and
    // -ln(c0), -ln(c1) around them, with the statistics' sums still finite; far beyond, the fields fail
    // alone.
    const std::string range = "-29.96, 32.95";
    // Anisotropy and concentration are updated before any check, so the statistics and checks work
    // from a consistent state.
    auto loaded_state = [&] {
        SolidificationSolver s = loaded(1, 1, 1);
        EXPECT_TRUE(s.update_anisotropy());
        EXPECT_TRUE(s.update_concentration());
        return s;
    };
    SolidificationSolver s = loaded_state();
    // A clean state passes both checks, and the checked average equals the plain
    // compute_statistics result.
    ASSERT_TRUE(s.checked_statistics(7));
    ASSERT_TRUE(s.check_state(7));
    EXPECT_EQ(s.checked_statistics(7)->avg_mu, s.compute_statistics().avg_mu);
    // An interface point: the driving force of the statistics uses its mu.
    std::size_t edge = 0;
    while (s.scratch()->grad_x.data[edge] == 0.0 && s.scratch()->grad_y.data[edge] == 0.0) ++edge;

    struct Case {
        const char* name;
        std::function<void(SolidificationSolver&)> plant;
        std::string statistics, fields;  // "" for success
    };
    // Flat indices map to cells as x = i % 10 and y = i / 10. For example, index 23 is cell (3, 2)
    // and index 12 is cell (2, 1).
    const Case cases[] = {
        {"mu", [](auto& v) { v.mu_for_testing()->data[3 + 10 * 2] = NAN; }, "mu is not finite (at cell 3, 2, 0)",
         "mu is not finite (at cell 3, 2, 0)"},
        {"first field before lower index",
         [](auto& v) {
             // mu is broken at a lower index than eta_solid (1 against 95), yet eta_solid is
             // reported at cell (5, 9). So the order of the fields, not the cell index, decides
             // which failure is named.
             v.mu_for_testing()->data[1] = NAN;
             v.eta_solid_for_testing()->data[95] = -INFINITY;
         },
         "eta_solid is not finite (at cell 5, 9, 0)", "eta_solid is not finite (at cell 5, 9, 0)"},
        {"concentration", [](auto& v) { v.concentration_for_testing()->data[12] = INFINITY; },
         "concentration is not finite (at cell 2, 1, 0)", "concentration is not finite (at cell 2, 1, 0)"},
        {"sum of mu overflows",
         [](auto& v) {
             // Each value is finite alone, but 1e308 + 1e308 overflows. The statistics report
             // avg_mu at the second cell, while the field check names cell 0 for leaving the
             // model's range.
             v.mu_for_testing()->data[0] = 1e308;
             v.mu_for_testing()->data[1] = 1e308;
         },
         "avg_mu is not finite (at cell 1, 0, 0)",
         "mu = 1e308 left the range [" + range + "] that the model keeps it in (at cell 0, 0, 0)"},
        {"driving force overflows",
         [&](auto& v) { v.mu_for_testing()->data[edge] = 1e300; },
         "interface_avg_driving is not finite (at cell " + std::to_string(edge % 10) + ", " + std::to_string(edge / 10) +
             ", 0)",
         "mu = 1e300 left the range [" + range + "] that the model keeps it in (at cell " +
             std::to_string(edge % 10) + ", " + std::to_string(edge / 10) + ", 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a freshly loaded state, so a planted value cannot carry into the
        // next case.
        SolidificationSolver v = loaded_state();
        c.plant(v);
        auto st = v.checked_statistics(7);
        ASSERT_FALSE(st);
        // Both checks report an Execution error, and the message is the fixed prefix and suffix
        // around the case text.
        EXPECT_EQ(st.error().kind(), core::CoreError::Kind::Execution);
        EXPECT_EQ(st.error().to_string(), "Execution error: " + pre + c.statistics + post);
        auto f = v.check_state(7);
        EXPECT_EQ(f ? std::string() : f.error().to_string(), c.fields.empty() ? "" : "Execution error: " + pre + c.fields + post);
    }
}

// Snapshot names zero-pad the step to six digits, and a longer step is kept whole. pad6 pads with
// spaces instead.
TEST(SolidificationOutputFiles, NamesAndPaths) {
    EXPECT_EQ(gp_two_phase::snapshot_name("output", 7), "output_000007.vti");
    EXPECT_EQ(gp_two_phase::snapshot_name("p", 1234567), "p_1234567.vti");
    EXPECT_EQ(gp_two_phase::pad6(42), "    42");
    // Six- and seven-digit steps and the statistics file count as the prefix's own files.
    for (const char* own : {"p_000007.vti", "p_1234567.vti", "p_statistics.csv"}) {
        EXPECT_TRUE(gp_two_phase::is_own_file(own, "p")) << own;
    }
    // Files are rejected for a five-digit or non-numeric step, another prefix, another extension,
    // or a statistics file of another prefix.
    for (const char* other : {"p_00007.vti", "p_00000x.vti", "q_000007.vti", "p_000007.vtk", "output_statistics.csv"}) {
        EXPECT_FALSE(gp_two_phase::is_own_file(other, "p")) << other;
    }
}
