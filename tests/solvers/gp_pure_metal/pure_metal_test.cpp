// The pure-metal oxidation solver: its configuration record and both roads, the initial state with
// the Wagner layer and the gas zone, the kernels, the writers and the console run loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/panic.hpp"
#include "core/toml_value.hpp"
#include "solvers/grand_potential/common/oxide/content_balance.hpp"
#include "solvers/grand_potential/common/oxide/start_advice.hpp"
#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"
#include "tests/support/oxide_test_support.hpp"

namespace tessalume::gp_pure_metal {
namespace {

using namespace gp_oxide_test;

core::ReadResult<PureMetalParams> read_text(const std::string& text) { return gp_oxide_test::read_record<PureMetalParams>(text); }

class PureMetalTest : public gp_oxide_test::SolverFileTest {
protected:
    PureMetalTest() : SolverFileTest("gp_pure_metal_") {}
};

// ---------------------------------------------------------------------------------------------------------
// Configuration

TEST(PureMetalParamsTest, DefaultsAndNestedRecords) {
    const PureMetalParams p = *read_text(kGridTime);
    EXPECT_EQ(p.w, 1e9);
    EXPECT_EQ(p.kappa, 3.54e-8);
    EXPECT_EQ(p.L_xi, 0.001);
    EXPECT_TRUE(p.use_staggered);
    EXPECT_EQ(p.reaction_substeps, 2u);
    EXPECT_EQ(p.dt_min, 1e-12);
    EXPECT_EQ(p.chi_min, 1.0);
    EXPECT_EQ(p.cO_eq_metal, 1e-12);
    EXPECT_EQ(p.mu_oxide_const, -0.35);
    EXPECT_FALSE(p.wagner_1d_mode);
    EXPECT_EQ(p.initial, (InitialParams{1e-6, 0.005, 2.0, 0.0}));
    const OutputParams d{".cases/pure_metal_oxidation/output", "pure_metal", 1000, 100, true, false};
    EXPECT_EQ(p.output, d);
    EXPECT_EQ(p.validate(), std::nullopt);

    EXPECT_EQ(read_text(std::string(kGridTime) + "[output]\n")->output, d);
    EXPECT_EQ(read_text(std::string("output = []\n") + kGridTime)->output, d);
    OutputParams fifty = d;
    fifty.interval = 50;
    EXPECT_EQ(read_text(std::string("output = { interval = 50, unknown = [1] }\n") + kGridTime)->output, fifty);
    EXPECT_EQ(read_text(std::string("initial = [1e-5, 0.005, 2.0, 0.0, 9.0]\n") + kGridTime)->initial,
              (InitialParams{1e-5, 0.005, 2.0, 0.0}));
    EXPECT_EQ(read_text(std::string("w = 1000000000\n") + kGridTime)->w, 1e9);

    const struct {
        std::string text;
        const char* message;
    } errors[] = {
        {"w = 1.0\n", "missing field `grid`"},
        {"[grid]\nnx = 4\nny = 4\nLx = 4.0\nLy = 4.0\n", "missing field `time`"},
        {std::string("reaction_substeps = 2.0\n") + kGridTime, "invalid type: floating point `2.0`, expected an unsigned 64-bit integer"},
        {std::string("reaction_substeps = -1\n") + kGridTime, "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {std::string("output = { save_vtk = \"true\" }\n") + kGridTime, "invalid type: string \"true\", expected a boolean"},
        {std::string("initial = 1.5\n") + kGridTime, "invalid type: floating point `1.5`, expected struct InitialParams"},
    };
    for (const auto& e : errors) {
        auto r = read_text(e.text);
        ASSERT_FALSE(r) << e.text;
        EXPECT_EQ(r.error().message, e.message);
    }
}

TEST(PureMetalParamsTest, ValidationRulesInOrder) {
    const std::string base = kGridTime;
    const struct {
        const char* extra;
        const char* message;
    } cases[] = {
        {"chi_min = 0.0\n", nullptr},
        {"w = nan\n", "w must be finite, got NaN"},
        {"cM_oxide = inf\n", "cM_oxide must be finite, got inf"},
        {"initial = { cO_surface = nan }\n", "initial.cO_surface must be finite, got NaN"},
        {"D_O_metal_prefactor = nan\n", nullptr},
        {"use_temperature_dependence = true\nD_O_metal_prefactor = nan\n", "D_O_metal_prefactor must be finite, got NaN"},
        {"grid = { nx = 64, ny = 32, Lx = -64.0, Ly = 32.0 }\n", "grid.Lx must be positive and finite, got -64"},
        {"grid = { nx = 2, ny = 1, Lx = 2.0, Ly = 1.0 }\n", "Grid dimensions nx and ny must be at least 2"},
        {"chi_min = -0.1\n", "chi_min must be non-negative, got -0.1"},
        {"chi_min = -1.0\nVm = 0.0\n", "chi_min must be non-negative, got -1"},
        {"Vm = 0.0\ncO_eq_metal = 0.0\n", "Vm (molar volume) must be positive, got 0"},
        {"cO_eq_metal = 0.0\nepsilon = 5.0\n",
         "cO_eq_metal must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12."},
        {"L_xi = 0.0\n", "L_xi must be positive, got 0"},
        {"k_oxide = -1.0\n", "k_oxide must be positive, got -1"},
        // The planar layer's width where the layer is used; contents are mole fractions.
        {"wagner_1d_mode = true\noxide_layer_width = nan\n", "oxide_layer_width must be finite, got NaN"},
        {"wagner_1d_mode = true\noxide_layer_width = inf\n", "oxide_layer_width must be finite, got inf"},
        {"wagner_1d_mode = true\noxide_layer_width = -1.0\n", "oxide_layer_width must be non-negative, got -1"},
        {"wagner_1d_mode = true\noxide_layer_width = 0.0\n", nullptr},
        {"oxide_layer_width = -1.0\n", nullptr},
        {"cO_oxide = 1.5\n", "cO_oxide must lie in [0, 1], got 1.5"},
        // An oxide layer that holds no more oxygen than the metal it grows into, at either potential.
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\ncO_oxide = -0.0\n", "cO_oxide = 0 gives the oxide layer no more oxygen than the metal it grows into: cO_oxide + mu_O/k_oxide = 0.002233 where the metal holds initial.cO_surface = 0.005 (mu_O = 22.33): its content then falls below 0 at any time step. cO_oxide = 0.00277 or more holds"},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\ncO_oxide = 1e-300\n", "cO_oxide = 1e-300 gives the oxide layer no more oxygen than the metal it grows into: cO_oxide + mu_O/k_oxide = 0.002233 where the metal holds initial.cO_surface = 0.005 (mu_O = 22.33): its content then falls below 0 at any time step. cO_oxide = 0.00277 or more holds"},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\ncO_oxide = 1e-300\ninitial = { cO_initial = 0.5, cO_surface = 1e-6 }\n", "cO_oxide = 1e-300 gives the oxide layer no more oxygen than the metal it grows into: cO_oxide + mu_O/k_oxide = 0.002694 where the metal holds initial.cO_initial = 0.5 (mu_O = 26.94): its content then falls below 0 at any time step. cO_oxide = 0.4979 or more holds"},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\ncO_oxide = 0.00277\n", nullptr},
        {"cO_oxide = 0.0\n", nullptr},
        {"initial = { cO_initial = -1.0 }\n", "initial.cO_initial must lie in [0, 1], got -1"},
        // A start content the model cannot hold names the nearest value that loads: of the key whose
        // potential gives it, else of cO_eq_metal, which moves both potentials.
        {"initial = { cO_initial = 1e-6 }\nchi_min = 0.01\ncO_eq_metal = 0.001\n", "The metal's initial oxygen c + chi_min*mu_O = -0.06908 is negative at mu_O = epsilon*ln(c/cO_eq_metal) = -6.908; set by c = initial.cO_initial = 1e-6, cO_eq_metal = 0.001, epsilon = 1, chi_min = 0.01; nearest that loads: initial.cO_initial = 0.0009128"},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nk_oxide = 10.0\nchi_min = 0.01\ncO_eq_metal = 1e-6\n"
         "initial = { cO_initial = 0.001, cO_surface = 0.0073890560989306506 }\n", "The oxide layer's initial oxygen cO_oxide + mu_O/k_oxide = 1.291 lies outside [0, 1] at mu_O = epsilon*ln(c/cO_eq_metal) = 6.908; set by c = initial.cO_initial = 0.001, cO_eq_metal = 1e-6, epsilon = 1, k_oxide = 10, cO_oxide = 0.6; nearest that loads: cO_eq_metal = 0.0001947, with dt <= 0.002282"},
        // A layer whose range of potentials (k_oxide wide) is narrower than the starts' span is advised
        // k_oxide first: a start potential at the edge of so narrow a range loads, but the layer's
        // content leaves [0, 1] as the start's interface settles. The value named loads without a
        // warning of its totals or its step, so the step it takes is named with it, before any start
        // value is tried.
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nk_oxide = 0.01\nchi_min = 0.01\ncO_eq_metal = 0.001\n"
         "initial = { cO_initial = 0.001, cO_surface = 0.0073890560989306506 }\n", "The oxide layer's initial oxygen cO_oxide + mu_O/k_oxide = 200.6 lies outside [0, 1] at mu_O = epsilon*ln(c/cO_eq_metal) = 2; set by c = initial.cO_surface = 0.007389, cO_eq_metal = 0.001, epsilon = 1, k_oxide = 0.01, cO_oxide = 0.6; nearest that loads: k_oxide = 5.264, with dt <= 0.003761"},
        // The bound nearest to the start refused is advised, not the seed cO_eq_metal just past it.
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nk_oxide = 0.01\ncO_oxide = 0.01\n"
         "cO_eq_metal = 1e-6\ninitial = { cO_initial = 0.9, cO_surface = 1e-6 }\n", "The oxide layer's initial oxygen cO_oxide + mu_O/k_oxide = 1371 lies outside [0, 1] at mu_O = epsilon*ln(c/cO_eq_metal) = 13.71; set by c = initial.cO_initial = 0.9, cO_eq_metal = 1e-6, epsilon = 1, k_oxide = 0.01, cO_oxide = 0.01; nearest that loads: initial.cO_initial = 1.009e-6"},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nk_oxide = 0.01\ncO_oxide = 0.01\n"
         "cO_eq_metal = 1e-6\ninitial = { cO_initial = 1.009e-6, cO_surface = 1e-6 }\n", nullptr},
        // c/cO_eq_metal beyond the largest double puts mu_O at inf, which chi_min = 0 counts as 0*inf.
        {"initial = { cO_initial = 0.5 }\nchi_min = 0.0\ncO_eq_metal = 1e-310\n", "The metal's initial oxygen c + chi_min*mu_O = NaN is not finite at mu_O = epsilon*ln(c/cO_eq_metal) = inf; set by c = initial.cO_initial = 0.5, cO_eq_metal = 1e-310, epsilon = 1, chi_min = 0; nearest that loads: initial.cO_initial = 0.01797"},
        {"initial = { cO_initial = 0.01797 }\nchi_min = 0.0\ncO_eq_metal = 1e-310\n", nullptr},
        // The values advised load.
        {"initial = { cO_initial = 0.0009128 }\nchi_min = 0.01\ncO_eq_metal = 0.001\n", nullptr},
        {"w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nk_oxide = 10.0\nchi_min = 0.01\n"
         "cO_eq_metal = 0.0001947\ninitial = { cO_initial = 0.001, cO_surface = 0.0073890560989306506 }\n", nullptr},
        {"mu_oxide_const = -1.0\n", nullptr},
    };
    for (const auto& c : cases) {
        const std::string text = c.extra[0] == 'g' ? c.extra + std::string("time = { dt = 0.01, num_steps = 10 }\n") : c.extra + base;
        const auto bad = read_text(text)->validate();
        EXPECT_EQ(bad, c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.extra;
    }
    PureMetalParams p = *read_text(base);
    p.grid.ny = 0;
    p.time.dt = 0.0;
    EXPECT_EQ(p.validate(), std::optional<std::string>("Grid dimensions must be positive"));
}

