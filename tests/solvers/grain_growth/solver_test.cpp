// The grain growth plugin: run loops and their events, snapshot files byte for byte, failures.
#include <gtest/gtest.h>


#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/parallel.hpp"
#include "solvers/grain_growth/grain_growth.hpp"
#include "solvers/grain_growth/output.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_growth;
namespace fs = std::filesystem;

namespace {

using solver_test::d;
using solver_test::names_in;
using solver_test::Obj;
using solver_test::read_file;
using solver_test::Recorder;
using solver_test::u;
using solver_test::with;

ConfigValue b(bool v) { return ConfigValue::boolean(v); }

class SolverFiles : public solver_test::TempDirTest {
protected:
    SolverFiles() : TempDirTest("gg_solver_") {}

    // Three order parameters and three grains, written under dir_/out. Progress and output
    // intervals are left to each test.
    ConfigValue config(std::uint64_t steps, std::uint64_t nx = 6, std::uint64_t ny = 5) {
        return Obj{{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"nz", u(1)}, {"dx", d(1.0)}}},
                   {"time", Obj{{"dt", d(0.05)}, {"num_steps", u(steps)}}},
                   {"num_order_params", u(3)},
                   {"num_grains", u(3)},
                   {"output_directory", ConfigValue((dir_ / "out").string())}};
    }
};

}  // namespace

TEST_F(SolverFiles, EventSequences) {
    struct Case {
        std::uint64_t steps, progress, output;
        std::vector<std::string> events;
    };
    // Expected events for 100 steps: saves every 10 from 0 to 90 (none at 100), and a progress
    // event at 50 between the saves of 40 and 50. The second progress number behaves as a
    // percentage: 50 of 100 gives 50, and a run of 0 steps reports 100.
    std::vector<std::string> hundred{"started 100", "progress 0 0"};
    for (int s = 0; s < 100; s += 10) {
        if (s == 50) hundred.push_back("progress 50 50");
        hundred.push_back("saved " + std::to_string(s));
    }
    hundred.push_back("progress 100 100");
    hundred.push_back("completed 100");
    const Case cases[] = {
        // A run of no steps writes its start as step 0.
        {0, 50, 10, {"started 0", "progress 0 100", "saved 0", "progress 0 100", "completed 0"}},
        {1, 50, 10, {"started 1", "progress 0 0", "saved 0", "progress 1 100", "completed 1"}},
        {100, 50, 10, hundred},
        // No periodic progress events for an interval of 0, no files for an output interval of 0.
        {3, 0, 0, {"started 3", "progress 0 0", "progress 3 100", "completed 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        // Clears the output so that the file count reflects this run only.
        fs::remove_all(dir_ / "out");
        GrainGrowthSolver s;
        ASSERT_TRUE(s.load_config(with(with(config(c.steps), "progress_interval", u(c.progress)), "output_interval",
                                       u(c.output))));
        Recorder rec;
        ASSERT_TRUE(s.run_mut(rec));
        EXPECT_EQ(rec.summary(), c.events);
        EXPECT_EQ(s.current_step(), c.steps);
        // With this configuration each saved event leaves exactly one file.
        const std::size_t saved = std::count_if(c.events.begin(), c.events.end(),
                                                [](const std::string& e) { return e.rfind("saved", 0) == 0; });
        EXPECT_EQ(names_in(dir_ / "out").size(), saved);
    }
    // The started event carries the grid; progress metrics come from the statistics.
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(with(config(1), "output_interval", u(1))));
    Recorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    // Started, progress 0, saved 0, progress 1 and completed, so index 3 is the final progress
    // event.
    ASSERT_EQ(rec.events.size(), 5u);
    const auto& st = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(st.solver, "grain_growth");
    EXPECT_EQ(st.grid.nx, 6u);
    EXPECT_EQ(st.grid.dz, 1.0);
    EXPECT_EQ(st.dt, 0.05);
    const auto& last = std::get<event::Progress>(rec.events[3]);
    EXPECT_EQ(last.metrics.active_grains, count_distinct_ids(s.grain_id_field()->data));
    EXPECT_GE(last.metrics.active_grains, 2u);
    // This solver reports no colours.
    EXPECT_EQ(last.metrics.colors_used, 0u);
    EXPECT_LE(last.metrics.eta_max, 1.0);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[2]).output_dir, (dir_ / "out").string());
    // The ids the run leaves are those of the final fields.
    std::vector<double> ids(s.grain_id_field()->data.size());
    compute_grain_ids(*s.eta_fields(), ids);
    EXPECT_EQ(ids, s.grain_id_field()->data);
}

