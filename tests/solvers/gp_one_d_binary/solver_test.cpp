// The 1-D binary solver plugin: initial profiles, output files, run loops and their events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/one_d_binary/one_d_binary_solver.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_binary;
using namespace tessalume::solver_test;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A time step within the stability limits of the finer grids below.
const ConfigValue kStableTime = Obj{{"dt", ConfigValue::real(0.001)}, {"num_steps", ConfigValue::unsigned_int(1)}};

ConfigValue config(std::uint64_t nx, double Lx, std::uint64_t steps, Obj extra = {}) {
    return merged(line_entry(nx, Lx, 0.05, steps), extra);
}

// "started {solver} {total}", "saved {step} {directory}", "progress {step} {percent}", "completed {total}".
struct EventLog : Recorder {
    EventLog() {
        text.solver = true;
        text.directory = true;
    }
};

const std::vector<double>& eta_of(const OneDBinarySolver& solver) { return solver.eta()->data; }
const std::vector<double>& mu_of(const OneDBinarySolver& solver) { return solver.mu()->data; }
// Sets one point of a loaded field: a state no configuration gives, for the run's own checks.
void set_point(const std::optional<tessalume::core::Field3D>& field, std::size_t i, double v) {
    const_cast<std::vector<double>&>(field->data)[i] = v;
}

class BinaryFiles : public solver_test::TempDirTest {
protected:
    BinaryFiles() : TempDirTest("gp1d_binary_") {}
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = (dir_ / "out").string();
    }

    // A four-point step profile: eta 1, 1, 0, 0 and mu 0, 0, 0, 0, written to out_.
    ConfigValue four_points(std::uint64_t steps, Obj extra = {}) {
        return config(4, 2.0, steps,
                      merged({{"output_directory", s(out_)}, {"mu_right", d(0.0)}, {"output_interval", u(10)},
                              {"stats_interval", u(5)}},
                             extra));
    }

    std::string out_;
};

}  // namespace

TEST(BinaryProfiles, StepInterfacePosition) {
    struct Case {
        std::int64_t position;
        std::size_t left_points;
    };
    for (const Case& c : {Case{-1, 50}, Case{-7, 50}, Case{0, 0}, Case{101, 101}, Case{500, 101}, Case{3, 3}}) {
        OneDBinarySolver solver;
        ASSERT_TRUE(solver.load_config(config(101, 10.0, 1, {{"interface_position", i64(c.position)}, {"eta_left", d(1.5)}, {"time", kStableTime}})));
        const auto& eta = eta_of(solver);
        const auto& mu = mu_of(solver);
        for (std::size_t i = 0; i < eta.size(); ++i) {
            const bool left = i < c.left_points;
            EXPECT_EQ(eta[i], left ? 1.0 : 0.0) << c.position << " " << i;  // 1.5 clamped to 1
            EXPECT_EQ(mu[i], left ? 0.0 : -0.1) << c.position << " " << i;
        }
    }
}

TEST(BinaryProfiles, ShapesOfTheOtherKinds) {
    OneDBinarySolver sine;
    ASSERT_TRUE(sine.load_config(config(4, 4.0, 1, {{"init_type", s("sinusoidal")}, {"mu_left", d(0.25)}})));
    const double want[] = {0.5, 1.0, 0.5, 0.0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(eta_of(sine)[i], want[i], 1e-15);
        EXPECT_EQ(mu_of(sine)[i], 0.25);
    }
    EXPECT_EQ(sine.eta()->nx, 4u);
    EXPECT_EQ(sine.eta()->ny, 1u);
    EXPECT_EQ(sine.eta()->dx, 1.0);

    OneDBinarySolver tanh;
    ASSERT_TRUE(tanh.load_config(config(10, 5.0, 1, {{"init_type", s("single_interface")}, {"mu_right", d(-0.4)}, {"interface_width", d(0.5)}, {"time", kStableTime}})));
    EXPECT_NEAR(eta_of(tanh)[5], 0.5, 1e-15);  // x = 0.5 Lx
    EXPECT_NEAR(mu_of(tanh)[5], -0.2, 1e-15);
    EXPECT_GT(eta_of(tanh)[0], 0.9);
    EXPECT_LT(eta_of(tanh)[9], 0.1);

    // Uniform: the concentration derived from eta and mu is c_initial everywhere.
    OneDBinarySolver uniform;
    ASSERT_TRUE(uniform.load_config(config(16, 8.0, 1, {{"init_type", s("uniform")}, {"c_initial", d(0.42)}, {"Va", d(1.5)}, {"eps", d(2.0)}})));
    const double g = (1.5 * 1.5) * 2.0;
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(binary_concentration(eta_of(uniform)[i], mu_of(uniform)[i], g, 0.3, 0.5), 0.42, 1e-9) << i;
    }
}

