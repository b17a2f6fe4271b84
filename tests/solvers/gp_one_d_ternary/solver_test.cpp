// The 1-D ternary solver plugin: initial profiles, output files, run loops and their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "solvers/grand_potential/one_d_ternary/one_d_ternary_solver.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_ternary;
using namespace tessalume::solver_test;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A time step within the stability limits of the finer grids below.
const ConfigValue kStableTime = Obj{{"dt", ConfigValue::real(0.0001)}, {"num_steps", ConfigValue::unsigned_int(1)}};

ConfigValue config(std::uint64_t nx, double Lx, std::uint64_t steps, Obj extra = {}) {
    return merged(line_entry(nx, Lx, 0.005, steps), extra);
}

// "started {solver}", "saved {step}", "progress {step} {percent}", "completed {total}".
struct EventLog : Recorder {
    EventLog() {
        text.solver = true;
        text.total = false;
    }
};

class TernaryFiles : public solver_test::TempDirTest {
protected:
    TernaryFiles() : TempDirTest("gp1d_ternary_") {}
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = (dir_ / "out").string();
    }

    ConfigValue four_points(std::uint64_t steps, Obj extra = {}) {
        return config(4, 2.0, steps,
                      merged({{"output_directory", s(out_)}, {"mu_A_right", d(0.0)}, {"mu_B_right", d(0.0)},
                              {"output_interval", u(10)}, {"stats_interval", u(5)}},
                             extra));
    }

    std::string out_;
};

}  // namespace

TEST(TernaryProfiles, Kinds) {
    OneDTernarySolver step;
    ASSERT_TRUE(step.load_config(config(101, 10.0, 1, {{"eta_left", d(1.5)}, {"mu_A_left", d(0.2)}, {"mu_B_left", d(0.3)}, {"time", kStableTime}})));
    for (std::size_t i = 0; i < 101; ++i) {
        const bool left = i < 50;
        EXPECT_EQ(step.eta()->data[i], left ? 1.0 : 0.0);
        EXPECT_EQ(step.mu_a()->data[i], left ? 0.2 : -0.1);
        EXPECT_EQ(step.mu_b()->data[i], left ? 0.3 : -0.1);
    }

    OneDTernarySolver tanh;
    ASSERT_TRUE(tanh.load_config(config(10, 5.0, 1, {{"init_type", s("single_interface")}, {"mu_A_right", d(-0.4)}, {"mu_B_left", d(0.2)}})));
    EXPECT_NEAR(tanh.eta()->data[5], 0.5, 1e-15);
    EXPECT_NEAR(tanh.mu_a()->data[5], -0.2, 1e-15);
    EXPECT_NEAR(tanh.mu_b()->data[5], 0.05, 1e-15);

    OneDTernarySolver sine;
    ASSERT_TRUE(sine.load_config(config(4, 4.0, 1, {{"init_type", s("sinusoidal")}, {"mu_B_left", d(0.7)}})));
    const double want[] = {0.5, 1.0, 0.5, 0.0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(sine.eta()->data[i], want[i], 1e-15);
        EXPECT_EQ(sine.mu_a()->data[i], 0.0);
        EXPECT_EQ(sine.mu_b()->data[i], 0.7);
    }

    OneDTernarySolver uniform;
    ASSERT_TRUE(uniform.load_config(config(16, 8.0, 1, {{"init_type", s("uniform")}, {"c_A_initial", d(0.4)}, {"c_B_initial", d(0.2)},
                                                        {"Va", d(1.5)}, {"k_A_beta", d(3.0)}, {"time", kStableTime}})));
    const Concentrations c = uniform.compute_concentrations();
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(c.c_a[i], 0.4, 1e-9) << i;
        EXPECT_NEAR(c.c_b[i], 0.2, 1e-9) << i;
    }
}

