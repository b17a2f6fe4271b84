// Configuration of grand_potential_spinodal: the file records with their defaults and reading
// errors, the flat keys of an entry's table, and the validation rules both roads end in.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/spinodal/params.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::spinodal {
namespace {

using solver_test::d;
using solver_test::i64;
using solver_test::Obj;
using solver_test::u;

// Smallest text that reads: grid with nx, ny and Lx, and time with both keys, with Ly left out.
// Other keys are always put before it, because TOML assigns any key written after a [table] header
// to that table.
constexpr const char* kGridTime = "[grid]\nnx = 64\nny = 32\nLx = 50.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Every file-road test reads through here, so each text must be a whole TOML document whose root
// table goes to visit_spinodal_params_map.
core::ReadResult<SpinodalParams> read_text(const std::string& text) {
    return solver_test::read_root_table(text, visit_spinodal_params_map);
}

// Every field other than grid and time is left out, so each value checked here is the file road's
// default.
TEST(SpinodalFileRecords, DefaultsOfAbsentKeys) {
    auto p = read_text(kGridTime);
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->grid, (SpinodalGridParams{64, 32, 50.0, 100.0}));  // Ly is 100 whatever Lx is
    EXPECT_EQ(p->time.dt, 0.01);
    EXPECT_EQ(p->time.num_steps, 10u);
    EXPECT_EQ(p->output, default_spinodal_output());
    // Spells out the default output record field by field, so a change to
    // default_spinodal_output() also shows up here.
    EXPECT_EQ(p->output, (SpinodalOutputParams{".cases/grand_potential_spinodal/output", "spinodal", 5000, 1000, true,
                                               true}));
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->m, 1.5);
    EXPECT_EQ(p->eps, 1.0);
    EXPECT_EQ(p->mobility, 1.0);
    EXPECT_EQ(p->diffusivity, 1.0);
    EXPECT_EQ(p->c_alpha, 0.2);
    EXPECT_EQ(p->c_beta, 0.8);
    EXPECT_EQ(p->noise_factor, 0.02);
    EXPECT_FALSE(p->c_spinodal.has_value());
    EXPECT_EQ(p->num_threads, 8u);

    // Keys of the inline road, misspelt keys and unknown tables change nothing.
    auto q = read_text(std::string(kGridTime) +
                       "[extra]\nx = 1\n");
    ASSERT_TRUE(q);
    // These keys stand before kGridTime, so they land in the root table. None of them is a key
    // this road reads, so the result must still carry the default output and kappa.
    auto r = read_text("output_directory = 'x'\noutput_interval = 3\nstats_interval = 4\nKappa = 9\nlx = 3\n"
                       "config_file = 'y'\n" + std::string(kGridTime));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, default_spinodal_output());
    EXPECT_EQ(r->kappa, 1.0);
}

// Each case's text is put before kGridTime and its check runs on the record read. This covers a
// table or an array for output, partial tables and the defaults that fill the gaps.
TEST(SpinodalFileRecords, PresentValuesAndForms) {
    struct Case {
        const char* text;  // put before the [grid] and [time] tables
        void (*check)(const SpinodalParams&);
    };
    // An inline table sets only the keys it names. The array form fills fields by position, and an
    // empty array leaves every default.
    const Case cases[] = {
        {"kappa = 2\nc_spinodal = 0.3\nnum_threads = 2\n",
         [](const SpinodalParams& p) {
             EXPECT_EQ(p.kappa, 2.0);
             EXPECT_EQ(p.c_spinodal, 0.3);
             EXPECT_EQ(p.num_threads, 2u);
         }},
        {"output = {}\n", [](const SpinodalParams& p) { EXPECT_EQ(p.output, default_spinodal_output()); }},
        {"output = { interval = 100 }\n",
         [](const SpinodalParams& p) {
             SpinodalOutputParams want;
             want.interval = 100;
             EXPECT_EQ(p.output, want);
         }},
        {"output = []\n", [](const SpinodalParams& p) { EXPECT_EQ(p.output, default_spinodal_output()); }},
        {"output = ['out', 'pre', 1, 2, false]\n",
         [](const SpinodalParams& p) {
             // The array has five elements, so the sixth field keeps its default of true.
             EXPECT_EQ(p.output, (SpinodalOutputParams{"out", "pre", 1, 2, false, true}));
         }},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case's text.
        SCOPED_TRACE(c.text);
        auto p = read_text(std::string(c.text) + kGridTime);
        ASSERT_TRUE(p) << p.error().to_string();
        c.check(*p);
    }
    // The grid as an array: Ly takes its default, elements beyond the fourth are ignored.
    for (const auto& [text, ly] : {std::pair<const char*, double>{"grid = [64, 64, 50.0]", 100.0},
                                   {"grid = [64, 64, 50.0, 50.0, 7]", 50.0}}) {
        // Time as an array is [dt, num_steps], so 0.1 and 5 here.
        auto p = read_text(std::string(text) + "\ntime = [0.1, 5]\n");
        ASSERT_TRUE(p) << text;
        EXPECT_EQ(p->grid, (SpinodalGridParams{64, 64, 50.0, ly}));
        EXPECT_EQ(p->time.num_steps, 5u);
    }
}