TEST(BinaryProfiles, RandomIsReproducibleAndInRange) {
    const ConfigValue c = config(64, 8.0, 1, {{"init_type", s("random")}, {"noise_amplitude", d(0.2)}, {"mu_left", d(1.0)}, {"time", kStableTime}});
    OneDBinarySolver a, b;
    ASSERT_TRUE(a.load_config(c));
    ASSERT_TRUE(b.load_config(c));
    ASSERT_TRUE(a.load_config(c));  // a second load draws the same values again
    EXPECT_EQ(eta_of(a), eta_of(b));
    EXPECT_EQ(mu_of(a), mu_of(b));
    double spread = 0.0;
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_GE(eta_of(a)[i], 0.0);
        EXPECT_LT(eta_of(a)[i], 1.0);
        EXPECT_LE(std::fabs(mu_of(a)[i] - 1.0), 0.1);
        spread = std::max(spread, std::fabs(mu_of(a)[i] - 1.0));
    }
    EXPECT_GT(spread, 0.05);
}

TEST(BinarySolver, FailedReloadKeepsTheState) {
    OneDBinarySolver solver;
    EXPECT_EQ(solver.name(), "grand_potential_1d_binary");
    EXPECT_EQ(solver.category(), PluginCategory::Solver);
    EXPECT_EQ(solver.description(),
              "One-dimensional binary Grand Potential solver (periodic BC, Allen-Cahn + Cahn-Hilliard coupled)");
    ASSERT_TRUE(solver.load_config(config(8, 4.0, 2, {{"output_directory", s(testing::TempDir() + "gp1d_reload")}})));
    ASSERT_TRUE(solver.scratch());
    EXPECT_EQ(solver.scratch()->omega_beta, std::vector<double>(8, 0.0));
    ASSERT_TRUE(solver.step());
    solver.set_current_step(1);
    const std::vector<double> eta = eta_of(solver);

    const std::pair<ConfigValue, std::string> bad[] = {
        {config(8, 4.0, 2, {{"kappa", d(0.0)}}), "Other error: Configuration error: kappa must be positive, got 0"},
        {config(1, 4.0, 2), "Other error: Configuration error: Grid nx must be at least 2 for the periodic 1-D step"},
        {ConfigValue(Obj{}), "Other error: Configuration error: Missing 'grid' configuration"},
    };
    for (const auto& [c, message] : bad) {
        auto r = solver.load_config(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), message);
    }
    EXPECT_EQ(eta_of(solver), eta);
    EXPECT_EQ(solver.current_step(), 1u);
    EXPECT_EQ(solver.params()->grid.nx, 8u);
    ASSERT_TRUE(solver.load_config(config(8, 4.0, 2)));
    EXPECT_EQ(solver.current_step(), 0u);
    fs::remove_all(testing::TempDir() + "gp1d_reload");
}

TEST(BinarySolver, UnconfiguredRunsFail) {
    OneDBinarySolver solver;
    EventLog rec;
    auto a = solver.run_mut(rec);
    auto b = solver.run();
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_EQ(b.error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_TRUE(rec.events.empty());
    const ProgressMetrics m = solver.progress_stats();
    EXPECT_EQ(m.eta_min, 0.0);
    EXPECT_EQ(m.eta_max, 1.0);
    EXPECT_EQ(m.eta_mean, 0.5);
}

TEST_F(BinaryFiles, ProfileStatisticsAndSummaryTexts) {
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(0)));
    ASSERT_TRUE(solver.write_profile(1200));
    ASSERT_TRUE(solver.write_statistics(3));
    ASSERT_TRUE(solver.write_statistics(4));
    ASSERT_TRUE(solver.write_summary(7));
    EXPECT_THAT(names_in(out_), ElementsAre("output_001200.csv", "output_statistics.csv", "output_summary.json"));
    // eta = 1 gives h = 1 / (1 + 1e-10), so c sits a hair above c_alpha; the last x is one spacing short of Lx.
    EXPECT_EQ(read_file(out_ + "/output_001200.csv"),
              "# x,eta,mu,c\n0.000000,1.000000,0.000000,0.300000\n0.500000,1.000000,0.000000,0.300000\n"
              "1.000000,0.000000,0.000000,0.500000\n1.500000,0.000000,0.000000,0.500000\n");
    EXPECT_EQ(read_file(out_ + "/output_statistics.csv"),
              "# step,time,alpha_fraction,beta_fraction,eta_avg,c_min,c_max,c_avg\n"
              "3,0.150000,0.500000,0.500000,0.500000,0.300000,0.500000,0.400000\n"
              "4,0.200000,0.500000,0.500000,0.500000,0.300000,0.500000,0.400000\n");
    const std::string summary = read_file(out_ + "/output_summary.json");
    EXPECT_THAT(summary, testing::StartsWith("{\n  \"Lx\": 2.0,\n  \"N\": 4,\n  \"c_alpha\": 0.3,\n  \"c_beta\": 0.5,\n"
                                             "  \"dt\": 0.05,\n  \"final_alpha_fraction\": 0.5,\n"
                                             "  \"final_beta_fraction\": 0.5,\n  \"final_c_max\": 0.5,\n  \"final_c_min\": 0.3"));
    EXPECT_THAT(summary, testing::EndsWith(",\n  \"final_eta_average\": 0.5,\n  \"final_step\": 7\n}"));
}

