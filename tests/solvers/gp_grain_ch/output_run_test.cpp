// grand_potential_grain_ch files and runs: the snapshot byte for byte, the statistics file and its
// energies, progress metrics, the console lines, the output schedule and its events, failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "tests/support/blow_up_support.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_ch;

namespace {

class GrainChRun : public TempDirTest {
protected:
    GrainChRun() : TempDirTest("gch_run_") {}

    Obj config(std::uint64_t steps, std::uint64_t interval, std::uint64_t stats, std::uint64_t nx = 6,
               std::uint64_t ny = 5) {
        return Obj{{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"Lx", d(12.0)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
                   {"n_grains", u(3)},
                   {"Ac", d(0.1)},  // a composition profile of 2.2 against the spacing 2.4
                   {"output_directory", ConfigValue(out().string())},
                   {"output_interval", u(interval)},
                   {"stats_interval", u(stats)}};
    }
    // Loads a configuration file written from `text`.
    void load_file(GrainChSolver& s, const std::string& text) {
        auto r = s.load_config(config_file("gch.toml", text));
        ASSERT_TRUE(r) << r.error().to_string();
    }
    std::vector<std::string> stats_steps() const { return uncommented_steps(out() / "grain_ch_statistics.csv"); }
};

}  // namespace

TEST_F(GrainChRun, SnapshotBytes) {
    // A 3 x 2 grid with fields set by hand; grain 1 ties grain 0 in cell 1 (lower index wins) and every
    // order parameter is 0 in cell 5.
    for (bool guo : {false, true}) {
        GrainChSolver s;
        load_file(s, "grid = { nx = 3, ny = 2, Lx = 3, Ly = 1 }\ntime = { dt = 0.02, num_steps = 1 }\nn_grains = 2\n"
                     "kappa_c = 0.01\nAc = 0.01\n"
                     "output = { directory = '" + out().string() + "', prefix = 'p' }\n" +
                         (guo ? "model = 'guo2023'\nM_t = 0.0\n" : ""));
        GrainChState& st = *s.state_for_testing();
        st.concentration = {0.5, 1, 0.25, 0.1, 0.30000000000000004, 0};
        st.chemical_potential = {-1, 2, 3, 4, 5, 6};
        st.mobility = {1, 1, 1, 2, 2, 2};
        st.phi_g = {0, 0.5, 0, 0, 0, 0};
        st.Phi_grain = {7, 7, 7, 7, 7, 1e-7};
        st.etas = {{1, 0.5, 0, 0.2, 0.9, 0}, {0, 0.5, 1, 0.8, 0.1, 0}};
        ASSERT_TRUE(s.write_vtk_snapshot(3));
        std::string want =
            "<?xml version=\"1.0\"?>\n"
            "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
            "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"1 0.5 1.0\">\n"
            "  <Piece Extent=\"0 2 0 1 0 0\">\n";
        want += guo ? "    <PointData Scalars=\"concentration, chemical_potential, grain_id, mobility, phi_g, Phi_grain\">\n"
                    : "    <PointData Scalars=\"concentration, chemical_potential, grain_id, mobility, Phi_grain\">\n";
        want += "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n"
                "0.5 1 0.25 \n0.1 0.30000000000000004 0 \n      </DataArray>\n"
                "      <DataArray type=\"Float64\" Name=\"chemical_potential\" format=\"ascii\">\n"
                "-1 2 3 \n4 5 6 \n      </DataArray>\n"
                "      <DataArray type=\"Int32\" Name=\"grain_id\" format=\"ascii\">\n"
                "0 0 1 \n1 0 0 \n      </DataArray>\n"
                "      <DataArray type=\"Float64\" Name=\"mobility\" format=\"ascii\">\n"
                "1 1 1 \n2 2 2 \n      </DataArray>\n";
        if (guo) {
            want += "      <DataArray type=\"Float64\" Name=\"phi_g\" format=\"ascii\">\n"
                    "0 0.5 0 \n0 0 0 \n      </DataArray>\n";
        }
        want += "      <DataArray type=\"Float64\" Name=\"Phi_grain\" format=\"ascii\">\n"
                "7 7 7 \n7 7 0.0000001 \n      </DataArray>\n"
                "    </PointData>\n    <CellData></CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n";
        EXPECT_EQ(read_file(out() / "p_step_000003.vti"), want) << guo;
    }
    // Seven digits stay seven digits.
    GrainChSolver s;
    ASSERT_TRUE(s.load_config(config(1, 1, 1)));
    ASSERT_TRUE(s.write_vtk_snapshot(1234567));
    EXPECT_TRUE(fs::exists(out() / "grain_ch_step_1234567.vti"));
}

TEST_F(GrainChRun, StatisticsRowsAndEnergies) {
    GrainChSolver s;
    load_file(s, "grid = { nx = 4, ny = 2, Lx = 2, Ly = 4 }\ntime = { dt = 0.1, num_steps = 1 }\nn_grains = 2\n"
                 "kappa_c = 6.0\nkappa_g = 0.5\nAc = 2.0\nm1 = 1.0\nM0 = 0.01\n"
                 "output = { directory = '" + out().string() + "' }\n");
    GrainChState& st = *s.state_for_testing();
    // Uniform composition: no variance, no gradient energy; bulk = N·dA·Ac·c²(1−c)².
    st.concentration.assign(8, 0.25);
    st.Phi_grain.assign(8, 0.5);
    st.etas = {{1, 1, 0, 0, 1, 1, 0, 0}, {0, 0, 1, 1, 0, 0, 1, 1}};
    ASSERT_TRUE(s.write_statistics(3));
    // The grain energy: m(c) = 1 + c² times 0.5 per cell; the grain gradients: per row two jumps of 1
    // along x (dx = 0.5) in each of the two grains: 8 · (0.25 · 4) = 8.
    const double dA = 0.5 * 2.0;
    const double spin = 8 * 2.0 * 0.0625 * 0.5625 * dA;
    const double grain = 8 * (1.0 + 0.0625) * 0.5 * dA;
    const double grad_g = 2 * 2 * 2 * (0.25 * 4.0) * dA;
    auto row = [](std::initializer_list<double> v) {
        std::string r;
        for (double x : v) {
            r += ',';
            r += core::format_fixed(x, 6);
        }
        return r;
    };
    std::string want_row = "3,0.30000000000000004" + row({0.25, 0.25, 0.25, 0.0, spin, grain, 0.0, grad_g,
                                                           (grain + spin) + 0.0 + grad_g}) + ",2";
    EXPECT_EQ(lines_of(read_file(out() / "grain_ch_statistics.csv")),
              (std::vector<std::string>{"# step,time,c_avg,c_min,c_max,c_variance,energy_bulk_spinodal,"
                                        "energy_bulk_grain,energy_grad_c,energy_grad_g,energy_total,active_grains",
                                        want_row}));

    // A composition varying along y: variance and gradient energy, NaN-free range.
    st.concentration = {0, 0, 0, 0, 1, 1, 1, 1};
    const GrainChStatistics g = *s.statistics();
    EXPECT_EQ(g.c_avg, 0.5);
    EXPECT_EQ(g.c_variance, 0.25);
    EXPECT_EQ(g.c_min, 0.0);
    EXPECT_EQ(g.c_max, 1.0);
    EXPECT_EQ(g.energy_bulk_spinodal, 0.0);
    EXPECT_EQ(g.energy_grad_c, 8 * 3.0 * (1.0 / 4.0) * dA);  // every cell: kappa_c/2 times one jump of 1 over dy = 2
    // Appending: one header, more rows; a deleted file starts again with its header.
    ASSERT_TRUE(s.write_statistics(100));
    EXPECT_EQ(stats_steps(), (std::vector<std::string>{"3", "100"}));
    EXPECT_EQ(lines_of(read_file(out() / "grain_ch_statistics.csv"))[2].substr(0, 6), "100,10");
    fs::remove(out() / "grain_ch_statistics.csv");
    ASSERT_TRUE(s.write_statistics(4));
    EXPECT_EQ(lines_of(read_file(out() / "grain_ch_statistics.csv")).size(), 2u);
    // dt 0.01 at step 100 prints 1.
    s.params_for_testing()->time.dt = 0.01;
    ASSERT_TRUE(s.write_statistics(100));
    EXPECT_EQ(lines_of(read_file(out() / "grain_ch_statistics.csv"))[2].substr(0, 6), "100,1,");
}

TEST_F(GrainChRun, ActiveGrainsMetricsAndStatusLine) {
    // 1000 cells: a grain that is largest in exactly one cell is not active, in two cells it is.
    GrainChSolver s;
    Obj fine = config(1, 1, 1, 40, 25);
    fine["Ac"] = d(0.001);  // stable at dt 0.01 on this finer grid
    fine["kappa_c"] = d(0.001);
    ASSERT_TRUE(s.load_config(fine));
    GrainChState& st = *s.state_for_testing();
    st.etas.assign(3, std::vector<double>(1000, 0.0));
    st.etas[0].assign(1000, 1.0);
    st.etas[1][17] = 2.0;
    st.concentration.assign(1000, 0.5);
    st.concentration[3] = 0.1;
    EXPECT_EQ(s.progress_stats().active_grains, 1u);
    st.etas[1][18] = 2.0;
    const ProgressMetrics m = s.progress_stats();
    EXPECT_EQ(m.active_grains, 2u);
    EXPECT_EQ(m.eta_min, 0.1);
    EXPECT_EQ(m.eta_max, 0.5);
    EXPECT_EQ(m.eta_mean, (0.5 * 999 + 0.1) / 1000);
    EXPECT_EQ(m.colors_used, 0u);
    // Absent fields: the fixed metrics.
    GrainChSolver empty;
    const ProgressMetrics e = empty.progress_stats();
    EXPECT_EQ((std::vector<double>{e.eta_min, e.eta_max, e.eta_mean}), (std::vector<double>{0.0, 1.0, 0.5}));
    EXPECT_EQ(e.active_grains + e.colors_used, 0u);

    testing::internal::CaptureStdout();
    s.print_status();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, "Step      0: c_avg=0.4996, c=[0.1000, 0.5000], active=2\n");
}

