// grand_potential_grain_ch configuration: the file road with its record readers and defaults, the inline
// road with its keys and messages, validation, and what a failed load leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_ch;

namespace {

// Fixture for the tests that go through a file, built on TempDirTest with the prefix
// "gch_params_"; read_file is the entry point that the record tests use for file texts.
class GrainChConfig : public TempDirTest {
protected:
    GrainChConfig() : TempDirTest("gch_params_") {}

    // Reads a configuration file with the given text.
    std::expected<GrainChParams, std::string> read_file(const std::string& text) {
        // Each text is passed under the same name gch.toml and the loader's expected is returned
        // untouched, so a test sees either the parsed record or the full error text with its
        // "Failed to load config file: " prefix.
        return read_grain_ch_params(config_file("gch.toml", text));
    }
};

// Only the two required tables, with no grid lengths, so every other field of the record, and the
// 100 x 100 sides, must come from the defaults.
const char* kGridTime = "[grid]\nnx = 128\nny = 128\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Smallest inline entry that loads: an 8 x 6 grid with Lx 6 and no Ly, and dt 0.01 over 5 steps.
// Tests copy it and change or erase one key, and the failed-load test checks that grid.nx stays 8
// after a refused reload.
Obj inline_base() {
    return Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(6)}, {"Lx", d(6.0)}}}, {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(5)}}}};
}

}  // namespace

// Reads kGridTime and pins every default of the record; the output is checked both as a whole
// against default_grain_ch_output and field by field, so a change to that function shows up here
// twice.
TEST_F(GrainChConfig, FileWithOnlyGridAndTimeTakesEveryDefault) {
    auto p = read_file(kGridTime);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid, (GridParams{128, 128, 100.0, 100.0}));
    EXPECT_EQ(p->time.dt, 0.01);
    EXPECT_EQ(p->time.num_steps, 10u);
    EXPECT_EQ(p->output, default_grain_ch_output());
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_grain_ch/output");
    EXPECT_EQ(p->output.prefix, "grain_ch");
    EXPECT_EQ(p->output.interval, 5000u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_TRUE(p->output.save_vtk && p->output.save_csv);
    EXPECT_EQ(p->model, GrainChModel::Standard);
    // Read with want by index: the loop runs over std::size(want), so the two lists must keep the
    // same order and length, or a value is compared with the wrong default or an extra entry goes
    // unchecked. For example, index 14 pairs M_t with 500.0 and index 17 pairs grain_cy with -1.0.
    const double doubles[] = {p->Ac, p->kappa_c, p->M0, p->m0, p->m1, p->m2, p->m3, p->kappa_g, p->L_ac, p->eps,
                              p->interface_width, p->M_bulk, p->M_gb, p->M_b, p->M_t, p->noise_alpha, p->grain_cx,
                              p->grain_cy, p->grain_r, p->c0, p->noise};
    const double want[] = {1.5, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.1, 2.0, 2.0,
                           1.0, 1.0, 1.0, 500.0, 0.01, 0.0, -1.0, 60.0, 0.5, 0.02};
    // Streaming i names the failing position, which maps back to a field through the order of
    // doubles.
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(doubles[i], want[i]) << i;
    EXPECT_EQ(p->n_grains, 12u);
    EXPECT_EQ(p->seed, 42u);
    EXPECT_EQ(p->num_threads, 8u);
    EXPECT_EQ(p->noise_type, "none");
    EXPECT_EQ(p->noise_P, "uniform");
    EXPECT_EQ(p->grain_init, "voronoi");
}