TEST_F(BinaryFiles, PhaseCountsAndSummaryOfOnePhase) {
    // eta = 0.5 counts as beta; the all-alpha summary has fractions 1.0 and 0.0.
    OneDBinarySolver half;
    ASSERT_TRUE(half.load_config(four_points(0, {{"eta_left", d(0.5)}, {"eta_right", d(0.5000001)}})));
    ASSERT_TRUE(half.write_statistics(0));
    EXPECT_THAT(read_file(out_ + "/output_statistics.csv"), HasSubstr("\n0,0.000000,0.500000,0.500000,"));

    OneDBinarySolver alpha;
    ASSERT_TRUE(alpha.load_config(four_points(0, {{"interface_position", u(4)}, {"output_prefix", s("alpha")}})));
    ASSERT_TRUE(alpha.write_summary(0));
    const std::string summary = read_file(out_ + "/alpha_summary.json");
    EXPECT_THAT(summary, HasSubstr("\"final_alpha_fraction\": 1.0,\n  \"final_beta_fraction\": 0.0,"));
    ASSERT_TRUE(alpha.write_statistics(0));
    EXPECT_THAT(read_file(out_ + "/alpha_statistics.csv"), HasSubstr("\n0,0.000000,1.000000,0.000000,1.000000,"));
}

TEST_F(BinaryFiles, StatisticsFileIsAppendedAndNeverGetsASecondHeader) {
    fs::create_directories(out_);
    std::ofstream(out_ + "/output_statistics.csv") << "earlier row\n";
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(0)));
    ASSERT_TRUE(solver.write_statistics(0));
    const auto lines = lines_of(read_file(out_ + "/output_statistics.csv"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier row");
    EXPECT_EQ(lines[1].substr(0, 2), "0,");
}

TEST_F(BinaryFiles, SwitchesLongStepNumbersAndEmptyDirectory) {
    OneDBinarySolver off;
    ASSERT_TRUE(off.load_config(four_points(0, {{"save_csv", ConfigValue::boolean(false)}})));
    ASSERT_TRUE(off.write_profile(0));
    ASSERT_TRUE(off.write_statistics(0));
    EXPECT_FALSE(fs::exists(out_));
    ASSERT_TRUE(off.write_summary(0));
    EXPECT_THAT(names_in(out_), ElementsAre("output_summary.json"));

    OneDBinarySolver on;
    ASSERT_TRUE(on.load_config(four_points(0)));
    ASSERT_TRUE(on.write_profile(1000000));
    ASSERT_TRUE(on.write_profile(1000000));
    EXPECT_TRUE(fs::exists(out_ + "/output_1000000.csv"));
    EXPECT_EQ(lines_of(read_file(out_ + "/output_1000000.csv")).size(), 5u);

    // An empty directory text is the current directory.
    const fs::path here = fs::current_path();
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    fs::current_path(cwd);
    OneDBinarySolver local;
    const bool loaded = bool(local.load_config(four_points(0, {{"output_directory", s("")}})));
    const bool written = loaded && local.write_profile(0) && local.write_summary(0) && local.write_statistics(0);
    fs::current_path(here);
    ASSERT_TRUE(written);
    EXPECT_THAT(names_in(cwd), ElementsAre("output_000000.csv", "output_statistics.csv", "output_summary.json"));
}

TEST_F(BinaryFiles, NonFiniteValuesInTheFiles) {
    // A NaN eta (the configuration refuses one, so it is set in the state here) stays NaN: written as
    // NaN, counted as beta, skipped by the extremes of the progress metrics. The summary, whose mean
    // eta it makes NaN, fails naming that number and is not written.
    const fs::path file = dir_ / "nan.toml";
    std::ofstream(file) << "mu_right = 0.0\n[grid]\nnx = 4\nLx = 2.0\n[time]\ndt = 0.05\nnum_steps = 0\n"
                           "[output]\ndirectory = \"" << out_ << "\"\n";
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(Obj{{"config_file", s(file.string())}}));
    set_point(solver.eta(), 0, std::nan(""));
    set_point(solver.eta(), 1, std::nan(""));
    ASSERT_TRUE(solver.write_profile(0));
    EXPECT_THAT(read_file(out_ + "/output_000000.csv"), HasSubstr("\n0.000000,NaN,0.000000,NaN\n"));
    const auto summary = solver.write_summary(0);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().payload(), tessalume::core::unstable_statistic_message(0, "final_eta_average"));
    EXPECT_FALSE(fs::exists(out_ + "/output_summary.json"));
    const ProgressMetrics m = solver.progress_stats();
    EXPECT_EQ(m.eta_min, 0.0);
    EXPECT_EQ(m.eta_max, 0.0);
    EXPECT_TRUE(std::isnan(m.eta_mean));
}