// A start refused with a value and the dt it loads with: the record with both loads, and its totals
// and step lie within what the load takes without a warning.
TEST(PureMetalParamsTest, AStartAdvisedWithItsStepLoadsWithBoth) {
    const std::string layer = "w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\nchi_min = 0.01\n"
                              "initial = { cO_initial = 0.001, cO_surface = 0.0073890560989306506 }\n";
    for (const char* extra : {"k_oxide = 10.0\ncO_eq_metal = 1e-6\n", "k_oxide = 0.01\ncO_eq_metal = 0.001\n"}) {
        PureMetalParams p = *read_text(std::string(extra) + layer + kGridTime);
        const std::optional<std::string> refused = p.validate();
        ASSERT_TRUE(refused) << extra;
        const std::size_t at = refused->find("; nearest that loads: "), with = refused->find(", with dt <= ");
        ASSERT_NE(with, std::string::npos) << *refused;
        const std::string named = refused->substr(at + 22, with - at - 22);
        const std::string key = named.substr(0, named.find(" = "));
        const double value = std::stod(named.substr(key.size() + 3));
        (key == "k_oxide" ? p.k_oxide : p.cO_eq_metal) = value;
        p.time.dt = std::stod(refused->substr(with + 13));
        EXPECT_EQ(p.validate(), std::nullopt) << *refused;
        EXPECT_TRUE(core::within_every_limit(p.time.dt, step_limits(p))) << *refused;
    }
}

// A layer that neither start potential favours (the surface 0.3 below the metal at the oxide's own
// potential) dissolves, and the oxygen its last cells hand back as they collapse raises the potential
// where it meets the metal by what the run shows (measured with a wide layer range): faster with a
// quicker xi or a slower metal. The k_oxide named holds that rise within the layer's content, where
// the least that loads (0.505) fails as the layer vanishes, and loads with its step.
TEST(PureMetalParamsTest, ADissolvingLayerIsAdvisedARangeThatHoldsItsCollapse) {
    const struct {
        const char* rates;  // L_xi, M_O_metal
        double measured;    // the rise of mu_O where the layer meets the metal as it vanishes
    } cases[] = {
        {"L_xi = 1.0\nM_O_metal = 0.1\n", 0.33},
        {"L_xi = 10.0\nM_O_metal = 0.1\n", 0.87},
        {"L_xi = 1.0\nM_O_metal = 0.01\n", 0.85},
    };
    for (const auto& c : cases) {
        PureMetalParams p = *read_text(std::string(c.rates) +
                                       "w = 1.0\nkappa = 2.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
                                       "k_oxide = 0.01\nchi_min = 0.001\ncO_eq_metal = 0.001\nM_O_oxide = 0.1\nVm = 1.0\n"
                                       "mu_oxide_const = 0.0\n"
                                       "initial = { cO_initial = 0.001, cO_surface = 0.0007389056098930651 }\n"
                                       "[grid]\nnx = 100\nny = 4\nLx = 100.0\nLy = 4.0\n"
                                       "[time]\ndt = 0.02\nnum_steps = 25000\n");
        const std::optional<std::string> refused = p.validate();
        ASSERT_TRUE(refused) << c.rates;
        const std::size_t at = refused->find("; nearest that loads: k_oxide = ");
        ASSERT_NE(at, std::string::npos) << *refused;
        const double k = std::stod(refused->substr(at + 32));
        EXPECT_LE(p.cO_oxide + c.measured / k, 1.0) << *refused;
        p.k_oxide = k;
        const std::size_t with = refused->find(", with dt <= ");
        if (with != std::string::npos) p.time.dt = std::stod(refused->substr(with + 13));
        EXPECT_EQ(p.validate(), std::nullopt) << *refused;
    }
}

// The metal's least oxygen bounds its step (an estimate) through the susceptibility c/epsilon + chi_min
// there: 0.6 of the content of the lowest potential the start holds, or of the lower potential where the
// oxide's grand potential meets the metal's, down to which a favoured oxide draws it; where they do not
// meet, none. Against the metal's limit at its initial content 0.001 (susceptibility 0.0011).
TEST(PureMetalParamsTest, TheMetalsLeastOxygenIsWhatTheOxideLeavesIt) {
    const struct {
        const char* constant;  // mu_oxide_const
        const char* surface;   // initial.cO_surface
        double least;          // the metal's least content
    } cases[] = {
        {"0.0", "0.0073890560989306506", 0.0006},          // the start's potential is the oxide's own
        {"35.0", "0.0073890560989306506", 0.0006},         // the oxide dissolves: the start's potential
        {"-0.1", "0.0073890560989306506", 0.0005065},      // the two meet at mu_O = -0.1693
        {"-5.0", "0.0073890560989306506", 0.0},            // never: the oxide takes it all
        {"0.0", "0.0002", 0.00012},                        // a surface below the metal
    };
    for (const auto& c : cases) {
        const std::string text =
            std::string("mu_oxide_const = ") + c.constant +
            "\nw = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 1e-4\n"
            "cO_eq_metal = 0.001\nM_O_metal = 0.1\nM_O_oxide = 0.1\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
            "[initial]\ncO_initial = 0.001\ncO_surface = " + c.surface +
            "\n[grid]\nnx = 100\nny = 4\nLx = 100.0\nLy = 4.0\n[time]\ndt = 0.001\nnum_steps = 1\n";
        const PureMetalParams p = *read_text(text);
        double metal = 0.0, least = 0.0;
        for (const core::StepLimit& l : step_limits(p)) {
            if (l.term.starts_with("diffusion of mu_O in the metal, ")) metal = l.limit;
            if (l.term.find("diffusion of mu_O in the metal at its least oxygen") != std::string::npos) least = l.limit;
        }
        ASSERT_GT(metal, 0.0) << c.constant << " " << c.surface;
        EXPECT_NEAR(least / metal, (c.least + 1e-4) / 0.0011, 1e-4) << c.constant << " " << c.surface;
    }
}

