// The three-phase plugin: run loops with their events and files, the writers byte for byte, the output
// directory's preparation, the console run, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/number_text.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::three_phase {
namespace {

namespace fs = std::filesystem;
using solver_test::lines_of;
using solver_test::names_in;
using solver_test::Obj;
using solver_test::read_file;

// Keeps every event; summary() gives "started", "saved 3", "progress 3 30", "completed 10".
struct Recorder : solver_test::Recorder {
    Recorder() { text.total = false; }
};

// The step column of every statistics row.
std::vector<int> stat_steps(const fs::path& file) {
    std::istringstream in(read_file(file));
    std::vector<int> steps;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "# step,time,alpha_fraction,beta1_fraction,beta2_fraction,avg_c,avg_mu");
    while (std::getline(in, line)) steps.push_back(std::stoi(line.substr(0, line.find(','))));
    return steps;
}

class ThreePhaseRun : public solver_test::TempDirTest {
protected:
    ThreePhaseRun() : TempDirTest("gp3_") {}
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = dir_ / "out";
    }

    // A solver configured through a file holding `body`, the grid (unless `body` has one) and the
    // output table `output` (inside which the directory is set to out_).
    ThreePhaseSolver make(const std::string& output, std::uint64_t steps, const std::string& body = "",
                          const std::string& dt = "0.01") {
        std::string text = "output = { directory = \"" + out_.string() + "\"" + (output.empty() ? "" : ", ") + output +
                           " }\n" + body + "\n";
        if (body.find("[grid]") == std::string::npos) text += "[grid]\nnx = 24\nny = 20\nLx = 24.0\nLy = 20.0\n";
        text += "[time]\ndt = " + dt + "\nnum_steps = " + std::to_string(steps) + "\n";
        const fs::path path = dir_ / "solver.toml";
        std::ofstream(path) << text;
        ThreePhaseSolver s;
        auto r = s.load_config(Obj{{"config_file", ConfigValue(path.string())}});
        if (!r) ADD_FAILURE() << r.error().to_string();
        return s;
    }

    fs::path out_;
};

TEST_F(ThreePhaseRun, EventsSnapshotsAndRowsAtTheirIntervals) {
    ThreePhaseSolver s = make("interval = 3, stats_interval = 2, save_csv = true", 10);
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started", "saved 0", "progress 0 0", "saved 3", "progress 3 30",
                                                        "saved 6", "progress 6 60", "saved 9", "progress 9 90",
                                                        "completed 10"}));
    const auto& started = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(started.solver, "grand_potential_threephase");
    EXPECT_EQ(started.grid.nx, 24u);
    EXPECT_EQ(started.grid.nz, 1u);
    EXPECT_EQ(started.grid.dy, 1.0);
    EXPECT_EQ(started.dt, 0.01);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[3]).output_dir, out_.string());
    const auto& progress = std::get<event::Progress>(rec.events[4]);
    EXPECT_EQ(progress.total_steps, 10u);
    EXPECT_EQ(progress.metrics.eta_max, 1.0);
    EXPECT_EQ(progress.metrics.eta_mean, 0.5);
    EXPECT_EQ(s.current_step(), 10u);

    EXPECT_EQ(names_in(out_), (std::vector<std::string>{"output_000000.vti", "output_000003.vti", "output_000006.vti",
                                                         "output_000009.vti", "output_000010.vti",
                                                         "output_statistics.csv", "output_summary.json"}));
    EXPECT_EQ(stat_steps(out_ / "output_statistics.csv"), (std::vector<int>{0, 2, 4, 6, 8, 10, 10}));
    EXPECT_NE(err.find("Step 0: saved VTK, avg_c = 0."), std::string::npos) << err;
    EXPECT_NE(err.find("Summary saved to: " + (out_ / "output_summary.json").string() + "\n"), std::string::npos);

    // The last step a multiple of the interval: its snapshot is written twice.
    ThreePhaseSolver twice = make("interval = 5", 10);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(twice.run_mut(rec).has_value());
    const std::string err2 = testing::internal::GetCapturedStderr();
    std::size_t notes = 0;
    for (std::size_t at = err2.find("Step 10: saved VTK"); at != std::string::npos; at = err2.find("Step 10: saved VTK", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 2u);
}

TEST_F(ThreePhaseRun, EdgeIntervalsAndSwitches) {
    struct Case {
        const char* output;
        std::uint64_t steps;
        std::vector<std::string> events;
        std::vector<std::string> files;
        std::vector<int> rows;  // empty: no statistics file
    };
    const Case cases[] = {
        {"save_csv = true", 0, {"started", "saved 0", "progress 0 0", "completed 0"},
         {"output_000000.vti", "output_statistics.csv", "output_summary.json"}, {0, 0}},
        // Intervals of 0 in a run of no steps: nothing counts by them.
        {"interval = 0, stats_interval = 0, save_csv = true", 0, {"started", "saved 0", "progress 0 0", "completed 0"},
         {"output_000000.vti", "output_statistics.csv", "output_summary.json"}, {0, 0}},
        // A statistics interval of 0 with the statistics off is never used.
        {"interval = 2, stats_interval = 0", 2, {"started", "saved 0", "progress 0 0", "saved 2", "progress 2 100",
                                                 "completed 2"},
         {"output_000000.vti", "output_000002.vti", "output_summary.json"}, {}},
        // No snapshots, but the events still come.
        {"interval = 2, save_vtk = false", 4,
         {"started", "saved 0", "progress 0 0", "saved 2", "progress 2 50", "saved 4", "progress 4 100", "completed 4"},
         {"output_summary.json"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        fs::remove_all(out_);
        ThreePhaseSolver s = make(c.output, c.steps);
        Recorder rec;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.run_mut(rec).has_value());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rec.summary(), c.events);
        EXPECT_EQ(names_in(out_), c.files);
        if (!c.rows.empty()) {
            EXPECT_EQ(stat_steps(out_ / "output_statistics.csv"), c.rows);
        }
    }
}