TEST_F(BinaryFiles, RunCadence) {
    struct Case {
        std::uint64_t steps, interval, stats_interval;
        std::vector<std::string> events;
        std::vector<std::string> profiles;
        std::vector<std::string> stats;
    };
    const Case cases[] = {
        {20, 10, 5,
         {"started grand_potential_1d_binary 20", "saved 0 D", "progress 0 0", "saved 10 D", "progress 10 50", "saved 20 D",
          "progress 20 100", "completed 20"},
         {"output_000000.csv", "output_000010.csv", "output_000020.csv", "output_statistics.csv", "output_summary.json"},
         {"0", "5", "10", "15", "20", "20"}},
        {0, 10, 5,
         {"started grand_potential_1d_binary 0", "saved 0 D", "progress 0 0", "completed 0"},
         {"output_000000.csv", "output_statistics.csv", "output_summary.json"},
         {"0", "0"}},
        {25, 10, 7,
         {"started grand_potential_1d_binary 25", "saved 0 D", "progress 0 0", "saved 10 D", "progress 10 40", "saved 20 D",
          "progress 20 80", "completed 25"},
         {"output_000000.csv", "output_000010.csv", "output_000020.csv", "output_000025.csv", "output_statistics.csv",
          "output_summary.json"},
         {"0", "7", "14", "21", "25"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(out_);
        OneDBinarySolver solver;
        ASSERT_TRUE(solver.load_config(four_points(c.steps, {{"output_interval", u(c.interval)}, {"stats_interval", u(c.stats_interval)}})));
        EventLog rec;
        testing::internal::CaptureStderr();
        auto r = solver.run_mut(rec);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().to_string();
        std::vector<std::string> want = c.events;
        for (std::string& e : want) {
            if (e.ends_with(" D")) e = e.substr(0, e.size() - 1) + out_;
        }
        EXPECT_EQ(rec.summary(), want) << c.steps;
        EXPECT_EQ(names_in(out_), c.profiles) << c.steps;
        EXPECT_EQ(uncommented_steps(out_ + "/output_statistics.csv"), c.stats) << c.steps;
        EXPECT_EQ(solver.current_step(), c.steps);
        EXPECT_THAT(read_file(out_ + "/output_summary.json"), HasSubstr("\"final_step\": " + std::to_string(c.steps)));
        // Two points of the line hold the whole interface: at dt = 0.05 its profiles lie far off a smaller
        // step's, which the halved line tells (and nothing else).
        std::istringstream lines(err);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "[INFO] Grand Potential 1D Binary Solver \xE2\x80\x94 Grid: 4 (Lx=2, dx=0.500000), steps: " +
                            std::to_string(c.steps) + ", dt: 0.05");
        while (std::getline(lines, line)) EXPECT_THAT(line, HasSubstr("a copy of the line stepped alongside by dt/2"));
        const auto& started = std::get<event::SimulationStarted>(rec.events.front());
        EXPECT_EQ(started.grid.nx, 4u);
        EXPECT_EQ(started.grid.dx, 0.5);
        EXPECT_EQ(started.grid.dy, 1.0);
        EXPECT_EQ(started.dt, 0.05);
    }
}

TEST_F(BinaryFiles, LastProfileWrittenTwiceHoldsTheFinalState) {
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(10, {{"init_type", s("sinusoidal")}})));
    EventLog rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.run_mut(rec));
    testing::internal::GetCapturedStderr();
    const auto lines = lines_of(read_file(out_ + "/output_000010.csv"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2].substr(lines[2].find(',') + 1, 8), tessalume::core::format_fixed(eta_of(solver)[1], 6));
    const auto stats = lines_of(read_file(out_ + "/output_statistics.csv"));
    EXPECT_EQ(stats[stats.size() - 1], stats[stats.size() - 2]);
    const auto& last = std::get<event::Progress>(rec.events[rec.events.size() - 2]);
    EXPECT_EQ(last.percent, 100.0);
    EXPECT_EQ(last.metrics.active_grains, 0u);
    EXPECT_EQ(last.metrics.eta_max, *std::max_element(eta_of(solver).begin(), eta_of(solver).end()));
}

