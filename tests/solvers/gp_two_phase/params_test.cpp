// Configuration of grand_potential_twophase: the file records with their defaults and reading errors,
// the flat keys of an entry's table, and the validation rules both roads end in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/two_phase/params.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::two_phase {
namespace {

using solver_test::d;
using solver_test::i64;
using solver_test::Obj;
using solver_test::u;

constexpr const char* kGridTime = "[grid]\nnx = 8\nny = 6\nnz = 4\ndx = 0.5\n[time]\ndt = 0.01\nnum_steps = 10\n";

core::ReadResult<TwoPhaseParams> read_text(const std::string& text) {
    return solver_test::read_root_table(text, visit_two_phase_params_map);
}

TEST(TwoPhaseFileRecords, DefaultsOfAbsentKeys) {
    // Differently spelt keys are not keys of the record.
    auto p = read_text("va = 2.0\nd0 = 5.0\nKappa = 3.0\nCHI = 1.0\noutput_interval = 5\nconfig_file = 'x'\n"
                       "[other]\nnx = 1\n" + std::string(kGridTime));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->grid, (TwoPhaseGridParams{8, 6, 4, 0.5, 1.131, 1.131}));
    EXPECT_EQ(p->output, default_two_phase_output());
    EXPECT_EQ(p->output, (TwoPhaseOutputParams{".cases/grand_potential_twophase/output", 10000}));
    EXPECT_EQ(p->kappa, 0.4242);
    EXPECT_EQ(p->m, 0.4242);
    EXPECT_EQ(p->mobility, 2.0);
    EXPECT_EQ(p->gamma, 1.5);
    EXPECT_EQ(p->Va, 1.0);
    EXPECT_EQ(p->epsilon, 1.0);
    EXPECT_EQ(p->D0, 1.0);
    EXPECT_EQ(p->D1, 1.0);
    EXPECT_EQ(p->c0, 0.3);
    EXPECT_EQ(p->c1, 0.7);
    EXPECT_FALSE(p->chi.has_value());
}