TEST(TernaryProfiles, RandomDrawsThreePerPoint) {
    const ConfigValue quiet = config(32, 4.0, 1, {{"init_type", s("random")}, {"mu_A_left", d(0.1)}, {"mu_B_left", d(0.2)}, {"time", kStableTime}});
    OneDTernarySolver a, b;
    ASSERT_TRUE(a.load_config(quiet));
    ASSERT_TRUE(b.load_config(quiet));
    EXPECT_EQ(a.eta()->data, b.eta()->data);
    EXPECT_EQ(a.mu_a()->data, std::vector<double>(32, 0.1));
    EXPECT_EQ(a.mu_b()->data, std::vector<double>(32, 0.2));
    for (double e : a.eta()->data) {
        EXPECT_GE(e, 0.0);
        EXPECT_LT(e, 1.0);
    }
    // The noise amplitude scales the second and third draws of a point only: eta is unchanged, and
    // mu_A and mu_B get draws of their own.
    OneDTernarySolver noisy;
    ASSERT_TRUE(noisy.load_config(config(32, 4.0, 1, {{"init_type", s("random")}, {"noise_amplitude", d(1.0)}, {"time", kStableTime}})));
    EXPECT_EQ(noisy.eta()->data, a.eta()->data);
    EXPECT_NE(noisy.mu_a()->data, noisy.mu_b()->data);
}