TEST_F(GrainChRun, ScheduleAndEvents) {
    expect_schedules<GrainChSolver>(
        grain_run_schedules("grain_ch"), out(),
        [&](std::uint64_t n, std::uint64_t every, std::uint64_t k) { return config(n, every, k); },
        [&] { return stats_steps(); });
    // Event contents.
    fs::remove_all(out());
    GrainChSolver s;
    ASSERT_TRUE(s.load_config(config(2, 1, 1)));
    Recorder rec;
    // With the reporter in the thread's slot, the opening log line comes first, as an event.
    core::set_progress_reporter(rec);
    ASSERT_TRUE(s.run_mut(rec));
    core::clear_progress_reporter();
    const auto& log = std::get<event::Log>(rec.events[0]);
    EXPECT_EQ(log.target, "grain_ch");
    EXPECT_EQ(log.message,
              "Grain + Cahn-Hilliard Solver \xE2\x80\x94 Grid: 6 x 5 (Lx=12, Ly=12), steps: 2, dt: 0.01");
    rec.events.erase(rec.events.begin());
    const auto& st = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(st.solver, "grand_potential_grain_ch");
    EXPECT_EQ((std::vector<std::uint64_t>{st.grid.nx, st.grid.ny, st.grid.nz}), (std::vector<std::uint64_t>{6, 5, 1}));
    EXPECT_EQ((std::vector<double>{st.grid.dx, st.grid.dy, st.grid.dz, st.dt}),
              (std::vector<double>{2.0, 2.4, 1.0, 0.01}));
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[1]).output_dir, out().string());
    const auto& p0 = std::get<event::Progress>(rec.events[2]);
    EXPECT_EQ(p0.per_step_time_ms, 0.0);
    EXPECT_EQ(p0.total_steps, 2u);
    EXPECT_GE(p0.metrics.active_grains, 1u);
    EXPECT_GE(std::get<event::SimulationCompleted>(rec.events.back()).total_wall_time_s, 0.0);

    // A second run continues from the first state and appends to the statistics file.
    const auto after_first = s.state()->concentration;
    ASSERT_TRUE(s.run_mut(rec));
    EXPECT_NE(s.state()->concentration, after_first);
    EXPECT_EQ(stats_steps(), (std::vector<std::string>{"0", "1", "2", "2", "0", "1", "2", "2"}));
}