TEST_F(SolverFiles, UnconfiguredAndMissingMembers) {
    GrainGrowthSolver s;
    Recorder rec;
    const std::string msg = "Other error: Solver not initialized. Call load_config first.";
    EXPECT_EQ(s.run_mut(rec).error().to_string(), msg);
    // run and run_mut wrap the error with "Other error:", while step, update_grain_ids and
    // write_output return their own execution errors.
    EXPECT_EQ(s.run().error().to_string(), msg);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_FALSE(s.compute_statistics().has_value());
    EXPECT_EQ(s.step().error().to_string(), "Execution error: Solver not initialized");
    EXPECT_EQ(s.update_grain_ids().error().to_string(), "Execution error: Order parameters not initialized");
    EXPECT_EQ(s.write_output(0).error().to_string(), "Execution error: Solver not initialized");

    ASSERT_TRUE(s.load_config(config(2)));
    // Without the id field, the statistics still succeed and count no grains.
    s.clear_grain_ids_for_testing();
    EXPECT_EQ(s.compute_statistics()->active_grains, 0u);
    EXPECT_EQ(s.update_grain_ids().error().to_string(), "Execution error: Grain ID field not initialized");
    s.clear_laplacian_for_testing();
    EXPECT_EQ(s.step().error().to_string(), "Execution error: Laplacian not initialized");
    // The run ends at the first failure, with no completed event.
    ASSERT_TRUE(s.load_config(config(2)));
    s.clear_laplacian_for_testing();
    EXPECT_EQ(s.run_mut(rec).error().to_string(), "Other error: Execution error: Laplacian not initialized");
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 2", "progress 0 0"}));
}

TEST_F(SolverFiles, OutputDirectoryThatCannotBeCreated) {
    // A plain file where a directory is needed makes creating dir_/blocker/sub fail.
    std::ofstream(dir_ / "blocker") << "x";
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(with(with(config(3), "output_interval", u(1)), "output_directory",
                                   ConfigValue((dir_ / "blocker" / "sub").string()))));
    Recorder rec;
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    // The run takes its directory (and its lock) before anything else, so it fails before any event.
    EXPECT_EQ(rec.summary(), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"blocker"}));
}

TEST_F(SolverFiles, FileSetPerFormatAndBackslashDirectory) {
    struct Case {
        const char* format;
        bool order_parameters;
        bool anisotropy;
        std::vector<std::string> files;
    };
    // Format csv still writes kappa_local as .vti when anisotropy is on. Step numbers are padded
    // to six digits.
    const Case cases[] = {
        {"csv", false, false, {"grain_ids_000000.csv"}},
        {"csv", false, true, {"grain_ids_000000.csv", "kappa_local_000000.vti"}},
        {"vtk", false, false, {"grain_ids_000000.vti"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "out");
        GrainGrowthSolver s;
        ConfigValue cfg = with(with(config(1), "output_interval", u(1)), "output_format", ConfigValue(c.format));
        cfg = with(cfg, "anisotropy", Obj{{"enabled", b(c.anisotropy)}});
        ASSERT_TRUE(s.load_config(cfg));
        Recorder rec;
        ASSERT_TRUE(s.run_mut(rec));
        EXPECT_EQ(names_in(dir_ / "out"), c.files) << c.format;
    }
    // Order parameters (only on the file road) with format Both, and the step padding.
    {
        const fs::path file = dir_ / "gg.toml";
        std::ofstream(file) << "output = { directory = '" << (dir_ / "both").string()
                            << "', format = 'Both', order_parameters = true, grain_ids = false }\n"
                               "num_order_params = 12\n[grid]\nnx = 4\nny = 3\nnz = 1\ndx = 1\ndy = 1\ndz = 1\n"
                               "[time]\ndt = 0.01\nnum_steps = 1\n";
        GrainGrowthSolver s;
        ASSERT_TRUE(s.load_config(Obj{{"config_file", ConfigValue(file.string())}}));
        ASSERT_TRUE(s.write_output(1234567));
        const auto names = names_in(dir_ / "both");
        // 12 order parameters in 2 formats give 24 files; grain_ids is off.
        EXPECT_EQ(names.size(), 24u);
        EXPECT_TRUE(std::count(names.begin(), names.end(), "order_param_03_1234567.vti"));
        EXPECT_TRUE(std::count(names.begin(), names.end(), "order_param_11_1234567.csv"));
        // File names pad the index to two digits, but the array name inside does not
        // (order_param_3 for file 03), and a step of seven digits is written in full.
        EXPECT_NE(read_file(dir_ / "both" / "order_param_11_1234567.vti").find("Name=\"order_param_11\""), std::string::npos);
        EXPECT_NE(read_file(dir_ / "both" / "order_param_03_1234567.vti").find("Scalars=\"order_param_3\""), std::string::npos);
    }
    // A backslash directory is reported with forward slashes; the files keep the text as written.
    fs::current_path(dir_);
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(with(with(config(1), "output_interval", u(1)), "output_directory", ConfigValue("out\\run1"))));
    Recorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[2]).output_dir, "out/run1");
    EXPECT_TRUE(fs::exists(dir_ / "out\\run1" / "grain_ids_000000.csv"));
}