// A 3 x 2 state set by hand: phases with ties, the snapshot text, the statistics row and the summary.
TEST_F(ThreePhaseRun, WritersAreByteExact) {
    // A grid this fine is stable at dt 0.001 only; the files show the dt of 0.01 set after the load.
    ThreePhaseSolver s = make("prefix = \"tp\", save_csv = true", 4, "[grid]\nnx = 3\nny = 2\nLx = 1.5\nLy = 0.2\n", "0.001");
    s.config_for_testing()->time.dt = 0.01;
    ThreePhaseFields& f = *s.mutable_fields();
    f.eta_alpha.data = {1.0, 0.5, 0.5, 0.25, 0.0, 0.1};
    f.eta_beta.data = {0.0, 0.5, 0.0, 0.25, 1.0, 0.2};
    f.eta_gamma.data = {0.0, 0.0, 0.5, 0.25, 0.0, 0.7};
    f.mu.data = {0.0, -0.5, 1.25, 2.0, 0.1, 3.0};
    f.concentration.data = {0.5, 1.0, 0.0, 0.25, 0.75, 0.125};
    f.h_alpha.data = {1.0, 0.5, 0.5, 0.25, 0.0, 0.0625};
    EXPECT_EQ(phase_of(0.5, 0.5, 0.0), 2);
    EXPECT_EQ(phase_of(0.5, 0.0, 0.5), 3);
    EXPECT_EQ(phase_of(0.25, 0.25, 0.25), 3);
    EXPECT_EQ(phase_of(std::nan(""), 0.0, 0.0), 3);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.write_vtk_snapshot(7).has_value());
    ASSERT_TRUE(s.write_statistics(4).has_value());
    ASSERT_TRUE(s.write_statistics(5).has_value());
    ASSERT_TRUE(s.write_summary(4).has_value());
    ASSERT_TRUE(s.write_vtk_snapshot(1234567).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "Step 7: saved VTK, avg_c = 0.437500\n");

    EXPECT_EQ(read_file(out_ / "tp_000007.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.1 1.0\">\n"
              "  <Piece Extent=\"0 2 0 1 0 0\">\n"
              "    <PointData Scalars=\"eta_alpha, eta_beta1, eta_beta2, mu, concentration, h_alpha, phase_indicator\">\n"
              "      <DataArray type=\"Float64\" Name=\"eta_alpha\" format=\"ascii\">\n"
              "1 0.5 0.5 \n0.25 0 0.1 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta_beta1\" format=\"ascii\">\n"
              "0 0.5 0 \n0.25 1 0.2 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta_beta2\" format=\"ascii\">\n"
              "0 0 0.5 \n0.25 0 0.7 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n"
              "0 -0.5 1.25 \n2 0.1 3 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n"
              "0.5 1 0 \n0.25 0.75 0.125 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"h_alpha\" format=\"ascii\">\n"
              "1 0.5 0.5 \n0.25 0 0.0625 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n"
              "1 2 3 \n3 2 3 \n"
              "      </DataArray>\n"
              "    </PointData>\n"
              "    <CellData>\n"
              "    </CellData>\n"
              "  </Piece>\n"
              "</ImageData>\n"
              "</VTKFile>\n");
    EXPECT_TRUE(fs::exists(out_ / "tp_1234567.vti"));

    const double avg_mu = (((((0.0 + -0.5) + 1.25) + 2.0) + 0.1) + 3.0) / 6.0;
    const std::string tail = ",0.16666666666666666,0.3333333333333333,0.5,0.4375," + core::format_shortest(avg_mu) + "\n";
    EXPECT_EQ(read_file(out_ / "tp_statistics.csv"),
              "# step,time,alpha_fraction,beta1_fraction,beta2_fraction,avg_c,avg_mu\n4,0.04" + tail + "5,0.05" + tail);

    EXPECT_EQ(read_file(out_ / "tp_summary.json"),
              "{\n"
              "  \"Lx\": 1.5,\n"
              "  \"Ly\": 0.2,\n"
              "  \"Nx\": 3,\n"
              "  \"Ny\": 2,\n"
              "  \"dt\": 0.01,\n"
              "  \"final_alpha_fraction\": 0.16666666666666666,\n"
              "  \"final_beta_fraction\": 0.3333333333333333,\n"
              "  \"final_c_max\": 1.0,\n"
              "  \"final_c_min\": 0.0,\n"
              "  \"final_gamma_fraction\": 0.5,\n"
              "  \"final_step\": 4,\n"
              "  \"gamma_alpha_beta\": 4.5,\n"
              "  \"gamma_alpha_gamma\": 4.5,\n"
              "  \"gamma_beta_gamma\": 1.5,\n"
              "  \"kappa\": 1.0,\n"
              "  \"m\": 1.0\n"
              "}");

    // NaN concentrations are passed over by the extremes.
    f.concentration.data = {std::nan(""), 0.3, 0.2, 0.4, std::nan(""), 0.1};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.write_summary(4).has_value());
    testing::internal::GetCapturedStderr();
    const std::string json = read_file(out_ / "tp_summary.json");
    EXPECT_NE(json.find("\"final_c_max\": 0.4,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"final_c_min\": 0.1,"), std::string::npos) << json;
}