TEST_F(BinaryFiles, WriteFailureEndsTheRun) {
    std::ofstream(dir_ / "blocker") << "a file where the directory should be";
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(5, {{"output_directory", s((dir_ / "blocker" / "out").string())}})));
    EventLog rec;
    testing::internal::CaptureStderr();
    auto r = solver.run_mut(rec);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), testing::StartsWith("Other error: I/O error: "));
    EXPECT_THAT(rec.summary(), ElementsAre(HasSubstr("started")));
    EXPECT_EQ(solver.current_step(), 0u);
}

TEST_F(BinaryFiles, ConsoleRunBannerAndFiles) {
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(20, {{"init_type", s("single_interface")}})));
    testing::internal::CaptureStderr();
    auto r = solver.run();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    const std::string rule = "========================================\n";
    EXPECT_EQ(err, rule + "Grand Potential 1D Binary Solver\n" + rule +
                       "Grid: 4 (Lx=2, dx=0.500000)\n"
                       "Time steps: 20, dt: 0.05\n"
                       "kappa: 1, m(eff): 0.6000000000000001, mobility: 1, D: 1, chi: 1, eps: 1, Va: 1\n"
                       "c_alpha: 0.3, c_beta: 0.5\n"
                       "init_type: SingleInterface\n"
                       "Output: " + out_ + "/output (CSV every 10, stats every 5)\n" + rule + "\n" +
                       // Two points of the line hold the whole interface, where h(eta) and eta part most; the
                       // column counts the two end copies as well.
                       // At dt = 0.05 its profiles lie 64 % of eta's range off a step five times smaller's at
                       // t = 0.25, and mu's level 5.1e-4 off where its profile is flat at t = 1.
                       "[WARN] The mean c_avg of this closed box moved from 0.381 to 0.3745 (-1.71 %) by step 5, "
                       "though the box keeps its composition: the step keeps chi*mu + (c_alpha - c_beta)*eta, while c "
                       "counts eta by h(eta)\n"
                       "[WARN] At t = 0.25, the profiles of a step of dt = 0.05 and of a copy of the line stepped "
                       "alongside by dt/2 differ in eta by 0.000891 (mean over the line): the profiles lie about 62.36 % "
                       "of its range off a step five times smaller's, beyond 2 %; dt <= 0.001202 brings it to 1.5 %\n"
                       "[WARN] The mean c_avg of this closed box moved from 0.381 to 0.3684 (-3.29 %) by step 20, "
                       "though the box keeps its composition: the step keeps chi*mu + (c_alpha - c_beta)*eta, while c "
                       "counts eta by h(eta)\n"
                       "[WARN] Worst of the run: at t = 1, the profiles of a step of dt = 0.05 and of a copy of the line "
                       "stepped alongside by dt/2 differ in mu by 0.0003187 (mean over the line): the profiles lie about "
                       "5099 % of its range off a step five times smaller's, beyond 2 %; dt <= 1.47e-5 brings it to "
                       "1.5 %\n"
                       "[INFO] Simulation completed successfully!\n");
    EXPECT_EQ(uncommented_steps(out_ + "/output_statistics.csv"),
              (std::vector<std::string>{"0", "5", "10", "15", "20", "20"}));
    EXPECT_EQ(solver.current_step(), 20u);
}