TEST_F(SolverFiles, WritersAreByteExact) {
    const std::vector<double> values{0.0, 0.5, 1.0, 1e-7, 123456.789, std::nan("")};
    // A 3x2x1 view with spacings 0.5, 1 and 2; x runs fastest, so index 3 is (0, 1, 0).
    const FieldView v{values, 3, 2, 1, 0.5, 1.0, 2.0};
    const fs::path csv = dir_ / "f.csv", vti = dir_ / "f.vti";
    // The older, longer file must be replaced entirely, not overwritten in part.
    std::ofstream(csv) << std::string(5000, 'z');  // an older, longer file is replaced
    ASSERT_TRUE(write_field_csv(v, "eta", csv.string()));
    // CSV values use the shortest plain form (1e-7 as 0.0000001, 123456.789 unchanged) and NaN as
    // "NaN".
    EXPECT_EQ(read_file(csv),
              "x,y,z,eta\n0,0,0,0\n1,0,0,0.5\n2,0,0,1\n0,1,0,0.0000001\n1,1,0,123456.789\n2,1,0,NaN\n");
    ASSERT_TRUE(write_vtk_scalar_field(v, "order_param_3", vti.string()));
    // VTI values have ten decimals, six to a line, each followed by a space. The range skips the
    // NaN, giving 0 to 123456.789.
    EXPECT_EQ(read_file(vti),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 1 2\">\n"
              "  <Piece Extent=\"0 2 0 1 0 0\">\n"
              "    <PointData Scalars=\"order_param_3\">\n"
              "      <DataArray type=\"Float64\" Name=\"order_param_3\" format=\"ascii\" NumberOfComponents=\"1\" "
              "RangeMin=\"0\" RangeMax=\"123456.789\">\n"
              "0.0000000000 0.5000000000 1.0000000000 0.0000001000 123456.7890000000 NaN \n"
              "      </DataArray>\n"
              "    </PointData>\n"
              "    <CellData>\n"
              "    </CellData>\n"
              "  </Piece>\n"
              "</ImageData>\n"
              "</VTKFile>\n");
    // Short last line: four values on a 2x2x1 grid, seven on 7x1x1; an empty array has an open range.
    const std::vector<double> four{3, 0, 9, 1};
    ASSERT_TRUE(write_vtk_scalar_field(FieldView{four, 2, 2, 1}, "grain_ids", vti.string()));
    const std::string t = read_file(vti);
    EXPECT_NE(t.find("RangeMin=\"0\" RangeMax=\"9\">\n3.0000000000 0.0000000000 9.0000000000 1.0000000000 \n      </DataArray>"),
              std::string::npos);
    const std::vector<double> seven(7, 0.25);
    // Seven values fill one line of six and put the seventh on a line of its own.
    ASSERT_TRUE(write_vtk_scalar_field(FieldView{seven, 7, 1, 1}, "a", vti.string()));
    EXPECT_NE(read_file(vti).find(">\n0.2500000000 0.2500000000 0.2500000000 0.2500000000 0.2500000000 0.2500000000 \n"
                                  "0.2500000000 \n      </DataArray>"),
              std::string::npos);
    // With no values the range stays at inf / -inf and no data line is written.
    ASSERT_TRUE(write_vtk_scalar_field(FieldView{{}, 0, 0, 0}, "a", vti.string()));
    EXPECT_NE(read_file(vti).find("RangeMin=\"inf\" RangeMax=\"-inf\">\n      </DataArray>"), std::string::npos);
    // The writer does not create a missing parent directory; it reports failure.
    EXPECT_FALSE(write_field_csv(v, "eta", (dir_ / "missing" / "f.csv").string()));
}