// The written avg_c of the closed box is judged at every statistics row against its own start: 1 % of a
// dilute mean is told on the terminal and in the summary; what stays within it is not.
TEST_F(ThreePhaseRun, MovedMeanIsToldAndSummarized) {
    for (const double moved : {1.005, 1.02}) {
        ThreePhaseSolver s = make("prefix = \"tp\", save_csv = true", 4, "[grid]\nnx = 3\nny = 2\nLx = 1.5\nLy = 0.2\n", "0.001");
        ThreePhaseFields& f = *s.mutable_fields();
        f.concentration.data = {0.01, 0.01, 0.01, 0.02, 0.02, 0.02};
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.write_statistics(0).has_value());
        for (double& c : f.concentration.data) c *= moved;
        ASSERT_TRUE(s.write_statistics(4).has_value());
        ASSERT_TRUE(s.write_summary(4).has_value());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string json = read_file(out_ / "tp_summary.json");
        if (moved < 1.01) {
            EXPECT_EQ(err.find("The mean avg_c"), std::string::npos) << err;
            EXPECT_EQ(json.find("warnings"), std::string::npos) << json;
            continue;
        }
        const std::string text = "The mean avg_c of this closed box moved from 0.015 to 0.0153 (+2 %) by step 4, "
                                 "though the box keeps its composition: the step moves mu";
        EXPECT_NE(err.find("[WARN] " + text), std::string::npos) << err;
        EXPECT_NE(json.find("\"warnings\": [\n    \"" + text), std::string::npos) << json;
    }
}

