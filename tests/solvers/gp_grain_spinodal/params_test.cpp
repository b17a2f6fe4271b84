// grand_potential_grain_spinodal configuration: file road (record readers and defaults), inline road
// (keys and messages), validation, and what a failed load leaves behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "core/number_text.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::grain_spinodal;

namespace {

class GrainSpinodalConfig : public TempDirTest {
protected:
    GrainSpinodalConfig() : TempDirTest("gsp_params_") {}
    std::expected<GrainSpinodalParams, std::string> read_file(const std::string& text) {
        return read_grain_spinodal_params(config_file("gsp.toml", text));
    }

    // Reads `text` as a row of a refusal table says: with `refusal` "" the record passes; otherwise it is
    // refused with a message that holds `refusal`. Returns that message, "" where there is none to follow.
    std::string refusal_of(const std::string& text, const char* refusal) {
        const auto p = read_file(text);
        if (*refusal == '\0') {
            EXPECT_TRUE(p) << p.error();
            return "";
        }
        EXPECT_FALSE(p);
        if (p) return "";
        EXPECT_NE(p.error().find(refusal), std::string::npos) << p.error();
        return p.error();
    }
};

// The number a message writes after the last `key` in it; NaN where it holds no `key`.
double number_after(const std::string& message, const char* key) {
    const auto at = message.rfind(key);
    return at == std::string::npos ? std::nan("") : std::strtod(message.c_str() + at + std::strlen(key), nullptr);
}

Obj inline_base() {
    return Obj{{"grid", Obj{{"nx", u(8)}, {"ny", u(6)}, {"Lx", d(6.0)}}}, {"time", Obj{{"dt", d(0.005)}, {"num_steps", u(5)}}}};
}

}  // namespace