TEST(TwoPhaseFileRecords, PresentValuesAndForms) {
    struct Case {
        std::string text;
        void (*check)(const TwoPhaseParams&);
    };
    const Case cases[] = {
        {"kappa = 2\nchi = 2\nVa = 1.5\nD1 = 3\n" + std::string(kGridTime),
         [](const TwoPhaseParams& p) {
             EXPECT_EQ(p.kappa, 2.0);
             EXPECT_EQ(p.chi, 2.0);
             EXPECT_EQ(p.Va, 1.5);
             EXPECT_EQ(p.D1, 3.0);
         }},
        {"output = {}\n" + std::string(kGridTime),
         [](const TwoPhaseParams& p) { EXPECT_EQ(p.output, default_two_phase_output()); }},
        {"output = { interval = 500 }\n" + std::string(kGridTime),
         [](const TwoPhaseParams& p) {
             EXPECT_EQ(p.output, (TwoPhaseOutputParams{".cases/grand_potential_twophase/output", 500}));
         }},
        {"output = ['out']\n" + std::string(kGridTime),
         [](const TwoPhaseParams& p) { EXPECT_EQ(p.output, (TwoPhaseOutputParams{"out", 10000})); }},
        {"output = []\ngrid = [64, 64, 64, 0.5]\ntime = [0.1, 3]\n",
         [](const TwoPhaseParams& p) {
             EXPECT_EQ(p.output, default_two_phase_output());
             EXPECT_EQ(p.grid, (TwoPhaseGridParams{64, 64, 64, 0.5, 1.131, 1.131}));
         }},
        {"grid = [64, 64, 64, 0.5, 0.25, 2, 7]\ntime = [0.1, 3, 9]\n",
         [](const TwoPhaseParams& p) { EXPECT_EQ(p.grid, (TwoPhaseGridParams{64, 64, 64, 0.5, 0.25, 2.0})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = read_text(c.text);
        ASSERT_TRUE(p) << p.error().to_string();
        c.check(*p);
    }
}

TEST(TwoPhaseFileRecords, ReadingErrors) {
    const std::string time = "[time]\ndt = 0.1\nnum_steps = 1\n";
    const solver_test::TextFailure cases[] = {
        {"", "missing field `grid`"},
        {"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1\n", "missing field `time`"},
        {"kappa = 'high'\n", "invalid type: string \"high\", expected a floating-point number"},
        {"[grid]\nLx = 1.0\nLy = 1.0\nLz = 1.0\ndx = 1\n" + time, "missing field `nx`"},
        {"[grid]\nnx = 1\nny = 1\nnz = 1\n" + time, "missing field `dx`"},
        {"grid = [64, 64, 64]\n" + time, "invalid length 3, expected struct GridParams with 6 elements"},
        {"grid = [1, 1, 1, 1.0]\ntime = [0.1]\n", "invalid length 1, expected struct TimeParams with 2 elements"},
        {"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1\n[time]\nnum_steps = 1\n", "missing field `dt`"},
        {"time = 'soon'\n", "invalid type: string \"soon\", expected struct TimeParams"},
        {"output = 3\n", "invalid type: integer `3`, expected struct OutputParams"},
        {"[grid]\nnx = 64.0\nny = 1\nnz = 1\ndx = 1\n" + time,
         "invalid type: floating point `64.0`, expected an unsigned 64-bit integer"},
        {"[grid]\nnx = -1\nny = 1\nnz = 1\ndx = 1\n" + time,
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"output = { interval = 2.5 }\n", "invalid type: floating point `2.5`, expected an unsigned 64-bit integer"},
        {"output = { directory = 7 }\n", "invalid type: integer `7`, expected a string"},
    };
    solver_test::expect_read_failures(cases, read_text);
    // The whole record as an array: grid and time are required.
    auto doc = core::parse_toml_text("a = [[1, 1, 1, 1.0]]\nb = [[1, 1, 1, 1.0], [0.1, 2], [], 3]\n");
    ASSERT_TRUE(doc);
    auto short_array = visit_two_phase_params_seq(*doc->root["a"].as_array());
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct TwoPhaseParams with 14 elements");
    auto full = visit_two_phase_params_seq(*doc->root["b"].as_array());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kappa, 3.0);
    EXPECT_EQ(full->m, 0.4242);
    EXPECT_FALSE(full->chi.has_value());
}

TEST(TwoPhaseValidation, RulesInOrder) {
    TwoPhaseParams ok;
    ok.grid = TwoPhaseGridParams{2, 2, 2, 1.0, 1.0, 1.0};
    ok.time = TimeParams{0.1, 1};
    EXPECT_TRUE(ok.validate());
    const solver_test::RuleBreak<TwoPhaseParams> cases[] = {
        {[](TwoPhaseParams& p) { p.grid.nz = 0; p.time.dt = 0; }, "Grid dimensions must be positive"},
        {[](TwoPhaseParams& p) { p.time.dt = -1; p.kappa = 0; }, "Time step must be positive, got -1"},
        {[](TwoPhaseParams& p) { p.kappa = 0; p.mobility = 0; }, "kappa must be positive, got 0"},
        {[](TwoPhaseParams& p) { p.mobility = -2; p.epsilon = 0; }, "mobility must be positive, got -2"},
        {[](TwoPhaseParams& p) { p.epsilon = 0; p.grid.nx = 1; }, "epsilon must be positive, got 0"},
        // The stencil needs two points along every axis; then the spacings and every coefficient.
        {[](TwoPhaseParams& p) { p.grid.nz = 1; p.grid.dx = 0; }, "Grid dimensions nx, ny and nz must be at least 2"},
        {[](TwoPhaseParams& p) { p.grid.nx = 1; }, "Grid dimensions nx, ny and nz must be at least 2"},
        {[](TwoPhaseParams& p) { p.grid.dx = 0; p.kappa = std::nan(""); }, "dx must be positive, got 0"},
        {[](TwoPhaseParams& p) { p.grid.dy = -1.0; }, "dy must be positive, got -1"},
        {[](TwoPhaseParams& p) { p.grid.dz = HUGE_VAL; }, "dz must be finite, got inf"},
        {[](TwoPhaseParams& p) { p.grid.dx = std::nan(""); }, "dx must be finite, got NaN"},
        {[](TwoPhaseParams& p) { p.time.dt = std::nan(""); }, "dt must be finite, got NaN"},
        {[](TwoPhaseParams& p) { p.epsilon = std::nan(""); p.Va = HUGE_VAL; }, "Va must be finite, got inf"},
        {[](TwoPhaseParams& p) { p.epsilon = std::nan(""); }, "epsilon must be finite, got NaN"},
        {[](TwoPhaseParams& p) { p.D1 = -HUGE_VAL; }, "D1 must be finite, got -inf"},
        {[](TwoPhaseParams& p) { p.c1 = std::nan(""); }, "c1 must be finite, got NaN"},
        {[](TwoPhaseParams& p) { p.chi = std::nan(""); }, "chi must be finite, got NaN"},
        // The physical domains: a well height, a coupling, a molar volume and a susceptibility are
        // positive, a phase's concentration is a mole fraction.
        {[](TwoPhaseParams& p) { p.m = -1; }, "m must be positive, got -1"},
        {[](TwoPhaseParams& p) { p.gamma = 0; }, "gamma must be positive, got 0"},
        {[](TwoPhaseParams& p) { p.gamma = 0.5; p.time.dt = 1e9; }, "gamma must be above 0.5, got 0.5: at or below it neither phase holds against the other's order "
                                                    "parameter (the double well's curvature m*(2*gamma - 1) at the bulk states is not positive)"},
        {[](TwoPhaseParams& p) { p.Va = 0; }, "Va must be positive, got 0"},
        {[](TwoPhaseParams& p) { p.c0 = -1; }, "c0 must lie in [0, 1], got -1"},
        {[](TwoPhaseParams& p) { p.chi = -1; }, "chi must be positive, got -1"},
        {[](TwoPhaseParams& p) { p.D0 = -1e300; }, "D0 must be non-negative, got -1e300"},
    };
    solver_test::expect_rules_in_order<TwoPhaseParams>(ok, cases);
}

// The example's model (a slab along x of 48 points, dx = 0.5) with coefficients changed: the smallest
// limit, the term it comes from and whether dt beyond it is refused.
TEST(TwoPhaseStepLimits, TheBindingTermOfEachRegime) {
    struct Case {
        void (*change)(TwoPhaseParams&);
        const char* term;
        double limit;
        bool sharp;
    };
    const Case cases[] = {
        // The example: mu takes the phase fraction's change as a fifth of the step does while the sharp
        // start relaxes below 0.4 of the limit of the Allen-Cahn step (0.1257), under the limit where
        // the start relaxes without turning over every step (0.06285), the coupling of mu and the phase
        // fraction (0.06697) and mu's diffusion in phase 0 (0.08333).
        {[](TwoPhaseParams&) {}, "accuracy of mu as the start's sharp interfaces relax, mobility*kappa = 0.8484, "
         "bulk curvature = 1.168", 0.05028, true},
        // A slow mu of very small susceptibility beside wide interfaces: the coupling alone binds. With the
        // bound 2 Va chi / (mobility (c0 - c1)^2) it took as 1.25 times the example's, a run at 0.056 ended
        // with another answer than one at 0.0225 (chi and D ten times these).
        {[](TwoPhaseParams& p) { p.chi = 0.002, p.D0 = 0.0003, p.D1 = 0.00015, p.m = 0.016968; },
         "coupling of mu and the phase fraction", 0.005955, true},
        // A large epsilon spreads the phases' potentials: the grand potentials' gap of epsilon (c1 - c0)^2
        // adds to the bulk curvature.
        {[](TwoPhaseParams& p) { p.epsilon = 10.0; }, "accuracy of mu as the start's sharp interfaces relax, "
         "mobility*kappa = 0.8484, bulk curvature = 4.048", 0.03692, true},
        // A large gamma steepens the other phase's well.
        {[](TwoPhaseParams& p) { p.gamma = 15.0; }, "interfaces relax, mobility*kappa = 0.8484, bulk curvature = 12.62",
         0.02061, true},
        // Deep wells: the double well's curvature at the bulk states, 2 m, is its largest on the states
        // the run passes, and a run at 0.99 of this limit ends with the answer of a fifth of the step.
        {[](TwoPhaseParams& p) { p.m = 42.42; }, "interfaces relax, mobility*kappa = 0.8484, bulk curvature = 85.16",
         0.0043503, true},
        {[](TwoPhaseParams& p) { p.m = 424.2; }, "interfaces relax, mobility*kappa = 0.8484, bulk curvature = 848.7",
         0.00046756, true},
    };
    for (const Case& c : cases) {
        TwoPhaseParams p;
        p.grid = TwoPhaseGridParams{48, 12, 12, 0.5, 0.5, 0.5};
        p.time = TimeParams{0.01, 1};
        p.kappa = 0.4242, p.m = 0.4242, p.mobility = 2.0, p.gamma = 1.5, p.D0 = 0.3, p.D1 = 0.15, p.chi = 0.2;
        c.change(p);
        SCOPED_TRACE(c.term);
        const auto limits = step_limits(p);
        const auto smallest = std::min_element(limits.begin(), limits.end(),
                                               [](const auto& a, const auto& b) { return a.limit < b.limit; });
        EXPECT_NE(smallest->term.find(c.term), std::string::npos) << smallest->term;
        EXPECT_NEAR(smallest->limit, c.limit, 5e-5);
        EXPECT_EQ(smallest->sharp, c.sharp);
        p.time.dt = 1.01 * c.limit;
        EXPECT_EQ(!p.validate(), c.sharp);
        // The limit the refusal states is the smallest that applies: below it nothing is refused or warned.
        p.time.dt = 0.99 * smallest->limit;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(p.validate());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(TwoPhaseInlineRoad, MessagesInOrder) {
    const ConfigValue grid = Obj{{"nx", u(4)}, {"ny", u(4)}, {"nz", u(4)}, {"dx", d(1.0)}};
    const ConfigValue time = Obj{{"dt", d(0.1)}, {"num_steps", u(3)}};
    auto g = [](Obj o) { return ConfigValue(std::move(o)); };
    struct Case {
        ConfigValue config;
        const char* message;
    };
    const Case cases[] = {
        {ConfigValue(), "Missing 'grid' configuration"},
        {Obj{}, "Missing 'grid' configuration"},
        {Obj{{"config_file", u(5)}}, "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration"},
        {Obj{{"grid", Obj{}}}, "Missing 'time' configuration"},
        {Obj{{"grid", Obj{}}, {"time", time}}, "Missing 'grid.nx'"},
        {Obj{{"grid", g({{"nx", d(32.0)}})}, {"time", time}}, "'grid.nx' is the number 32.0, not an integer of at least 1"},
        {Obj{{"grid", g({{"nx", u(4)}})}, {"time", time}}, "Missing 'grid.ny'"},
        {Obj{{"grid", g({{"nx", u(4)}, {"ny", u(4)}, {"nz", i64(-1)}})}, {"time", time}},
         "'grid.nz' is the integer -1, not an integer of at least 1"},
        {Obj{{"grid", g({{"nx", u(4)}, {"ny", u(4)}, {"nz", u(4)}, {"dx", ConfigValue("1")}})}, {"time", time}},
         "'grid.dx' is a string, not a number"},
        {Obj{{"grid", grid}, {"time", Obj{}}}, "Missing 'time.dt'"},
        {Obj{{"grid", grid}, {"time", Obj{{"dt", d(0.1)}}}}, "Missing 'time.num_steps'"},
        {Obj{{"grid", g({{"nx", u(0)}, {"ny", u(4)}, {"nz", u(4)}, {"dx", u(1)}})}, {"time", time}},
         "Grid dimensions must be positive"},
        {Obj{{"grid", grid}, {"time", time}, {"kappa", i64(-1)}}, "kappa must be positive, got -1"},
        {Obj{{"grid", grid}, {"time", time}, {"mobility", u(0)}, {"epsilon", u(0)}}, "mobility must be positive, got 0"},
        {Obj{{"grid", grid}, {"time", time}, {"epsilon", d(-1.0)}}, "epsilon must be positive, got -1"},
        {Obj{{"config_file", ConfigValue("/nonexistent/two_phase.toml")}}, "Failed to load config file: "},
    };
    for (const Case& c : cases) {
        auto r = read_two_phase_config(c.config);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    }
}

TEST(TwoPhaseInlineRoad, DefaultsAndLenientKinds) {
    auto p = read_two_phase_config(
        Obj{{"grid", Obj{{"nx", u(3)}, {"ny", u(3)}, {"nz", u(2)}, {"dx", u(2)}, {"dy", d(3.0)}, {"dz", d(4.0)}}},
            {"time", Obj{{"dt", i64(1)}, {"num_steps", u(3)}}},
            {"kappa", ConfigValue("high")},
            {"gamma", i64(3)},
            {"chi", u(2)},
            // With c1 below, a shallow well and a small gap of the grand potentials hold dt = 1 on a grid
            // whose three points along x hold no interface between interior cells.
            {"m", d(0.01)},
            {"c1", d(0.35)},
            {"output_interval", d(5.0)},
            {"output_directory", u(7)}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid, (TwoPhaseGridParams{3, 3, 2, 2.0, 2.0, 2.0}));  // dy and dz follow dx
    EXPECT_EQ(p->time.dt, 1.0);
    EXPECT_EQ(p->kappa, 0.4242);
    EXPECT_EQ(p->gamma, 3.0);
    EXPECT_EQ(p->chi, 2.0);
    EXPECT_EQ(p->mobility, 2.0);
    EXPECT_EQ(p->output, default_two_phase_output());

    auto q = read_two_phase_config(Obj{{"grid", Obj{{"nx", u(4)}, {"ny", u(3)}, {"nz", u(2)}, {"dx", d(0.5)}}},
                                       {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(3)}}},
                                       {"output_directory", ConfigValue("out")},
                                       {"output_interval", u(7)}});
    ASSERT_TRUE(q) << q.error();
    EXPECT_FALSE(q->chi.has_value());
    EXPECT_EQ(q->output, (TwoPhaseOutputParams{"out", 7}));
}

TEST(TwoPhaseFileRoad, ReadsAndValidatesTheNamedFile) {
    auto p = solver_test::read_file_road("two_phase_params_file", read_two_phase_config,
                                         "c1 = 0.9\n" + std::string(kGridTime),
                                         "[grid]\nnx = 4\nny = 4\nnz = 4\ndx = 1.0\n[time]\ndt = 0\nnum_steps = 1\n",
                                         {{"c1", u(9)}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->c1, 0.9);
    EXPECT_EQ(p->grid.dy, 1.131);
}

}  // namespace
}  // namespace tessalume::two_phase