TEST_F(GrainChRun, SwitchesOffAndFailures) {
    // save_vtk / save_csv false: no files, no directory; the events still come.
    GrainChSolver s;
    load_file(s, "grid = [4, 4, 4.0, 4.0]\ntime = [0.01, 2]\noutput = { directory = '" + out().string() +
                     "', interval = 1, save_vtk = false, save_csv = false }\n");
    Recorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_EQ(rec.summary().size(), 8u);

    // Unconfigured.
    GrainChSolver none;
    const std::string msg = "Other error: Solver not initialized. Call load_config first.";
    EXPECT_EQ(none.run_mut(rec).error().to_string(), msg);
    EXPECT_EQ(none.run().error().to_string(), msg);

    // A directory that cannot be created: the run stops at the first snapshot.
    std::ofstream(dir_ / "blocker") << "x";
    GrainChSolver blocked;
    Obj c = config(3, 1, 1);
    c["output_directory"] = ConfigValue((dir_ / "blocker" / "sub").string());
    ASSERT_TRUE(blocked.load_config(c));
    Recorder r2;
    auto r = blocked.run_mut(r2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(r2.summary(), (std::vector<std::string>{"started 3"}));
}

TEST_F(GrainChRun, ConsoleRun) {
    GrainChSolver s;
    // dt within the limit of the Guo2023 boundaries, whose mobility M_b + M_t sqrt(P) reaches 355.
    load_file(s, "grid = { nx = 4, ny = 4, Lx = 4, Ly = 4 }\ntime = { dt = 0.0002, num_steps = 2 }\nmodel = 'guo2023'\n"
                 "kappa_c = 0.01\nAc = 0.01\n"
                 "noise_type = 'guo'\noutput = { directory = '" + out().string() + "', interval = 2 }\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(s.run());
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    const std::vector<std::string> head{
        "========================================",
        "Grain + Cahn-Hilliard Solver",
        "========================================",
        "Grid: 4 x 4 (Lx=4, Ly=4)",
        "Time: dt=0.0002, nsteps=2",
        "Model: Guo2023, n_grains=12",
        "CH: Ac=0.01, kappa_c=0.01, M0=1",
        "m(c): 1 + 0*c^2 + 0*c^2(1-c)^2 + 0*c^4",
        "Grains: kappa_g=1, L_ac=0.1, eps=2, interface_width=2",
        "Mobility (Guo): M_b=1, M_t=500",
        "Noise: alpha=0.01, type=guo, P=uniform",
        "Init: voronoi, grain_cx=0, grain_cy=-1, grain_r=60",
        "Init: c0=0.5 +/- 0.02",
        "Output: " + out().string() + "/grain_ch",
        "========================================"};
    ASSERT_EQ(lines.size(), head.size() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_EQ(lines[head.size()].substr(0, 13), "Step      0: ");
    EXPECT_EQ(lines[head.size() + 1].substr(0, 13), "Step      2: ");
    EXPECT_EQ(lines[head.size() + 2], "");
    EXPECT_EQ(lines[head.size() + 3], "Simulation completed successfully!");
    EXPECT_EQ(stats_steps(), (std::vector<std::string>{"0", "2"}));

    // The Standard banner has one mobility line.
    GrainChSolver standard;
    ASSERT_TRUE(standard.load_config(config(0, 1, 1)));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(standard.run());
    const auto std_lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(std_lines[9], "Mobility: M_bulk=1, M_gb=1");
    EXPECT_EQ(std_lines[10], "Init: c0=0.5 +/- 0.02");
}

TEST_F(GrainChRun, NonFiniteStateNamesFieldStepAndCell) {
    GrainChSolver s;
    ASSERT_TRUE(s.load_config(config(4, 2, 2)));
    GrainChState& st = *s.state_for_testing();
    EXPECT_TRUE(s.check_state(3));
    const std::string tail = "; whether a smaller dt holds it is not known";
    // Fields in the order of the snapshot (phi_g only with Guo2023), then the grains.
    st.etas[2][4 + 6 * 3] = INFINITY;
    st.phi_g[1] = std::nan("");
    st.Phi_grain[2 + 6 * 1] = std::nan("");
    EXPECT_EQ(s.check_state(3).error().to_string(),
              "Execution error: Simulation became unstable at step 3: Phi_grain is not finite (at cell 2, 1, 0)" + tail);
    s.params_for_testing()->model = GrainChModel::Guo2023;
    EXPECT_EQ(s.check_state(4).error().to_string(),
              "Execution error: Simulation became unstable at step 4: phi_g is not finite (at cell 1, 0, 0)" + tail);
    st.phi_g[1] = 0.0;
    st.Phi_grain[2 + 6 * 1] = 0.0;
    EXPECT_EQ(s.check_state(5).error().to_string(),
              "Execution error: Simulation became unstable at step 5: eta_2 is not finite (at cell 4, 3, 0)" + tail);
}

TEST_F(GrainChRun, ANanInTheCompositionIsReportedAfterTheStep) {
    // The cut of the composition to [0, 1] lets a NaN through, so the check names the field that blew up.
    for (const bool noisy : {false, true}) {
        GrainChSolver s;
        ASSERT_TRUE(s.load_config(config(4, 2, 2)));
        if (noisy) s.params_for_testing()->noise_type = "guo";
        s.state_for_testing()->concentration[3 + 6 * 2] = std::nan("");
        ASSERT_TRUE(s.step(1));
        const auto checked = s.check_state(1);
        ASSERT_FALSE(checked) << noisy;
        EXPECT_NE(checked.error().to_string().find("concentration is not finite"), std::string::npos)
            << checked.error().to_string();
    }
}

TEST_F(GrainChRun, BlowUpStopsBeforeTheStepsFiles) {
    GrainChSolver s;
    ASSERT_TRUE(s.load_config(config(30, 1, 1)));
    s.params_for_testing()->time.dt = 1e6;  // far beyond the limits that load refuses
    Recorder rec;
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    // Every earlier step wrote its snapshot and row, finite throughout; the failing step nothing.
    expect_blow_up(r.error().to_string(), out(), 1, 1, "grain_ch", "grain_ch_step");
}