TEST(TernarySolver, IdentityAndFailedReload) {
    OneDTernarySolver solver;
    EXPECT_EQ(solver.name(), "grand_potential_1d_ternary");
    EXPECT_EQ(solver.category(), PluginCategory::Solver);
    EXPECT_EQ(solver.description(),
              "One-dimensional ternary Grand Potential solver (periodic BC, two chemical potentials, solvent C derived)");
    EventLog rec;
    ASSERT_FALSE(solver.run_mut(rec));
    EXPECT_EQ(solver.run().error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    ASSERT_TRUE(solver.load_config(config(8, 4.0, 2, {{"init_type", s("sinusoidal")}})));
    EXPECT_EQ(solver.scratch()->mu_b_rate, std::vector<double>(8, 0.0));
    ASSERT_TRUE(solver.step());
    solver.set_current_step(1);
    const auto eta = solver.eta()->data;
    auto r = solver.load_config(config(8, 4.0, 2, {{"k_B_beta", d(0.0)}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: k_B_beta must be positive, got 0");
    EXPECT_EQ(solver.eta()->data, eta);
    EXPECT_EQ(solver.current_step(), 1u);
}

TEST_F(TernaryFiles, ProfileStatisticsAndSummary) {
    OneDTernarySolver solver;
    // c_A + c_B above 1 in beta: c_C is negative there and not clamped.
    ASSERT_TRUE(solver.load_config(four_points(0, {{"c_A_beta", d(0.75)}, {"c_B_beta", d(0.5)}})));
    ASSERT_TRUE(solver.write_profile(12));
    ASSERT_TRUE(solver.write_statistics(2));
    ASSERT_TRUE(solver.write_summary(3));
    EXPECT_THAT(names_in(out_), ElementsAre("output_000012.csv", "output_statistics.csv", "output_summary.json"));
    const auto profile = lines_of(read_file(out_ + "/output_000012.csv"));
    ASSERT_EQ(profile.size(), 5u);
    EXPECT_EQ(profile[0], "# x,eta,mu_A,mu_B,c_A,c_B,c_C");
    EXPECT_EQ(profile[1], "0.000000,1.000000,0.000000,0.000000,0.300000,0.100000,0.600000");
    EXPECT_EQ(profile[4], "1.500000,0.000000,0.000000,0.000000,0.750000,0.500000,-0.250000");
    EXPECT_EQ(read_file(out_ + "/output_statistics.csv"),
              "# step,time,alpha_fraction,beta_fraction,eta_avg,c_A_min,c_A_max,c_A_avg,c_B_min,c_B_max,c_B_avg\n"
              "2,0.010000,0.500000,0.500000,0.500000,0.300000,0.750000,0.525000,0.100000,0.500000,0.300000\n");
    const std::string summary = read_file(out_ + "/output_summary.json");
    std::vector<std::string> keys;
    for (const std::string& line : lines_of(summary)) {
        if (line.size() > 3) keys.push_back(line.substr(3, line.find('"', 3) - 3));
    }
    EXPECT_THAT(keys, ElementsAre("Lx", "N", "c_A_alpha", "c_A_beta", "c_B_alpha", "c_B_beta", "dt", "final_alpha_fraction",
                                  "final_beta_fraction", "final_c_A_max", "final_c_A_min", "final_c_B_max", "final_c_B_min",
                                  "final_eta_average", "final_step"));
    EXPECT_THAT(summary, HasSubstr("\"c_A_beta\": 0.75,"));
    EXPECT_THAT(summary, HasSubstr("\"final_c_A_max\": 0.75,"));
    EXPECT_THAT(summary, HasSubstr("\"final_c_B_max\": 0.5,"));
    EXPECT_THAT(summary, testing::EndsWith("\"final_step\": 3\n}"));

    OneDTernarySolver off;
    ASSERT_TRUE(off.load_config(four_points(0, {{"save_csv", ConfigValue::boolean(false)}, {"output_prefix", s("off")}})));
    ASSERT_TRUE(off.write_profile(0));
    ASSERT_TRUE(off.write_statistics(0));
    ASSERT_TRUE(off.write_summary(0));
    EXPECT_THAT(names_in(out_), ElementsAre("off_summary.json", "output_000012.csv", "output_statistics.csv", "output_summary.json"));
}

TEST_F(TernaryFiles, RunCadenceAndStartLine) {
    OneDTernarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(20, {{"init_type", s("sinusoidal")}})));
    EventLog rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.run_mut(rec));
    const std::string err = testing::internal::GetCapturedStderr();
    // Two points of the line hold the whole interface, where h(eta) and eta part most; the columns count
    // the two end copies as well.
    auto moved = [](const char* s, const char* from, const char* to, const char* percent, const char* step) {
        return std::string("[WARN] The mean c_") + s + "_avg of this closed box moved from " + from + " to " + to + " (" +
               percent + " %) by step " + step + ", though the box keeps its composition: the step moves mu_" + s +
               " by eta's rate, while c_" + s + " counts eta by h(eta)\n";
    };
    EXPECT_EQ(err, "[INFO] Grand Potential 1D Ternary Solver \xE2\x80\x94 Grid: 4 (Lx=2, dx=0.500000), steps: 20, "
                   "dt: 0.005\n" +
                       moved("A", "0.4", "0.3356", "-16.1", "5") + moved("B", "0.2", "0.1356", "-32.2", "5") +
                       // mu_A's profile lies 22 % of its range off a step five times smaller's at t = 0.025, 73 %
                       // at t = 0.1.
                       "[WARN] At t = 0.025, the profiles of a step of dt = 0.005 and of a copy of the line stepped "
                       "alongside by dt/2 differ in mu_A by 0.01016 (mean over the line): the profiles lie about "
                       "22.09 % of its range off a step five times smaller's, beyond 2 %; dt <= 0.0003395 brings it to "
                       "1.5 %\n" +
                       moved("A", "0.4", "0.3214", "-19.7", "20") + moved("B", "0.2", "0.1214", "-39.3", "20") +
                       "[WARN] Worst of the run: at t = 0.1, the profiles of a step of dt = 0.005 and of a copy of the "
                       "line stepped alongside by dt/2 differ in mu_A by 0.0102 (mean over the line): the profiles lie "
                       "about 73.21 % of its range off a step five times smaller's, beyond 2 %; dt <= 0.0001024 brings "
                       "it to 1.5 %\n");
    EXPECT_THAT(rec.summary(), ElementsAre("started grand_potential_1d_ternary", "saved 0", "progress 0 0", "saved 10",
                                           "progress 10 50", "saved 20", "progress 20 100", "completed 20"));
    EXPECT_THAT(names_in(out_), ElementsAre("output_000000.csv", "output_000010.csv", "output_000020.csv",
                                            "output_statistics.csv", "output_summary.json"));
    std::vector<std::string> steps;
    for (const std::string& line : lines_of(read_file(out_ + "/output_statistics.csv"))) steps.push_back(line.substr(0, line.find(',')));
    EXPECT_THAT(steps, ElementsAre("# step", "0", "5", "10", "15", "20", "20"));
    EXPECT_EQ(solver.current_step(), 20u);
}

TEST_F(TernaryFiles, ConsoleBanner) {
    OneDTernarySolver solver;
    ASSERT_TRUE(solver.load_config(four_points(0, {{"init_type", s("uniform")}, {"k_A_beta", d(2.5)}})));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.run());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string rule = "========================================\n";
    EXPECT_EQ(err, rule + "Grand Potential 1D Ternary Solver\n" + rule +
                       "Grid: 4 (Lx=2, dx=0.500000)\n"
                       "Time steps: 0, dt: 0.005\n"
                       "kappa: 1, m(eff): 0.6000000000000001, mobility: 1, Va: 1\n"
                       "D_A: 1, D_B: 1\n"
                       "alpha: k_A=10, k_B=10, c_A=0.3, c_B=0.1\n"
                       "beta:  k_A=2.5, k_B=10, c_A=0.5, c_B=0.3\n"
                       "init_type: Uniform\n"
                       "Output: " + out_ + "/output (CSV every 10, stats every 5)\n" + rule + "\n" +
                       "[INFO] Simulation completed successfully!\n");
}

