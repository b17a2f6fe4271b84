// Reading and validating the oxidation configuration file: defaults, nested records in table and
// array form, the oxide phase, number rules and the order of the validation rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/field.hpp"
#include "core/number_text.hpp"
#include "core/toml_value.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/oxidation/params.hpp"
#include "tests/support/oxide_test_support.hpp"

namespace tessalume::gp_oxidation {
namespace {

constexpr const char* kGridTime = R"(
[grid]
nx = 64
ny = 32
Lx = 64.0
Ly = 32.0
[time]
dt = 0.01
num_steps = 10
)";

core::ReadResult<OxidationParams> read_text(const std::string& text) {
    return solver_test::read_record<OxidationParams>(text);
}
OxidationParams read_ok(const std::string& text) { return solver_test::read_ok<OxidationParams>(text); }
std::string read_error(const std::string& text) { return solver_test::read_error<OxidationParams>(text); }

TEST(OxidationParams, GridAndTimeAloneGiveEveryDefault) {
    const OxidationParams p = read_ok(kGridTime);
    EXPECT_EQ(p.grid.nz, 1u);
    EXPECT_EQ(p.grid.Lz, 1.0);
    EXPECT_EQ(p.output, (OutputParams{".cases/grand_potential_oxidation/output", "oxidation", 1000, 100, true, false}));
    EXPECT_EQ(p.initial, InitialParams{});
    EXPECT_EQ(p.initial.cA_initial, 0.1);
    EXPECT_EQ(p.initial.cO_initial, 1e-6);
    EXPECT_EQ(p.initial.seed, 42u);
    EXPECT_EQ(p.w, 1.0);
    EXPECT_EQ(p.kappa, 1.0);
    EXPECT_EQ(p.L_xi, 1.0);
    EXPECT_EQ(p.reaction_substeps, 5u);
    EXPECT_EQ(p.reaction_tolerance, 1e-6);
    EXPECT_EQ(p.dt_min, 1e-6);
    EXPECT_EQ(p.chi_min, 1e-8);
    EXPECT_EQ(p.k_oxide, 10000.0);
    EXPECT_EQ(p.cO_BO, 0.5);
    EXPECT_EQ(p.M_O_oxide, 6e-20);
    EXPECT_FALSE(p.D_A_gamma.has_value());
    EXPECT_EQ(p.temperature, 1273.15);
    EXPECT_FALSE(p.use_staggered);
    EXPECT_FALSE(p.use_adaptive_dt);
    EXPECT_EQ(p.validate(), std::nullopt);
}

TEST(OxidationParams, MissingGridIsReportedBeforeMissingTime) {
    EXPECT_EQ(read_error("w = 2.0\n"), "missing field `grid`");
    EXPECT_EQ(read_error("[grid]\nnx = 4\nny = 4\nLx = 4.0\nLy = 4.0\n"), "missing field `time`");
    EXPECT_EQ(read_error(std::string("grid = 1979-05-27T07:32:00Z\n") + "time = [0.1, 3]\n"), "missing field `nx`");
}

TEST(OxidationParams, ArrayFormNeedsGridAndTime) {
    auto doc = core::parse_toml_text("a = []\nb = [{ nx = 4, ny = 4, Lx = 4.0, Ly = 4.0 }]\n");
    ASSERT_TRUE(doc);
    auto empty = core::read_value<OxidationParams>(*doc->root.get("a"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "invalid length 0, expected struct OxidationParams with 43 elements");
    auto grid_only = core::read_value<OxidationParams>(*doc->root.get("b"));
    ASSERT_FALSE(grid_only);
    EXPECT_EQ(grid_only.error().message, "invalid length 1, expected struct OxidationParams with 43 elements");
}

TEST(OxidationParams, OutputRecordForms) {
    const OxidationParams none = read_ok(kGridTime);
    EXPECT_EQ(read_ok(std::string(kGridTime) + "[output]\n").output, none.output);
    EXPECT_EQ(read_ok(std::string("output = 1979-05-27T07:32:00Z\n") + kGridTime).output, none.output);

    OutputParams csv = none.output;
    csv.save_csv = true;
    EXPECT_EQ(read_ok(std::string(kGridTime) + "[output]\nsave_csv = true\n").output, csv);

    const OxidationParams arr = read_ok(std::string("output = [\"out\", \"ox\"]\n") + kGridTime);
    EXPECT_EQ(arr.output, (OutputParams{"out", "ox", 1000, 100, true, false}));
}

TEST(OxidationParams, NumberRulesAndSkippedKeys) {
    EXPECT_EQ(read_ok(std::string("temperature = 1273\n") + kGridTime).temperature, 1273.0);
    EXPECT_EQ(read_ok(std::string("use_adaptive_timestep = true\n") + kGridTime).use_adaptive_dt, false);
    EXPECT_EQ(read_ok(std::string("D_A_gamma = 1e-14\n") + kGridTime).D_A_gamma, 1e-14);
    EXPECT_EQ(read_error(std::string("reaction_substeps = 5.0\n") + kGridTime),
              "invalid type: floating point `5.0`, expected an unsigned 64-bit integer");
    EXPECT_EQ(read_error(std::string("reaction_substeps = -1\n") + kGridTime),
              "invalid value: integer `-1`, expected an unsigned 64-bit integer");
}

TEST(OxidationParams, InitialRecordForms) {
    const InitialParams d;
    EXPECT_EQ(read_ok(std::string(kGridTime) + "[initial]\n").initial, d);
    EXPECT_EQ(read_ok(std::string("initial = []\n") + kGridTime).initial, d);

    const InitialParams arr = read_ok(std::string("initial = [0.2, 0.00001]\n") + kGridTime).initial;
    EXPECT_EQ(arr.cA_initial, 0.2);
    EXPECT_EQ(arr.cO_initial, 0.00001);
    EXPECT_EQ(arr.cO_surface, 0.005);

    const InitialParams seeded = read_ok(std::string(kGridTime) + "[initial]\nseed = 0\nca_initial = 7.0\n").initial;
    EXPECT_EQ(seeded.seed, 0u);
    EXPECT_EQ(seeded.cA_initial, 0.1);

    // Inline nuclei and [[initial.nuclei]] sections give the same list.
    const auto inline_list = read_ok(std::string("initial = { nuclei = [{ radius = 3.0 }, [10.0, 12.0, 0.0, 2.0, \"BO\", 9]] }\n") +
                                     kGridTime).initial.nuclei;
    const auto sections = read_ok(std::string(kGridTime) +
                                  "[[initial.nuclei]]\nradius = 3.0\n[[initial.nuclei]]\ncenter_x = 10.0\ncenter_y = 12.0\n"
                                  "radius = 2.0\nphase = \"BO\"\n")
                              .initial.nuclei;
    ASSERT_EQ(inline_list.size(), 2u);
    EXPECT_EQ(inline_list, sections);
    EXPECT_EQ(inline_list[0], (OxideNucleus{20.0, 20.0, 0.0, 3.0, OxidePhase::A2O3}));
    EXPECT_EQ(inline_list[1], (OxideNucleus{10.0, 12.0, 0.0, 2.0, OxidePhase::BO}));

    EXPECT_EQ(read_error(std::string("initial = 5\n") + kGridTime), "invalid type: integer `5`, expected struct InitialParams");
    EXPECT_EQ(read_error(std::string("initial = { nuclei = { radius = 1.0 } }\n") + kGridTime),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(read_error(std::string("initial = { random_nuclei_count = 3.0 }\n") + kGridTime),
              "invalid type: floating point `3.0`, expected an unsigned 64-bit integer");
}

TEST(OxidationParams, OxidePhaseForms) {
    auto phase = [](const std::string& value) {
        return read_text(std::string("initial = { nuclei = [{ phase = ") + value + " }] }\n" + kGridTime);
    };
    for (const char* bo : {"\"BO\"", "{ BO = {} }", "{ BO = [] }"}) {
        auto r = phase(bo);
        ASSERT_TRUE(r) << bo;
        EXPECT_EQ(r->initial.nuclei.at(0).phase, OxidePhase::BO) << bo;
    }
    const struct {
        const char* value;
        const char* message;
    } errors[] = {
        {"\"bo\"", "unknown variant `bo`, expected `A2O3` or `BO`"},
        {"\"Al2O3\"", "unknown variant `Al2O3`, expected `A2O3` or `BO`"},
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {"{ BO = {}, A2O3 = {} }", "wanted exactly 1 element, more than 1 element"},
        {"1", "wanted string or table"},
        {"{ BO = \"x\" }", "expected table, found string"},
        {"{ BO = { a = 1 } }", "expected empty table"},
    };
    for (const auto& e : errors) {
        auto r = phase(e.value);
        ASSERT_FALSE(r) << e.value;
        EXPECT_EQ(r.error().message, e.message) << e.value;
    }
}

TEST(OxidationParams, ValidationRulesInOrder) {
    const struct {
        const char* extra;
        const char* message;  // nullptr: passes
    } cases[] = {
        {"L_phi = 0.0\n", nullptr},
        {"time = { dt = nan, num_steps = 1 }\n", "time.dt must be finite, got NaN"},
        {"L_xi = 0.0\n", "L_xi must be positive, got 0"},
        {"w = 0.0\nkappa = -1.0\n", "w must be positive, got 0"},
        {"L_phi = -1.0\n", "L_phi must be non-negative, got -1"},
        {"epsilon = 0.0\n", "epsilon must be positive, got 0"},
        {"k_oxide = 0.0\n", "k_oxide must be positive, got 0"},
        {"chi_min = -1.0\n", "chi_min must be non-negative, got -1"},
        {"Vm = 0.0\n", "Vm (molar volume) must be positive, got 0"},
        {"Vm = 1.0\ninitial = { nuclei = [{ center_x = 64.0, center_y = 32.0 }] }\n", nullptr},
        {"initial = { nuclei = [{ center_x = 64.5 }] }\n", "nuclei[0].center_x out of bounds [0, 64], got 64.5"},
        {"initial = { nuclei = [{}, { center_y = 40.0 }] }\n", "nuclei[1].center_y out of bounds [0, 32], got 40"},
        {"initial = { nuclei = [{ radius = -1.0, center_x = -5.0 }, { radius = 0.0 }] }\n",
         "nuclei[0].radius must be positive, got -1"},
        // The grid: two cells along x and y, positive finite lengths (Lz only with layers).
        {"grid = { nx = 64, ny = 1, Lx = 64.0, Ly = 1.0 }\n", "Grid dimensions nx and ny must be at least 2"},
        {"grid = { nx = 1, ny = 4, Lx = 1.0, Ly = 4.0 }\ntime = { dt = 0.0, num_steps = 1 }\n",
         "Grid dimensions nx and ny must be at least 2"},
        {"grid = { nx = 64, ny = 32, Lx = 0.0, Ly = 32.0 }\n", "grid.Lx must be positive and finite, got 0"},
        {"grid = { nx = 64, ny = 32, Lx = 64.0, Ly = -32.0 }\n", "grid.Ly must be positive and finite, got -32"},
        {"grid = { nx = 64, ny = 32, Lx = inf, Ly = 32.0 }\n", "grid.Lx must be positive and finite, got inf"},
        {"grid = { nx = 64, ny = 32, nz = 2, Lx = 64.0, Ly = 32.0, Lz = nan }\n", "grid.Lz must be positive and finite, got NaN"},
        {"grid = { nx = 64, ny = 32, Lx = 64.0, Ly = 32.0, Lz = -1.0 }\n", nullptr},
        // A spacing whose square leaves the normal doubles: the step divides by it.
        {"grid = { nx = 64, ny = 4, Lx = 64.0, Ly = 1e-160 }\n",
         "grid.Ly = 1e-160 makes the grid spacing 2.5e-161 finer than the model's numbers hold (the step divides by "
         "its square); use grid.Ly >= 5.973e-154"},
        {"grid = { nx = 64, ny = 4, Lx = 64.0, Ly = 5.973e-154 }\n", nullptr},
        // Numbers the model computes with are finite; a key a setting leaves unused may hold anything.
        {"w = nan\n", "w must be finite, got NaN"},
        {"L_phi = inf\n", "L_phi must be finite, got inf"},
        {"cO_BO = -inf\n", "cO_BO must be finite, got -inf"},
        {"D_A_gamma = nan\n", "D_A_gamma must be finite, got NaN"},
        {"initial = { cA_initial = nan }\n", "initial.cA_initial must be finite, got NaN"},
        {"Q_A_gamma = inf\n", nullptr},
        {"use_temperature_dependence = true\nQ_A_gamma = inf\n", "Q_A_gamma must be finite, got inf"},
        {"dt_safety = nan\n", nullptr},
        {"use_adaptive_dt = true\ndt_safety = nan\n", "dt_safety must be finite, got NaN"},
        {"reaction_reduced_factor = inf\n", nullptr},
        {"use_staggered = true\nreaction_reduced_factor = inf\n", "reaction_reduced_factor must be finite, got inf"},
        // Every number in its domain, refused naming key and value.
        {"initial = { nuclei = [{ radius = nan }] }\n", "nuclei[0].radius must be finite, got NaN"},
        {"initial = { nuclei = [{ radius = inf }] }\n", "nuclei[0].radius must be finite, got inf"},
        {"initial = { nuclei = [{ center_x = nan }] }\n", "nuclei[0].center_x must be finite, got NaN"},
        {"initial = { nuclei = [{ center_y = nan }] }\n", "nuclei[0].center_y must be finite, got NaN"},
        {"initial = { nuclei = [{ center_z = inf }] }\n", "nuclei[0].center_z must be finite, got inf"},
        {"initial = { cA_initial = -1.0 }\n", "initial.cA_initial must lie in [0, 1], got -1"},
        {"initial = { cO_surface = 1.5 }\n", "initial.cO_surface must lie in [0, 1], got 1.5"},
        {"initial = { interface_width = -1.0 }\n", "initial.interface_width must be positive, got -1"},
        {"initial = { gas_zone_width = nan }\n", "initial.gas_zone_width must be finite, got NaN"},
        {"initial = { random_nuclei_count = 1, random_nuclei_radius = -1.0 }\n",
         "initial.random_nuclei_radius must be positive, got -1"},
        {"cA_A2O3 = -1.0\n", "cA_A2O3 must lie in [0, 1], got -1"},
        {"cO_eq_gamma = 2.0\n", "cO_eq_gamma must lie in [0, 1], got 2"},
        {"mu_BO_const = -1.0\n", nullptr},
        {"mu_A2O3_const = nan\n", "mu_A2O3_const must be finite, got NaN"},
        {"L_phi = -1e300\n", "L_phi must be non-negative, got -1e300"},
        // A bound in a message reads short, however small.
        {"grid = { nx = 64, ny = 32, Lx = 64.0, Ly = 5e-324 }\ninitial = { nuclei = [{ center_y = 1.0 }] }\n",
         "nuclei[0].center_y out of bounds [0, 4.941e-324], got 1"},
    };
    for (const auto& c : cases) {
        std::string text = c.extra;
        if (text.rfind("grid", 0) == 0) {
            if (text.find("time") == std::string::npos) text += "time = { dt = 0.01, num_steps = 10 }\n";
        } else if (text.rfind("time", 0) == 0) {
            text += "grid = { nx = 64, ny = 32, Lx = 64.0, Ly = 32.0 }\n";
        } else {
            text += kGridTime;
        }
        const OxidationParams p = read_ok(text);
        const auto bad = p.validate();
        if (c.message) {
            EXPECT_EQ(bad, std::optional<std::string>(c.message)) << c.extra;
        } else {
            EXPECT_EQ(bad, std::nullopt) << c.extra;
        }
    }
    OxidationParams p = read_ok(kGridTime);
    p.grid.nx = 0;
    p.time.dt = 0.0;
    EXPECT_EQ(p.validate(), std::optional<std::string>("Grid dimensions must be positive"));
    p = read_ok(kGridTime);
    p.grid.nz = 0;
    EXPECT_EQ(p.validate(), std::nullopt);
}

TEST(OxidationParams, MobilitiesFromDValuesAndTemperature) {
    OxidationParams p = read_ok(kGridTime);
    EXPECT_EQ(mobilities_of(p).A_gamma, 1.6e-19);
    p.D_A_gamma = 1e-14;
    p.D_O_oxide = 2e-20;
    EXPECT_EQ(mobilities_of(p).A_gamma, 1e-14);
    EXPECT_EQ(mobilities_of(p).O_oxide, 2e-20);
    EXPECT_EQ(mobilities_of(p).A_oxide, 1e-24);
    p.use_temperature_dependence = true;
    p.D_A_gamma_prefactor = 3.0;
    p.Q_A_gamma = 1e5;
    const double arrhenius = std::exp(1e5 / (1273.15 * -8.314));
    EXPECT_EQ(mobilities_of(p).A_gamma, arrhenius * ((1e-14 * 3.0) / 1.6e-19));
    EXPECT_EQ(mobilities_of(p).O_gamma, 1.0 * ((6e-18 * 1.0) / 6e-18));
    EXPECT_EQ(mobilities_of(p).O_oxide, 2e-20);
}

// Where both oxides form they meet, and each order parameter's well holds 50 w xi^2 phi^2, of slope
// 102 w in the other oxide: on the unit grid (4 kappa sum 1/h^2 = 8) dt <= 2 / (L (102 w + 8)). That
// bound holds wherever they meet but is an estimate of what a run needs (the run checks the cells where
// they do meet), so it only sets the advice (a tenth below it); the refusal is the next sharp limit, the diffusion of mu_A
// (and mu_O) in the oxides (M/chi = 0.5 / 0.11: 0.055).
TEST(OxidationParams, TheOxidesMeetingAdviseTheStep) {
    const std::string model =
        "Vm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
        "M_O_oxide = 0.5\n";
    const std::string a2o3 = "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n";
    const std::string bo = "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    const std::string random = "[initial]\nrandom_nuclei_count = 2\n";
    const double meeting = 2.0 / 110.0;
    const char* oxides = "of this model (diffusion of mu_A in the oxides, M/chi = 4.545); use dt <= ";
    // With both oxides the advice comes from the order parameters' estimate, which the text names.
    const std::string oxides_below_xi =
        "of this model (diffusion of mu_A in the oxides, M/chi = 4.545), and its estimated limit 0.01818 is smaller; "
        "use dt <= ";
    struct Case {
        std::string nuclei;
        double dt;
        std::string refused;  // the refusal's end, or empty when the step is accepted
    } cases[] = {
        {a2o3 + bo, meeting * 1.001, ""},
        {a2o3 + bo, 0.0549, ""},
        {a2o3 + bo, 0.0551, oxides_below_xi + "0.01636"},
        {random, 0.0551, oxides_below_xi + "0.01636"},
        {a2o3, 0.0551, std::string(oxides) + "0.04949"},
    };
    for (const Case& c : cases) {
        std::string text = model + c.nuclei + kGridTime;
        const std::string dt = "dt = 0.01\n";
        text.replace(text.find(dt), dt.size(), "dt = " + std::to_string(c.dt) + "\n");
        const OxidationParams p = read_ok(text);
        const auto bad = p.validate();
        if (c.refused.empty()) {
            EXPECT_EQ(bad, std::nullopt) << c.nuclei << c.dt;
        } else {
            ASSERT_TRUE(bad.has_value()) << c.nuclei;
            EXPECT_TRUE(bad->ends_with(c.refused)) << *bad;
        }
    }
}

// With the adaptive step the largest dt a step takes is dt_max wherever the fields barely move (the
// diffusion bound 0.5 h^2 / 4 = 0.125 lies beyond it), and that is checked: the advice names dt_max, which
// sets it, and dt_min, where it exceeds dt_max; each advised value loads. dt itself is no remedy.
TEST(OxidationParams, TheAdaptiveStepIsBoundedByDtMax) {
    const std::string model =
        "Vm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
        "M_O_oxide = 0.5\nuse_adaptive_dt = true\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    struct Case {
        std::string keys;
        std::string refused;  // the refusal's end, or empty when the record loads
    } cases[] = {
        // The default dt_max 1: the step reaches the diffusion bound 0.125, whatever dt (0.01 here).
        {"", "(dt: the largest the adaptive step takes)), and its estimated limit 0.01818 is smaller; use dt_max <= 0.01636"},
        {"dt_max = 0.01636\n", ""},
        // Beyond the sharp limit 0.055 of mu_A's diffusion in the oxides, though dt_safety halves 0.06.
        {"dt_max = 0.06\n", "use dt_max <= 0.01636"},
        {"dt_max = 0.0549\n", ""},
        {"dt_min = 0.5\ndt_max = 0.01\n",
         "dt_min = 0.5 exceeds dt_max = 0.01: the adaptive step takes dt between them; use dt_min <= 0.01"},
        {"dt_min = 0.01\ndt_max = 0.01\n", ""},
    };
    for (const Case& c : cases) {
        const auto bad = read_ok(c.keys + model + kGridTime).validate();
        if (c.refused.empty()) {
            EXPECT_EQ(bad, std::nullopt) << c.keys;
        } else {
            ASSERT_TRUE(bad.has_value()) << c.keys;
            EXPECT_TRUE(bad->ends_with(c.refused)) << *bad;
        }
    }
}

// Where both oxides form, the term 50 w xi^2 phi^2 keeps them apart against the grand potentials'
// pull, with a margin, for w >= 0.3 times the strongest pull per Vm over the potentials the alloy's
// contents and the surface's oxygen span; either w or Vm named in the refusal holds it.
TEST(OxidationParams, AWellTooLowToKeepTheOxidesApartIsRefused) {
    const std::string a2o3 = "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n";
    const std::string bo = "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    const std::string start = "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n";
    const std::string random = "random_nuclei_count = 2\n";
    struct Case {
        std::string keys, nuclei;
        std::string refused;  // the refusal's end, or empty when the configuration loads
    } cases[] = {
        {"w = 0.0563\n", a2o3 + bo, ""},
        {"w = 0.056\n", a2o3 + bo, "omega_A2O3 - omega_gamma down to -0.1875 per Vm = 1, for w >= 0.3 * 0.1875 / Vm, "
                                   "twice the flow's bound; use w >= 0.05625 or Vm >= 1.005"},
        {"w = 0.01\nVm = 5.63\n", a2o3 + bo, ""},
        {"w = 0.26\nVm = 0.2\n", a2o3 + bo, "use w >= 0.2813 or Vm >= 0.2164"},
        {"w = 0.01\n", random, "use w >= 0.05625 or Vm >= 5.625"},
        {"w = 0.01\n", a2o3, ""},  // one oxide meets no other
        {"w = 0.1\nmu_BO_const = -0.5\n", a2o3 + bo, "omega_BO - omega_gamma down to -0.6375 per Vm = 1, for w >= 0.3 * "
                                                      "0.6375 / Vm, twice the flow's bound; use w >= 0.1913 or Vm >= 1.913"},
        // A w whose interface the grid does not hold is no advice.
        {"w = 0.01\nkappa = 0.01\n", a2o3 + bo, "twice the flow's bound; use Vm >= 5.625"},
        {"w = 0.001\nmu_A2O3_const = 1.0\nmu_BO_const = 1.0\n", a2o3 + bo, ""},  // no oxide is pulled to grow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys + c.nuclei);
        const std::string model = "Vm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
                                  "M_O_oxide = 0.5\nmu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n";
        std::string keys = c.keys;
        // A key given by the case replaces the model's.
        std::string text;
        for (std::size_t at = 0, end; at < model.size(); at = end + 1) {
            end = model.find('\n', at);
            const std::string line = model.substr(at, end - at);
            if (keys.find(line.substr(0, line.find(' ')) + " =") == std::string::npos) text += line + "\n";
        }
        const std::string nuclei = c.nuclei == random ? start + random : start + c.nuclei;
        const OxidationParams p = read_ok(keys + text + std::string(kGridTime) + nuclei);
        const auto bad = p.validate();
        if (c.refused.empty()) {
            EXPECT_EQ(bad, std::nullopt);
        } else {
            ASSERT_TRUE(bad.has_value());
            EXPECT_TRUE(bad->ends_with(c.refused)) << *bad;
            EXPECT_TRUE(bad->starts_with("w = ")) << *bad;
        }
    }
}

// Nuclei whose interfaces are narrower than 0.85 of the coarser spacing are refused, naming a w and a
// kappa that hold; a w below what keeps the two oxides apart is no advice. A start without nuclei
// places no interface.
TEST(OxidationParams, NucleiNarrowerThanTheGridHoldsAreRefused) {
    const std::string nuclei = "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n"
                               "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n"
                               "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    const std::string model = "k_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
                              "M_O_oxide = 0.5\nmu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n";
    const struct {
        std::string keys;
        bool nuclei;
        const char* refused;  // nullptr: the configuration loads
    } cases[] = {
        {"w = 1.0\nkappa = 0.5\nVm = 1.0\n", true,
         "kappa = 0.5 and w = 1 set an oxide profile length sqrt(kappa/w) = 0.7071, under 0.85 of the grid spacing 1: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa or lower w to a length of at least 0.85 (kappa >= 0.7225 or w <= 0.692), or refine the grid"},
        {"w = 0.692\nkappa = 0.5\nVm = 1.0\n", true, nullptr},
        {"w = 1.0\nkappa = 0.7225\nVm = 1.0\n", true, nullptr},
        {"w = 1.0\nkappa = 0.5\nVm = 1.0\n", false, nullptr},
        // Vm = 0.2 keeps the oxides apart from w = 0.2813 on.
        {"w = 0.3\nkappa = 0.1\nVm = 0.2\n", true,
         "kappa = 0.1 and w = 0.3 set an oxide profile length sqrt(kappa/w) = 0.5774, under 0.85 of the grid spacing 1: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa to a length of at least 0.85 (kappa >= 0.2168), or refine the grid"},
        {"w = 0.3\nkappa = 0.2168\nVm = 0.2\n", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        const OxidationParams p = read_ok(c.keys + model + kGridTime + (c.nuclei ? nuclei : std::string()));
        EXPECT_EQ(p.validate(), c.refused ? std::optional<std::string>(c.refused) : std::nullopt);
    }
}

// An oxide whose grand potential lies above the alloy's where its nucleus sits dissolves at up to
// L (omega - omega_gamma) 15/8 / Vm: the step is refused beyond 0.1 over that rate, named with the
// oxide's order parameter. An oxide pulled to grow (BO's constant far below the alloy's) and the
// example's constants, matched to the alloy, set no such limit.
TEST(OxidationParams, AnOxideThatDissolvesBoundsTheStep) {
    const std::string model =
        "Vm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
        "M_O_oxide = 0.5\n[initial]\ncA_initial = 0.1\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    // At mu_A = 0.1, mu_O = 0: omega_A2O3 - omega_gamma = c - 0.0355, BO's = mu_BO_const + 0.0045.
    const double a2o3_rate = (35.5 - 0.0355) * 1.875;
    const struct {
        const char* constants;
        double dt;
        bool refused;
    } cases[] = {
        {"mu_A2O3_const = 35.5\nmu_BO_const = -0.0045\n", 0.1 / a2o3_rate * 0.999, false},
        {"mu_A2O3_const = 35.5\nmu_BO_const = -0.0045\n", 0.1 / a2o3_rate * 1.001, true},
        {"mu_A2O3_const = 0.0355\nmu_BO_const = -0.45\n", 0.0155, false},
        {"mu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n", 0.0155, false},
    };
    for (const auto& c : cases) {
        std::string text = std::string(c.constants) + model + kGridTime;
        const std::string dt = "dt = 0.01\n";
        text.replace(text.find(dt), dt.size(), "dt = " + core::format_shortest(c.dt) + "\n");
        const auto bad = read_ok(text).validate();
        if (!c.refused) {
            EXPECT_EQ(bad, std::nullopt) << c.constants << c.dt;
            continue;
        }
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(*bad, "Time step dt = " + core::format_readable(c.dt) + " exceeds the stability limit " +
                            core::format_readable(0.1 / a2o3_rate) +
                            " of this model (dissolution of xi at the start's potentials, which changes it by at most "
                            "0.1 per step: L_xi (omega_A2O3 - omega_gamma) 15/8 / Vm = " +
                            core::format_readable(a2o3_rate) + "); use dt <= 0.001353");
    }
}

// A start that gives an oxide a content outside [0, 1] is refused naming the keys that set it and the
// value of one key nearest to the record's with which the whole record loads (the step's limits
// included): the key whose potential gives the content, else the alloy's equilibrium content, the
// oxide's own content, or k_oxide, which draws every content towards the oxide's. Where an oxygen and
// an A content both leave [0, 1] only k_oxide moves both; where no one key holds, none is named.
TEST(OxidationParams, AStartAnOxideCannotHoldNamesTheNearestValueThatLoads) {
    const std::string example =
        "Vm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\n"
        "M_O_oxide = 0.5\nmu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n"
        "[grid]\nnx = 64\nny = 32\nLx = 64.0\nLy = 32.0\n[time]\ndt = 0.015625\nnum_steps = 12800\n"
        "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    auto set = [](OxidationParams& p, const std::string& key, double v) {
        double* slot = key == "epsilon"       ? &p.epsilon
                       : key == "k_oxide"     ? &p.k_oxide
                       : key == "cA_eq_gamma" ? &p.cA_eq_gamma
                       : key == "cO_eq_gamma" ? &p.cO_eq_gamma
                       : key == "cO_A2O3"     ? &p.cO_A2O3
                       : key == "cA_initial"  ? &p.initial.cA_initial
                       : key == "cO_surface"  ? &p.initial.cO_surface
                                              : nullptr;
        ASSERT_NE(slot, nullptr) << key;
        *slot = v;
    };
    const struct {
        std::vector<std::pair<std::string, double>> keys;
        const char* refused;  // how the refusal starts
        const char* advice;   // the key and value it ends with; nullptr: none
    } cases[] = {
        {{{"epsilon", 10.0}},
         "The initial oxygen content of A2O3 spans [0.6, 1.1], outside the range [0, 1] the model holds; set by "
         "initial.cO_initial = 0, initial.cO_surface = 0.5, cO_eq_gamma = 0, epsilon = 10, cO_A2O3 = 0.6, k_oxide = 10",
         "initial.cO_surface = 0.3636"},
        {{{"k_oxide", 1.0}}, "The initial oxygen content of A2O3 spans [0.6, 1.1]", "initial.cO_surface = 0.396"},
        {{{"epsilon", 10.0}, {"cO_eq_gamma", 0.001}}, "The initial oxygen content of A2O3 spans [0.599, 1.099]",
         "initial.cO_surface = 0.3645"},
        // Oxygen and A both leave A2O3's range: k_oxide alone holds both, with their totals within
        // [0, 1] as the files write them (chi_min's floor added).
        {{{"k_oxide", 0.1}}, "The initial oxygen content of A2O3 spans [0.6, 5.6]", "k_oxide = 1.266"},
        {{{"k_oxide", 5e-324}}, "The initial oxygen content of A2O3 is not finite", "k_oxide = 1.266"},
        {{{"k_oxide", 0.1}, {"cO_surface", 5e-324}}, "The initial A content of A2O3 spans [0.4, 1.4]",
         "initial.cA_initial = 0.05994"},
        // BO holds no A, so its A content needs the potential 0 where the alloy holds none: the bound
        // is the equilibrium content 0 itself.
        {{{"cA_eq_gamma", 0.05}}, "The initial A content of BO spans [-0.005, 0.005]", "cA_eq_gamma = 0"},
        {{{"epsilon", 0.1}, {"cA_eq_gamma", 1.0}}, "The initial A content of BO spans [-0.01, -0.009]", "cA_eq_gamma = 0"},
        // Both elements out by a factor no start holds, and a k_oxide large enough is beyond the step.
        {{{"epsilon", 100.0}}, "The initial oxygen content of A2O3 spans [0.6, 5.6]", nullptr},
    };
    for (const auto& c : cases) {
        OxidationParams p = read_ok(example);
        for (const auto& [key, v] : c.keys) set(p, key, v);
        SCOPED_TRACE(c.refused);
        testing::internal::CaptureStderr();
        const auto bad = p.validate();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the search writes no warning";
        ASSERT_TRUE(bad.has_value());
        EXPECT_TRUE(bad->starts_with(c.refused)) << *bad;
        const auto at = bad->find("; nearest that loads: ");
        if (!c.advice) {
            EXPECT_EQ(at, std::string::npos) << *bad;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << *bad;
        const std::string advice = bad->substr(at + 22);
        EXPECT_EQ(advice, c.advice);
        // The value named loads with every other key as given.
        const auto eq = advice.find(" = ");
        std::string key = advice.substr(0, eq);
        if (key.starts_with("initial.")) key.erase(0, 8);
        set(p, key, std::stod(advice.substr(eq + 3)));
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.validate(), std::nullopt);
        (void)testing::internal::GetCapturedStderr();
    }
}

// The reaction sub-steps move the order parameters at L times reaction_reduced_factor: the Allen-Cahn
// limits stated at load, and the limit of the cells where the two oxides meet that the run checks, take
// that mobility; the run's failure states the load's limit where the oxides meet. On the unit grid (4 kappa sum 1/h^2 = 8 kappa) with L_xi = 4, kappa = 2 and the factor
// 0.25 (L f = 1): the gradient term allows 1 / (2 L f kappa 2) = 0.125, the wells where phi = 1
// 2 / (L f (8 kappa + 102 w)) = 1/59, and a cell where xi = phi = 0.5 (slope w (2 - 6 + 3 + 25) = 24)
// 2 / (L f (24 + 16)) = 0.05.
TEST(OxidationParams, ReactionSubStepsStateTheirLimitsAtTheReducedMobility) {
    const std::string text =
        "Vm = 1.0\nw = 1.0\nkappa = 2.0\nL_xi = 4.0\nL_phi = 4.0\nuse_staggered = true\nreaction_substeps = 2\n"
        "reaction_reduced_factor = 0.25\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 8.0\nradius = 5.0\nphase = \"A2O3\"\n"
        "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 24.0\nradius = 5.0\nphase = \"BO\"\n";
    OxidationParams p = read_ok(text + kGridTime);
    const auto limits = step_limits(p);
    auto stated = [&](const std::string& term) {
        const auto l = std::find_if(limits.begin(), limits.end(),
                                    [&](const core::StepLimit& x) { return x.term.starts_with(term); });
        return l == limits.end() ? std::nan("") : l->limit;
    };
    EXPECT_DOUBLE_EQ(stated("Allen-Cahn gradient term of xi, L_xi*reaction_reduced_factor*kappa = 2"), 0.125);
    EXPECT_DOUBLE_EQ(stated("Allen-Cahn gradient term of phi, L_phi*reaction_reduced_factor*kappa = 2"), 0.125);
    EXPECT_DOUBLE_EQ(stated("Allen-Cahn gradient and double-well terms of xi where phi = 1"), 1.0 / 59.0);

    gp_oxide::SteepestWell well;
    well.add(p.w, 0.5, 0.5, 3 + 64 * 2);
    const core::Field3D shape = core::Field3D::zeros(64, 32, 1, 1.0, 1.0, 1.0);
    auto bound = [] { return 0.01; };
    p.time.dt = 0.0499;
    EXPECT_FALSE(gp_oxide::check_meeting(9, p, "xi", "phi", p.L_xi, well, shape, bound));
    p.time.dt = 0.0501;
    const auto failed = gp_oxide::check_meeting(9, p, "xi", "phi", p.L_xi, well, shape, bound);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->payload(),
              "Simulation became unstable at step 9: where the two oxides meet, time step dt = 0.0501 exceeds the "
              "estimated stability limit 0.01695 of this model (Allen-Cahn gradient and double-well terms of xi "
              "where phi = 1 (100 w xi phi^2), w = 1; at cell 3, 2, 0, where xi = 0.5 and phi = 0.5, the slope of "
              "the well 24 gives 0.05); use dt <= 0.009");
}

}  // namespace
}  // namespace tessalume::gp_oxidation