TEST_F(BinaryFiles, BlowUpFailsAtTheNextCheckBeforeThatStepsFiles) {
    // dt = 1e9 makes mu run away at once and eta NaN within 20 steps. The state is checked wherever
    // the run writes: in the statistics pass, in a pass of its own on profile-only steps, and at the end.
    struct Case {
        std::uint64_t interval, stats_interval, failing_step;
        std::vector<std::string> files, stats;
        bool mu_runs_away;  // the first check finds mu beyond its range before eta is NaN
    };
    const Case cases[] = {
        {10, 5, 5, {"output_000000.csv", "output_statistics.csv"}, {"0"}, true},
        // Intervals beyond the run: the check at its end finds it.
        {20, 1000, 20, {"output_000000.csv", "output_statistics.csv"}, {"0"}, false},
        {1000, 1000, 40, {"output_000000.csv", "output_statistics.csv"}, {"0"}, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(out_);
        ConfigValue cfg = config(32, 16.0, 40, {{"init_type", s("single_interface")}, {"output_directory", s(out_)},
                                                {"output_interval", u(c.interval)}, {"stats_interval", u(c.stats_interval)}});
        OneDBinarySolver twin;
        ASSERT_TRUE(twin.load_config(cfg));
        twin.params_for_testing()->time.dt = 1e9;  // far beyond the limits that load refuses
        for (std::uint64_t k = 0; k < c.failing_step; ++k) ASSERT_TRUE(twin.step());
        const auto& eta = eta_of(twin);
        const auto bad = std::find_if(eta.begin(), eta.end(), [](double v) { return !std::isfinite(v); });

        OneDBinarySolver solver;
        ASSERT_TRUE(solver.load_config(cfg));
        solver.params_for_testing()->time.dt = 1e9;
        EventLog rec;
        testing::internal::CaptureStderr();
        auto r = solver.run_mut(rec);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        const std::string head =
            "Other error: Execution error: Simulation became unstable at step " + std::to_string(c.failing_step) + ": ";
        if (c.mu_runs_away) {
            EXPECT_EQ(r.error().to_string().rfind(head + "mu = ", 0), 0u) << r.error().to_string();
            EXPECT_THAT(r.error().to_string(), HasSubstr("left the range"));
        } else {
            ASSERT_NE(bad, eta.end());
            EXPECT_EQ(r.error().to_string(), head + "eta is not finite (at cell " + std::to_string(bad - eta.begin()) +
                                                 ", 0, 0); whether a smaller dt holds it is not known");
        }
        EXPECT_EQ(names_in(out_), c.files);
        EXPECT_EQ(uncommented_steps(out_ + "/output_statistics.csv"), c.stats);
        EXPECT_THAT(rec.summary().back(), testing::Not(HasSubstr("completed")));
    }
}

TEST_F(BinaryFiles, NonFiniteStartFailsBeforeAnyFile) {
    // A NaN mu from point 2 on (the configuration refuses one, so it is set in the state here): the run
    // fails at step 0, in the console run as in the framework's, and writes nothing.
    const fs::path file = dir_ / "nan.toml";
    std::ofstream(file) << "[grid]\nnx = 4\nLx = 2.0\n[time]\ndt = 0.05\nnum_steps = 3\n"
                           "[output]\ndirectory = \"" << out_ << "\"\n";
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(Obj{{"config_file", s(file.string())}}));
    set_point(solver.mu(), 2, std::nan(""));
    set_point(solver.mu(), 3, std::nan(""));
    const std::string want = "Simulation became unstable at step 0: mu is not finite (at cell 2, 0, 0); whether a smaller dt holds it is not known";
    EXPECT_EQ(solver.check_state(0)->payload(), want);
    EXPECT_EQ(solver.census().watch.failure(0, OneDBinarySolver::kStateFields, 4)->payload(), want);
    EventLog rec;
    testing::internal::CaptureStderr();
    auto framework = solver.run_mut(rec);
    auto console = solver.run();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(framework);
    ASSERT_FALSE(console);
    EXPECT_EQ(framework.error().to_string(), "Other error: Execution error: " + want);
    EXPECT_EQ(console.error().to_string(), "Other error: Execution error: " + want);
    EXPECT_THAT(rec.summary(), ElementsAre(HasSubstr("started")));
    EXPECT_THAT(names_in(out_), testing::IsEmpty());
}

// Steps of about half a time unit between the points a run of `dt` writes, as the calibration samples them.
std::uint64_t half_a_time_unit(double dt) { return std::max<std::uint64_t>(1, std::llround(0.5 / dt)); }