TEST_F(TernaryFiles, NonFiniteStateFailsTheRunFieldByField) {
    // mu_A is NaN from point 2 on and mu_B from point 0 (the configuration refuses such values, so they
    // are set in the state here): the fields are checked in the order of the files, so mu_A is named,
    // in the statistics pass as in a pass of its own.
    const fs::path file = dir_ / "nan.toml";
    std::ofstream(file) << "[grid]\nnx = 4\nLx = 2.0\n[time]\ndt = 0.005\nnum_steps = 3\n"
                           "[output]\ndirectory = \"" << out_ << "\"\n";
    OneDTernarySolver solver;
    ASSERT_TRUE(solver.load_config(Obj{{"config_file", s(file.string())}}));
    auto& mu_a = const_cast<std::vector<double>&>(solver.mu_a()->data);
    auto& mu_b = const_cast<std::vector<double>&>(solver.mu_b()->data);
    mu_a[2] = mu_a[3] = std::nan("");
    for (double& v : mu_b) v = std::nan("");
    const std::string want = "Simulation became unstable at step 5: mu_A is not finite (at cell 2, 0, 0); whether a smaller dt holds it is not known";
    EXPECT_EQ(solver.check_state(5)->payload(), want);
    EXPECT_EQ(solver.census().watch.failure(5, OneDTernarySolver::kStateFields, 4)->payload(), want);
    EventLog rec;
    testing::internal::CaptureStderr();
    auto r = solver.run_mut(rec);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("unstable at step 0: mu_A is not finite (at cell 2, 0, 0)"));
    EXPECT_THAT(names_in(out_), testing::IsEmpty());

    // A step far above the stability limit: the run stops at a statistics step, keeping what came before.
    OneDTernarySolver fast;
    ConfigValue c = four_points(200, {{"init_type", s("single_interface")}, {"output_interval", u(100)}, {"stats_interval", u(1)}});
    (*c.as_object())["time"] = Obj{{"dt", d(0.001)}, {"num_steps", u(200)}};
    (*c.as_object())["grid"] = Obj{{"nx", u(32)}, {"Lx", d(16.0)}};
    ASSERT_TRUE(fast.load_config(c));
    fast.params_for_testing()->time.dt = 1e9;  // far beyond the limits that load refuses
    testing::internal::CaptureStderr();
    r = fast.run();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr(": mu_A = "));
    EXPECT_THAT(r.error().to_string(), HasSubstr("left the range"));
    const auto rows = lines_of(read_file(out_ + "/output_statistics.csv"));
    const std::string step = r.error().to_string().substr(r.error().to_string().find("at step ") + 8);
    EXPECT_EQ(std::to_string(rows.size() - 1) + ":", step.substr(0, step.find(' ')));  // rows 0 .. step - 1
    EXPECT_FALSE(fs::exists(out_ + "/output_summary.json"));
    for (const std::string& row : rows) EXPECT_THAT(row, testing::Not(HasSubstr("NaN")));
}