// Each text is paired with the error its reading is expected to give. kappa = 'high' fails here,
// while the inline road quietly keeps the default for the same value.
TEST(SpinodalFileRecords, ReadingErrors) {
    // Shared by cases that need time to be valid so that the error lands on grid.
    const std::string time = "[time]\ndt = 0.1\nnum_steps = 1\n";
    const solver_test::TextFailure cases[] = {
        {"", "missing field `grid`"},
        {"[grid]\nnx = 1\nny = 1\nLx = 1\n", "missing field `time`"},
        {"[grid]\nny = 1\n" + time, "missing field `nx`"},
        {"[grid]\nnx = 1\nny = 1\n" + time, "missing field `Lx`"},
        {"grid = [64, 64]\n" + time, "invalid length 2, expected struct GridParams with 4 elements"},
        {"grid = [64, 64, 1.0]\ntime = [0.1]\n", "invalid length 1, expected struct TimeParams with 2 elements"},
        {"grid = 5\n" + time, "invalid type: integer `5`, expected struct GridParams"},
        {"output = true\ngrid = [1, 1, 1.0]\n" + time, "invalid type: boolean `true`, expected struct OutputParams"},
        {"[grid]\nnx = 64.0\nny = 1\nLx = 1\n" + time,
         "invalid type: floating point `64.0`, expected an unsigned 64-bit integer"},
        {"[grid]\nnx = -1\nny = 1\nLx = 1\n" + time, "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"kappa = 'high'\n", "invalid type: string \"high\", expected a floating-point number"},
        {"output = { save_vtk = 'yes' }\n", "invalid type: string \"yes\", expected a boolean"},
        {"output = { directory = 7 }\n", "invalid type: integer `7`, expected a string"},
    };
    solver_test::expect_read_failures(cases, read_text);
}