// Each case checks only the fields it is about. With kappa_c left at 1, Ac = 1e-6 gives a profile
// length sqrt(1/(2e-6)) of about 707, far above 0.57 of any spacing here, such as 25 on a 4 x 4
// grid over the default 100.
TEST_F(GrainChConfig, FileRoadValues) {
    // A well this shallow gives the composition a profile that the defaults' coarse grids carry.
    const std::string time = "time = { dt = 0.01, num_steps = 1 }\nAc = 1e-6\n";
    struct Case {
        std::string text;
        std::function<void(const GrainChParams&)> check;
    };
    // The cases show that an array grid takes nx, ny, Lx and Ly in order and ignores a fifth
    // entry, and a table grid missing Ly keeps 100. The model is read from a string or from a
    // one-key table. Output may be a table, an array of directory and prefix, or an empty array
    // that keeps the grain_ch defaults. Zero intervals are accepted.
    const Case cases[] = {
        {time + "grid = [128, 64]\n", [](const GrainChParams& p) { EXPECT_EQ(p.grid, (GridParams{128, 64, 100.0, 100.0})); }},
        {time + "grid = [4, 4, 10, 20, 99]\n", [](const GrainChParams& p) { EXPECT_EQ(p.grid, (GridParams{4, 4, 10.0, 20.0})); }},
        {time + "grid = { nx = 4, ny = 4, Lx = 50 }\n", [](const GrainChParams& p) { EXPECT_EQ(p.grid.Ly, 100.0); }},
        {time + "grid = { nx = 4, ny = 4, Lx = 64 }\n", [](const GrainChParams& p) { EXPECT_EQ(p.grid.Lx, 64.0); }},
        {time + "grid = { nx = 4, ny = 4 }\nmodel = 'guo2023'\n",
         [](const GrainChParams& p) { EXPECT_EQ(p.model, GrainChModel::Guo2023); }},
        {time + "grid = { nx = 4, ny = 4 }\nmodel = { guo2023 = {} }\n",
         [](const GrainChParams& p) { EXPECT_EQ(p.model, GrainChModel::Guo2023); }},
        {time + "grid = { nx = 4, ny = 4 }\nM0 = 2.0\nm0 = 3.0\nKappa_c = 7.0\nkappa = 7.0\n",
         [](const GrainChParams& p) {
             // M0 and m0 are separate keys, each read into its own field.
             EXPECT_EQ(p.M0, 2.0);
             EXPECT_EQ(p.m0, 3.0);
             // Neither Kappa_c nor kappa is the key kappa_c, so kappa_c keeps its default 1.0, and
             // the unmatched keys raise no error.
             EXPECT_EQ(p.kappa_c, 1.0);
         }},
        {time + "grid = { nx = 4, ny = 4, extra = 'x' }\noutput = { interval = 100, other = [1] }\n",
         [](const GrainChParams& p) {
             // The unknown keys extra and other pass silently. A table output is compared with a
             // default-built OutputParams, not default_grain_ch_output, so its unset fields are
             // expected to match OutputParams's own defaults.
             OutputParams want;
             want.interval = 100;
             EXPECT_EQ(p.output, want);
         }},
        {time + "grid = { nx = 4, ny = 4 }\noutput = ['out', 'run']\n",
         [](const GrainChParams& p) {
             // The array form fills directory first and prefix second; the rest is again compared
             // with a default-built OutputParams.
             OutputParams want;
             want.directory = "out";
             want.prefix = "run";
             EXPECT_EQ(p.output, want);
         }},
        {time + "grid = { nx = 4, ny = 4 }\noutput = []\n",
         [](const GrainChParams& p) { EXPECT_EQ(p.output, default_grain_ch_output()); }},
        {time + "grid = { nx = 4, ny = 4 }\noutput = { interval = 0, stats_interval = 0 }\n",
         [](const GrainChParams& p) { EXPECT_EQ(p.output.interval + p.output.stats_interval, 0u); }},
        {time + "grid = { nx = 4, ny = 4 }\nnoise_type = 'GUO'\ngrain_init = 'Circular'\n",
         [](const GrainChParams& p) {
             // These strings are kept as written, capitals included; only the model string is
             // matched against variant names, and on this road a capitalised 'Guo2023' is refused.
             EXPECT_EQ(p.noise_type, "GUO");
             EXPECT_EQ(p.grain_init, "Circular");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = read_file(c.text);
        // ASSERT_TRUE returns from the whole test body, so a case that fails to load hides the
        // checks of every later case; SCOPED_TRACE names the text that did.
        ASSERT_TRUE(p) << p.error();
        c.check(*p);
    }
}

// Every failure through a file must start with the prefix and contain its cause. The last case
// sets both dt = 0 and kappa_g = -1 and expects only the time-step message, so this road reports
// the first broken rule in validate's order. A float nx and a negative n_grains are refused while
// reading, before any rule runs.
TEST_F(GrainChConfig, FileRoadFailuresCarryThePrefixAndTheCause) {
    const std::string time = "time = { dt = 0.01, num_steps = 1 }\n";
    const std::string grid = "grid = { nx = 4, ny = 4 }\n";
    struct Case {
        std::string text;
        std::string cause;  // must appear after the prefix
    };
    const Case cases[] = {
        {time, "missing field `grid`"},
        {grid, "missing field `time`"},
        {time + "grid = [128]\n", "invalid length 1, expected struct GridParams with 4 elements"},
        {time + "grid = []\n", "invalid length 0, expected struct GridParams with 4 elements"},
        {time + "grid = { nx = 64.0, ny = 4 }\n", "invalid type: floating point `64.0`"},
        {time + grid + "n_grains = -3\n", "invalid value: integer `-3`"},
        {time + grid + "model = 'Guo2023'\n", "unknown variant `Guo2023`, expected `standard` or `guo2023`"},
        {time + grid + "model = 5\n", "wanted string or table"},
        {time + grid + "model = {}\n", "wanted exactly 1 element, found 0 elements"},
        {time + grid + "output = { save_vtk = 1 }\n", "invalid type: integer `1`, expected a boolean"},
        {time + "grid = 5\n", "invalid type: integer `5`, expected struct GridParams"},
        {"time = 'x'\n" + grid, "expected struct TimeParams"},
        {time + "grid = { nx = 0, ny = 4 }\n", "Grid dimensions must be positive"},
        {"time = { dt = 0.0, num_steps = 1 }\n" + grid + "kappa_g = -1.0\n", "Time step must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = read_file(c.text);
        ASSERT_FALSE(p);
        // rfind starting at position 0 can only match at 0, so this tests that the error starts
        // with the prefix.
        EXPECT_EQ(p.error().rfind("Failed to load config file: ", 0), 0u) << p.error();
        EXPECT_NE(p.error().find(c.cause), std::string::npos) << p.error();
    }
    // A file that is not there.
    auto missing = read_grain_ch_params(Obj{{"config_file", ConfigValue((dir_ / "none.toml").string())}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to load config file: " + (dir_ / "none.toml").string() + ": No such file or directory");
}

// Each case starts from the defaults plus a 4 x 4 grid of side 4 (spacing 1), dt 0.1 and one step.
// It applies its change and calls validate, which returns the first broken rule's message or
// nothing. Most failing cases break two rules to pin the order: nx = 0 with dt = 0 must report the
// grid, so the grid is checked first.
TEST_F(GrainChConfig, ValidationRulesInOrder) {
    struct Case {
        std::function<void(GrainChParams&)> change;
        const char* message;  // null: valid
    };
    // The order the cases pin is: grid sizes, dt sign, n_grains, grains per point, kappa values
    // and L_ac. Then come lengths and dt finiteness, then each value's domain with eps above 0.5
    // ahead of m(c), then the profile against the coarser spacing, m(c) over [0, 1], and the
    // circular set-up. A NaN passes the sign rules and is caught by a later finiteness rule, as dt
    // and L_ac show. M_t's sign counts only under Guo2023, its finiteness under either model.
    const Case cases[] = {
        {[](GrainChParams& p) { p.grid.nx = 0; p.time.dt = 0.0; }, "Grid dimensions must be positive"},
        {[](GrainChParams& p) { p.grid.ny = 0; }, "Grid dimensions must be positive"},
        {[](GrainChParams& p) { p.time.dt = -1.0; p.n_grains = 0; }, "Time step must be positive"},
        {[](GrainChParams& p) { p.n_grains = 0; p.kappa_c = 0.0; }, "n_grains must be positive"},
        // One point of the 4 x 4 grid for every grain at most.
        {[](GrainChParams& p) { p.n_grains = 16; }, nullptr},
        {[](GrainChParams& p) { p.n_grains = 17; p.kappa_c = 0.0; },
         "n_grains = 17 exceeds the 16 grains that a 4 x 4 x 1 grid holds (one point each)"},
        {[](GrainChParams& p) { p.kappa_g = -1.0; }, "kappa values must be positive"},
        {[](GrainChParams& p) { p.kappa_c = 0.0; p.L_ac = 0.0; }, "kappa values must be positive"},
        {[](GrainChParams& p) { p.L_ac = 0.0; }, "L_ac must be positive"},
        {[](GrainChParams& p) { p.output.interval = 0; p.time.num_steps = 0; }, nullptr},
        // Values the model cannot compute with, after the rules above.
        {[](GrainChParams& p) { p.grid.Lx = -5.0; p.L_ac = 0.0; }, "L_ac must be positive"},
        {[](GrainChParams& p) { p.grid.Lx = -5.0; p.time.dt = std::nan(""); }, "Grid Lx must be positive, got -5"},
        {[](GrainChParams& p) { p.grid.Ly = 0.0; }, "Grid Ly must be positive, got 0"},
        {[](GrainChParams& p) { p.grid.Lx = std::nan(""); }, "Grid Lx must be positive, got NaN"},
        {[](GrainChParams& p) { p.grid.Ly = INFINITY; }, "Grid Ly must be finite, got inf"},
        {[](GrainChParams& p) { p.grid.Lx = 5e-324; }, "Grid Lx must be positive, got 4.941e-324"},  // a spacing of 0
        {[](GrainChParams& p) { p.time.dt = std::nan(""); p.L_ac = std::nan(""); }, "dt must be finite, got NaN"},
        {[](GrainChParams& p) { p.time.dt = INFINITY; }, "dt must be finite, got inf"},
        // Each value's domain, in the order of the record.
        {[](GrainChParams& p) { p.Ac = 0.0; p.L_ac = std::nan(""); }, "Ac must be positive, got 0"},
        {[](GrainChParams& p) { p.L_ac = std::nan(""); p.M_t = INFINITY; }, "L_ac must be finite, got NaN"},
        {[](GrainChParams& p) { p.kappa_c = INFINITY; }, "kappa_c must be finite, got inf"},
        {[](GrainChParams& p) { p.M0 = -0.12; }, "M0 must be non-negative, got -0.12"},
        {[](GrainChParams& p) { p.m2 = std::nan(""); }, "m2 must be finite, got NaN"},
        {[](GrainChParams& p) { p.eps = -1.0; }, "eps must be positive, got -1"},
        // No grain holds against the others where the interaction does not make their wells wells.
        {[](GrainChParams& p) { p.eps = 0.5; p.m2 = -40.0; },
         "eps must be above 0.5, got 0.5: at or below it no grain holds against the other order parameters "
         "(the grain energy's curvature m(c)*(2*eps - 1) in them at a grain's bulk state is not positive)"},
        {[](GrainChParams& p) { p.eps = 0.05; }, "eps must be above 0.5, got 0.05: at or below it no grain holds "
                                                 "against the other order parameters (the grain energy's curvature "
                                                 "m(c)*(2*eps - 1) in them at a grain's bulk state is not positive)"},
        {[](GrainChParams& p) { p.eps = 0.5000001; }, nullptr},
        {[](GrainChParams& p) { p.interface_width = -1.0; }, "interface_width must be positive, got -1"},
        {[](GrainChParams& p) { p.M_gb = -1.0; }, "M_gb must be non-negative, got -1"},
        {[](GrainChParams& p) { p.M_t = -1.0; }, nullptr},  // not the active law's
        {[](GrainChParams& p) { p.model = GrainChModel::Guo2023; p.M_t = -1.0; p.M_gb = -1.0; },
         "M_t must be non-negative, got -1"},
        {[](GrainChParams& p) { p.M_t = -INFINITY; p.noise = std::nan(""); }, "M_t must be finite, got -inf"},
        {[](GrainChParams& p) { p.grain_r = -1.0; }, "grain_r must be positive, got -1"},
        {[](GrainChParams& p) { p.noise = std::nan(""); }, "noise must be finite, got NaN"},
        // c0 and noise outside their range fall back (with a warning); grain_cy below 0 means Ly/2.
        {[](GrainChParams& p) { p.c0 = -1.0; p.noise = -1.0; p.grain_cy = -5.0; p.noise_alpha = -0.1; }, nullptr},
        {[](GrainChParams& p) { p.m3 = 1e300; p.interface_width = 1e-300; }, nullptr},
        // The composition's profile sqrt(kappa_c/(2*Ac)) against the coarser spacing: 0.5774 of 1 passes.
        {[](GrainChParams& p) { p.Ac = 20.0; p.kappa_c = 2.0; },
         "kappa_c = 2 and Ac = 20 set a composition profile length sqrt(kappa_c/(2*Ac)) = 0.2236, under 0.57 of the "
         "grid spacing 1: interfaces this narrow lock to the grid and move with dt; raise kappa_c or lower Ac to a "
         "length of at least 0.57 (kappa_c >= 13 or Ac <= 3.077), or refine the grid"},
        {[](GrainChParams& p) { p.Ac = 3.077; p.kappa_c = 2.0; }, nullptr},
        {[](GrainChParams& p) { p.grid.Ly = 8.0; p.Ac = 3.077; p.kappa_c = 2.0; },
         "kappa_c = 2 and Ac = 3.077 set a composition profile length sqrt(kappa_c/(2*Ac)) = 0.5701, under 0.57 of "
         "the grid spacing 2: interfaces this narrow lock to the grid and move with dt; raise kappa_c or lower Ac to "
         "a length of at least 1.14 (kappa_c >= 7.998 or Ac <= 0.7694), or refine the grid"},
        {[](GrainChParams& p) { p.grid.Lx = 1e300; },
         "kappa_c = 1 and Ac = 1.5 set a composition profile length sqrt(kappa_c/(2*Ac)) = 0.5774, under 0.57 of the "
         "grid spacing 2.5e299: interfaces this narrow lock to the grid and move with dt; no finite kappa_c or Ac "
         "holds at this spacing: refine the grid to a spacing of at most 1.012"},
        // m(c) weighs the grains' wells and may not turn negative anywhere in [0, 1].
        {[](GrainChParams& p) { p.m0 = 0.5; p.m2 = -40.0; },
         "m(c) = m0 + m1*c^2 + m2*c^2(1-c)^2 + m3*c^4 must be non-negative for c in [0, 1], got -2 at c = 0.5"},
        {[](GrainChParams& p) { p.m0 = 0.0; p.m1 = 1.0; p.m3 = -1.5; },
         "m(c) = m0 + m1*c^2 + m2*c^2(1-c)^2 + m3*c^4 must be non-negative for c in [0, 1], got -0.5 at c = 1"},
        {[](GrainChParams& p) { p.m0 = 0.0; p.m1 = -1.0; p.m3 = 1.0; },
         "m(c) = m0 + m1*c^2 + m2*c^2(1-c)^2 + m3*c^4 must be non-negative for c in [0, 1], got -0.25 at c = 0.7071"},
        {[](GrainChParams& p) { p.m0 = 0.0; p.m1 = 1.0; }, nullptr},  // m(c) = c², 0 at c = 0
        // One grain cannot hold the disc and its matrix.
        {[](GrainChParams& p) { p.model = GrainChModel::Guo2023; p.grain_init = "circular"; p.n_grains = 1; },
         "n_grains must be at least 2 for the circular grain set-up"},
        {[](GrainChParams& p) { p.grain_init = "circular"; p.n_grains = 1; }, nullptr},
    };
    // Worked numbers: the spacing is 4/4 = 1, and Ac = 20 with kappa_c = 2 gives sqrt(2/40) =
    // 0.2236, under 0.57. Ly = 8 makes the coarser spacing 2, so Ac = 3.077, which passed at
    // spacing 1 with a length of 0.5701, falls under 1.14. For m(c), m0 = 0.5 and m2 = -40 give
    // 0.5 - 40 * 0.0625 = -2 at c = 0.5.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh record per case, so no change carries into the next case.
        GrainChParams p;
        p.grid = {4, 4, 4.0, 4.0};
        p.time = {0.1, 1};
        cases[i].change(p);
        // value_or("(valid)") turns an unexpected pass into a readable mismatch instead of an
        // empty optional.
        const auto bad = p.validate();
        if (cases[i].message) {
            EXPECT_EQ(bad.value_or("(valid)"), cases[i].message) << i;
        } else {
            // The streamed *bad is evaluated only when the expectation fails, that is, when bad
            // holds a message, so an empty optional is never dereferenced.
            EXPECT_FALSE(bad) << i << ": " << *bad;
        }
    }
}

// Inline-road errors carry no file prefix and are compared whole. Presence is checked before
// contents: an entry with a grid but no time reports time, although its grid lacks nx. A grid that
// is not a table reports the missing nx. A config_file that is not a string falls back to the
// inline keys, and the message names that fallback ahead of the inline error.
TEST_F(GrainChConfig, InlineRoadMessages) {
    // Takes the object by value and returns the changed copy, so base stays the same for every
    // case.
    auto with = [](Obj o, const std::string& key, ConfigValue v) {
        o[key] = std::move(v);
        return o;
    };
    // Same copy rule as with, erasing instead of setting.
    auto without = [](Obj o, const std::string& key) {
        o.erase(key);
        return o;
    };
    const Obj base = inline_base();
    struct Case {
        ConfigValue config;
        const char* message;
    };
    const Case cases[] = {
        {Obj{}, "Missing 'grid' configuration"},
        {u(3), "Missing 'grid' configuration"},
        {Obj{{"time", base.at("time")}}, "Missing 'grid' configuration"},
        {Obj{{"grid", Obj{{"ny", u(4)}}}}, "Missing 'time' configuration"},
        {with(base, "grid", u(3)), "Missing 'grid.nx'"},
        {with(base, "grid", Obj{}), "Missing 'grid.nx'"},
        {with(base, "grid", Obj{{"nx", d(64.0)}, {"ny", u(64)}}), "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {with(base, "grid", Obj{{"nx", u(64)}}), "Missing 'grid.ny'"},
        {with(base, "time", Obj{}), "Missing 'time.dt'"},
        {with(base, "time", Obj{{"dt", ConfigValue("0.1")}, {"num_steps", u(1)}}), "'time.dt' is a string, not a number"},
        {with(base, "time", Obj{{"dt", d(0.01)}, {"num_steps", ConfigValue::signed_int(-5)}}),
         "'time.num_steps' is the integer -5, not an integer of at least 0"},
        {with(base, "grid", Obj{{"nx", u(0)}, {"ny", u(4)}}), "Grid dimensions must be positive"},
        {with(base, "kappa_g", d(0.0)), "kappa values must be positive"},
        {with(base, "n_grains", u(0)), "n_grains must be positive"},
        {without(with(base, "config_file", u(5)), "time"), "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'time' configuration"},
    };
    // ASSERT_FALSE ends the test at a case that loads, before p.error() is read from an expected
    // holding a value.
    for (const Case& c : cases) {
        auto p = read_grain_ch_params(c.config);
        ASSERT_FALSE(p) << c.message;
        EXPECT_EQ(p.error(), c.message);
    }
}

// Unlike the file road, which refuses a float nx, this road converts an integer Lx, a float
// n_grains and a signed eps, and reads Ac from the string "1.5". Values it cannot use fall back
// instead of failing: the signed seed becomes 42, 'Guo2023' becomes Standard, prefix is ignored,
// and grain_init comes back as voronoi.
TEST_F(GrainChConfig, InlineRoadValues) {
    Obj c = inline_base();
    c["grid"] = Obj{{"nx", u(64)}, {"ny", u(32)}, {"Lx", u(50)}, {"Ly", d(80.0)}};
    c["config_file"] = u(5);  // not a text: the inline keys count
    c["model"] = ConfigValue("Guo2023");
    c["n_grains"] = d(12.0);
    c["seed"] = ConfigValue::signed_int(-1);
    c["Ac"] = ConfigValue("1.5");
    c["kappa_c"] = d(3.0);  // a composition profile of 1 against the spacing 1.5625
    c["eps"] = ConfigValue::signed_int(3);
    c["c0"] = d(0.3);
    c["output_directory"] = ConfigValue("o");
    c["output_interval"] = u(0);
    c["stats_interval"] = u(7);
    c["prefix"] = ConfigValue("ignored");
    c["grain_init"] = ConfigValue("circular");
    auto p = read_grain_ch_params(c);
    ASSERT_TRUE(p) << p.error();
    // Ly comes back as 50, the given Lx, not the 80 set. The profile passes: sqrt(3/(2*1.5)) = 1
    // against 0.57 of the spacing 50/32 = 1.5625, that is 0.89.
    EXPECT_EQ(p->grid, (GridParams{64, 32, 50.0, 50.0}));
    EXPECT_EQ(p->model, GrainChModel::Standard);
    EXPECT_EQ(p->n_grains, 12u);
    EXPECT_EQ(p->seed, 42u);
    EXPECT_EQ(p->Ac, 1.5);
    EXPECT_EQ(p->eps, 3.0);
    EXPECT_EQ(p->c0, 0.3);
    EXPECT_EQ(p->output.directory, "o");
    EXPECT_EQ(p->output.prefix, "grain_ch");
    EXPECT_EQ(p->output.interval, 0u);
    EXPECT_EQ(p->output.stats_interval, 7u);
    EXPECT_EQ(p->grain_init, "voronoi");

    // The lower-case name selects Guo2023. With no Lx or Ly the sides default to 100, so the
    // spacing is 100/4 = 25, and Ac = 1.5 would leave a profile of 1, under 0.57 * 25 = 14.25; Ac
    // = 1e-4 gives sqrt(3/2e-4), about 122.
    c["model"] = ConfigValue("guo2023");
    c.erase("grid");
    c["grid"] = Obj{{"nx", u(4)}, {"ny", u(4)}};
    c["Ac"] = d(1e-4);  // a composition profile the spacing 25 carries
    p = read_grain_ch_params(c);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->model, GrainChModel::Guo2023);
    EXPECT_EQ(p->grid.Lx, 100.0);
    EXPECT_EQ(p->grid.Ly, 100.0);
}

// A refused load must leave the solver as it was: empty before any success, and after one, with
// the same params and state. Errors arrive wrapped in "Other error: Configuration error: " around
// the loader's message.
TEST_F(GrainChConfig, FailedLoadKeepsWhatWasThere) {
    GrainChSolver s;
    auto r = s.load_config(Obj{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: Missing 'grid' configuration");
    EXPECT_FALSE(s.params());
    EXPECT_FALSE(s.state());

    ASSERT_TRUE(s.load_config(inline_base()));
    // Copied before the refused reload so it can be compared after it.
    const auto before = s.state()->concentration;
    Obj bad = inline_base();
    bad["L_ac"] = d(0.0);
    EXPECT_EQ(s.load_config(bad).error().to_string(), "Other error: Configuration error: L_ac must be positive");
    EXPECT_EQ(s.state()->concentration, before);
    EXPECT_EQ(s.params()->grid.nx, 8u);

    // Sizes whose arrays cannot be addressed are refused before anything is built.
    Obj huge = inline_base();
    // Each side 2^40 makes 2^80 points, more than a 64-bit count can hold; the state keeps the
    // earlier concentration.
    huge["grid"] = Obj{{"nx", u(1ull << 40)}, {"ny", u(1ull << 40)}};
    r = s.load_config(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: Not enough memory for a grid of " +
                                         std::to_string(1ull << 40) + " x " + std::to_string(1ull << 40) +
                                         " x 1 points");
    EXPECT_EQ(s.state()->concentration, before);
}

// A load keeps the start's grains as their seeds and builds their arrays, with the fields derived from
// them, at the first use of the state: what is built is the start of the last load that succeeded,
// Voronoi or circular, value for value, whatever loads came between.
TEST_F(GrainChConfig, GrainsAreBuiltFromTheLastLoad) {
    // Rebuilds the start from the solver's current params with build_initial_state and compares
    // grains and composition, so a match means the state came from exactly those params.
    const auto same_start = [](const GrainChSolver& s) {
        const GrainChState want = build_initial_state(*s.params());
        const GrainChState& got = *s.state();
        return got.etas == want.etas && got.concentration == want.concentration;
    };
    Obj voronoi = inline_base();
    voronoi["n_grains"] = u(5);
    Obj bad = voronoi;
    bad["L_ac"] = d(0.0);
    // Circular start under Guo2023 with three grains of radius 4 on a 24 x 20 grid of spacing 1.
    const auto circular = config_file("gch.toml", "model = \"guo2023\"\ngrain_init = \"circular\"\nn_grains = 3\n"
                                                  "grain_r = 4.0\n[grid]\nnx = 24\nny = 20\nLx = 24.0\nLy = 20.0\n"
                                                  "[time]\ndt = 0.0001\nnum_steps = 5\n");

    GrainChSolver s;
    ASSERT_TRUE(s.load_config(voronoi));
    // The refused reload keeps the Voronoi params, and same_start shows that the state still
    // matches them value for value.
    ASSERT_FALSE(s.load_config(bad));
    EXPECT_TRUE(same_start(s));

    GrainChSolver t;
    ASSERT_TRUE(t.load_config(voronoi));
    // A file load after an inline one replaces the Voronoi start with the circular one and its
    // three grain fields.
    const auto loaded = t.load_config(circular);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    ASSERT_TRUE(t.params()->circular_init());
    EXPECT_EQ(t.state()->etas.size(), 3u);
    EXPECT_TRUE(same_start(t));

    // The derived fields of step 0 and a step from a state not yet built are those of the built start.
    GrainChSolver u1, u2;
    ASSERT_TRUE(u1.load_config(voronoi));
    ASSERT_TRUE(u2.load_config(voronoi));
    // u2's state is read and copied before its first step, while u1's is not. After one step each,
    // the two must match field for field, so reading the state early must not change the run.
    const GrainChState at_zero = *u2.state();
    ASSERT_TRUE(u1.step(1));
    ASSERT_TRUE(u2.step(1));
    EXPECT_EQ(u1.state()->etas, u2.state()->etas);
    EXPECT_EQ(u1.state()->concentration, u2.state()->concentration);
    EXPECT_EQ(u1.state()->chemical_potential, u2.state()->chemical_potential);
    // A fresh solver's first state must carry the same chemical potential and Phi_grain as the
    // copy taken from u2 before stepping.
    GrainChSolver v;
    ASSERT_TRUE(v.load_config(voronoi));
    EXPECT_EQ(v.state()->chemical_potential, at_zero.chemical_potential);
    EXPECT_EQ(v.state()->Phi_grain, at_zero.Phi_grain);
}

// The plugin made by create_grain_ch_solver must report exactly this name, category and
// description text.
TEST(GrainChIdentity, NameDescriptionCategory) {
    auto p = create_grain_ch_solver();
    EXPECT_EQ(p->name(), "grand_potential_grain_ch");
    EXPECT_EQ(p->category(), PluginCategory::Solver);
    EXPECT_EQ(p->description(),
              "Grain + Cahn-Hilliard solver (Ramanarayan & Abinandanan 2003) with standard/Guo2023 variants");
}

// Grain boundaries narrower than a cell collapse from the painted start cell by cell, at the well's rate
// 2*L_ac*m: the step's accuracy there binds below every other limit, the less the narrower, and not from a
// profile length of a spacing on, nor where one grain fills the grid.
TEST_F(GrainChConfig, BoundariesNarrowerThanACellLimitTheStepByTheirCollapse) {
    // Every case uses a 64 x 64 grid of side 64 (spacing 1) with Ac = kappa_c = 2, a profile of
    // sqrt(2/4) = 0.7071, above 0.57, so the composition rule passes and only the step limit
    // decides. Each refused dt sits just above the named limit and each loading dt just below it,
    // such as 0.0028 refused and 0.0025 loading against 0.002582.
    struct Case {
        const char* keys;
        const char* dt;
        const char* refused;  // the limit named, or nullptr where the step loads
    };
    // Appended to each expected limit text, so the search needs the limit's value followed
    // directly by the name of the collapse limit.
    const std::string collapse = "of this model (accuracy of the collapse of grain boundaries narrower than a cell, ";
    // m0 = 1000 with kappa_g = 2.0 reports 2.582e-6, a thousandth of the 0.002582 reported for
    // kappa_g = 0.002 with the default m0, while kappa_g = 2.0 alone loads at 0.0077. With one
    // grain, dt = 0.005 loads at settings whose twelve-grain limit is 0.002582.
    for (const Case& c : {Case{"kappa_g = 0.002\nn_grains = 12\neps = 1.5", "0.0028", "accuracy limit 0.002582 "},
                          Case{"kappa_g = 0.002\nn_grains = 12\neps = 1.5", "0.0025", nullptr},
                          Case{"kappa_g = 0.1\nn_grains = 12\neps = 1.5", "0.0058", "accuracy limit 0.005365 "},
                          Case{"kappa_g = 0.1\nn_grains = 12\neps = 1.5", "0.0053", nullptr},
                          Case{"kappa_g = 0.002\nn_grains = 12\neps = 15.0", "0.0006", "accuracy limit 0.0004989 "},
                          // A larger eps narrows what the gradient term holds: kappa_g = 0.2 relieves the
                          // limit 2.4 times where eps is 15, 4.4 times at the example's eps.
                          Case{"kappa_g = 0.2\nn_grains = 12\neps = 15.0", "0.0015", "accuracy limit 0.001186 "},
                          Case{"kappa_g = 2.0\nm0 = 1000.0\nn_grains = 12\neps = 1.5", "2.8e-6", "accuracy limit 2.582e-6 "},
                          Case{"kappa_g = 2.0\nn_grains = 12\neps = 1.5", "0.0077", nullptr},
                          Case{"kappa_g = 0.002\nn_grains = 1\neps = 1.5", "0.005", nullptr}}) {
        SCOPED_TRACE(std::string(c.keys) + " dt " + c.dt);
        const std::string text = "grid = { nx = 64, ny = 64, Lx = 64.0, Ly = 64.0 }\ntime = { dt = " + std::string(c.dt) +
                                 ", num_steps = 1 }\nAc = 2.0\nkappa_c = 2.0\nL_ac = 5.0\n" + c.keys + "\n";
        GrainChSolver s;
        const auto r = s.load_config(config_file("gch.toml", text));
        // Loading must fail exactly when the case names a limit; on a mismatch the message shows
        // "loaded" or the error text.
        ASSERT_EQ(!r, c.refused != nullptr) << (r ? std::string("loaded") : r.error().to_string());
        if (!r) {
            EXPECT_NE(r.error().to_string().find(std::string(c.refused) + collapse), std::string::npos)
                << r.error().to_string();
        }
    }
}

// The grains' relaxation limits the step's accuracy only where grains meet: one grain whole in every
// cell (Voronoi) has no boundary, and the example's model with one grain loads at a step the accuracy
// of twelve refuses (a run of it at 0.99 of the composition's limit keeps every statistic within 0.9 %
// of a fifth of the advice).
TEST_F(GrainChConfig, TheGrainsAccuracyBindsOnlyWhereGrainsMeet) {
    // Same grid and composition as the collapse test, with kappa_g = 2.0 and eps = 1.5. The
    // collapse test loads these settings with twelve grains at dt 0.0077, while here dt 0.01 is
    // refused for two or twelve grains by the relaxation limit 0.007778, and it loads with one
    // grain.
    struct Case {
        std::uint64_t n_grains;
        bool refused;
    };
    for (const Case& c : {Case{1, false}, Case{2, true}, Case{12, true}}) {
        SCOPED_TRACE(c.n_grains);
        const std::string text = "grid = { nx = 64, ny = 64, Lx = 64.0, Ly = 64.0 }\ntime = { dt = 0.01, num_steps = 1 }\n"
                                 "Ac = 2.0\nkappa_c = 2.0\nkappa_g = 2.0\nL_ac = 5.0\neps = 1.5\nn_grains = " +
                                 std::to_string(c.n_grains) + "\n";
        GrainChSolver s;
        const auto r = s.load_config(config_file("gch.toml", text));
        // EXPECT rather than ASSERT, so all three grain counts are reported in one run.
        EXPECT_EQ(!r, c.refused) << (r ? std::string("loaded") : r.error().to_string());
        if (!r) {
            EXPECT_NE(r.error().to_string().find("exceeds the accuracy limit 0.007778 of this model (accuracy of the "
                                                 "grains' relaxation"),
                      std::string::npos)
                << r.error().to_string();
        }
    }
}