// Steps of about half a time unit between the points a run of `dt` writes, as the calibration samples them.
std::uint64_t half_a_time_unit(double dt) { return std::max<std::uint64_t>(1, std::llround(0.5 / dt)); }

// Runs whose profiles hold within 2 % of a step five times smaller (sampled every half time unit) are silent:
// at half the dt a refused huge step advises, a tenth of the example's c_A_initial (0.86 %), ten times its
// c_B_alpha (1.39 %, eta's remnant as alpha dissolves), a thousandth of its c_A_beta (1.45 %), ten times its
// mobility (1.66 %); at the advice, a thousandth of its c_A_initial (1.68 %) and a tenth of its c_B_initial
// (1.2 %).
TEST_F(TernaryFiles, RunsThatHoldAreSilent) {
    struct Case {
        Obj keys;
        double dt, until;
    };
    const Case cases[] = {
        {{{"c_A_initial", d(0.035)}}, 0.0027955, 30.0},
        {{{"c_B_alpha", d(1.0)}}, 0.002706, 40.0},
        {{{"c_A_beta", d(0.0005)}}, 0.0027855, 50.0},
        {{{"mobility", d(10.0)}}, 0.002265, 6.0},
        {{{"c_A_initial", d(0.00035)}}, 0.005591, 20.0},
        {{{"c_B_initial", d(0.015)}}, 0.005591, 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        fs::remove_all(out_);
        const auto steps = static_cast<std::uint64_t>(std::ceil(c.until / c.dt));
        Obj keys{{"time", Obj{{"dt", d(c.dt)}, {"num_steps", u(steps)}}}, {"init_type", s("uniform")},
                 {"c_A_initial", d(0.35)}, {"c_B_initial", d(0.15)}, {"D_B", d(0.5)}, {"output_directory", s(out_)},
                 {"output_interval", u(steps)}, {"stats_interval", u(half_a_time_unit(c.dt))}};
        for (const auto& [k, v] : c.keys) keys[k] = v;
        OneDTernarySolver solver;
        ASSERT_TRUE(solver.load_config(config(200, 100.0, steps, keys)));
        EventLog rec;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(solver.run_mut(rec));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("dt/2")));
        EXPECT_THAT(read_file(out_ + "/output_summary.json"), testing::Not(HasSubstr("dt/2")));
    }
}