// Each case breaks two rules. The message is the one of the rule checked first, so the pairs fix
// the order of the checks.
TEST(SpinodalValidation, RulesInOrder) {
    // A 4 by 4 grid over length 1 gives spacing 0.25. With everything else default, this record
    // validates.
    SpinodalParams ok;
    ok.grid = SpinodalGridParams{4, 4, 1.0, 1.0};
    ok.time = TimeParams{0.1, 1};
    EXPECT_TRUE(ok.validate());
    const solver_test::RuleBreak<SpinodalParams> cases[] = {
        {[](SpinodalParams& p) { p.grid.ny = 0; p.time.dt = 0; }, "Grid dimensions must be positive"},
        {[](SpinodalParams& p) { p.time.dt = -1; p.kappa = 0; }, "Time step must be positive, got -1"},
        {[](SpinodalParams& p) { p.kappa = 0; p.mobility = 0; }, "kappa must be positive, got 0"},
        {[](SpinodalParams& p) { p.mobility = 0; p.eps = 0; }, "mobility must be positive, got 0"},
        {[](SpinodalParams& p) { p.eps = -0.5; p.grid.Lx = 0.0; }, "epsilon must be positive, got -0.5"},
        // The spacings Lx / nx and Ly / ny, then every coefficient, after the rules above.
        {[](SpinodalParams& p) { p.grid.Lx = 0.0; p.kappa = std::nan(""); }, "Lx must be positive, got 0"},
        {[](SpinodalParams& p) { p.grid.Lx = -2.0; }, "Lx must be positive, got -2"},
        {[](SpinodalParams& p) { p.grid.Lx = std::nan(""); }, "Lx must be finite, got NaN"},
        {[](SpinodalParams& p) { p.grid.Ly = -HUGE_VAL; }, "Ly must be finite, got -inf"},
        {[](SpinodalParams& p) { p.grid.Ly = 0.0; }, "Ly must be positive, got 0"},
        {[](SpinodalParams& p) { p.time.dt = HUGE_VAL; }, "dt must be finite, got inf"},
        {[](SpinodalParams& p) { p.kappa = std::nan(""); p.m = std::nan(""); }, "kappa must be finite, got NaN"},
        {[](SpinodalParams& p) { p.m = HUGE_VAL; }, "m must be finite, got inf"},
        {[](SpinodalParams& p) { p.diffusivity = std::nan(""); }, "diffusivity must be finite, got NaN"},
        {[](SpinodalParams& p) { p.c_beta = -HUGE_VAL; }, "c_beta must be finite, got -inf"},
        {[](SpinodalParams& p) { p.noise_factor = std::nan(""); }, "noise_factor must be finite, got NaN"},
        {[](SpinodalParams& p) { p.diffusivity = -1.0; }, "diffusivity must be non-negative, got -1"},
        // A well height is positive, the phases' concentrations are mole fractions; the noise's amplitude
        // may take either sign.
        {[](SpinodalParams& p) { p.m = -1.0; }, "m must be positive, got -1"},
        {[](SpinodalParams& p) { p.eps = std::nan(""); }, "eps must be finite, got NaN"},
        {[](SpinodalParams& p) { p.c_alpha = 1.2; }, "c_alpha must lie in [0, 1], got 1.2"},
    };
    solver_test::expect_rules_in_order<SpinodalParams>(ok, cases);
    // Neither a NaN c_spinodal nor a negative noise_factor breaks any rule.
    SpinodalParams unused = ok;
    unused.c_spinodal = std::nan("");  // kept, never computed with
    unused.noise_factor = -0.02;
    EXPECT_TRUE(unused.validate());
}

// The entry's own keys: required keys in order, lenient kinds, this road's defaults.
TEST(SpinodalInlineRoad, MessagesInOrder) {
    // No Lx is given: on this road Lx takes its default of 100.
    const ConfigValue grid = Obj{{"nx", u(8)}, {"ny", u(4)}};
    const ConfigValue time = Obj{{"dt", d(0.1)}, {"num_steps", u(3)}};
    struct Case {
        ConfigValue config;
        const char* message;
    };
    // A null value, an empty object and a string all lack a grid. A config_file that is not a
    // string falls back to the entry's keys, with a prefix explaining why.
    const Case cases[] = {
        {ConfigValue(), "Missing 'grid' configuration"},
        {Obj{}, "Missing 'grid' configuration"},
        {ConfigValue("text"), "Missing 'grid' configuration"},
        {Obj{{"config_file", u(5)}}, "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration"},
        {Obj{{"grid", Obj{}}}, "Missing 'time' configuration"},
        {Obj{{"grid", Obj{}}, {"time", time}}, "Missing 'grid.nx'"},
        {Obj{{"grid", Obj{{"nx", d(64.0)}, {"ny", u(4)}}}, {"time", time}}, "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {Obj{{"grid", Obj{{"nx", u(4)}, {"ny", i64(-3)}}}, {"time", time}},
         "'grid.ny' is the integer -3, not an integer of at least 1"},
        {Obj{{"grid", grid}, {"time", Obj{}}}, "Missing 'time.dt'"},
        {Obj{{"grid", grid}, {"time", Obj{{"dt", ConfigValue("x")}}}}, "'time.dt' is a string, not a number"},
        {Obj{{"grid", grid}, {"time", Obj{{"dt", d(0.1)}, {"num_steps", d(3.0)}}}},
         "'time.num_steps' is the number 3.0, not an integer of at least 0"},
        {Obj{{"grid", Obj{{"nx", u(0)}, {"ny", u(4)}}}, {"time", time}}, "Grid dimensions must be positive"},
        {Obj{{"grid", grid}, {"time", time}, {"kappa", i64(-1)}}, "kappa must be positive, got -1"},
        {Obj{{"grid", grid}, {"time", time}, {"kappa", u(0)}, {"mobility", u(0)}}, "kappa must be positive, got 0"},
        {Obj{{"grid", grid}, {"time", time}, {"eps", u(0)}, {"mobility", u(0)}}, "mobility must be positive, got 0"},
        // A missing file: the file road is taken only for a string.
        {Obj{{"config_file", ConfigValue("/nonexistent/spinodal.toml")}}, "Failed to load config file: "},
    };
    for (const Case& c : cases) {
        auto r = read_spinodal_config(c.config);
        ASSERT_FALSE(r) << c.message;
        // rfind from position 0 matches only at the start, so this asserts the error begins with
        // the expected message.
        EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    }
}