// A layer whose grand potential lies above the metal's at the start's potential dissolves at up to
// L_xi (omega_oxide - omega_metal) 15/8 / Vm (here 35 * 15/8 at mu_O = 0): the step is refused beyond
// 0.1 over that rate. A layer pulled to grow sets no such limit.
TEST_F(PureMetalTest, ALayerThatDissolvesBoundsTheStep) {
    const double rate = 35.0 * 1.875;
    const struct {
        const char* constant;
        double dt;
        bool refused;
    } cases[] = {
        {"mu_oxide_const = 35.0\n", 0.1 / rate * 0.999, false},
        {"mu_oxide_const = 35.0\n", 0.1 / rate * 1.001, true},
        {"mu_oxide_const = -35.0\n", 0.1 / rate * 1.001, false},
    };
    for (const auto& c : cases) {
        const std::string text =
            std::string(c.constant) +
            "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\ncO_eq_metal = 0.001\n"
            "M_O_metal = 0.1\nM_O_oxide = 0.1\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
            "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
            "[grid]\nnx = 100\nny = 4\nLx = 100.0\nLy = 4.0\n[time]\ndt = " +
            core::format_shortest(c.dt) + "\nnum_steps = 1\n";
        const auto bad = read_text(text)->validate();
        if (!c.refused) {
            EXPECT_EQ(bad, std::nullopt) << c.constant;
            continue;
        }
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(*bad, "Time step dt = " + core::format_readable(c.dt) + " exceeds the stability limit " +
                            core::format_readable(0.1 / rate) +
                            " of this model (dissolution of xi at the start's potentials, which changes it by at most "
                            "0.1 per step: L_xi (omega_oxide - omega_metal) 15/8 / Vm = 65.62); use dt <= 0.001371");
    }
}

TEST_F(PureMetalTest, InlineRoadStateAndMessages) {
    const ConfigValue grid = object({{"nx", count(64)}, {"ny", count(32)}, {"Lx", num(64.0)}, {"Ly", num(32.0)}});
    const ConfigValue time = object({{"dt", num(0.01)}, {"num_steps", count(10)}});
    PureMetalSolver s;
    ASSERT_EQ(error_text(s.load_config(object({{"grid", grid}, {"time", time}, {"kappa", ConfigValue("x")},
                                               {"config_file", count(1)}}))),
              "success");
    const PureMetalState& st = *s.state();
    EXPECT_EQ(st.params.kappa, 3.54e-8);
    EXPECT_EQ(st.xi.dz, 1.0);
    EXPECT_EQ(st.mu_O.data[1], 13.815510557964274);
    EXPECT_EQ(st.cO_gamma.data[1], 1e-6);
    EXPECT_EQ(st.mu_O.data[64 * 5], 22.33270374938051);
    EXPECT_EQ(st.cO_gamma.data[64 * 5], 0.005);
    EXPECT_EQ(*std::max_element(st.xi.data.begin(), st.xi.data.end()), 0.0);

    const struct {
        ConfigValue config;
        const char* message;
    } cases[] = {
        {object({}), "Missing 'grid' configuration"},
        {object({{"time", time}}), "Missing 'grid' configuration"},
        {object({{"grid", object({{"ny", count(3)}})}}), "Missing 'time' configuration"},
        {object({{"grid", object({{"nx", num(64.0)}})}, {"time", time}}), "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {object({{"grid", grid}, {"time", object({{"dt", num(0.1)}, {"num_steps", ConfigValue::integer(-5)}})}}),
         "'time.num_steps' is the integer -5, not an integer of at least 0"},
        {object({{"grid", grid}, {"time", time}, {"w", num(-1.0)}}), "w must be positive, got -1"},
    };
    for (const auto& c : cases) {
        PureMetalSolver bad;
        EXPECT_EQ(error_text(bad.load_config(c.config)), std::string("Other error: Configuration error: ") + c.message);
    }
    // A failed configuration leaves the earlier one in place.
    EXPECT_FALSE(load_file(s, std::string("w = 0.0\n") + kGridTime));
    EXPECT_EQ(error_text(load_file(s, std::string("w = 0.0\n") + kGridTime)),
              "Other error: Configuration error: Failed to load config file: " + (dir_ / "solver.toml").string() +
                  ": w must be positive, got 0");
    EXPECT_EQ(s.state()->mu_O.data[1], 13.815510557964274);
}

TEST_F(PureMetalTest, WagnerLayerAndGasZone) {
    const std::string grid = "[grid]\nnx = 16\nny = 2\nLx = 16.0\nLy = 2.0\n[time]\ndt = 0.01\nnum_steps = 1\n";
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, "kappa = 1.0\nw = 1.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\n" + grid));
    const PureMetalState& st = *s.state();
    for (std::size_t j = 0; j < 2; ++j) {
        const double* row = st.xi.data.data() + 16 * j;
        EXPECT_EQ(row[5], 0.5);
        EXPECT_NEAR(row[0], 0.99331, 1e-5);
        EXPECT_NEAR(row[11], 0.00247, 1e-5);
        EXPECT_EQ(row[12], 0.0);
        EXPECT_EQ(st.cO_gamma.data[16 * j], 0.005);
    }

    PureMetalSolver flat;
    ASSERT_TRUE(load_file(flat, "kappa = 1.0\nw = 1.0\nwagner_1d_mode = true\n" + grid));
    EXPECT_EQ(*std::max_element(flat.state()->xi.data.begin(), flat.state()->xi.data.end()), 0.0);

    PureMetalSolver gas;
    ASSERT_TRUE(load_file(gas, "kappa = 1.0\nw = 1.0\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
                               "initial = { gas_zone_width = 2.5 }\n" + grid));
    const PureMetalState& g = *gas.state();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g.xi.data[i] == 0.0, i < 3) << i;
        EXPECT_EQ(g.cO_gamma.data[i + 16] == 0.005, i < 3) << i;
        EXPECT_EQ(g.mu_O.data[i + 16] == surface_potential(g.params), i < 3) << i;
    }
}

// The keys a start's advice tries, in order, for each order the family's solvers ask: the oxide's keys
// after the start's, k_oxide first (pure_metal's narrow layer), neither (pure_metal's other starts).
TEST(PureMetalParamsTest, StartAdviceTriesKeysInTheirOrder) {
    gp_oxide::ElementStart e{"oxygen content of the oxide layer", 0.6, {0.01, 0.0}, {1.0, 2.0},
                             {"initial.cO_initial", "initial.cO_surface"}, "cO_eq_metal", "cO_oxide", {}};
    using Keys = std::vector<std::string_view>;
    const struct {
        std::string_view own;
        gp_oxide::AdviceKeys order;
        Keys keys;
    } cases[] = {
        {"initial.cO_surface", {}, {"initial.cO_surface", "cO_eq_metal", "cO_oxide", "k_oxide"}},
        {"initial.cO_initial", {.k_oxide_first = true}, {"k_oxide", "initial.cO_initial", "cO_eq_metal", "cO_oxide"}},
        {"initial.cO_initial", {.oxide_keys = false}, {"initial.cO_initial", "cO_eq_metal"}},
        {"initial.cO_surface", {.oxide_keys = false, .k_oxide_first = true}, {"k_oxide", "initial.cO_surface", "cO_eq_metal"}},
        {"cO_eq_metal", {}, {"cO_eq_metal", "cO_oxide", "k_oxide"}},
    };
    for (const auto& c : cases) EXPECT_EQ(gp_oxide::advice_keys(e, c.own, c.order), c.keys) << c.own;
}