// With one field there are no pairs, so kappa_local falls back to kappa (0.5) everywhere.
TEST_F(SolverFiles, OneGrainOnThreeByTwoGrid) {
    // One grain fills the grid: every order parameter 1, every id 0, and the local coefficient is kappa.
    const fs::path file = dir_ / "gg.toml";
    std::ofstream(file) << "kappa = 0.5\nnum_order_params = 1\n"
                           "output = { directory = '" << (dir_ / "o").string() << "', format = 'Both' }\n"
                           "initial_condition = { num_grains = 1, noise_amplitude = 0.0 }\n"
                           "anisotropy = { enabled = true }\n"
                           "[grid]\nnx = 3\nny = 2\nnz = 1\ndx = 0.5\ndy = 0.5\ndz = 1\n[time]\ndt = 0.01\nnum_steps = 1\n";
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(Obj{{"config_file", ConfigValue(file.string())}}));
    Recorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    EXPECT_EQ(read_file(dir_ / "o" / "grain_ids_000000.csv"),
              "x,y,z,grain_id\n0,0,0,0\n1,0,0,0\n2,0,0,0\n0,1,0,0\n1,1,0,0\n2,1,0,0\n");
    // Builds the expected VTI for six equal values on a 3x2 grid with spacing 0.5, 0.5 and 1.
    auto vtk = [](const char* name, const char* range, const char* value) {
        std::string v;
        for (int i = 0; i < 6; ++i) v += std::string(value) + " ";
        return std::string("<?xml version=\"1.0\"?>\n"
                           "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
                           "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1\">\n"
                           "  <Piece Extent=\"0 2 0 1 0 0\">\n"
                           "    <PointData Scalars=\"") +
               name + "\">\n      <DataArray type=\"Float64\" Name=\"" + name +
               "\" format=\"ascii\" NumberOfComponents=\"1\" RangeMin=\"" + range + "\" RangeMax=\"" + range +
               "\">\n" + v +
               "\n      </DataArray>\n    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n"
               "</VTKFile>\n";
    };
    EXPECT_EQ(read_file(dir_ / "o" / "grain_ids_000000.vti"), vtk("grain_ids", "0", "0.0000000000"));
    EXPECT_EQ(read_file(dir_ / "o" / "kappa_local_000000.vti"), vtk("kappa_local", "0.5", "0.5000000000"));
    // Grain ids as csv and vti plus kappa_local; order parameters are not requested.
    EXPECT_EQ(names_in(dir_ / "o").size(), 3u);
}

TEST_F(SolverFiles, OutputIsIdenticalForAnyThreadCount) {
    auto run = [&](int threads, const std::string& sub) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        // 12 steps with output every 5 save at steps 0, 5 and 10. Each save writes grain ids as
        // csv and vti plus kappa_local, which gives the 9 files checked below.
        ConfigValue cfg = config(12, 64, 48);  // large enough for the pool
        cfg = with(cfg, "num_order_params", u(16));
        cfg = with(cfg, "num_grains", u(16));
        cfg = with(cfg, "output_interval", u(5));
        cfg = with(cfg, "output_format", ConfigValue("both"));
        cfg = with(cfg, "anisotropy", Obj{{"enabled", b(true)}});
        cfg = with(cfg, "output_directory", ConfigValue((dir_ / sub).string()));
        GrainGrowthSolver s;
        EXPECT_TRUE(s.load_config(cfg));
        Recorder rec;
        EXPECT_TRUE(s.run_mut(rec));
        std::vector<ProgressMetrics> m;
        for (const auto& e : rec.events)
            if (auto* p = std::get_if<event::Progress>(&e)) m.push_back(p->metrics);
        return m;
    };
    const auto one = run(1, "t1");
    const auto four = run(4, "t4");
    ASSERT_EQ(one.size(), four.size());
    // Metrics are compared byte for byte across 1 and 4 workers.
    for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(std::memcmp(&one[i], &four[i], sizeof one[i]), 0);
    const auto names = names_in(dir_ / "t1");
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(names, names_in(dir_ / "t4"));
    for (const auto& n : names) EXPECT_EQ(read_file(dir_ / "t1" / n), read_file(dir_ / "t4" / n)) << n;
}