TEST(SpinodalInlineRoad, DefaultsAndLenientKinds) {
    // An unsigned 1 is taken as dt = 1.0.
    const ConfigValue time = Obj{{"dt", u(1)}, {"num_steps", u(3)}};
    // A well this low keeps the default kappa's profile on these coarse grids (spacings up to 25).
    const ConfigValue low_well = d(0.001);
    // Ly inside grid is not read, and no top-level Ly is given.
    auto base = read_spinodal_config(
        Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(4)}, {"Ly", u(20)}}}, {"time", time}, {"m", low_well}});
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(base->grid, (SpinodalGridParams{8, 4, 100.0, 100.0}));  // a Ly inside grid is not read
    EXPECT_EQ(base->time.dt, 1.0);
    EXPECT_EQ(base->output, default_spinodal_output());
    EXPECT_EQ(base->kappa, 1.0);
    EXPECT_EQ(base->num_threads, 8u);

    // Values of the wrong kind are skipped and leave defaults: a string kappa, a double
    // output_interval and an integer output_directory. A boolean config_file keeps this road.
    auto p = read_spinodal_config(Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(4)}, {"Lx", u(50)}}},
                                      {"time", time},
                                      {"kappa", ConfigValue("high")},
                                      {"noise_factor", i64(-2)},
                                      {"c_beta", d(0.9)},
                                      {"output_interval", d(5.0)},
                                      {"output_directory", u(7)},
                                      {"stats_interval", u(0)},
                                      {"config_file", ConfigValue::boolean(true)},
                                      {"m", low_well}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid.Lx, 50.0);
    EXPECT_EQ(p->grid.Ly, 50.0);  // Ly follows Lx on this road
    EXPECT_EQ(p->kappa, 1.0);
    // A signed integer is taken as the number -2.0.
    EXPECT_EQ(p->noise_factor, -2.0);
    EXPECT_EQ(p->c_beta, 0.9);
    EXPECT_EQ(p->output.interval, 5000u);
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_spinodal/output");
    // An unsigned 0 for stats_interval is read as 0, not replaced by the default.
    EXPECT_EQ(p->output.stats_interval, 0u);

    // A top-level Ly is read on this road. Only the directory and interval are set, so the prefix
    // and stats interval keep their defaults.
    auto q = read_spinodal_config(Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(4)}}},
                                      {"time", time},
                                      {"Ly", u(20)},
                                      {"output_directory", ConfigValue("out")},
                                      {"output_interval", u(7)},
                                      {"m", low_well}});
    ASSERT_TRUE(q);
    EXPECT_EQ(q->grid.Ly, 20.0);
    EXPECT_EQ(q->output, (SpinodalOutputParams{"out", "spinodal", 7, 1000, true, true}));
}

// The file sets kappa to 8 while the entry's own kappa is 9. The second text is a file whose dt of
// 0 breaks the time-step rule.
TEST(SpinodalFileRoad, ReadsAndValidatesTheNamedFile) {
    // Nothing but the file counts on this road.
    auto p = solver_test::read_file_road("spinodal_params_file", read_spinodal_config,
                                         "kappa = 8.0\n" + std::string(kGridTime),
                                         "[grid]\nnx = 4\nny = 4\nLx = 1.0\n[time]\ndt = 0\nnum_steps = 1\n",
                                         {{"kappa", u(9)}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->kappa, 8.0);
    // The file has no Ly, so it stays 100 even though Lx is 50.
    EXPECT_EQ(p->grid.Ly, 100.0);
}

}  // namespace
}  // namespace tessalume::spinodal