// A value found within a millionth of the way from its seed is advised as the seed, the way measured
// as the search walks it: in logarithms between positive values, whose contents span decades.
TEST(PureMetalParamsTest, AdviceRoundsToASeedOnlyWithinAMillionthOfTheWay) {
    const struct {
        double refused, seed, found, advised;
    } cases[] = {
        {0.9, 1e-6, 1.009e-6, 1.009e-6},    // 0.9 % off a seed of 1e-6 on a way of six decades
        {0.9, 1e-6, 1e-6 * (1.0 + 1e-6), 1e-6},
        {0.5, 0.0, 1e-17, 0.0},              // an equilibrium content of 0, found just past it
        {0.5, 0.0, 1e-3, 1e-3},
        {-2.0, 1.0, 1.0 + 1e-7, 1.0},        // a way through 0 is linear
        {0.9, 1.0 / 3.0, 1.0 / 3.0 + 1e-12, 1.0 / 3.0 + 1e-12},  // a seed not written as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gp_oxide::advised_value(c.refused, c.seed, c.found), c.advised) << c.refused << " " << c.found;
    }
}

// A matrix's ln-type start content settles where the oxygen its interfaces hand back, its
// susceptibility c/epsilon times the potential's rise, keeps it within 1: a content at 1 never does,
// and with a small epsilon the room is a few hundredths of content, not the rise's exponential. A
// seed above what settles is lowered to the largest content that does.
TEST(PureMetalParamsTest, AStartContentLeavesRoomForItsInterfacesToSettle) {
    const struct {
        double c, epsilon, chi_min;
        bool settles;
    } cases[] = {
        {1.0, 1.0, 0.01, false}, {0.95, 1.0, 0.01, true}, {0.001, 1.0, 0.01, true},
        {0.9, 1e-4, 0.01, true}, {0.97, 1e-4, 0.01, false}, {3.4e-5, 0.001, 0.01, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gp_oxide::ln_content_settles(c.c, c.epsilon, c.chi_min), c.settles) << c.c << " " << c.epsilon;
    }
    const std::vector<double> seeds = gp_oxide::settling_contents({1.0, 0.001}, 1.0, 0.01);
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_TRUE(gp_oxide::ln_content_settles(seeds[0], 1.0, 0.01));
    EXPECT_FALSE(gp_oxide::ln_content_settles(seeds[0] * 1.001, 1.0, 0.01));
    EXPECT_EQ(seeds[1], 0.001);
}

TEST(PureMetalParamsTest, ArrayFormLength) {
    auto doc = core::parse_toml_text("a = []\n");
    ASSERT_TRUE(doc);
    auto r = core::read_value<PureMetalParams>(*doc->root.get("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 0, expected struct PureMetalParams with 31 elements");
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

// Oxygen enters only through the surface x = 0: over every step, the total content of the cells the
// step updates (what the statistics report) rises by what crosses the face between the surface
// cells and the next ones, M_face (mu_surface - mu_1) / dx^2 per row and unit time, while the layer
// grows; the face takes the mean of its two cells' mobilities M_metal + (M_oxide - M_metal) h. The
// example's settings on a shorter strip, with the oxide's mobility as the metal's and apart from it.
TEST_F(PureMetalTest, OxygenEntersOnlyThroughTheSurface) {
    for (const double M_oxide : {0.1, 0.05, 0.3}) {
        SCOPED_TRACE(M_oxide);
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\n"
                                 "chi_min = 0.01\ncO_eq_metal = 0.001\ncO_oxide = 0.6\ncM_oxide = 0.4\n"
                                 "mu_oxide_const = 0.0\nM_O_metal = 0.1\nM_O_oxide = " +
                                     std::to_string(M_oxide) +
                                     "\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
                                     "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
                                     "[grid]\nnx = 40\nny = 4\nLx = 40.0\nLy = 4.0\n[time]\ndt = 0.02\nnum_steps = 1\n"));
        const PureMetalState& st = *s.state();
        auto total = [&] { return s.summarize().sum_cO; };
        const double start = total();
        const std::size_t oxide_start = s.summarize().oxide;
        auto mobility = [&](double xi) { return 0.1 + (M_oxide - 0.1) * gp_oxide::interpolation(xi); };
        double entered = 0.0;
        for (int q = 0; q < 2000; ++q) {
            for (std::size_t j = 1; j + 1 < st.xi.ny; ++j) {
                const std::size_t first = st.xi.nx * j;
                const double* row = st.mu_O.data.data() + first;
                const double face = 0.5 * (mobility(st.xi.data[first]) + mobility(st.xi.data[first + 1]));
                entered += 0.02 * (face * (row[0] - row[1]));
            }
            ASSERT_TRUE(s.step());
        }
        EXPECT_GT(s.summarize().oxide, oxide_start);
        EXPECT_NEAR(total() - start, entered, 1e-3 * entered);
        // The solver's own sum of it, which its check of the kept oxygen reads.
        EXPECT_NEAR(st.influx, entered, 1e-4 * entered);
    }
}

// A face's copy replaces its potential after its own update moved it by a step's change: the content
// written there is that of the copied potential, at the far face, the image rows and the z planes (the
// layer varied across rows and planes, so that each differs from the one it copies), by the step and by
// the kernels one at a time, across z and with a gas zone (which holds the surface's content).
TEST_F(PureMetalTest, TheFacesWriteTheContentOfTheirPotential) {
    const double surface = 0.0073890560989306506;
    for (const FaceGrid& grid : face_grids(10, 4, 3, 1.5)) {
        SCOPED_TRACE(grid.trace());
        for (const bool kernels : {false, true}) {
            SCOPED_TRACE(kernels ? "kernels" : "step");
            PureMetalSolver s;
            ASSERT_TRUE(load_file(
                s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                   "cO_eq_metal = 0.001\ncO_oxide = 0.6\nmu_oxide_const = 0.0\nM_O_metal = 0.1\nM_O_oxide = 0.05\n"
                   "use_staggered = false\nwagner_1d_mode = true\noxide_layer_width = 3.0\n"
                   "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\ngas_zone_width = " +
                       core::format_shortest(grid.gas) + "\n[grid]\n" + grid.keys + "[time]\ndt = 0.02\nnum_steps = 1\n"));
            const auto step = [&] {
                if (!kernels) return bool(s.step());
                bool ok = true;
                for (auto kernel : {&PureMetalSolver::compute_grand_potentials, &PureMetalSolver::compute_driving_forces,
                                    &PureMetalSolver::update_order_parameters, &PureMetalSolver::update_chemical_potentials,
                                    &PureMetalSolver::update_concentrations, &PureMetalSolver::apply_boundary_conditions}) {
                    ok = ok && bool((s.*kernel)());
                }
                return ok;
            };
            const PureMetalState& st = *s.state();
            expect_faces_over_steps({&s.state()->xi}, 200, step, [&] {
                expect_face_contents(st, grid, surface,
                                     [](double mu) { return gp_oxide::ln_concentration(mu, 0.001, 1.0); });
            });
            // Oxygen has reached the far face (the start's potential is 0), so its copy moves the potential there.
            EXPECT_GT(st.mu_O.data[st.xi.nx - 1], 1e-3);
        }
    }
}

// The oxide layer's interface narrower than 0.85 of a spacing is refused, naming w and kappa and a value
// of each that the grid holds; at either value the load accepts it.
TEST_F(PureMetalTest, ALayerInterfaceNarrowerThanTheGridHoldsIsRefused) {
    const std::string rest = "wagner_1d_mode = true\noxide_layer_width = 5.0\nVm = 1.0\nepsilon = 1.0\n"
                             "k_oxide = 10.0\nchi_min = 0.01\ncO_eq_metal = 0.001\nM_O_metal = 0.1\nM_O_oxide = 0.1\n"
                             "[initial]\ncO_initial = 0.001\ncO_surface = 0.005\n"
                             "[grid]\nnx = 20\nny = 4\nLx = 20.0\nLy = 4.0\n[time]\ndt = 0.02\nnum_steps = 1\n";
    PureMetalSolver s;
    const auto refused = load_file(s, "w = 8.0\nkappa = 2.0\n" + rest);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(
                  "kappa = 2 and w = 8 set an oxide profile length sqrt(kappa/w) = 0.5, under 0.85 of the grid spacing 1: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa or lower w to a length of at least 0.85 (kappa >= 5.78 or w <= 2.768), or refine the grid"),
              std::string::npos)
        << refused.error().to_string();
    EXPECT_TRUE(load_file(s, "w = 2.768\nkappa = 2.0\n" + rest));
    EXPECT_TRUE(load_file(s, "w = 8.0\nkappa = 5.78\n" + rest));
}