// Pairs of phases that meet in the start and reach into each other over less than the grid carries are
// told at load on the terminal and in the summary: the diffusion couple's beta and gamma do not meet, the
// allotriomorph's do; nothing is told at the example's couplings.
TEST_F(ThreePhaseRun, ShortReachesOfPairsThatMeetAreToldAtLoadAndSummarized) {
    const std::string couple = "[initial]\ncondition = \"diffusion_couple\"\nmu_left = 0.5\nmu_right = -0.5\n"
                               "beta_circles = [{ center_x = 6.0, center_y = 10.0, radius = 4.0 }]\n"
                               "gamma_circles = [{ center_x = 18.0, center_y = 10.0, radius = 4.0 }]\n";
    const std::string allotriomorph = "[initial]\ncondition = \"allotriomorph\"\n";
    // Particles that touch across the middle column, which holds alpha at the start; beta and gamma meet
    // once it gives way, and the run's check of the interfaces at its last step tells them.
    const std::string touching = "[initial]\ncondition = \"diffusion_couple\"\nmu_left = 0.0\nmu_right = 0.0\n"
                                 "beta_circles = [{ center_x = 8.0, center_y = 10.0, radius = 5.0 }]\n"
                                 "gamma_circles = [{ center_x = 16.0, center_y = 10.0, radius = 5.0 }]\n";
    struct Case {
        std::string body;
        std::vector<std::string> told;  // the keys of the pairs told, in order
        std::uint64_t steps = 1;
        bool in_run = false;  // told as the pair first meets in the run
    };
    const Case cases[] = {
        {couple, {}},
        {"gamma_beta_gamma = 45.0\n" + couple, {}},
        {"gamma_beta_gamma = 45.0\n" + allotriomorph, {"gamma_beta_gamma"}},
        {"gamma_alpha_gamma = 45.0\ngamma_alpha_beta = 45.0\n" + couple, {"gamma_alpha_beta", "gamma_alpha_gamma"}},
        {"gamma_beta_gamma = 45.0\n" + touching, {}, 500},
        {"gamma_beta_gamma = 45.0\n" + touching, {"gamma_beta_gamma"}, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testing::internal::CaptureStderr();
        ThreePhaseSolver s = make("prefix = \"tp\"", c.steps, c.body, "0.002");
        ASSERT_TRUE(s.run().has_value());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string json = read_file(out_ / "tp_summary.json");
        std::size_t at = 0;
        for (const std::string& key : c.told) {
            const std::string text = key + " = 45 with kappa = 1 and m = 1: ";
            EXPECT_NE(err.find("[WARN] " + text), std::string::npos) << err;
            at = json.find("    \"" + text, at);
            EXPECT_NE(at, std::string::npos) << json;
        }
        if (c.told.empty()) {
            EXPECT_EQ(json.find("warnings"), std::string::npos) << json;
            EXPECT_EQ(err.find("reach into each other"), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("(these phases first meet by step " + std::to_string(c.steps) + ")") != std::string::npos,
                  c.in_run) << err;
    }
}

// Particles no wider than their interfaces dissolve at an instant the step sets: load tells each key
// that draws one, on the terminal and in the summary.
TEST_F(ThreePhaseRun, ParticlesNoWiderThanTheirInterfacesAreToldAtLoadAndSummarized) {
    const std::string circles = "beta_circles = [{ center_x = 6.0, center_y = 10.0, radius = 4.0 }]\n"
                                "gamma_circles = [{ center_x = 18.0, center_y = 10.0, radius = 4.0 }]\n";
    const std::string couple = "[initial]\ncondition = \"diffusion_couple\"\nmu_left = 0.5\nmu_right = -0.5\n";
    struct Case {
        std::string body;
        std::vector<std::string> told;  // the keys told, in order
    };
    const Case cases[] = {
        {couple + circles, {}},
        {"kappa = 100.0\n" + couple + circles, {"initial.beta_circles[0].radius", "initial.gamma_circles[0].radius"}},
        {couple + "particle_radius = 1.5\nn_beta = 1\nn_gamma = 1\n", {"initial.particle_radius"}},
        {couple + "particle_radius = 2.5\nn_beta = 1\nn_gamma = 1\n", {}},
        {"kappa = 100.0\n[initial]\ncondition = \"allotriomorph\"\nradius = 5.0\ncenter_x = 12.0\ncenter_y = 10.0\n",
         {"initial.radius"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ThreePhaseSolver s = make("prefix = \"tp\"", 1, c.body, "1e-4");
        ASSERT_TRUE(s.run().has_value());
        (void)testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string json = read_file(out_ / "tp_summary.json");
        std::size_t told = 0;
        for (std::size_t at = err.find(" is no wider than the interfaces"); at != std::string::npos;
             at = err.find(" is no wider than the interfaces", at + 1)) {
            ++told;
        }
        EXPECT_EQ(told, c.told.size()) << err;
        for (const std::string& key : c.told) {
            EXPECT_NE(err.find("[WARN] " + key + " = "), std::string::npos) << err;
            EXPECT_NE(json.find("    \"" + key + " = "), std::string::npos) << json;
        }
    }
}

TEST_F(ThreePhaseRun, CleaningRemovesOnlyTheSolversOwnFiles) {
    fs::create_directories(out_ / "sub");
    for (const char* name : {"output_000123.vti", "output_1234567.vti", "output_statistics.csv", "output_summary.json",
                             "output_12345.vti", "output_0123456.vti", "other_000001.vti", "notes.txt"}) {
        std::ofstream(out_ / name) << "old\n";
    }
    ThreePhaseSolver s = make("save_csv = true, interval = 100", 0);
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec).has_value());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(out_), (std::vector<std::string>{"notes.txt", "other_000001.vti", "output_000000.vti",
                                                         "output_0123456.vti", "output_12345.vti",
                                                         "output_statistics.csv", "output_summary.json", "sub"}));
    EXPECT_EQ(stat_steps(out_ / "output_statistics.csv"), (std::vector<int>{0, 0}));

    // Without cleaning, a second run appends to the old statistics file under its one header.
    ThreePhaseSolver keep = make("save_csv = true, clean_output = false", 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(keep.run_mut(rec).has_value());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(stat_steps(out_ / "output_statistics.csv"), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(fs::exists(out_ / "notes.txt"));
}

TEST_F(ThreePhaseRun, FailuresAreReported) {
    ThreePhaseSolver none;
    Recorder rec;
    EXPECT_EQ(none.run_mut(rec).error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_EQ(none.run().error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_TRUE(rec.events.empty());

    // A file where the output directory should be: every writer fails with the I/O error, the run
    // stops after its first event.
    std::ofstream(out_) << "in the way\n";
    ThreePhaseSolver s = make("save_csv = true", 3);
    testing::internal::CaptureStderr();
    auto r = s.run_mut(rec);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started"}));
    EXPECT_EQ(err.find("saved VTK"), std::string::npos);
    EXPECT_FALSE(s.write_statistics(0).has_value());
    EXPECT_EQ(s.write_statistics(0).error().kind(), core::CoreError::Kind::Io);
    EXPECT_EQ(read_file(out_), "in the way\n");

    // A failed configuration leaves the solver as it was.
    fs::remove(out_);
    ThreePhaseSolver t = make("", 2);
    ASSERT_TRUE(t.step().has_value());
    const ThreePhaseFields before = *t.fields();
    auto bad = t.load_config(Obj{{"grid", ConfigValue(Obj{{"nx", ConfigValue::unsigned_int(0)}})}});
    EXPECT_EQ(bad.error().to_string(), "Other error: Configuration error: Missing 'time' configuration");
    auto invalid = t.load_config(Obj{{"grid", ConfigValue(Obj{{"nx", ConfigValue::unsigned_int(0)},
                                                              {"ny", ConfigValue::unsigned_int(4)},
                                                              {"Lx", ConfigValue::real(4.0)},
                                                              {"Ly", ConfigValue::real(4.0)}})},
                                     {"time", ConfigValue(Obj{{"dt", ConfigValue::real(0.1)},
                                                              {"num_steps", ConfigValue::unsigned_int(1)}})}});
    EXPECT_EQ(invalid.error().to_string(), "Other error: Configuration error: Grid dimensions must be positive");
    EXPECT_EQ(t.config()->grid.nx, 24u);
    EXPECT_EQ(t.fields()->mu.data, before.mu.data);
    EXPECT_EQ(t.fields()->eta_alpha.data, before.eta_alpha.data);
}

// A start beyond [0, 1] is refused naming every key that sets it: the chemical potentials of either
// start, the molar volume and the curvature k and minimum c_min of each phase whose concentration
// c_min + mu / (Va k) leaves [0, 1] there (the allotriomorph's gamma grain takes beta's constants; phases
// that share a k name it once), and the nearest value of one key with which the record loads, which
// the case then loads with.
TEST_F(ThreePhaseRun, AStartBeyondTheRangeNamesTheKeysThatSetIt) {
    const std::string grid = "[grid]\nnx = 64\nny = 48\nLx = 64.0\nLy = 48.0\n[time]\ndt = 0.01\nnum_steps = 1\n";
    const std::string couple = "[initial]\ncondition = \"diffusion_couple\"\nmu_left = 0.5\nmu_right = -0.5\n";
    const std::string dilute = "phase_alpha = { c_min = 0.0005 }\nphase_beta = { c_min = 0.0009 }\n";
    const struct {
        std::string initial, keys, mended;
    } cases[] = {
        // No phase's c_min and neither potential alone holds the start: Va scales both potentials.
        {"Va = 0.02\n" + grid + couple,
         "; set by initial.mu_left = 0.5, initial.mu_right = -0.5, Va = 0.02, phase_alpha.c_min = 0.9, "
         "phase_beta.c_min = 0.9, phase_gamma.c_min = 0.7, their k = 10; nearest that loads: Va = 0.5",
         "Va = 0.5\n" + grid + couple},
        {"Va = 0.02\n" + grid + "[initial]\ncondition = \"allotriomorph\"\nmu_initial = 0.5\n",
         "; set by initial.mu_initial = 0.5, Va = 0.02, phase_alpha.c_min = 0.9, phase_beta.c_min = 0.9, their k = 10; "
         "nearest that loads: initial.mu_initial = 0.02",
         "Va = 0.02\n" + grid + "[initial]\ncondition = \"allotriomorph\"\nmu_initial = 0.02\n"},
        {"phase_gamma = { k = 1e-300 }\n" + grid + couple,
         "; set by initial.mu_left = 0.5, initial.mu_right = -0.5, Va = 1, phase_gamma.k = 1e-300, "
         "phase_gamma.c_min = 0.1; nearest that loads: phase_gamma.k = 5",
         "phase_gamma = { k = 5.0 }\n" + grid + couple},
        // A phase whose minimum sits at the range's end leaves it at the side of the potential below 0.
        {"phase_alpha = { c_min = 0.0 }\n" + grid + couple,
         "; set by initial.mu_left = 0.5, initial.mu_right = -0.5, Va = 1, phase_alpha.k = 10, phase_alpha.c_min = 0; "
         "nearest that loads: phase_alpha.c_min = 0.05",
         "phase_alpha = { c_min = 0.05 }\n" + grid + couple},
        // Dilute phases: one alone is mended by its own c_min, all three only by the potential below 0.
        {"phase_gamma = { c_min = 0.0001 }\n" + grid + couple,
         "; set by initial.mu_left = 0.5, initial.mu_right = -0.5, Va = 1, phase_gamma.k = 10, phase_gamma.c_min = 0.0001; "
         "nearest that loads: phase_gamma.c_min = 0.05",
         "phase_gamma = { c_min = 0.05 }\n" + grid + couple},
        {dilute + "phase_gamma = { c_min = 0.0001 }\n" + grid + couple,
         "; set by initial.mu_left = 0.5, initial.mu_right = -0.5, Va = 1, phase_alpha.c_min = 0.0005, phase_beta.c_min = "
         "0.0009, phase_gamma.c_min = 0.0001, their k = 10; nearest that loads: initial.mu_right = -0.001",
         dilute + "phase_gamma = { c_min = 0.0001 }\n" + grid +
             "[initial]\ncondition = \"diffusion_couple\"\nmu_left = 0.5\nmu_right = -0.001\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        const fs::path path = dir_ / "va.toml";
        std::ofstream(path) << c.initial;
        ThreePhaseSolver s;
        const auto refused = s.load_config(Obj{{"config_file", ConfigValue(path.string())}});
        ASSERT_FALSE(refused.has_value());
        const std::string message = refused.error().to_string();
        EXPECT_NE(message.find("outside the range [0, 1] the model holds"), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(c.keys)) << message;
        std::ofstream(path, std::ios::trunc) << c.mended;
        const auto mended = s.load_config(Obj{{"config_file", ConfigValue(path.string())}});
        EXPECT_TRUE(mended.has_value()) << (mended ? "" : mended.error().to_string());
    }
}

// Coefficients whose rates where the phases meet overflow the estimate of the interfaces' limit are
// refused, naming the key of the largest rate, whatever the run's length (a run of them overflows at
// its first steps); a well a hundred orders of magnitude deep still gets its limit.
TEST_F(ThreePhaseRun, RatesThatOverflowTheInterfacesLimitNameTheirKey) {
    const std::string grid = "[grid]\nnx = 24\nny = 20\nLx = 24.0\nLy = 20.0\n[initial]\ncondition = \"allotriomorph\"\n";
    const std::pair<std::string, std::string> cases[] = {
        {"kappa = 1e160\nm = 1e160\n", "set by m = 1e160 (with mobility = 1, Va = 1); lower m"},
        {"phase_beta = { k = 1e160 }\n", "set by phase_beta.k = 1e160 (with mobility = 1, Va = 1); lower phase_beta.k"},
        {"kappa = 1e100\nm = 1e100\n", "exceeds the stability limit 7.278e-102"},
    };
    for (const auto& [change, text] : cases) {
        for (int steps : {1, 200}) {
            SCOPED_TRACE(change + std::to_string(steps));
            const fs::path path = dir_ / "big.toml";
            std::ofstream(path) << change << grid << "[time]\ndt = 0.01\nnum_steps = " << steps << "\n";
            ThreePhaseSolver s;
            const auto refused = s.load_config(Obj{{"config_file", ConfigValue(path.string())}});
            ASSERT_FALSE(refused.has_value());
            EXPECT_NE(refused.error().to_string().find(text), std::string::npos) << refused.error().to_string();
        }
    }
}

// Fields are named as in the snapshots (eta_gamma is written as eta_beta2); the failing step writes
// nothing, earlier files stay.
TEST_F(ThreePhaseRun, NonFiniteStateFailsTheRunBeforeTheStepsFiles) {
    ThreePhaseSolver s = make("interval = 2, save_csv = true, stats_interval = 3", 6);
    EXPECT_TRUE(s.check_state(0));
    ThreePhaseFields& f = *s.mutable_fields();
    f.h_alpha.data[0] = std::nan("");
    EXPECT_NE(s.check_state(4).error().to_string().find("step 4: h_alpha is not finite (at cell 0, 0, 0)"),
              std::string::npos);
    f.eta_gamma.data[24 * 3 + 5] = std::nan("");
    EXPECT_EQ(s.check_state(4).error().to_string(),
              "Execution error: Simulation became unstable at step 4: eta_beta2 is not finite (at cell 5, 3, 0); "
              "whether a smaller dt holds it is not known");
    f.h_alpha.data[0] = 0.0;
    f.eta_gamma.data[24 * 3 + 5] = 0.0;

    Recorder rec;
    testing::internal::CaptureStderr();
    // A mu far beyond what the model reaches from its start fails at once, before any file.
    ThreePhaseSolver t = make("interval = 2, save_csv = true, stats_interval = 3", 6);
    std::fill(t.mutable_fields()->mu.data.begin(), t.mutable_fields()->mu.data.end(), 1e200);
    auto r = t.run_mut(rec);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("Simulation became unstable at step 0: mu = 1"), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(names_in(out_), std::vector<std::string>{});
}

// A run near its interfaces' limit checks them every kInterfaceCheckInterval steps; one whose step lies
// at a k-th of the stable bound (twice the limit the last check measured) waits k times that, at most
// kMostCheckSpread times; a state without interfaces, or a bound below the step, keeps the shortest
// spacing.
TEST(ThreePhaseWatch, ChecksAreSpacedByHowFarTheStepLiesBelowTheLimit) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double limit, dt;
        std::uint64_t times;
    } cases[] = {{0.0699, 0.02, 6}, {0.99, 1.0, 1}, {1.49, 1.0, 2}, {1.5, 1.0, 3}, {0.5, 1.0, 1}, {0.4, 1.0, 1},
                 {1e9, 1.0, kMostCheckSpread}, {inf, 1.0, 1}, {std::nan(""), 1.0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(interface_check_spacing(c.limit, c.dt), c.times * kInterfaceCheckInterval) << c.limit << " " << c.dt;
    }
}

// A check spaces the next one by the limit it measured, not by the one stated at load: where the limit
// has fallen near the step (here by a mobility raised after load), the next check comes after two
// intervals (the step at 0.9 of the limit), and finds a limit that has fallen further.
TEST_F(ThreePhaseRun, TheNextCheckIsSpacedByTheLimitTheLastCheckMeasured) {
    const std::string body = "[initial]\ncondition = \"allotriomorph\"\nradius = 5.0\n";
    ThreePhaseSolver s = make("interval = 100", 10000, body, "0.001");
    ThreePhaseParams& p = *s.config_for_testing();
    p.mobility *= 8.0;
    const double fallen = InterfaceStability().limit(p, *s.fields(), {.tolerance = 1e-3, .most_iterations = 2000});
    p.time.dt = 0.9 * fallen;
    ASSERT_TRUE(s.check_interfaces(0));
    p.mobility *= 4.0;
    EXPECT_TRUE(s.watch_interfaces(2 * kInterfaceCheckInterval - 1));
    EXPECT_FALSE(s.watch_interfaces(2 * kInterfaceCheckInterval));
}

// The interfaces are checked at the last step as well as every kInterfaceCheckInterval steps: a run of
// fewer steps than that, at twice the limit of its start's interfaces, fails at its last step, before
// that step's files (within three steps the fields stay in their ranges).
TEST_F(ThreePhaseRun, TheLastStepsInterfacesAreChecked) {
    const std::string body = "[initial]\ncondition = \"allotriomorph\"\nradius = 5.0\n";
    ThreePhaseSolver probe = make("interval = 100", 3, body);
    const double limit = InterfaceStability().limit(*probe.config(), *probe.fields(),
                                                    core::PowerSettings{.tolerance = 1e-3, .most_iterations = 2000});
    ASSERT_TRUE(std::isfinite(limit));
    ThreePhaseSolver s = make("interval = 100", 3, body);
    s.config_for_testing()->time.dt = 2.0 * limit;
    Recorder rec;
    testing::internal::CaptureStderr();
    auto r = s.run_mut(rec);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << limit;
    EXPECT_NE(r.error().to_string().find("where the phases meet at step 3); use dt <= "), std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(names_in(out_), std::vector<std::string>{"output_000000.vti"});
}

// The allotriomorph of the example's phases at 0.99 of its stated limit keeps the small-step answer over
// the example's time, but over five times that its interfaces' limit falls below the step and the run
// leaves the answer without leaving any range: the check of the interfaces fails it, before the files
// of the step it fails at. The same check passes the initial state at that step and fails it at 1.2
// times the stated limit (the start's own limit is 0.0477, the check allows 4 % beyond it).
TEST_F(ThreePhaseRun, AStepBeyondTheInterfacesLimitFailsTheRunBeforeTheStepsFiles) {
    const std::string body =
        "phase_alpha = { k = 10.0, c_min = 0.5, D = 1.0 }\nphase_beta = { k = 10.0, c_min = 0.9, D = 1.0 }\n"
        "phase_gamma = { k = 10.0, c_min = 0.1, D = 0.3 }\n[grid]\nnx = 128\nny = 64\nLx = 128.0\nLy = 64.0\n"
        "[initial]\ncondition = \"allotriomorph\"\n";
    const fs::path path = dir_ / "huge.toml";
    std::ofstream(path) << body << "[time]\ndt = 1e3\nnum_steps = 1\n";
    ThreePhaseSolver probe;
    const auto refused = probe.load_config(Obj{{"config_file", ConfigValue(path.string())}});
    ASSERT_FALSE(refused.has_value());
    const std::string message = refused.error().to_string();
    const std::size_t at = message.find("(order parameters and mu where the phases meet); use dt <= ");
    ASSERT_NE(at, std::string::npos) << message;
    const double limit = std::stod(message.substr(message.find("stability limit ") + 16));
    EXPECT_GT(limit, 0.0425);
    EXPECT_LT(limit, 0.045);

    const auto steps = static_cast<std::uint64_t>(std::ceil(100.0 / (0.99 * limit)));
    ThreePhaseSolver s = make("interval = 250", steps, body, core::format_shortest(100.0 / double(steps)));
    EXPECT_TRUE(s.check_interfaces(0));
    s.config_for_testing()->time.dt = 1.2 * limit;
    EXPECT_FALSE(s.check_interfaces(0));
    s.config_for_testing()->time.dt = 100.0 / double(steps);

    Recorder rec;
    testing::internal::CaptureStderr();
    auto r = s.run_mut(rec);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    const std::string failure = r.error().to_string();
    const std::size_t step_at = failure.find("where the phases meet at step ");
    ASSERT_NE(step_at, std::string::npos) << failure;
    EXPECT_NE(failure.find("; use dt <= "), std::string::npos) << failure;
    const int failed = std::stoi(failure.substr(step_at + 30));
    EXPECT_EQ(failed % 250, 0) << failure;
    // The advice leaves room below the limit the run measured, which moves on with the interfaces.
    const double measured = std::stod(failure.substr(failure.find("stability limit ") + 16));
    const double advised = std::stod(failure.substr(failure.find("use dt <= ") + 10));
    EXPECT_LT(advised, 0.95 * measured) << failure;
    EXPECT_GT(advised, 0.8 * measured) << failure;
    EXPECT_GT(failed, 0);
    const std::vector<std::string> files = names_in(out_);
    EXPECT_EQ(std::ranges::count(files, "output_" + std::string(6 - std::to_string(failed).size(), '0') +
                                            std::to_string(failed) + ".vti"),
              0);
    EXPECT_EQ(std::ranges::count(files, "output_000000.vti"), 1);
}

// A run at 0.99 of the stated limit holds it to its end, with the answer of a fifth of its step, where
// the interfaces' limit goes on falling after the load's relaxation has levelled: phases with k 1000
// times the example's, whose interfaces' middles sag for some t = 3 while the relaxation's limit levels
// sample by sample by t = 0.85 (a run at 0.99 of 0.0001763 failed its check at step 11500, the limit
// then 0.0001678), and an alpha 100 times as fast as the example's, whose cells beside the particles
// join the exchange of mu as its front spreads (a run at 0.99 of 0.001409 failed at step 500, the limit
// 0.001338). The latter states the limit of alpha's bulk exchange of mu, 1 / (4 D (1/dx^2 + 1/dy^2)).
TEST_F(ThreePhaseRun, ARunAtTheStatedLimitHoldsWhileTheInterfacesSettle) {
    const std::string model =
        "kappa = 1.0\nm = 1.0\nmobility = 1.0\ngamma_alpha_beta = 4.5\ngamma_alpha_gamma = 4.5\n"
        "gamma_beta_gamma = 1.5\nVa = 1.0\n";
    auto couple = [](int n, double radius) {
        return "[initial]\ncondition = \"diffusion_couple\"\ninterface_width = 2.0\nparticle_radius = " +
               core::format_shortest(radius) + "\nn_beta = " + std::to_string(n) + "\nn_gamma = " + std::to_string(n) +
               "\nseed = 42\nmu_left = 0.5\nmu_right = -0.5\n";
    };
    struct Case {
        std::string name, body;
        double time;
        std::string stated;  // the stated limit's text, where it is known exactly
    };
    const Case cases[] = {
        {"k 1000 times",
         model + "phase_alpha = { k = 10000.0, c_min = 0.5, D = 1.0 }\nphase_beta = { k = 10000.0, c_min = 0.9, D = 1.0 }\n"
                 "phase_gamma = { k = 10000.0, c_min = 0.1, D = 0.3 }\n[grid]\nnx = 32\nny = 32\nLx = 32.0\nLy = 32.0\n" +
             couple(1, 5.0),
         2.5, ""},
        {"alpha's D 100 times",
         model + "phase_alpha = { k = 10.0, c_min = 0.5, D = 100.0 }\nphase_beta = { k = 10.0, c_min = 0.9, D = 1.0 }\n"
                 "phase_gamma = { k = 10.0, c_min = 0.1, D = 0.3 }\n[grid]\nnx = 128\nny = 64\nLx = 128.0\nLy = 64.0\n" +
             couple(3, 7.0),
         1.0, "0.00125"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "huge.toml";
        std::ofstream(path) << c.body << "[time]\ndt = 1e3\nnum_steps = 1\n";
        ThreePhaseSolver probe;
        const auto refused = probe.load_config(Obj{{"config_file", ConfigValue(path.string())}});
        ASSERT_FALSE(refused.has_value());
        const std::string message = refused.error().to_string();
        ASSERT_NE(message.find("(order parameters and mu where the phases meet)"), std::string::npos) << message;
        const std::size_t at = message.find("stability limit ") + 16;
        const double limit = std::stod(message.substr(at));
        if (!c.stated.empty()) {
            EXPECT_EQ(message.substr(at, c.stated.size() + 1), c.stated + " ") << message;
        }

        const auto steps = static_cast<std::uint64_t>(std::ceil(c.time / (0.99 * limit)));
        ThreePhaseSolver s = make("interval = " + std::to_string(steps), steps, c.body,
                                  core::format_shortest(c.time / static_cast<double>(steps)));
        Recorder rec;
        testing::internal::CaptureStderr();
        const auto r = s.run_mut(rec);
        (void)testing::internal::GetCapturedStderr();
        if (!r) {
            ADD_FAILURE() << r.error().to_string();
            continue;
        }

        ThreePhaseSolver fine = make("interval = " + std::to_string(steps), steps, c.body,
                                     core::format_shortest(c.time / static_cast<double>(steps)));
        fine.config_for_testing()->time.dt = c.time / static_cast<double>(5 * steps);
        for (std::uint64_t k = 0; k < 5 * steps; ++k) ASSERT_TRUE(fine.step().has_value());
        for (auto m : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                       &ThreePhaseFields::mu, &ThreePhaseFields::concentration}) {
            const std::vector<double>& a = ((*s.fields()).*m).data;
            const std::vector<double>& b = ((*fine.fields()).*m).data;
            const auto [lo, hi] = std::ranges::minmax(b);
            double d = 0.0;
            for (std::size_t q = 0; q < a.size(); ++q) d = std::fmax(d, std::abs(a[q] - b[q]));
            EXPECT_LE(d, 0.02 * (hi - lo));
        }
    }
}

// Load relaxes only the boxes around the interfaces: two particles state the limit they state on a
// grid just large enough for them, whatever matrix lies beyond, and each box is relaxed (one particle's
// box left as drawn changes the limit).
TEST_F(ThreePhaseRun, ParticlesStateTheSameLimitOnAGridOfAnySize) {
    auto stated = [&](std::size_t nx, std::size_t ny, const std::string& extra) {
        auto circle = [](double x, double y) {
            return "{ center_x = " + core::format_shortest(x) + ", center_y = " + core::format_shortest(y) +
                   ", radius = 7.0 }";
        };
        const double Lx = static_cast<double>(nx), Ly = static_cast<double>(ny);
        const fs::path path = dir_ / "huge.toml";
        std::ofstream(path) << extra << "[grid]\nnx = " << nx
                            << "\nny = " << ny << "\nLx = " << core::format_shortest(Lx)
                            << "\nLy = " << core::format_shortest(Ly)
                            << "\n[time]\ndt = 1e3\nnum_steps = 1\n[initial]\ncondition = \"diffusion_couple\"\n"
                            << "mu_left = 0.5\nmu_right = 0.5\nbeta_circles = [" << circle(24.0, 24.0)
                            << "]\ngamma_circles = [" << circle(Lx - 24.0, Ly - 24.0) << "]\n";
        ThreePhaseSolver probe;
        testing::internal::CaptureStdout();
        const auto refused = probe.load_config(Obj{{"config_file", ConfigValue(path.string())}});
        (void)testing::internal::GetCapturedStdout();
        EXPECT_FALSE(refused.has_value());
        return refused ? std::string() : refused.error().to_string();
    };
    // The example's phases with gamma's D that of the others, and with either particle's k raised, so
    // that each box in turn sets the limit.
    const std::string beta = "phase_beta = { k = 10.0, c_min = 0.9, D = 1.0 }\n";
    const std::string gamma = "phase_gamma = { k = 10.0, c_min = 0.1, D = 1.0 }\n";
    for (const std::string& extra : {beta + gamma, "phase_beta = { k = 30.0, c_min = 0.9, D = 1.0 }\n" + gamma,
                                     beta + "phase_gamma = { k = 30.0, c_min = 0.1, D = 1.0 }\n"}) {
        SCOPED_TRACE(extra);
        const std::string small = stated(160, 128, extra);
        EXPECT_NE(small.find("(order parameters and mu where the phases meet)"), std::string::npos) << small;
        EXPECT_EQ(stated(1024, 512, extra), small);
        EXPECT_EQ(stated(384, 1536, extra), small);
    }
}

TEST_F(ThreePhaseRun, ConsoleRun) {
    ThreePhaseSolver s = make("interval = 2", 4, "phase_beta = { k = 12.5 }\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run().has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string banner =
        "========================================\n"
        "Grand Potential Three-Phase Solver\n"
        "========================================\n"
        "Grid: 24 x 20 (2D)\n"
        "Domain: 24 x 20, dx=1.0000, dy=1.0000\n"
        "Time steps: 4, dt: 0.01\n"
        "kappa: 1, m: 1, mobility: 1\n"
        "gamma_alpha_beta: 4.5, gamma_alpha_gamma: 4.5, gamma_beta_gamma: 1.5\n"
        "Phase alpha: k=10, c_min=0.9, D=1\n"
        "Phase beta:  k=12.5, c_min=0.1, D=1\n"
        "Phase gamma: k=10, c_min=0.7, D=0.3\n"
        "Initial condition: Allotriomorph, interface_width=2\n"
        "Output: " + out_.string() + " (vtk every 2, stats every 1000)\n"
        "========================================\n\n";
    EXPECT_EQ(err.substr(0, banner.size()), banner);
    const std::string rest = err.substr(banner.size());
    EXPECT_EQ(rest.rfind("Step 0: saved VTK, avg_c = ", 0), 0u) << rest;
    EXPECT_NE(rest.find("\nStep      0: eta_alpha=[0.0000, 1.0000], mu=[0.0000, 0.0000]\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("\nStep      4: eta_alpha=["), std::string::npos);
    EXPECT_EQ(rest.find("Step      3:"), std::string::npos);
    const std::string done = "[INFO] Simulation completed successfully!\n";
    EXPECT_EQ(rest.substr(rest.size() - done.size()), done);
    EXPECT_EQ(s.current_step(), 4u);
    EXPECT_EQ(names_in(out_), (std::vector<std::string>{"output_000000.vti", "output_000002.vti", "output_000004.vti",
                                                         "output_summary.json"}));
}

}  // namespace
}  // namespace tessalume::three_phase