TEST_F(SolverFiles, ConsoleRun) {
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(with(with(config(3), "output_interval", u(2)), "kappa", d(0.75))));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // The banner goes to stdout; the per-step log lines go to stderr.
    EXPECT_EQ(out,
              "========================================\n"
              "Grain Growth Solver (Allen-Cahn)\n"
              "========================================\n"
              "Grid: 6 x 5 x 1\nTime steps: 3\ndt: 0.05\ndx: 1\n"
              "\xCE\xBA (gradient energy): 0.75\nL (mobility): 1\n\xCF\x89 (omega): 2\n\xCE\xB3 (gamma): 1.5\n"
              "Boundary: periodic\nOrder parameters: 3\nInitial grains: 3\nAnisotropy: disabled\n"
              "========================================\n\n");
    std::istringstream lines(err);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    // Two lines at step 0, two at step 2 (the same steps as the saves) and the completion line.
    ASSERT_EQ(got.size(), 5u) << err;
    EXPECT_EQ(got[0].rfind("[INFO] Step      0: \xCE\xB7 = [0.0000, 0.9", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("] mean = 0."), std::string::npos) << got[0];
    // The last 21 characters must be " (3 order parameters)".
    EXPECT_EQ(got[0].substr(got[0].size() - 21), " (3 order parameters)");
    EXPECT_EQ(got[1].rfind("[INFO]   Active grains: ", 0), 0u);
    EXPECT_EQ(got[2].rfind("[INFO] Step      2: ", 0), 0u);
    EXPECT_EQ(got[4], "[INFO] Simulation completed successfully!");
    EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"grain_ids_000000.csv", "grain_ids_000002.csv"}));
    EXPECT_EQ(s.current_step(), 3u);
}

TEST_F(SolverFiles, SameConfigurationGivesTheSameState) {
    ConfigValue cfg = with(config(1, 20, 16), "anisotropy", Obj{{"enabled", b(true)}});
    GrainGrowthSolver a, c;
    ASSERT_TRUE(a.load_config(cfg));
    ASSERT_TRUE(c.load_config(cfg));
    EXPECT_EQ(*a.eta_fields(), *c.eta_fields());
    EXPECT_EQ(a.grain_id_field()->data, c.grain_id_field()->data);
    EXPECT_EQ(*a.kappa_matrix(), *c.kappa_matrix());
    // euler_seed 0 stands for the initial seed.
    GrainGrowthSolver e;
    // An explicit euler_seed of 42 gives the same matrix as the default, which stands for the
    // initial seed 42.
    ASSERT_TRUE(e.load_config(with(cfg, "anisotropy", Obj{{"enabled", b(true)}, {"euler_seed", u(42)}})));
    EXPECT_EQ(*a.kappa_matrix(), *e.kappa_matrix());
    // No grains: ids -1, fields zero, an empty kappa matrix.
    GrainGrowthSolver z;
    ASSERT_TRUE(z.load_config(with(cfg, "num_grains", u(0))));
    for (double v : z.grain_id_field()->data) EXPECT_EQ(v, -1.0);
    for (const auto& f : *z.eta_fields())
        for (double v : f) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(z.kappa_matrix()->empty());
    // More grains than order parameters: only the first ten are placed, and every voxel belongs to one.
    GrainGrowthSolver m;
    testing::internal::CaptureStderr();
    // Stderr is captured only to swallow the grain-count warning.
    ASSERT_TRUE(m.load_config(with(with(cfg, "num_grains", u(30)), "num_order_params", u(10))));
    testing::internal::GetCapturedStderr();
    // The pair matrix follows the 10 grains placed, not the 30 requested.
    EXPECT_EQ(m.kappa_matrix()->size(), 10u);
    for (double v : m.grain_id_field()->data) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 9.0);
    }
    // cx is 1 for dx = 1.
    EXPECT_EQ(a.laplacian()->cx, 1.0);
}