// With Va ten times the example's, beta dissolves; at 0.99 of the limit a huge step's refusal states, dt =
// 0.0556, eta's remnant lies 2.2 % of its range off a step five times smaller's at t = 31 (sampled every half
// time unit). The run follows a copy of the line stepped alongside by dt/2 and judges every point it writes: it
// goes on with the whole step's state, bit for bit, tells the difference once on the terminal with a dt that
// holds it and the run's worst at its end, and the summary keeps them. At the dt named the run is silent.
TEST_F(BinaryFiles, ProfilesOffASmallerStepsAreToldWithTheStepThatHoldsThem) {
    auto fast = [&](double dt) {
        const auto steps = static_cast<std::uint64_t>(std::ceil(40.0 / dt));
        return config(200, 100.0, steps,
                      {{"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}}, {"init_type", s("uniform")},
                       {"c_initial", d(0.35)}, {"Va", d(10.0)}, {"output_directory", s(out_)},
                       {"output_interval", u(steps)}, {"stats_interval", u(half_a_time_unit(dt))}});
    };
    const std::string head = "the profiles of a step of dt = 0.0556 and of a copy of the line stepped alongside by "
                             "dt/2 differ in eta by ";
    OneDBinarySolver solver;
    ASSERT_TRUE(solver.load_config(fast(0.0556)));
    std::vector<double> eta = eta_of(solver), mu = mu_of(solver);
    OneDBinaryScratch scratch = OneDBinaryScratch::zeros(eta.size());
    for (std::uint64_t k = 0; k < solver.params()->time.num_steps; ++k) binary_step(*solver.params(), eta, mu, scratch);
    EventLog rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.run_mut(rec));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(eta_of(solver), eta);
    EXPECT_EQ(mu_of(solver), mu);
    ASSERT_THAT(err, HasSubstr("[WARN] At t = "));
    EXPECT_THAT(err, HasSubstr(head));
    ASSERT_THAT(err, HasSubstr("[WARN] Worst of the run: at t = "));
    const std::string worst = err.substr(err.find("Worst of the run: at t = "));
    EXPECT_THAT(worst, HasSubstr(" % of its range off a step five times smaller's, beyond 2 %; dt <= "));
    const std::string summary = read_file(out_ + "/output_summary.json");
    EXPECT_THAT(summary, HasSubstr(head));
    EXPECT_THAT(summary, HasSubstr("Worst of the run: at t = "));
    const double advice = std::stod(worst.substr(worst.find("dt <= ") + 6));
    EXPECT_LT(advice, 0.0556 * 1.5 / 2.0);  // the worst lies beyond 2 %, the dt named brings it to 1.5 %

    fs::remove_all(out_);
    ASSERT_TRUE(solver.load_config(fast(advice)));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.run_mut(rec));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("dt/2")));
    EXPECT_THAT(read_file(out_ + "/output_summary.json"), testing::Not(HasSubstr("dt/2")));
}

// A remnant whose amplitude goes as exp(x dt / dt_run) (a rate the step misses) on a fixed background: from the
// run's range and the copy's alone, the smaller step's range (the first-order one plus `widen`) and the run's
// difference from it come out whole, both ways of x. Where a scaling leaves half the difference (root mean
// square) or more, or the ranges agree, the miss is first order; where it leaves three eighths, halfway between.
TEST(HalvedLine, ARateMissIsExtrapolatedAsItCompounds) {
    for (const double x : {-0.8, -0.1, 0.3, 1.5}) {
        SCOPED_TRACE(x);
        const double run = 0.02 * std::exp(x), copy = 0.02 * std::exp(0.5 * x), fifth = 0.02 * std::exp(0.2 * x);
        const gp_one_d::Fifth f = gp_one_d::fifth_of(run, copy, 0.0);
        EXPECT_NEAR(copy - 0.6 * (run - copy) + f.widen, fifth, 1e-12);
        EXPECT_NEAR(f.over_halves * (run - copy), run - fifth, 1e-12);
        const gp_one_d::Fifth half = gp_one_d::fifth_of(run, copy, 0.375);
        EXPECT_NEAR(half.over_halves, 0.5 * (1.6 + f.over_halves), 1e-12);
        EXPECT_NEAR(half.widen, 0.5 * f.widen, 1e-15);
        for (const double unscaled : {0.5, 4.5}) {
            const gp_one_d::Fifth first = gp_one_d::fifth_of(run, copy, unscaled);
            EXPECT_EQ(first.over_halves, 1.6);
            EXPECT_EQ(first.widen, 0.0);
        }
    }
    const gp_one_d::Fifth same = gp_one_d::fifth_of(0.3, 0.3, 0.0);
    EXPECT_EQ(same.over_halves, 1.6);
    EXPECT_EQ(same.widen, 0.0);
}