TEST_F(GrainSpinodalConfig, FileRoad) {
    auto p = read_file("[grid]\nnx = 192\nny = 176\n[time]\ndt = 0.01\nnum_steps = 10\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid, (GridParams{192, 176, 100.0, 100.0}));
    EXPECT_EQ(p->output, default_grain_spinodal_output());
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_grain_spinodal/output");
    EXPECT_EQ(p->output.prefix, "grain_spinodal");
    EXPECT_EQ(p->output.interval, 5000u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_EQ(p->n_grains, 12u);
    EXPECT_EQ(p->seed, 42u);
    EXPECT_EQ(p->num_threads, 8u);
    const double got[] = {p->kappa_grain, p->kappa_spinodal, p->m, p->Va, p->gamma, p->L_ac, p->interface_width,
                          p->eps, p->mobility, p->diffusivity, p->c_alpha, p->c_beta, p->noise_factor};
    const double want[] = {1.0, 1.0, 1.5, 1.0, 1.5, 0.1, 2.0, 1.0, 0.5, 10.0, 0.2, 0.8, 0.02};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << i;

    // Output forms, keys in other letter case, values read and failures (always after the prefix).
    auto q = read_file("grid = [4, 4, 4.0, 4.0]\ntime = [0.1, 1]\noutput = ['o', 'pre']\nva = 3.0\nEPS = 5.0\nVa = 2\n");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->output.directory, "o");
    EXPECT_EQ(q->output.prefix, "pre");
    EXPECT_EQ(q->output.interval, 5000u);
    EXPECT_EQ(q->eps, 1.0);
    EXPECT_EQ(q->Va, 2.0);
    q = read_file("grid = [4, 4, 4.0, 4.0]\ntime = [0.1, 1]\noutput = { interval = 100 }\n");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->output.interval, 100u);
    EXPECT_EQ(q->output.stats_interval, 1000u);
    EXPECT_TRUE(q->output.save_vtk && q->output.save_csv);

    const std::string ok = "grid = [4, 4]\ntime = [0.1, 1]\n";
    const std::pair<std::string, std::string> failures[] = {
        {"time = [0.1, 1]\n", "missing field `grid`"},
        {"grid = [4]\ntime = [0.1, 1]\n", "invalid length 1, expected struct GridParams with 4 elements"},
        {ok + "n_grains = -1\n", "invalid value: integer `-1`"},
        {ok + "n_grains = 2.5\n", "invalid type: floating point `2.5`"},
        {"grid = [0, 4]\ntime = [0.0, 1]\n", "Grid dimensions must be positive"},
        {ok + "kappa_spinodal = -1.0\n", "kappa values must be positive"},
        {ok + "eps = 0\n", "epsilon must be positive"},
        {ok + "seed = 1\nseed = 1\n", "seed"},  // refused by the TOML parser
        // Values the model cannot compute with.
        {"grid = [4, 4, 0.0]\ntime = [0.1, 1]\n", "Grid Lx must be positive"},
        {"grid = { nx = 4, ny = 4, Ly = -2.0 }\ntime = [0.1, 1]\n", "Grid Ly must be positive"},
        {"grid = { nx = 4, ny = 4, Lx = inf }\ntime = [0.1, 1]\n", "Grid Lx must be finite"},
        {"grid = [4, 4]\ntime = [nan, 1]\n", "dt must be finite"},
        {ok + "diffusivity = inf\n", "diffusivity must be finite"},
        {ok + "gamma = -inf\nc_beta = nan\n", "gamma must be finite"},
        {ok + "L_ac = nan\n", "L_ac must be finite"},
        // No grain holds against the others at gamma <= 0.5.
        {ok + "gamma = 0.5\n", "gamma must be above 0.5, got 0.5: at or below it no grain holds against the other "
                               "order parameters (the bulk energy's curvature m*(2*gamma - 1) in them"},
        {ok + "gamma = 0.3\n", "gamma must be above 0.5, got 0.3"},
    };
    for (const auto& [text, cause] : failures) {
        auto r = read_file(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().rfind("Failed to load config file: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(cause), std::string::npos) << r.error();
    }
}

TEST_F(GrainSpinodalConfig, ArrayFormOfTheWholeRecord) {
    // The record read from an array: grid and time are enough; a grid alone is too short.
    auto doc = tessalume::core::parse_toml_text("r = [[4, 4], [0.1, 2]]\ns = [[4, 4]]\n", "x.toml");
    ASSERT_TRUE(doc);
    const auto& root = doc->root;
    auto full = GrainSpinodalParams::toml_record().read(*root.get("r"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->grid.nx, 4u);
    EXPECT_EQ(full->time.num_steps, 2u);
    EXPECT_EQ(full->output, default_grain_spinodal_output());
    auto shorter = GrainSpinodalParams::toml_record().read(*root.get("s"));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().message, "invalid length 1, expected struct GrainSpinodalParams with 19 elements");
}

TEST_F(GrainSpinodalConfig, InlineRoad) {
    const Obj base = inline_base();
    auto with = [](Obj o, const std::string& key, ConfigValue v) {
        o[key] = std::move(v);
        return o;
    };
    const std::pair<ConfigValue, const char*> failures[] = {
        {Obj{}, "Missing 'grid' configuration"},
        {d(1.0), "Missing 'grid' configuration"},
        {Obj{{"grid", Obj{}}}, "Missing 'time' configuration"},
        {with(base, "grid", Obj{{"nx", d(64.0)}, {"ny", u(4)}}), "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {with(base, "grid", Obj{{"nx", ConfigValue::signed_int(-64)}, {"ny", u(4)}}),
         "'grid.nx' is the integer -64, not an integer of at least 1"},
        {with(base, "grid", Obj{{"nx", u(64)}}), "Missing 'grid.ny'"},
        {with(base, "time", Obj{{"dt", d(0.1)}}), "Missing 'time.num_steps'"},
        {with(base, "time", u(1)), "Missing 'time.dt'"},
        {with(base, "grid", Obj{{"nx", u(0)}, {"ny", u(4)}}), "Grid dimensions must be positive"},
        {with(base, "eps", d(0.0)), "epsilon must be positive"},
        {with(with(base, "n_grains", u(49)), "eps", d(0.0)),
         "n_grains = 49 exceeds the 48 grains that a 8 x 6 x 1 grid holds (one point each)"},
    };
    for (const auto& [config, message] : failures) {
        auto p = read_grain_spinodal_params(config);
        ASSERT_FALSE(p) << message;
        EXPECT_EQ(p.error(), message);
    }

    Obj c = base;
    c["grid"] = Obj{{"nx", u(8)}, {"ny", u(6)}, {"Lx", u(5)}, {"Ly", d(80.0)}};
    c["time"] = Obj{{"dt", u(1)}, {"num_steps", u(3)}};
    c["config_file"] = u(7);
    c["n_grains"] = d(3.0);
    c["seed"] = ConfigValue::signed_int(-1);
    for (const char* key : {"kappa_grain", "kappa_spinodal", "gamma", "L_ac", "eps", "mobility", "diffusivity",
                            "interface_width", "m", "Va", "c_alpha", "c_beta", "noise_factor"}) {
        c[key] = d(0.75);
    }
    c["num_threads"] = u(2);
    c["output_directory"] = ConfigValue("o");
    c["output_interval"] = u(0);
    c["stats_interval"] = u(9);
    auto p = read_grain_spinodal_params(c);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid, (GridParams{8, 6, 5.0, 5.0}));
    EXPECT_EQ(p->time.dt, 1.0);
    EXPECT_EQ(p->n_grains, 12u);
    EXPECT_EQ(p->seed, 42u);
    for (double v : {p->kappa_grain, p->kappa_spinodal, p->gamma, p->L_ac, p->eps, p->mobility, p->diffusivity,
                     p->interface_width})
        EXPECT_EQ(v, 0.75);
    // Not read on this road.
    EXPECT_EQ(p->m, 1.5);
    EXPECT_EQ(p->Va, 1.0);
    EXPECT_EQ(p->c_alpha, 0.2);
    EXPECT_EQ(p->c_beta, 0.8);
    EXPECT_EQ(p->noise_factor, 0.02);
    EXPECT_EQ(p->num_threads, 8u);
    EXPECT_EQ(p->output.directory, "o");
    EXPECT_EQ(p->output.prefix, "grain_spinodal");
    EXPECT_EQ(p->output.interval, 0u);
    EXPECT_EQ(p->output.stats_interval, 9u);

    c["n_grains"] = u(48);  // one grain on every point of the 8 x 6 grid
    EXPECT_EQ(read_grain_spinodal_params(c)->n_grains, 48u);
    c["kappa_spinodal"] = d(300.0);  // an eta_spinodal profile the default 100 x 100 box carries
    c["grid"] = Obj{{"nx", u(8)}, {"ny", u(6)}, {"Lx", ConfigValue("50")}};
    EXPECT_EQ(read_grain_spinodal_params(c)->grid, (GridParams{8, 6, 100.0, 100.0}));
}

TEST_F(GrainSpinodalConfig, LoadKeepsOrReplacesTheState) {
    GrainSpinodalSolver s;
    EXPECT_EQ(s.load_config(Obj{}).error().to_string(), "Other error: Configuration error: Missing 'grid' configuration");
    EXPECT_FALSE(s.state());
    ASSERT_TRUE(s.load_config(inline_base()));
    Obj other = inline_base();
    other["seed"] = u(5);
    ASSERT_TRUE(s.step());
    const auto stepped = s.state()->mu;
    Obj bad = inline_base();
    bad["L_ac"] = d(-1.0);
    EXPECT_EQ(s.load_config(bad).error().to_string(), "Other error: Configuration error: L_ac must be positive");
    EXPECT_EQ(s.state()->mu, stepped);
    // A grid whose arrays cannot be addressed is refused before anything is built.
    bad = inline_base();
    bad["grid"] = Obj{{"nx", u(1ull << 32)}, {"ny", u(1ull << 32)}};
    EXPECT_EQ(s.load_config(bad).error().to_string(),
              "Other error: Configuration error: Not enough memory for a grid of 4294967296 x 4294967296 x 1 points");
    EXPECT_EQ(s.state()->mu, stepped);
    // Va enters no equation of the model but is a molar volume all the same.
    s.params_for_testing()->Va = std::nan("");
    EXPECT_EQ(s.params()->validate().value_or("(valid)"), "Va must be finite, got NaN");
    ASSERT_TRUE(s.load_config(other));
    EXPECT_EQ(s.params()->seed, 5u);
    EXPECT_EQ(s.current_step(), 0u);

    auto plugin = create_grain_spinodal_solver();
    EXPECT_EQ(plugin->name(), "grand_potential_grain_spinodal");
    EXPECT_EQ(plugin->category(), PluginCategory::Solver);
    EXPECT_EQ(plugin->description(),
              "Multi-grain + spinodal decomposition grand potential solver (2D, periodic BC, Voronoi init)");
}

// A load keeps the start's grains as their seeds and builds their arrays at the first use of the state:
// what is built is the start of the last load that succeeded, value for value, whatever loads came
// between, and the grains of an earlier load never stand in for it.
TEST_F(GrainSpinodalConfig, GrainsAreBuiltFromTheLastLoad) {
    const auto start_of = [](const GrainSpinodalSolver& s) { return init_grain_spinodal_state(*s.params()); };
    const auto same = [](const GrainSpinodalState& a, const GrainSpinodalState& b) {
        return a.etas == b.etas && a.eta_spinodal == b.eta_spinodal && a.mu == b.mu &&
               a.concentration == b.concentration;
    };
    Obj first = inline_base();
    first["n_grains"] = u(7);
    Obj second = first;
    second["seed"] = u(5);
    second["n_grains"] = u(4);
    Obj bad = first;
    bad["L_ac"] = d(-1.0);

    GrainSpinodalSolver s;
    ASSERT_TRUE(s.load_config(first));
    ASSERT_FALSE(s.load_config(bad));
    EXPECT_TRUE(same(*s.state(), start_of(s)));

    GrainSpinodalSolver t;
    ASSERT_TRUE(t.load_config(first));
    ASSERT_TRUE(t.load_config(second));
    ASSERT_FALSE(t.load_config(bad));
    EXPECT_EQ(t.state()->etas.size(), 4u);
    EXPECT_TRUE(same(*t.state(), start_of(t)));

    // A step from a state not yet built steps the built start.
    GrainSpinodalSolver u1, u2;
    ASSERT_TRUE(u1.load_config(second));
    ASSERT_TRUE(u2.load_config(second));
    (void)u2.state();
    ASSERT_TRUE(u1.step());
    ASSERT_TRUE(u2.step());
    EXPECT_TRUE(same(*u1.state(), *u2.state()));
}

// An eta_spinodal profile sqrt(kappa_spinodal/(2*m)) under half the coarser grid spacing is refused,
// naming both keys and a value of each that holds; each value, set alone, passes. The example's profile,
// 0.577 spacings, and one at half a spacing pass.
TEST_F(GrainSpinodalConfig, NarrowSpinodalProfileIsRefused) {
    struct Case {
        const char* grid;
        double kappa_spinodal, m;
        const char* refusal;  // "" where the record passes
    };
    const auto text = [](const char* grid, double kappa_spinodal, double m) {
        return std::string("grid = ") + grid + "\ntime = [0.01, 2000]\nkappa_spinodal = " +
               std::to_string(kappa_spinodal) + "\nm = " + std::to_string(m) + "\n";
    };
    const char* example = "[96, 96, 96.0, 96.0]";
    for (const Case& c :
         {Case{example, 0.1, 1.5,
               "kappa_spinodal = 0.1 and m = 1.5 set a phase profile length sqrt(kappa_spinodal/(2*m)) = "
               "0.1826, under 0.5 of the grid spacing 1: interfaces this narrow lock to the grid and move with dt; "
               "raise kappa_spinodal or lower m to a length of at least 0.5 (kappa_spinodal >= 0.75 or "
               "m <= 0.2), or refine the grid"},
          Case{example, 1.0, 15.0, "kappa_spinodal = 1 and m = 15 set a phase profile length"},
          Case{"[32, 32, 100.0, 100.0]", 1.0, 1.5, "of the grid spacing 3.125: interfaces this narrow"},
          Case{"[96, 64, 96.0, 100.0]", 1.0, 1.5, "of the grid spacing 1.562: interfaces this narrow"},
          Case{example, 1.0, 1.5, ""}, Case{example, 0.75, 1.5, ""}, Case{example, 1.0, 2.0, ""}}) {
        SCOPED_TRACE(text(c.grid, c.kappa_spinodal, c.m));
        const std::string refused = refusal_of(text(c.grid, c.kappa_spinodal, c.m), c.refusal);
        if (refused.empty()) continue;
        const auto raised = read_file(text(c.grid, number_after(refused, "kappa_spinodal >= "), c.m));
        EXPECT_TRUE(raised) << raised.error();
        const auto lowered = read_file(text(c.grid, c.kappa_spinodal, number_after(refused, "m <= ")));
        EXPECT_TRUE(lowered) << lowered.error();
    }
}

// A start whose noise puts the composition farther from c_mid than a mole fraction lies is refused, naming
// eps and noise_factor with a value of each that, alone, starts it within; a start that reaches just
// within passes, and a dilute one (c_mid near 0) may reach below 0. Below the eps that keeps the
// composition where grains meet within reach (junction_eps, which grows with L_ac and gamma and as
// 1/diffusivity), a smaller noise alone leaves the run to run away there: the refusal names the larger
// of the two eps, with the noise it needs where no eps alone starts the composition within.
TEST_F(GrainSpinodalConfig, StartCompositionBeyondTheFractionsIsRefused) {
    struct Case {
        double eps, noise_factor, c_alpha, c_beta;
        const char* refusal;  // "" where the record passes
        const char* keys = "";
    };
    const auto text = [](double eps, double noise, double c_alpha, double c_beta, const char* keys) {
        return "grid = [96, 96, 96.0, 96.0]\ntime = [0.001, 2000]\neps = " + core::format_as_written(eps) +
               "\nnoise_factor = " + core::format_as_written(noise) + "\nc_alpha = " + core::format_as_written(c_alpha) +
               "\nc_beta = " + core::format_as_written(c_beta) + "\n" + keys;
    };
    for (const Case& c :
         {Case{0.001, 0.02, 0.2, 0.8,
               "eps = 0.001 with noise_factor = 0.02 starts the composition within [-1.502, 2.502], farther from "
               "c_mid = 0.5 than a mole fraction lies (0.5), where the grains' exchange with mu outgrows the step's "
               "limits; eps = 0.004018 or more, or noise_factor = 0.004995 or less, starts it within 0.5 of c_mid"},
          Case{0.001, 0.02, 0.2, 0.8, "limits; eps = 0.4204 or more starts it within 0.5 of c_mid and keeps it there "
               "where grains meet", "gamma = 15.0\nL_ac = 1.0\n"},
          Case{0.001, 0.02, 0.2, 0.8, "limits; eps = 0.01329 or more starts", "gamma = 15.0\n"},
          // A slow mu needs more: the eps grows as 1/diffusivity.
          Case{0.001, 0.02, 0.2, 0.8, "limits; eps = 0.02659 or more starts", "gamma = 15.0\ndiffusivity = 5.0\n"},
          // Broad boundaries: no eps is known to keep the junctions, and the start's rule alone names them.
          Case{0.001, 0.02, 0.2, 0.8, "limits; eps = 0.004018 or more, or noise_factor = 0.004995 or less, starts it "
               "within 0.5 of c_mid", "kappa_grain = 3.0\n"},
          Case{0.0025, 0.02, 0.2, 0.8, "within [-0.3018, 1.302], farther from c_mid = 0.5"},
          // Just past the farthest a mole fraction lies, on either side of c_mid.
          Case{0.004, 0.02, 0.2, 0.8,
               "within [-0.0018, 1.002], farther from c_mid = 0.5 than a mole fraction lies (0.5), where the grains' "
               "exchange with mu outgrows the step's limits; eps = 0.004018 or more, or noise_factor = 0.01992 or "
               "less, starts"},
          Case{1e-6, 0.02, 0.2, 0.8, "eps = 0.004018 or more starts it within 0.5 of c_mid and keeps"},
          Case{1e-300, 0.02, 0.2, 0.8, "eps = 0.004018 or more starts"},
          // The noise of eta_spinodal alone reaches past a mole fraction, and eps is below the junctions':
          // both are named, to be taken together.
          Case{1e-4, 10.0, 0.0, 1.0, "limits; eps = 0.0002107 or more with noise_factor = 0.001052 or less, starts it "
               "within 0.5 of c_mid and keeps it there where grains meet"},
          // The noise of eta_spinodal alone, h(1) - 1/2 of the gap, may leave only noise_factor; the sign kept.
          Case{1.0, 10.0, 0.2, 0.8, "eps = 5.005 or more, or noise_factor = 2.631 or less"},
          Case{1.0, -10.0, 0.2, 0.8, "or noise_factor = -2.631 or more"},
          Case{1.0, 10.0, 0.0, 1.0, "limits; noise_factor = 2 or less, starts it within 0.5 of c_mid"},
          // Compositions near an end leave room up to the other: c_mid = 0.0005.
          Case{0.001, 0.02, 0.0002, 0.0008, "(0.9995), where"},
          Case{0.002, 0.02, 0.0002, 0.0008, "within [-0.9995, 1.001], farther from c_mid = 0.0005 than a mole "
                                            "fraction lies (0.9995), where"},
          Case{0.0021, 0.02, 0.0002, 0.0008, ""}, Case{1.0, 0.02, 0.0002, 0.0008, ""},
          Case{0.004018, 0.02, 0.2, 0.8, ""}, Case{1e-300, 0.0, 0.2, 0.8, ""}}) {
        SCOPED_TRACE(text(c.eps, c.noise_factor, c.c_alpha, c.c_beta, c.keys));
        const std::string refused = refusal_of(text(c.eps, c.noise_factor, c.c_alpha, c.c_beta, c.keys), c.refusal);
        if (refused.empty()) continue;
        const double eps = number_after(refused, "; eps = ");
        const double noise = number_after(refused, "noise_factor = ");
        // Each value named alone loads; the pair named together loads together.
        if (refused.find(" or more with noise_factor = ") != std::string::npos) {
            const auto held = read_file(text(eps, noise, c.c_alpha, c.c_beta, c.keys));
            EXPECT_TRUE(held) << held.error();
            continue;
        }
        if (!std::isnan(eps)) {
            const auto held = read_file(text(eps, c.noise_factor, c.c_alpha, c.c_beta, c.keys));
            EXPECT_TRUE(held) << held.error();
        }
        if (refused.find("or noise_factor = ") != std::string::npos) {
            const auto held = read_file(text(c.eps, noise, c.c_alpha, c.c_beta, c.keys));
            EXPECT_TRUE(held) << held.error();
        }
    }
}