TEST_F(SolverFiles, StateBuiltAtFirstUseIsTheStateOfTheLastLoad) {
    // The order parameters and the pair coefficients are built from the last load, whether the state was
    // read before a reload or not, and a step taken first sees the same start as a read taken first.
    const ConfigValue first = with(config(1, 20, 16), "anisotropy", Obj{{"enabled", b(true)}});
    // A second load with another seed and two grains must replace everything built for the first
    // load.
    const ConfigValue second = with(with(first, "seed", u(9)), "num_grains", u(2));
    GrainGrowthSolver fresh, read_between, untouched, stepped, read_then_stepped;
    ASSERT_TRUE(fresh.load_config(second));
    ASSERT_TRUE(read_between.load_config(first));
    // Reading between the loads builds the first load's three fields; the reload must still
    // discard them.
    ASSERT_EQ(read_between.eta_fields()->size(), 3u);
    ASSERT_TRUE(read_between.load_config(second));
    ASSERT_TRUE(untouched.load_config(first));
    ASSERT_TRUE(untouched.load_config(second));
    for (const GrainGrowthSolver* s : {&read_between, &untouched}) {
        EXPECT_EQ(*s->eta_fields(), *fresh.eta_fields());
        EXPECT_EQ(*s->kappa_matrix(), *fresh.kappa_matrix());
        EXPECT_EQ(s->grain_id_field()->data, fresh.grain_id_field()->data);
    }
    ASSERT_TRUE(stepped.load_config(first));
    ASSERT_TRUE(read_then_stepped.load_config(first));
    ASSERT_FALSE(read_then_stepped.eta_fields()->empty());
    // A step taken before any read must start from the same fields as a step taken after one.
    for (const GrainGrowthSolver* s : {&stepped, &read_then_stepped}) {
        ASSERT_TRUE(s->step());
        ASSERT_TRUE(s->update_grain_ids());
    }
    EXPECT_EQ(*stepped.eta_fields(), *read_then_stepped.eta_fields());
    EXPECT_EQ(stepped.grain_id_field()->data, read_then_stepped.grain_id_field()->data);
}

TEST_F(SolverFiles, OrderParametersWithoutAGrainAreZerosKeptAsACount) {
    // Three grains on eight order parameters: five fields hold no grain. Statistics and files after some
    // steps are those of the eight fields held as arrays.
    const fs::path file = dir_ / "gg.toml";
    std::ofstream(file) << "output = { directory = '" << (dir_ / "zero").string()
                        << "', format = 'Vtk', order_parameters = true }\nnum_order_params = 8\n"
                           "initial_condition = { num_grains = 3 }\nanisotropy = { enabled = true }\n"
                           "[grid]\nnx = 12\nny = 10\nnz = 1\ndx = 1\ndy = 1\ndz = 1\n[time]\ndt = 0.05\nnum_steps = 4\n";
    GrainGrowthSolver s;
    auto loaded = s.load_config(Obj{{"config_file", ConfigValue(file.string())}});
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_EQ(s.eta_fields()->size(), 3u);
    // 8 order parameters minus 3 grains leave 5 fields held only as a count.
    EXPECT_EQ(s.zero_fields(), 5u);
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(s.step());
        ASSERT_TRUE(s.update_grain_ids());
    }
    FieldSet held = *s.eta_fields();
    // 120 = 12 * 10 points per field.
    held.insert(held.end(), 5, std::vector<double>(120, 0.0));
    const EtaSummary full = summarize_etas(held);
    const auto m = s.compute_statistics();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->eta_mean, full.mean);
    // The zero fields make the minimum exactly 0.
    EXPECT_EQ(m->eta_min, 0.0);
    EXPECT_EQ(m->eta_max, full.max);
    std::vector<double> ids(120);
    compute_grain_ids(held, ids);
    EXPECT_EQ(ids, s.grain_id_field()->data);
    ASSERT_TRUE(s.write_output(4));
    EXPECT_EQ(names_in(dir_ / "zero").size(), 10u);  // 8 order parameters, grain ids and kappa_local
    const std::string last = read_file(dir_ / "zero" / "order_param_07_000004.vti");
    // The file name pads the index to 07, while the array name is order_param_7.
    EXPECT_NE(last.find("Name=\"order_param_7\""), std::string::npos);
    // No grain at all: no arrays; the step leaves the ids 0, and the statistics are those of zeros.
    GrainGrowthSolver none;
    ASSERT_TRUE(none.load_config(with(config(2), "num_grains", u(0))));
    EXPECT_TRUE(none.eta_fields()->empty());
    ASSERT_TRUE(none.step());
    ASSERT_TRUE(none.update_grain_ids());
    // At load the ids were -1, but after a step with no fields the argmax finds nothing positive
    // and writes 0.
    for (double v : none.grain_id_field()->data) EXPECT_EQ(v, 0.0);
    const auto zero = none.compute_statistics();
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->eta_min, 0.0);
    EXPECT_EQ(zero->eta_max, 0.0);
    EXPECT_EQ(zero->eta_mean, 0.0);
}