// Where epsilon is not 1 and a metal's content has underflowed a double, its potential still rises
// by the cell's balance: the step takes the metal's part of chi, (1 - h) cO_eq_metal e^(mu/epsilon)
// / epsilon, from its logarithm, and a large rise makes that part count. One step from a strip whose
// metal holds e^-750 of cO_eq_metal (at epsilon 1e-3 and 0.1) fills the first cell to a content the
// metal holds, and the cells the step updates gain exactly what entered through the surface.
TEST_F(PureMetalTest, AnUnderflowedContentRisesByTheCellsBalance) {
    for (const double eps : {1e-3, 0.1}) {
        SCOPED_TRACE(eps);
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                                 "cO_eq_metal = 0.001\nM_O_metal = 0.1\nM_O_oxide = 0.1\nuse_staggered = false\n"
                                 "epsilon = " + std::to_string(eps) +
                                     "\n[initial]\ncO_initial = 0.001\ncO_surface = 0.005\n"
                                     "[grid]\nnx = 8\nny = 4\nLx = 8.0\nLy = 4.0\n[time]\ndt = 1e-6\nnum_steps = 1\n"));
        PureMetalState& st = *s.state();
        const double mu_low = -750.0 * eps;
        for (std::size_t c = 0; c < st.xi.len(); ++c) {
            if (c % st.xi.nx == 0) continue;
            st.mu_O.data[c] = mu_low;
            st.cO_gamma.data[c] = gp_oxide::ln_concentration(mu_low, 0.001, eps);
        }
        ASSERT_EQ(st.cO_gamma.data[1], 0.0);
        const double start = s.summarize().sum_cO;
        // A step far beyond the stability limit: the balance holds at any step.
        st.params.time.dt = 2.0 * 750.0 * 1e-2 * eps / (0.1 * (surface_potential(st.params) - mu_low));
        ASSERT_TRUE(s.step());
        const double filled = st.cO_gamma.data[st.xi.nx + 1];
        EXPECT_GT(filled, 1e-4);
        EXPECT_LT(filled, 1.0);
        EXPECT_NEAR(s.summarize().sum_cO - start, st.influx, 1e-9 * st.influx);
    }
}

// The example's keys on a strip of 40 cells, one step of its dt.
const std::string kExampleStrip =
    "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
    "cO_eq_metal = 0.001\ncO_oxide = 0.6\ncM_oxide = 0.4\nmu_oxide_const = 0.0\nM_O_metal = 0.1\n"
    "M_O_oxide = 0.1\nwagner_1d_mode = true\noxide_layer_width = 5.0\n"
    "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
    "[grid]\nnx = 40\nny = 4\nLx = 40.0\nLy = 4.0\n[time]\ndt = 0.02\nnum_steps = 1\n";

// At an output point the run holds every phase's content and the oxygen the step keeps: the start's
// content with what entered through the surface. Each case changes the state as a step beyond its
// limit would, keeping mu_O and the metal's content within their own ranges.
TEST_F(PureMetalTest, TheRunHoldsThePhasesContentAndTheOxygenItKeeps) {
    const struct {
        double mu;       // the potential set
        int cells;       // in the oxide's cells (xi >= 0.5: 1), the metal's (0) or both (2)
        const char* text;
    } cases[] = {
        {5.0, 1, "the oxide's oxygen content cO_oxide + mu_O/k_oxide = 1.1 left the range [0, 1]"},
        {2.0, 0, "the mean oxygen content avg_cO = 0.09624 departs from 0.07194, the start's content with the "
                     "oxygen that entered through the surface x = 0, which the model keeps"},
        {-5.9, 2, "the mean oxygen content avg_cO = -0.05781 is negative, which the model cannot hold"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, kExampleStrip));
        ASSERT_TRUE(s.checked_summary(0));
        PureMetalState& st = *s.state();
        for (std::size_t c = 0; c < st.xi.len(); ++c) {
            if (c % st.xi.nx == 0 || (k.cells != 2 && (st.xi.data[c] >= 0.5) != (k.cells == 1))) continue;
            st.mu_O.data[c] = k.mu;
            st.cO_gamma.data[c] = gp_oxide::ln_concentration(k.mu, 0.001, 1.0);
        }
        const auto checked = s.checked_summary(1);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().to_string().find(k.text), std::string::npos) << checked.error().to_string();
    }
}

// A run that departs from the oxygen it keeps after its oxide took cells of the metal names the step
// that keeps the departure within the tolerance: a loss as the whole metal would see it (each cell
// the step updates beyond the start's layer losing as much as each cell taken did), a gain as it
// stands (the start's settling, which no front repeats), at 0.35 and half of the step that brings them
// to the tolerance. With no cell taken the run names none. Each case takes five metal columns into the
// oxide's tail (xi = 0.02) or none, and moves the potential of the metal's far half.
TEST_F(PureMetalTest, ADepartureFromTheKeptOxygenNamesAStepFromTheCellsTheOxideTook) {
    const struct {
        bool taken;  // five columns taken
        double mu;   // the potential of columns 20 to 39
        bool named;
    } cases[] = {{true, -3.0, true}, {true, 2.0, true}, {false, -3.0, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mu);
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, kExampleStrip));
        const auto first = s.checked_summary(0);
        ASSERT_TRUE(first);
        PureMetalState& st = *s.state();
        for (std::size_t c = 0; c < st.xi.len(); ++c) {
            const std::size_t i = c % st.xi.nx;
            if (k.taken && i >= 20 && i < 25) st.xi.data[c] = 0.02;
            if (i < 20) continue;
            st.mu_O.data[c] = k.mu;
            st.cO_gamma.data[c] = gp_oxide::ln_concentration(k.mu, 0.001, 1.0);
        }
        const PureMetalSummary now = s.summarize();
        const auto checked = s.checked_summary(1);
        ASSERT_FALSE(checked);
        const std::string message = checked.error().to_string();
        const std::smatch found = [&] {
            std::smatch m;
            std::regex_search(message, m, std::regex("; the oxide took (\\S+) cells, whose exchange of oxygen is "
                                                     "first order in dt: use dt <= (\\S+)$"));
            return m;
        }();
        ASSERT_EQ(found.empty(), !k.named) << message;
        if (!k.named) {
            EXPECT_NE(message.find("whether a smaller dt holds it is not known"), std::string::npos) << message;
            continue;
        }
        const double start = first->sum_cO / first->n_counted, lost = now.sum_cO / now.n_counted - start;
        const double taken = now.oxide_cells - first->oxide_cells;
        EXPECT_EQ(std::stod(found[1]), taken);
        EXPECT_EQ(taken, 10.0);
        const double whole = lost < 0.0 ? -lost * (now.n_counted - first->oxide_cells) / taken : lost;
        const double want = (lost < 0.0 ? 0.35 : 0.5) * 0.02 * (0.01 * start) / whole;
        EXPECT_LE(std::stod(found[2]), want);
        EXPECT_NEAR(std::stod(found[2]), want, 1e-3 * want);
    }
}

// A front that sweeps the metal (L_xi a hundred times the example's, cO_initial ten times) is told once
// by the first output point after it; with the staggered update the warning names a step from the
// front's growth in a step, without it (the whole L_xi in one pass, where that step does not hold) none.
TEST_F(PureMetalTest, AFrontThatOutrunsTheStepIsToldWithAStepOnlyWhereItHolds) {
    const struct {
        const char* staggered;
        double dt;
        const char* close;
    } cases[] = {{"true", 0.0027, "; dt <= 0.000"}, {"false", 0.0005456, "; whether a smaller dt holds them is not known"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.staggered);
        std::string text = std::regex_replace(kExampleStrip, std::regex("L_xi = 1.0"), "L_xi = 100.0");
        text = std::regex_replace(text, std::regex("cO_initial = 0.001"), "cO_initial = 0.01");
        text = std::regex_replace(text, std::regex("dt = 0.02"), "dt = " + std::to_string(k.dt));
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, "use_staggered = " + std::string(k.staggered) + "\n" + text));
        ASSERT_TRUE(s.checked_summary(0));
        const auto steps = static_cast<std::uint64_t>(std::lround(5.0 / k.dt));
        for (std::uint64_t n = 0; n < steps; ++n) ASSERT_TRUE(s.step());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.checked_summary(steps));
        ASSERT_TRUE(s.checked_summary(steps));
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(s.state()->front_told);
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        EXPECT_NE(told.find("cells of the metal as a front"), std::string::npos) << told;
        EXPECT_NE(told.find(k.close), std::string::npos) << told;
    }
}