// Where the profiles level out towards equilibrium, what a larger step changes is their level: the fronts lag a
// smaller step's by a few thousandths of a point, which moves the chemical potentials' level by the lever rule
// while their range shrinks. The example's composition at the dt a refused huge step advises lies 2.3 % of
// mu_A's range off a step five times smaller near t = 80, where that range has fallen to 0.002; a random start
// with noise 0.3, at half that dt, 2.1 % of mu_B's at t = 100 (its level stays off while its range shrinks);
// a tenth of the example's k_B_alpha, at dt = 0.0058113 (0.99 of the limit a huge step's refusal states),
// 2.12 % of mu_A's at t = 83. Fronts that run at a pace of their own and stop: with a mobility ten times the
// example's they run until t = 3.6, and at dt = 0.0045 the profiles at t = 3 lie 4.8 % of mu_B's range off;
// with a tenth of the example's c_A_initial beta turns to alpha, and at dt = 0.00615 (0.99 of the limit) mu_B
// lies 2.2 % off at t = 11.5. The run follows a copy of the line stepped alongside by dt/2 and
// judges every point it writes (here every half time unit) from the first step on, tells the difference once
// it passes 2 % and the run's worst at its end when worse, each with a dt that holds it, and the summary keeps
// them; the run goes on with the whole step's state, bit for bit. At the dt named the run is silent.
TEST_F(TernaryFiles, ProfilesOffASmallerStepsAreTold) {
    struct Case {
        Obj keys;
        double dt, until;
        std::string first, worst;  // the worst, when the run tells one at its end
    };
    const Obj example{{"init_type", s("uniform")}, {"c_A_initial", d(0.35)}, {"c_B_initial", d(0.15)}};
    auto with = [&](const Obj& keys) { return merged(example, keys); };
    const Case cases[] = {
        {example, 0.005591, 100.0,
         "At t = 79.12, the profiles of a step of dt = 0.005591 and of a copy of the line stepped alongside by dt/2 "
         "differ in mu_A by 2.913e-5 (mean over the line): the profiles lie about 2.145 % of its range off a step "
         "five times smaller's, beyond 2 %; dt <= 0.003909 brings it to 1.5 %",
         "Worst of the run: at t = 79.62, "},
        {{{"init_type", s("random")}, {"noise_amplitude", d(0.3)}}, 0.0027955, 100.0,
         "At t = 97.08, the profiles of a step of dt = 0.002795 and of a copy of the line stepped alongside by dt/2 "
         "differ in mu_B by 4.202e-5 (mean over the line)",
         "Worst of the run: at t = 100, "},
        {with({{"mobility", d(10.0)}}), 0.0045, 5.4,
         "the profiles of a step of dt = 0.0045 and of a copy of the line stepped alongside by dt/2 differ in mu_B by ",
         ""},
        {with({{"c_A_initial", d(0.035)}}), 0.00615, 12.3,
         "the profiles of a step of dt = 0.00615 and of a copy of the line stepped alongside by dt/2 differ in mu_B "
         "by ",
         ""},
        {with({{"k_B_alpha", d(1.0)}}), 0.0058113, 83.0,
         "the profiles of a step of dt = 0.005811 and of a copy of the line stepped alongside by dt/2 differ in mu_A "
         "by ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        auto line = [&](double dt) {
            const auto steps = static_cast<std::uint64_t>(std::llround(c.until / dt));
            Obj keys{{"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}}, {"D_B", d(0.5)},
                     {"output_directory", s(out_)}, {"output_interval", u(steps)},
                     {"stats_interval", u(half_a_time_unit(dt))}};
            for (const auto& [k, v] : c.keys) keys[k] = v;
            return config(200, 100.0, steps, keys);
        };
        fs::remove_all(out_);
        OneDTernarySolver solver;
        ASSERT_TRUE(solver.load_config(line(c.dt)));
        std::vector<double> eta = solver.eta()->data, mu_a = solver.mu_a()->data, mu_b = solver.mu_b()->data;
        OneDTernaryScratch scratch = OneDTernaryScratch::zeros(eta.size());
        for (std::uint64_t k = 0; k < solver.params()->time.num_steps; ++k) {
            ternary_step(*solver.params(), eta, mu_a, mu_b, scratch);
        }
        EventLog rec;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(solver.run_mut(rec));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(solver.eta()->data, eta);
        EXPECT_EQ(solver.mu_a()->data, mu_a);
        EXPECT_EQ(solver.mu_b()->data, mu_b);
        ASSERT_THAT(err, HasSubstr(c.first));
        const std::string summary = read_file(out_ + "/output_summary.json");
        EXPECT_THAT(summary, HasSubstr(c.first));
        if (!c.worst.empty()) {
            ASSERT_THAT(err, HasSubstr("[WARN] " + c.worst));
            EXPECT_THAT(summary, HasSubstr(c.worst));
        }
        const std::string worst = err.substr(err.find(c.worst.empty() ? c.first : c.worst));
        EXPECT_THAT(worst, HasSubstr(" % of its range off a step five times smaller's, beyond 2 %; dt <= "));
        const double advice = std::stod(worst.substr(worst.find("dt <= ") + 6));
        EXPECT_LT(advice, c.dt * 1.5 / 2.0);  // the worst lies beyond 2 %, the dt named brings it to 1.5 %

        fs::remove_all(out_);
        ASSERT_TRUE(solver.load_config(line(advice)));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(solver.run_mut(rec));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("dt/2")));
        EXPECT_THAT(read_file(out_ + "/output_summary.json"), testing::Not(HasSubstr("dt/2")));
    }
}