// The line judges the arrays a user reads: the points the run writes. The same run of Va ten times the
// example's at dt = 0.0556, writing only at its end (t = 40, where beta's remnant is gone and every array lies
// within 0.01 % of a smaller step's), is silent; a run that ends at t = 31.1, inside the time beta's remnant
// lies off, writing there, is told at that point.
TEST_F(BinaryFiles, OnlyThePointsARunWritesAreJudged) {
    struct Case {
        std::uint64_t steps;
        bool told;
    };
    for (const Case c : {Case{720, false}, Case{560, true}}) {
        SCOPED_TRACE(c.steps);
        fs::remove_all(out_);
        OneDBinarySolver solver;
        ASSERT_TRUE(solver.load_config(config(200, 100.0, c.steps,
                                              {{"time", Obj{{"dt", d(0.0556)}, {"num_steps", u(c.steps)}}},
                                               {"init_type", s("uniform")}, {"c_initial", d(0.35)}, {"Va", d(10.0)},
                                               {"output_directory", s(out_)}, {"output_interval", u(c.steps)},
                                               {"stats_interval", u(c.steps)}})));
        EventLog rec;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(solver.run_mut(rec));
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.told) {
            EXPECT_THAT(err, HasSubstr("[WARN] At t = 31.14, the profiles of a step of dt = 0.0556 and of a copy"));
        } else {
            EXPECT_THAT(err, testing::Not(HasSubstr("dt/2")));
        }
    }
}

// Runs whose profiles hold within 2 % of a step five times smaller (sampled every half time unit) are silent,
// at the dt a refused huge step advises unless said otherwise: a start at a thousandth of the example's
// c_initial, whose beta shrinks to a bump thinner than its interface and dissolves at t = 105-115 (0.59 % off);
// a tenth of the example's eps (0.14 %); a random start with noise 0.3 (0.96 %); a grid ten times coarser,
// whose interfaces hop from point to point (1.05 %, in c at the first step); Va ten times the example's at
// half the advice (0.93 %). Va or eps ten times the example's at the advice, where beta dissolves and eta's
// remnant lies 1.98 % and 1.95 % of its range off at t = 31-33: the remnant's range shrinks at a rate the
// step misses, a miss that compounds, so the run lies only 1.53 times its difference from the copy off.
TEST_F(BinaryFiles, RunsThatHoldAreSilent) {
    struct Case {
        Obj keys;
        double dt;
        std::uint64_t steps;
        bool beta_gone;
    };
    const Case cases[] = {
        {{{"c_initial", d(0.00035)}}, 0.05172, 2400, true},  // t = 124
        {{{"c_initial", d(0.35)}, {"eps", d(0.1)}}, 0.0523, 3824, false},  // t = 200
        {{{"init_type", s("random")}, {"noise_amplitude", d(0.3)}}, 0.05214, 3836, false},
        {{{"c_initial", d(0.35)}, {"grid", Obj{{"nx", u(200)}, {"Lx", d(1000.0)}}}}, 0.6338, 316, false},
        {{{"c_initial", d(0.35)}, {"Va", d(10.0)}}, 0.02528, 1583, false},  // t = 40
        {{{"c_initial", d(0.35)}, {"Va", d(10.0)}}, 0.05056, 792, false},
        {{{"c_initial", d(0.35)}, {"eps", d(10.0)}}, 0.05056, 792, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        fs::remove_all(out_);
        Obj keys{{"time", Obj{{"dt", d(c.dt)}, {"num_steps", u(c.steps)}}}, {"init_type", s("uniform")},
                 {"output_directory", s(out_)}, {"output_interval", u(c.steps)},
                 {"stats_interval", u(half_a_time_unit(c.dt))}};
        for (const auto& [k, v] : c.keys) keys[k] = v;
        OneDBinarySolver solver;
        ASSERT_TRUE(solver.load_config(config(200, 100.0, c.steps, keys)));
        EventLog rec;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(solver.run_mut(rec));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("dt/2")));
        EXPECT_THAT(read_file(out_ + "/output_summary.json"), testing::Not(HasSubstr("dt/2")));
        const std::vector<double> eta = eta_of(solver);
        if (c.beta_gone) {
            EXPECT_GT(*std::min_element(eta.begin(), eta.end()), 0.99);
        }
    }
}