// The step of mu_O keeps a cell's content balance x (e^d - 1) + rest d = b, d the rise over epsilon,
// where forward Euler's rise b / (x + rest) would overshoot the metal's steep content by far, with
// contents that overflow or underflow a double, and returns forward Euler's rise where it is exact.
TEST_F(PureMetalTest, TheStepOfMuKeepsTheCellsContentBalance) {
    const struct {
        double log_x, rest, b, eps;
    } cases[] = {
        {std::log(0.5), 0.2, 1e-3, 1.0},      // near forward Euler's rise
        {std::log(1e-3), 1e-2, 50.0, 1e-7},  // a refilling metal: forward Euler lands at e^4500
        {std::log(1e5), 1e-2, -3e5, 1e-7},   // the oxide drawing more than the metal holds
        {-2000.0, 0.1, 30.0, 1e-10},         // a content that underflowed rises again
        {std::log(2.0), 0.0, 5.0, 1e-4},     // no rest
        {std::log(1e-3), 1e-2, -1e-20, 1.0},  // a tiny fall
        {std::log(3.0), 1e-2, 2e-5, 1.0},     // small rises, by the series
        {std::log(3.0), 1e-2, -2.9e-3, 1e-3},
        {std::log(3.0), 1e-2, 2.9e-2, 1.0},
        {std::log(1e-30), 1.0, 80.0, 1e-7},  // a tiny metal part that a large rise makes count
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.log_x);
        const double x = std::exp(k.log_x);
        const double explicit_rise = k.eps * k.b / (x + k.rest);
        const double d = gp_oxide::balanced_rise(x, k.log_x, k.rest, explicit_rise, k.eps) / k.eps;
        ASSERT_TRUE(std::isfinite(d));
        const double metal = std::exp(k.log_x + d) - x;
        EXPECT_NEAR(metal + k.rest * d, k.b, 1e-12 * (std::fabs(k.b) + x + std::fabs(k.rest * d)));
        EXPECT_LE(d, explicit_rise / k.eps);
    }
    // No metal, and no rise: forward Euler's rise itself.
    EXPECT_EQ(gp_oxide::balanced_rise(0.0, -std::numeric_limits<double>::infinity(), 0.1, 0.25, 1e-3), 0.25);
    EXPECT_EQ(gp_oxide::balanced_rise(1.0, 0.0, 0.1, 0.0, 1e-3), 0.0);
}

TEST_F(PureMetalTest, KernelsOfOneStep) {
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, "Vm = 1.0\nw = 1.0\nkappa = 1.0\nL_xi = 0.5\nchi_min = 0.5\nuse_staggered = false\n"
                             "wagner_1d_mode = true\noxide_layer_width = 2.0\ninitial = { cO_surface = 0.0 }\n"
                             "[grid]\nnx = 6\nny = 2\nLx = 6.0\nLy = 2.0\n[time]\ndt = 0.01\nnum_steps = 1\n"));
    PureMetalState& st = *s.state();
    // cO_surface <= 0: the parabolic surface potential.
    EXPECT_EQ(surface_potential(st.params), 1.0 * (0.0 - 1e-12));
    const double mu3 = st.mu_O.data[3];
    ASSERT_TRUE(s.compute_grand_potentials());
    EXPECT_EQ(st.work.omega_metal.data[3], ((-1.0) * 1e-12) * (std::exp(mu3 / 1.0) - 1.0));
    EXPECT_EQ(st.work.omega_oxide.data[3], ((-0.5 * (mu3 * mu3)) / 10000.0 - 0.6 * mu3) + -0.35);
    ASSERT_TRUE(s.compute_driving_forces());
    const double x1 = st.xi.data[1];
    const double h1 = gp_oxide::interpolation_slope(x1);
    EXPECT_EQ(st.work.dF_dxi.data[1], ((st.work.omega_oxide.data[1] - st.work.omega_metal.data[1]) * h1) * (1.0 / 1.0) +
                                          1.0 * (((2.0 * x1) - 6.0 * (x1 * x1)) + 4.0 * ((x1 * x1) * x1)));
    ASSERT_TRUE(s.update_order_parameters());
    const std::vector<double> rate = st.work.dxi_dt.data;
    const std::vector<double> before = st.mu_O.data;
    ASSERT_TRUE(s.update_chemical_potentials());
    // An interior cell by hand: its content moves by (div(M grad mu) + source) dt, the mobility
    // differing between the phases: each face takes the mean of its two cells' M = M_O_oxide h +
    // M_O_metal (1 - h).
    {
        const std::size_t c = 3 + 6;
        const double h = gp_oxide::interpolation(st.xi.data[c]);
        const double co = 1e-12 * std::exp(before[c]);
        const double dM = 6e-20 - 6e-18, twice_c = 2.0 * 6e-18 + dM * h;
        auto face = [&](std::size_t n) {
            return (twice_c + dM * gp_oxide::interpolation(st.xi.data[n])) * (before[n] - before[c]);
        };
        const double flux = 0.5 * ((face(c - 1) + face(c + 1)) + (face(c - 6) + face(c - 6)) + 0.0);
        const double source =
            (-gp_oxide::interpolation_slope(st.xi.data[c]) * rate[c]) * (0.6 - (co - before[c] / 10000.0));
        const double dmu = st.mu_O.data[c] - before[c];
        const double moved = (1.0 - h) * (1e-12 * std::exp(st.mu_O.data[c]) - co) + (h / 10000.0 + 0.5) * dmu;
        EXPECT_NEAR(moved, (flux + source) * 0.01, 1e-14 * std::fabs(dmu));
    }
    ASSERT_TRUE(s.update_concentrations());
    ASSERT_TRUE(s.apply_boundary_conditions());
    for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_EQ(st.mu_O.data[6 * j], surface_potential(st.params));
        EXPECT_EQ(st.cO_gamma.data[6 * j], 0.0);
        EXPECT_EQ(st.xi.data[6 * j], st.xi.data[6 * j + 1]);
        EXPECT_EQ(st.mu_O.data[6 * j + 5], st.mu_O.data[6 * j + 4]);
    }

    // Mobility of the metal.
    PureMetalParams p = st.params;
    EXPECT_EQ(metal_mobility(p), 6e-18);
    p.use_temperature_dependence = true;
    p.D_O_metal_prefactor = 2.0;
    p.Q_O_metal = 5000.0;
    EXPECT_EQ(metal_mobility(p), (6e-18 * 2.0) * std::exp(5000.0 / (-8.314 * 1273.15)));

}

TEST_F(PureMetalTest, ANanInXiIsReportedAfterTheStep) { expect_a_nan_in_xi_named_after_the_step<PureMetalSolver>(); }

// The files write the total content c + chi_min*mu_O: at the surface's potential it overflows. Where
// the oxide layer's start holds such a total the load refuses it, naming chi_min.
TEST_F(PureMetalTest, ATotalBeyondTheDoublesFailsBeforeAnyFile) {
    const std::string start = "cO_eq_metal = 0.001\n[initial]\ncO_initial = 0.001\ncO_surface = 0.01\n"
                              "[grid]\nnx = 6\nny = 4\nLx = 6.0\nLy = 4.0\n[time]\ndt = 0.001\nnum_steps = 1\n";
    expect_a_total_beyond_the_doubles_writes_nothing<PureMetalSolver>(
        start, "Simulation became unstable at step 0: cO_total is not finite (at cell 0, 0, 0)");
    PureMetalSolver layer;
    const auto refused =
        load_file(layer, "chi_min = 1.7976931348623157e308\nw = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nwagner_1d_mode = true\n"
                                "oxide_layer_width = 2.0\n" + start);
    ASSERT_FALSE(refused);
    EXPECT_NE(error_text(refused).find("The initial oxygen content of the oxide layer with chi_min's floor, as the files "
                                       "write it is not finite (at point 1); set by initial.cO_initial = 0.001, "
                                       "initial.cO_surface = 0.01, cO_eq_metal = 0.001, epsilon = 1, k_oxide = 1e4, "
                                       "chi_min = 1.798e308"),
              std::string::npos)
        << error_text(refused);
}

// ---------------------------------------------------------------------------------------------------------
// Time loop