TEST_F(SolverFiles, GridBeyondMemoryIsRefusedBeforeAnyAllocation) {
    const std::string pre = "Other error: Configuration error: ";
    // 1e6 * 1e6 = 1e12 points is too large, and 2^40 squared overflows 64 bits; both must be
    // refused with the same message and without setting params.
    for (std::uint64_t n : {std::uint64_t{1000000}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(n);
        GrainGrowthSolver s;
        auto r = s.load_config(with(config(1), "grid", Obj{{"nx", u(n)}, {"ny", u(n)}, {"nz", u(1)}, {"dx", d(1.0)}}));
        ASSERT_FALSE(r);
        const std::string size = std::to_string(n);
        EXPECT_EQ(r.error().to_string(), pre + "Not enough memory for a grid of " + size + " x " + size + " x 1 points");
        EXPECT_FALSE(s.params());
    }
}

TEST_F(SolverFiles, ValueThatIsNotFiniteEndsTheRunBeforeItsFiles) {
    // A first run writes its files; a value planted afterwards fails the second run at its first
    // statistics (step 0), before anything of it is written: the first run's files stay as they were.
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(with(with(config(2), "output_interval", u(1)), "output_format", ConfigValue("both"))));
    Recorder first;
    ASSERT_TRUE(s.run_mut(first));
    const auto before = names_in(dir_ / "out");
    const std::string ids0 = read_file(dir_ / "out" / "grain_ids_000000.csv");
    // Index 1 + 6 * 2 on the 6-wide grid is cell (1, 2, 0) of field 2, which is the cell the error
    // names.
    s.eta_fields_for_testing()[2][1 + 6 * 2] = std::nan("");
    Recorder second;
    auto r = s.run_mut(second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Other error: Execution error: Simulation became unstable at step 0: order_param_2 is not finite (at "
              "cell 1, 2, 0); whether a smaller dt holds it is not known");
    // The check at step 0 comes before the first progress event.
    EXPECT_EQ(second.summary(), std::vector<std::string>{"started 2"});
    // The failed run must not touch the files of the first run.
    EXPECT_EQ(names_in(dir_ / "out"), before);
    EXPECT_EQ(read_file(dir_ / "out" / "grain_ids_000000.csv"), ids0);

    // The console run checks where it reports: after the first step the NaN has reached every order
    // parameter at that cell (through the sum over the others), so field 0 is the first.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto c = s.run();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(),
              "Other error: Execution error: Simulation became unstable at step 0: order_param_0 is not finite (at "
              "cell 1, 2, 0); whether a smaller dt holds it is not known");
    // No step line is logged, so the console run fails before its first report.
    EXPECT_EQ(err.find("Step "), std::string::npos) << err;

    // Coefficients whose products overflow give NaN from finite input; the run stops at its first check.
    fs::remove_all(dir_ / "out");
    GrainGrowthSolver o;
    // With dx 0.1 the Laplacian at interfaces is large, and kappa 1e308 times any value above
    // about 1.8 overflows to infinity. With mobility 0 the product infinity * 0 is NaN, even
    // though every input is finite.
    ConfigValue overflow = with(with(config(3), "kappa", d(1e308)), "mobility", d(0.0));
    overflow = with(with(overflow, "output_interval", u(1)),
                    "grid", Obj{{"nx", u(6)}, {"ny", u(5)}, {"nz", u(1)}, {"dx", d(0.1)}});
    ASSERT_TRUE(o.load_config(overflow));
    Recorder rec;
    auto fail = o.run_mut(rec);
    ASSERT_FALSE(fail);
    EXPECT_NE(fail.error().to_string().find("Simulation became unstable at step 0: order_param_"), std::string::npos);
    // The failure comes before the step-0 files would be written.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "grain_ids_000000.csv"));
}