TEST_F(PureMetalTest, AdaptiveStepAndReactionSubsteps) {
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, std::string("use_adaptive_dt = true\n") + kGridTime));
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 0.125);
    s.state()->work.dxi_dt.data[7] = 2.0;
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 0.025);
    std::fill(s.state()->work.dxi_dt.data.begin(), s.state()->work.dxi_dt.data.end(), -3.0);
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 0.125);

    // No sub-step: xi unchanged and a net rate of 0.
    PureMetalSolver none;
    ASSERT_TRUE(load_file(none, std::string("reaction_substeps = 0\nw = 1.0\nkappa = 1.0\nwagner_1d_mode = true\n"
                                            "oxide_layer_width = 8.0\n") + kGridTime));
    const std::vector<double> xi0 = none.state()->xi.data;
    none.state()->work.dxi_dt.data[3] = 5.0;
    ASSERT_TRUE(none.step());
    EXPECT_EQ(std::count(none.state()->work.dxi_dt.data.begin(), none.state()->work.dxi_dt.data.end(), 0.0), 64 * 32);

    // Two sub-steps at the reduced mobility; the stored rate is the net change over dt.
    PureMetalSolver two;
    ASSERT_TRUE(load_file(two, std::string("reaction_tolerance = -1.0\nw = 1.0\nkappa = 1.0\nwagner_1d_mode = true\n"
                                           "oxide_layer_width = 8.0\nL_xi = 0.5\n") + kGridTime));
    PureMetalSolver plain;
    ASSERT_TRUE(load_file(plain, std::string("w = 1.0\nkappa = 1.0\nwagner_1d_mode = true\noxide_layer_width = 8.0\nL_xi = 0.05\n") +
                                     kGridTime));
    const std::vector<double> start = two.state()->xi.data;
    ASSERT_TRUE(two.run_reaction_substeps());
    ASSERT_TRUE(plain.compute_grand_potentials());
    for (int q = 0; q < 2; ++q) {
        ASSERT_TRUE(plain.compute_driving_forces());
        ASSERT_TRUE(plain.update_order_parameters());
    }
    EXPECT_EQ(two.state()->xi.data, plain.state()->xi.data);
    EXPECT_EQ(two.state()->params.L_xi, 0.5);
    EXPECT_EQ(two.state()->work.dxi_dt.data[8], (two.state()->xi.data[8] - start[8]) * (1.0 / 0.01));
}

TEST_F(PureMetalTest, RunCadence) {
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 3\nny = 2\nLx = 3.0\nLy = 2.0\n[time]\ndt = 0.001\nnum_steps = 2500\n",
                          "interval = 1000, stats_interval = 100"));
    Result<> r;
    const std::vector<std::string> l = lines_of(run_quietly(s, &r));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(l[1], "Grand Potential Pure Metal Oxidation Solver");
    EXPECT_EQ(l[8], "L_xi: 0.001");
    EXPECT_EQ(l[9], "Vm: 0.0000066, epsilon: 1, k_oxide: 10000");
    EXPECT_EQ(l[10], "cO_eq_metal: 0.000000000001 (ln-type oxygen)");
    EXPECT_EQ(l[11], "cO_oxide: 0.6, cM_oxide: 0.4");
    EXPECT_EQ(l[12], "Wagner 1D mode: false, oxide layer: 0 nm");
    EXPECT_EQ(l[14], std::string(40, '='));
    EXPECT_EQ(l[15], "");
    EXPECT_EQ(l[16].substr(0, 66), "Step      0/  2500 (  0.0%) | t=0.0000 | dt=0.001000 | vol: metal=");
    EXPECT_EQ(l[19].substr(0, 28), "Step   1000/  2500 ( 40.0%) ");
    EXPECT_EQ(l[22].substr(0, 28), "Step   2000/  2500 ( 80.0%) ");
    EXPECT_EQ(l.size(), 16u + 9u + 4u);

    std::vector<std::string> vtis;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
        if (e.path().extension() == ".vti") vtis.push_back(e.path().filename().string());
    }
    std::sort(vtis.begin(), vtis.end());
    EXPECT_EQ(vtis, (std::vector<std::string>{"pure_metal_000000.vti", "pure_metal_001000.vti", "pure_metal_002000.vti",
                                              "pure_metal_002500.vti"}));
    const std::vector<std::string> rows = lines_of(read_file(dir_ / "out" / "pure_metal_statistics.csv"));
    ASSERT_EQ(rows.size(), 1u + 26u);
    EXPECT_EQ(rows[0], "# step,time,metal_fraction,oxide_fraction,avg_cM,avg_cO");
    EXPECT_EQ(rows.back().substr(0, 10), "2500,2.5,1");
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "status.txt"))[0], "step: 2500");
}

TEST_F(PureMetalTest, ZeroIntervalsAndReversedAdaptiveBoundsAreRefused) {
    const char* grid = "[grid]\nnx = 3\nny = 2\nLx = 3.0\nLy = 2.0\n[time]\ndt = 0.001\nnum_steps = ";
    // Refused at load for a run of steps, naming the key; a run of none counts nothing by them.
    for (const auto& [output, key] : {std::pair{"interval = 0", "output.interval"}, {"stats_interval = 0", "output.stats_interval"}}) {
        PureMetalSolver refused;
        auto r = load_file(refused, std::string(grid) + "3\n", output);
        ASSERT_FALSE(r) << output;
        EXPECT_NE(r.error().to_string().find(std::string(key) + " must be at least 1, got 0"), std::string::npos)
            << r.error().to_string();
        PureMetalSolver s;
        ASSERT_TRUE(load_file(s, std::string(grid) + "0\n", output));
        Result<> ran;
        (void)run_quietly(s, &ran);
        EXPECT_TRUE(ran) << output;
    }
    // The adaptive step clamps dt to [dt_min, dt_max]: bounds the other way round are refused at load,
    // naming a dt_min that loads, rather than failing the run's first step.
    PureMetalSolver reversed;
    auto r = load_file(reversed, std::string("use_adaptive_dt = true\ndt_min = 2.0\n") + grid + "3\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("dt_min = 2 exceeds dt_max = 1: the adaptive step takes dt between them; use "
                                         "dt_min <= 1"),
              std::string::npos)
        << r.error().to_string();
    PureMetalSolver advised;
    ASSERT_TRUE(load_file(advised, std::string("use_adaptive_dt = true\ndt_min = 1.0\n") + grid + "3\n"));

    PureMetalSolver harmless;
    ASSERT_TRUE(load_file(harmless, std::string("dt_min = 2.0\n") + grid + "3\n"));
    Result<> ran;
    (void)run_quietly(harmless, &ran);
    EXPECT_TRUE(ran);
    EXPECT_EQ(harmless.state()->params.time.dt, 0.001);
}

// ---------------------------------------------------------------------------------------------------------
// Outputs

// A content the run found outside [0, 1] at an earlier output point stays in the status file's
// warnings to the run's end, told apart from one outside now.
TEST_F(PureMetalTest, AContentOutsideEarlierInTheRunStaysInTheStatus) {
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, "cO_eq_metal = 0.001\nchi_min = 0.01\n[initial]\ncO_initial = 0.001\ncO_surface = 0.002\n"
                             "[grid]\nnx = 4\nny = 4\nLx = 4.0\nLy = 4.0\n[time]\ndt = 0.01\nnum_steps = 4\n"));
    PureMetalState& st = *s.state();
    auto warnings_at = [&](std::uint64_t step) { return status_warnings_at(s, step, dir_ / "out"); };
    EXPECT_EQ(warnings_at(0), "warnings: none");
    // A boundary copy, which the kept mean leaves out: its potential takes the cell's total,
    // cO_gamma + chi_min mu_O, below 0.
    st.mu_O.data[0] = -1.0;
    EXPECT_EQ(warnings_at(1), "warnings: cO_total_negative");
    st.mu_O.data[0] = 0.0;
    EXPECT_EQ(warnings_at(4), "warnings: cO_total_was_negative");
}

TEST_F(PureMetalTest, OutputsClipTheMetalContentOnlyInFilesOfRecord) {
    PureMetalSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 2\nny = 2\nnz = 3\nLx = 1.0\nLy = 1.0\nLz = 3.0\n[time]\ndt = 1e-15\nnum_steps = 0\n"));
    PureMetalState& st = *s.state();
    std::fill(st.cO_gamma.data.begin(), st.cO_gamma.data.end(), -0.2);
    std::fill(st.mu_O.data.begin(), st.mu_O.data.end(), 0.0);
    // Oxygen below 0: cO_total -0.2, as the step counts it (unclipped); cM_total 1 in the snapshot and
    // the statistics, 1.2 in the status file.
    ASSERT_TRUE(s.write_vtk_snapshot(7));
    std::vector<std::string> l = lines_of(read_file(dir_ / "out" / "pure_metal_000007.vti"));
    EXPECT_EQ(l[2], "<ImageData WholeExtent=\"0 1 0 1 0 2\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1\">");
    EXPECT_EQ(l[4], "    <PointData Scalars=\"xi, mu_O, cO_gamma, cO_total, cM_total, phase_indicator\">");
    const auto co = std::find(l.begin(), l.end(), "      <DataArray type=\"Float64\" Name=\"cO_total\" format=\"ascii\">");
    ASSERT_NE(co, l.end());
    EXPECT_EQ(co[1], "-0.2 -0.2 ");
    const auto cm = std::find(l.begin(), l.end(), "      <DataArray type=\"Float64\" Name=\"cM_total\" format=\"ascii\">");
    ASSERT_NE(cm, l.end());
    EXPECT_EQ(cm[1], "1 1 ");
    ASSERT_TRUE(s.write_statistics(3));
    auto mean_of_twelve = [](double v) {
        double sum = 0.0;
        for (int q = 0; q < 12; ++q) sum += v;
        return sum / 12.0;
    };
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "pure_metal_statistics.csv"))[1], "3," + gp_oxide::plain(3.0 * 1e-15) + ",1,0,1," + gp_oxide::plain(mean_of_twelve(-0.2)));
    ASSERT_TRUE(s.write_status());
    std::vector<std::string> status = lines_of(read_file(dir_ / "out" / "status.txt"));
    ASSERT_EQ(status.size(), 15u);
    EXPECT_EQ(status[5], "avg_cM: 1.200000");
    // The metal's content and the cells' totals, -0.2, are written contents below 0.
    EXPECT_EQ(status[14], "warnings: cO_mass_negative,cO_gamma_negative,cO_total_negative");

    // xi exactly 0.5 is metal, a little more is oxide; each plane's rows end with an empty line.
    st.xi.data[5] = 0.5;
    st.xi.data[6] = 0.5000001;
    ASSERT_TRUE(s.write_vtk_snapshot(7));
    l = lines_of(read_file(dir_ / "out" / "pure_metal_000007.vti"));
    const auto ph = std::find(l.begin(), l.end(), "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">");
    ASSERT_NE(ph, l.end());
    EXPECT_EQ(std::vector<std::string>(ph + 1, ph + 11),
              (std::vector<std::string>{"0 0 ", "0 0 ", "", "0 0 ", "1 0 ", "", "0 0 ", "0 0 ", "", "      </DataArray>"}));

    st.xi.data[0] = -0.02;
    st.work.dxi_dt.data[4] = -2e13;
    std::fill(st.cO_gamma.data.begin(), st.cO_gamma.data.end(), 0.1);
    // A NaN in a cell the step updates (on a grid this thin, every cell) fails the status.
    st.mu_O.data[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(s.write_status());
    st.mu_O.data[5] = 0.0;
    ASSERT_TRUE(s.write_status());
    status = lines_of(read_file(dir_ / "out" / "status.txt"));
    EXPECT_EQ(status[13], "max_abs_dxi_dt: 2.000000e13");
    EXPECT_EQ(status[14], "warnings: xi_out_of_bounds,high_dxi_dt");
    st.work.dxi_dt.data[4] = -1e13;
    ASSERT_TRUE(s.write_status());
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "status.txt"))[14], "warnings: xi_out_of_bounds");

    ::testing::internal::CaptureStdout();
    s.print_progress();
    const std::vector<std::string> p = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].substr(0, 27), "Step      0/     0 (100.0%)");
    EXPECT_NE(p[0].find("| vol: metal=91.67% oxide=8.33% | <cM>="), std::string::npos);
    EXPECT_EQ(p[1].substr(0, 24), "  xi=[-0.0200, 0.5000] m");
    EXPECT_EQ(p[2], "  max|dxi/dt|=1.0000e13");
}

// step() runs fused passes on the worker pool: the same numbers as the kernels called one after
// another, with one worker and with four, without sub-steps and with none, one, two or three (the
// grand potentials share the first sub-step's pass and the transport the last one's), stopping early
// or not; with a gas zone, whose values each transport row sets for itself with its x-face copies.
TEST_F(PureMetalTest, StepsMatchTheKernelsForAnyThreadCount) {
    auto fields = [](const PureMetalState& st) {
        return std::vector<std::vector<double>>{st.xi.data, st.mu_O.data, st.cO_gamma.data, st.work.dxi_dt.data};
    };
    gp_oxide_test::expect_steps_match_kernels_for_any_thread_count<PureMetalSolver>(
        {"use_staggered = true\nuse_adaptive_dt = true\ndt_max = 0.04\n", "use_staggered = false\n",
         "reaction_substeps = 3\nreaction_tolerance = -1.0\n", "reaction_substeps = 2\nreaction_tolerance = 1e30\n",
         "reaction_substeps = 1\n", "reaction_substeps = 0\n"},
        "Vm = 1.0\nw = 1.0\nkappa = 1.0\nchi_min = 0.1\nM_O_metal = 1.0\nwagner_1d_mode = true\noxide_layer_width = 10.0\n"
        "initial = { cO_surface = 0.5, gas_zone_width = 3.0 }\n[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        [&](PureMetalSolver& s, const std::string& text) { return load_file(s, text); }, fields);

    // Without sub-steps the step is one pass while the surface holds its fixed oxygen potential; a
    // surface cell off it takes two, with the same numbers as the kernels.
    gp_oxide_test::expect_steps_match_kernels_off_surface<PureMetalSolver>(
        "Vm = 1.0\nuse_staggered = false\nw = 1.0\nkappa = 1.0\nchi_min = 0.1\nM_O_metal = 1.0\nwagner_1d_mode = true\noxide_layer_width = 10.0\n"
        "initial = { cO_surface = 0.5 }\n[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        160 * 40, 3.0, [&](PureMetalSolver& s, const std::string& text) { return load_file(s, text); }, fields);
}

// A step takes the exponentials of the last step's potentials where a cell still holds them: a potential
// or an epsilon changed between steps gives what the kernels give from the changed state.
TEST_F(PureMetalTest, AStateChangedBetweenStepsMatchesTheKernels) {
    const std::string text = "Vm = 1.0\nuse_staggered = false\nw = 1.0\nkappa = 1.0\nchi_min = 0.1\nM_O_metal = 1.0\n"
                             "epsilon = 0.5\nwagner_1d_mode = true\noxide_layer_width = 4.0\n"
                             "initial = { cO_surface = 0.5 }\n[grid]\nnx = 16\nny = 4\nLx = 16.0\nLy = 4.0\n"
                             "[time]\ndt = 0.01\nnum_steps = 1\n";
    auto fields = [](const PureMetalState& st) {
        return std::vector<std::vector<double>>{st.xi.data, st.mu_O.data, st.cO_gamma.data, st.work.dxi_dt.data};
    };
    PureMetalSolver s, kernels;
    ASSERT_TRUE(load_file(s, text));
    ASSERT_TRUE(load_file(kernels, text));
    expect_step_matches_kernels(s, kernels, 1, fields);
    for (PureMetalSolver* o : {&s, &kernels}) o->state()->mu_O.data[16 + 8] += 0.25;
    expect_step_matches_kernels(s, kernels, 1, fields);
    for (PureMetalSolver* o : {&s, &kernels}) o->state()->params.epsilon = 0.25;
    expect_step_matches_kernels(s, kernels, 2, fields);
}

// Where the oxide lets little oxygen through, a face's mobility follows its fraction, and the oxygen
// the surface hands the cells beside it crosses the face with the surface cell, whose own update the
// boundary step replaces by a copy of its neighbour: the face takes the fraction the step leaves there,
// and the oxygen beside the surface follows a fifth of the step (0.038 % of mu_O's range apart when the
// face reads the discarded update, 0.011 % when it reads the copy).
TEST_F(PureMetalTest, OxygenThroughASlowOxideFollowsASmallerStep) {
    const std::string text = "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\n"
                             "chi_min = 0.01\ncO_eq_metal = 0.001\ncO_oxide = 0.6\ncM_oxide = 0.4\n"
                             "mu_oxide_const = 0.0\nM_O_metal = 0.1\nM_O_oxide = 0.0001\n"
                             "wagner_1d_mode = true\noxide_layer_width = 5.0\n"
                             "[initial]\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
                             "[grid]\nnx = 24\nny = 4\nLx = 24.0\nLy = 4.0\n";
    EXPECT_LT(mu_O_gap_to_a_fifth_of_the_step<PureMetalSolver>(text, 0.02, 5000), 2e-4);
}

}  // namespace
}  // namespace tessalume::gp_pure_metal
