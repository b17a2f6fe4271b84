// The single-oxide solver: its configuration record and both roads, the initial state (nuclei,
// depletion, Wagner layer, gas zone), the two chemical potentials of a step, the writers and the
// console run loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/panic.hpp"
#include "core/toml_value.hpp"
#include "solvers/grand_potential/common/oxide/content_balance.hpp"
#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"
#include "tests/support/oxide_test_support.hpp"

namespace tessalume::gp_single_oxide {
namespace {

using namespace gp_oxide_test;

core::ReadResult<SingleOxideParams> read_text(const std::string& text) { return gp_oxide_test::read_record<SingleOxideParams>(text); }

class SingleOxideTest : public gp_oxide_test::SolverFileTest {
protected:
    SingleOxideTest() : SolverFileTest("gp_single_oxide_") {}
};

// ---------------------------------------------------------------------------------------------------------
// Configuration

TEST(SingleOxideParamsTest, DefaultsNucleiAndValidation) {
    const SingleOxideParams p = *read_text(kGridTime);
    EXPECT_EQ(p.w, 1e9);
    EXPECT_EQ(p.reaction_substeps, 2u);
    EXPECT_EQ(p.cO_eq_gamma, 1e-12);
    EXPECT_EQ(p.mu_oxide_const, -0.35);
    EXPECT_FALSE(p.D_O_gamma.has_value());
    EXPECT_EQ(p.output, (OutputParams{".cases/grand_potential_single_oxide/output", "single_oxide", 1000, 100, true, false}));
    EXPECT_EQ(p.initial, InitialParams{});
    EXPECT_EQ(p.validate(), std::nullopt);

    const auto nuclei = read_text(std::string("initial = { nuclei = [{}, [10.0, 12.0], { phase = { Oxide = {} } }] }\n") +
                                  kGridTime)
                            ->initial.nuclei;
    ASSERT_EQ(nuclei.size(), 3u);
    EXPECT_EQ(nuclei[0], (OxideNucleus{20.0, 20.0, 0.0, 5.0, OxidePhase::Oxide}));
    EXPECT_EQ(nuclei[1], (OxideNucleus{10.0, 12.0, 0.0, 5.0, OxidePhase::Oxide}));
    auto bad_phase = read_text(std::string("initial = { nuclei = [{ phase = \"oxide\" }] }\n") + kGridTime);
    ASSERT_FALSE(bad_phase);
    EXPECT_EQ(bad_phase.error().message, "unknown variant `oxide`, expected `Oxide`");
    auto negative = read_text(std::string("initial = { random_nuclei_count = -1 }\n") + kGridTime);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected an unsigned 64-bit integer");

    const struct {
        const char* extra;
        const char* message;
    } cases[] = {
        {"cO_eq_gamma = 0.0\nepsilon = 3.0\n",
         "cO_eq_gamma must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12 or use the "
         "parabolic fallback by setting epsilon > 0."},
        {"w = 1.0\nkappa = 1.0\ninitial = { nuclei = [{ center_x = 64.0 }] }\n", nullptr},
        {"initial = { nuclei = [{ center_x = 64.5 }] }\n", "nuclei[0].center_x out of bounds [0, 64], got 64.5"},
        {"initial = { nuclei = [{ radius = 0.0, center_x = -1.0 }] }\n", "nuclei[0].radius must be positive, got 0"},
        {"wagner_1d_mode = true\ninitial = { nuclei = [{ center_y = 33.0 }] }\n", "nuclei[0].center_y out of bounds [0, 32], got 33"},
        {"w = nan\n", "w must be finite, got NaN"},
        {"mu_oxide_const = -inf\n", "mu_oxide_const must be finite, got -inf"},
        {"M_O_oxide = nan\n", "M_O_oxide must be finite, got NaN"},
        {"use_temperature_dependence = true\ntemperature = inf\n", "temperature must be finite, got inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_text(c.extra + std::string(kGridTime))->validate(),
                  c.message ? std::optional<std::string>(c.message) : std::nullopt)
            << c.extra;
    }
}

TEST_F(SingleOxideTest, InlineRoadState) {
    const ConfigValue grid = object({{"nx", count(64)}, {"ny", count(32)}, {"Lx", num(64.0)}, {"Ly", num(32.0)}});
    SingleOxideSolver s;
    ASSERT_EQ(error_text(s.load_config(object({{"grid", grid},
                                               {"time", object({{"dt", num(0.01)}, {"num_steps", count(10)}})},
                                               {"kappa", ConfigValue("x")}}))),
              "success");
    const SingleOxideState& st = *s.state();
    EXPECT_EQ(st.params.kappa, 3.54e-8);
    EXPECT_EQ(st.mu_A.data[70], 0.1);
    EXPECT_EQ(st.cA_gamma.data[70], 0.1);
    EXPECT_EQ(st.mu_O.data[70], 13.815510557964274);
    EXPECT_EQ(st.cO_gamma.data[70], 1e-6);
    EXPECT_EQ(st.mu_O.data[64], 22.33270374938051);
    EXPECT_EQ(st.cO_gamma.data[64], 0.005);
    EXPECT_EQ(*std::max_element(st.xi.data.begin(), st.xi.data.end()), 0.0);

    SingleOxideSolver bad;
    EXPECT_EQ(error_text(bad.load_config(object({{"grid", object({{"nx", count(4)}})}}))),
              "Other error: Configuration error: Missing 'time' configuration");
}

TEST_F(SingleOxideTest, InitialStateModes) {
    // A profile about as narrow as the grid holds (length 0.89 spacings): the nuclei and the layer are
    // nearly plain discs and bands.
    const std::string grid = "[grid]\nnx = 20\nny = 10\nLx = 20.0\nLy = 10.0\n[time]\ndt = 0.01\nnum_steps = 1\n";
    const std::string head = "w = 1.25\nkappa = 1.0\n";
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, head + "[initial]\nnuclei = [{ center_x = 10.0, center_y = 5.0, radius = 3.0 }]\n" + grid));
    const SingleOxideState& st = *s.state();
    EXPECT_EQ(st.xi.data[13 + 20 * 5], 0.5);
    for (std::size_t c = 0; c < st.xi.len(); ++c) {
        const double h = gp_oxide::interpolation(st.xi.data[c]);
        EXPECT_EQ(st.cA_gamma.data[c], h > 0.1 ? (1.0 - h) * 0.1 : 0.1) << c;
        EXPECT_EQ(st.mu_A.data[c], h > 0.1 ? 1.0 * ((1.0 - h) * 0.1 - 0.0) : 0.1) << c;
    }
    EXPECT_EQ(gp_oxide::interpolation(0.25), 0.103515625);

    // Wagner mode: only the layer; the nucleus list and the random nuclei are not used, A is not depleted.
    SingleOxideSolver wagner;
    ASSERT_TRUE(load_file(wagner, head + "wagner_1d_mode = true\noxide_layer_width = 4.0\n"
                                  "[initial]\nrandom_nuclei_count = 5\nrandom_zone_width = 0.0\n"
                                  "nuclei = [{ center_x = 10.0, center_y = 5.0, radius = 3.0 }]\n" + grid));
    const SingleOxideState& w = *wagner.state();
    EXPECT_EQ(w.xi.data[4 + 20 * 7], 0.5);
    EXPECT_LT(w.xi.data[10 + 20 * 5], 0.01);
    EXPECT_EQ(*std::min_element(w.cA_gamma.data.begin(), w.cA_gamma.data.end()), 0.1);

    // Random nuclei need a positive zone; the same seed places them the same way.
    SingleOxideSolver zone;
    EXPECT_FALSE(load_file(zone, head + "[initial]\nrandom_nuclei_count = 1\nrandom_zone_width = 0.0\n" + grid));
    ASSERT_TRUE(load_file(zone, head + "[initial]\nrandom_nuclei_count = 0\nrandom_zone_width = 0.0\n" + grid));
    auto seeded = [&](const char* seed) {
        SingleOxideSolver r;
        EXPECT_TRUE(load_file(r, head + std::string("[initial]\nrandom_nuclei_count = 3\nseed = ") + seed + "\n" + grid));
        return r.state()->xi.data;
    };
    EXPECT_EQ(seeded("5"), seeded("5"));
    EXPECT_NE(seeded("5"), seeded("6"));

    // Gas zone: ceil(0.3 / 1) = one column, in both modes.
    SingleOxideSolver gas;
    ASSERT_TRUE(load_file(gas, head + "cA_eq_gamma = 0.02\n[initial]\ngas_zone_width = 0.3\n"
                               "nuclei = [{ center_x = 0.0, center_y = 5.0, radius = 3.0 }]\n" + grid));
    const SingleOxideState& g = *gas.state();
    for (std::size_t j = 0; j < 10; ++j) {
        EXPECT_EQ(g.xi.data[20 * j], 0.0);
        EXPECT_EQ(g.cA_gamma.data[20 * j], 0.0);
        EXPECT_EQ(g.mu_A.data[20 * j], 1.0 * (0.0 - 0.02));
        EXPECT_EQ(g.cO_gamma.data[20 * j], 0.005);
    }
    EXPECT_GT(g.xi.data[1 + 20 * 5], 0.5);
}

// An oxide whose grand potential lies above the alloy's at the start's potentials (mu_A = 0.3,
// mu_O = 0) dissolves at up to L_xi (omega_oxide - omega_gamma) 15/8 / Vm: the step is refused beyond
// 0.006 over that rate; the example's constant, matched to the alloy, sets no such limit.
TEST(SingleOxideParamsTest, AnOxideThatDissolvesBoundsTheStep) {
    const double delta = (((-0.5 * 0.09) / 10.0 - 0.4 * 0.3) + 7.95) - (-0.5 * 0.09);
    const double limit = 0.006 / (delta * 1.875);
    // The interface settles into its well at L_xi 2 w = 80, half the way per step at most.
    const double well = 0.5 / 80.0;
    const struct {
        const char* constant;
        double dt;
        const char* refusal;
    } cases[] = {
        {"mu_oxide_const = 7.95\n", limit * 0.999, nullptr},
        {"mu_oxide_const = 7.95\n", limit * 1.001,
         "(dissolution of xi at the start's potentials, which changes it by at most 0.006 per step: L_xi (omega_oxide - "
         "omega_gamma) 15/8 / Vm = 14.76); use dt <= 0.0003659"},
        {"mu_oxide_const = 0.0795\n", 0.04, nullptr},
        {"mu_oxide_const = 0.0795\nw = 40.0\nkappa = 30.0\nuse_staggered = false\n", well * 0.999, nullptr},
        {"mu_oxide_const = 0.0795\nw = 40.0\nkappa = 30.0\nuse_staggered = false\n", well * 1.001,
         "(relaxation of xi into the minima of its double well, 0.5 of the way per step at most: L_xi 2 w = 80); use "
         "dt <= 0.005625"},
    };
    for (const auto& c : cases) {
        const std::string text =
            std::string(c.constant) + (std::string(c.constant).find("w = ") == std::string::npos ? "w = 1.0\n" : "") +
            (std::string(c.constant).find("kappa = ") == std::string::npos ? "kappa = 2.0\n" : "") +
            "L_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
            "cA_eq_gamma = 0.0\ncO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\nM_A_gamma = 0.5\n"
            "M_A_oxide = 0.5\nM_O_gamma = 0.05\nM_O_oxide = 0.05\n"
            "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
            "nuclei = [{ center_x = 0.0, center_y = 5.0, radius = 5.0 }]\n"
            "[grid]\nnx = 64\nny = 24\nLx = 64.0\nLy = 24.0\n[time]\ndt = " +
            core::format_shortest(c.dt) + "\nnum_steps = 1\n";
        const auto bad = read_text(text)->validate();
        if (!c.refusal) {
            EXPECT_EQ(bad, std::nullopt) << c.constant;
            continue;
        }
        ASSERT_TRUE(bad.has_value());
        EXPECT_NE(bad->find(c.refusal), std::string::npos) << *bad;
    }
}

TEST(SingleOxideParamsTest, ArrayFormLength) {
    auto doc = core::parse_toml_text("a = []\n");
    ASSERT_TRUE(doc);
    auto r = core::read_value<SingleOxideParams>(*doc->root.get("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 0, expected struct SingleOxideParams with 41 elements");
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

// The example's settings: its oxide's growth drives mu_O through the alloy's small susceptibility
// (chi_min), which bounds the step below every diffusion limit (0.05499). Runs over the example's
// t = 480 at 0.9 and 0.99 of the bound end with the same statistics as at 0.2 of it; at 0.84 of the
// diffusion limit (1.13 of this bound) the oxide covers 0.906 of the grid instead of 0.203.
constexpr const char* kExample =
    "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
    "cO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\nmu_oxide_const = 0.0795\n"
    "M_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.05\nM_O_oxide = 0.05\nuse_staggered = false\n"
    "[grid]\nnx = 64\nny = 24\nLx = 64.0\nLy = 24.0\n"
    "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
    "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 5.0\nradius = 5.0\n";

TEST(SingleOxideParamsTest, GrowthDrivingThePotentialsBoundsTheStep) {
    // The advice keeps a tenth below the smallest limit that applies: the estimate of the same growth
    // into alloy at its least oxygen (0.04059), which warns between the two.
    const struct {
        const char* dt;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"0.04055", nullptr},
        {"0.0414", "Time step dt = 0.0414 exceeds the stability limit 0.04096 of this model (growth of xi driving mu_A "
                   "and mu_O into the alloy at its initial contents, chi_min = 0.01), and its estimated limit 0.04059 "
                   "is smaller; use dt <= 0.03653"},
        {"0.05", "Time step dt = 0.05 exceeds the stability limit 0.04096 of this model (growth of xi driving mu_A "
                 "and mu_O into the alloy at its initial contents, chi_min = 0.01), and its estimated limit 0.04059 "
                 "is smaller; use dt <= 0.03653"},
    };
    for (const auto& c : cases) {
        const auto p = read_text(std::string(kExample) + "[time]\ndt = " + c.dt + "\nnum_steps = 1\n");
        ASSERT_TRUE(p) << c.dt;
        EXPECT_EQ(p->validate(), c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.dt;
    }
    // With the reaction sub-steps the order parameter moves up to reaction_substeps times per step at the
    // reduced mobility: the bound follows that mobility and becomes an estimate, which warns.
    auto p = read_text(std::string(kExample) + "[time]\ndt = 0.04\nnum_steps = 1\n");
    p->use_staggered = true;
    p->reaction_substeps = 2;
    p->reaction_reduced_factor = 0.5;
    const auto limits = step_limits(*p);
    const auto driven = std::find_if(limits.begin(), limits.end(), [](const core::StepLimit& l) {
        return l.term.rfind("growth of xi", 0) == 0 && l.term.find("initial contents") != std::string::npos;
    });
    ASSERT_NE(driven, limits.end());
    EXPECT_FALSE(driven->sharp);
    EXPECT_NEAR(driven->limit, 0.04096, 5e-5);
}

// The alloy's least oxygen bounds its step (an estimate) through the susceptibility c/epsilon + chi_min
// there: 0.6 of the content of the lowest potential the start holds, or of the lower potential where the
// oxide's grand potential meets the alloy's (at its initial mu_A), down to which a favoured oxide draws
// it; where they do not meet, none. Against the alloy's limit at its initial content 0.001.
TEST(SingleOxideParamsTest, TheAlloysLeastOxygenIsWhatTheOxideLeavesIt) {
    const struct {
        const char* chi_min;
        const char* constant;  // mu_oxide_const
        const char* surface;   // initial.cO_surface
        double least;          // the alloy's least content
    } cases[] = {
        {"1e-4", "0.0795", "0.0073890560989306506", 0.0006},  // the start's potential is the oxide's own
        {"1e-5", "0.0795", "0.0073890560989306506", 0.0006},
        {"1e-4", "0.0", "0.0073890560989306506", 0.0005246},  // the two meet at mu_O = -0.1342
        {"1e-4", "-20.0", "0.0073890560989306506", 0.0},      // never: the oxide takes it all
        {"1e-4", "0.0795", "0.0002", 0.00012},                // a surface below the alloy
    };
    for (const auto& c : cases) {
        std::string text = kExample;
        text.replace(text.find("chi_min = 0.01"), 14, std::string("chi_min = ") + c.chi_min);
        text.replace(text.find("mu_oxide_const = 0.0795"), 23, std::string("mu_oxide_const = ") + c.constant);
        text.replace(text.find("cO_surface = 0.0073890560989306506"), 34, std::string("cO_surface = ") + c.surface);
        const auto p = read_text(text + "[time]\ndt = 0.0001\nnum_steps = 1\n");
        ASSERT_TRUE(p) << c.chi_min << " " << c.constant << " " << c.surface;
        const double chi_min = std::stod(c.chi_min);
        double alloy = 0.0, least = 0.0;
        for (const core::StepLimit& l : step_limits(*p)) {
            if (l.term.starts_with("diffusion of mu_O in the alloy, ")) alloy = l.limit;
            // Where chi_min sets it (the oxide takes all), the term names chi_min first.
            if (l.term.find("diffusion of mu_O in the alloy at its least oxygen") != std::string::npos) least = l.limit;
        }
        ASSERT_GT(alloy, 0.0) << c.chi_min << " " << c.constant << " " << c.surface;
        EXPECT_NEAR(least / alloy, (c.least + chi_min) / (0.001 + chi_min), 1e-4)
            << c.chi_min << " " << c.constant << " " << c.surface;
    }
}

// Where chi_min sets most of the alloy's susceptibility at its least oxygen, the limit's text names
// chi_min, the key a user changes; where that limit lies below a hundredth of the alloy's own, so does
// its advice. Where the least content sets it, neither.
TEST(SingleOxideParamsTest, ALeastOxygenLimitSetByChiMinNamesIt) {
    const struct {
        const char* epsilon;
        const char* chi_min;
        bool named, drives;
    } cases[] = {{"1.0", "1e-4", false, false}, {"0.01", "0.01", true, false}, {"0.01", "1e-6", true, true}};
    for (const auto& c : cases) {
        std::string text = kExample;
        text.replace(text.find("epsilon = 1.0"), 13, std::string("epsilon = ") + c.epsilon);
        text.replace(text.find("chi_min = 0.01"), 14, std::string("chi_min = ") + c.chi_min);
        const auto p = read_text(text + "[time]\ndt = 0.0001\nnum_steps = 1\n");
        ASSERT_TRUE(p) << c.epsilon << " " << c.chi_min;
        const std::vector<core::StepLimit> limits = step_limits(*p);
        const auto least = std::find_if(limits.begin(), limits.end(), [](const core::StepLimit& l) {
            return l.term.find("diffusion of mu_O in the alloy at its least oxygen") != std::string::npos;
        });
        ASSERT_NE(least, limits.end()) << c.epsilon << " " << c.chi_min;
        EXPECT_EQ(least->term.starts_with(std::string("chi_min = ") + c.chi_min + ": "), c.named) << least->term;
        EXPECT_EQ(least->driver.has_value(), c.drives) << least->term;
        if (c.drives) {
            EXPECT_EQ(least->driver->key, "chi_min");
        }
    }
}

// Oxide that dissolves releases oxygen into the alloy, whose content cO_eq_gamma e^(mu_O / epsilon) is
// steep in mu_O where epsilon is small. The step keeps each cell's balance at the new potential, so no
// limit follows epsilon: the advice stays with the growth and diffusion limits of epsilon = 1.
TEST(SingleOxideParamsTest, ASmallEpsilonLeavesTheStepToGrowthAndDiffusion) {
    const struct {
        const char* epsilon;
        const char* advice;
    } cases[] = {{"1.0", "0.03653"}, {"0.1", "0.03608"}, {"1e-2", "0.03603"}, {"1e-4", "0.03603"}, {"1e-6", "0.03603"}};
    for (const auto& c : cases) {
        std::string text = kExample;
        text.replace(text.find("epsilon = 1.0"), 13, std::string("epsilon = ") + c.epsilon);
        const auto p = read_text(text + "[time]\ndt = 1.0\nnum_steps = 1\n");
        ASSERT_TRUE(p) << c.epsilon;
        const std::optional<std::string> refused = p->validate();
        ASSERT_TRUE(refused) << c.epsilon;
        EXPECT_TRUE(refused->ends_with(std::string("use dt <= ") + c.advice)) << *refused;
    }
}

// The example's settings with text edits, and the refusal that validation gives (nullptr: accepted).
struct ExampleEdit {
    std::vector<std::pair<std::string, std::string>> edits;
    const char* message;
};

void expect_validation_of_edits(std::initializer_list<ExampleEdit> cases) {
    for (const auto& c : cases) {
        std::string text = kExample;
        for (const auto& [from, to] : c.edits) text.replace(text.find(from), from.size(), to);
        const auto p = read_text(text + "[time]\ndt = 0.001\nnum_steps = 1\n");
        ASSERT_TRUE(p) << c.edits[0].second;
        EXPECT_EQ(p->validate(), c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.edits[0].second;
    }
}

constexpr const char* kNucleus = "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 5.0\nradius = 5.0\n";

// A start in which the oxide would hold a content outside [0, 1] is one the model cannot hold: the
// oxide placed by the start holds the alloy's potentials, and may grow into any cell. The refusal names
// the nearest value that loads, of the key whose potential gives the content, else of the alloy's
// equilibrium content, which moves both potentials; each value named loads. Without oxide the same
// little oxygen is a start like any other.
TEST(SingleOxideParamsTest, AStartTheOxideCannotHoldIsRefused) {
    expect_validation_of_edits({
        {{{"cO_initial = 0.001", "cO_initial = 1e-6"}},
         "The initial oxygen content of the oxide spans [-0.09078, 0.8], outside the range [0, 1] the model holds; "
         "set by initial.cO_initial = 1e-6, initial.cO_surface = 0.007389, cO_eq_gamma = 0.001, epsilon = 1, "
         "cO_oxide = 0.6, k_oxide = 10; nearest that loads: initial.cO_initial = 2.479e-6"},
        {{{"cO_initial = 0.001", "cO_initial = 2.479e-6"}}, nullptr},
        {{{"cO_surface = 0.0073890560989306506", "cO_surface = 1e-9"}},
         "The initial oxygen content of the oxide spans [-0.7816, 0.6], outside the range [0, 1] the model holds; "
         "set by initial.cO_initial = 0.001, initial.cO_surface = 1e-9, cO_eq_gamma = 0.001, epsilon = 1, "
         "cO_oxide = 0.6, k_oxide = 10; nearest that loads: initial.cO_surface = 2.479e-6"},
        {{{"cO_surface = 0.0073890560989306506", "cO_surface = 2.479e-6"}}, nullptr},
        // Too little cO_eq_gamma raises both potentials: no start value alone holds the surface's.
        {{{"cO_eq_gamma = 0.001", "cO_eq_gamma = 1e-6"}},
         "The initial oxygen content of the oxide spans [1.291, 1.491], outside the range [0, 1] the model holds; "
         "set by initial.cO_initial = 0.001, initial.cO_surface = 0.007389, cO_eq_gamma = 1e-6, epsilon = 1, "
         "cO_oxide = 0.6, k_oxide = 10; nearest that loads: cO_eq_gamma = 0.0001653"},
        {{{"cO_eq_gamma = 0.001", "cO_eq_gamma = 0.0001653"}}, nullptr},
        {{{"cA_oxide = 0.4", "cA_oxide = 0.99"}},
         "The initial A content of the oxide spans [0.99, 1.02], outside the range [0, 1] the model holds; set by "
         "initial.cA_initial = 0.3, cA_eq_gamma = 0, epsilon = 1, cA_oxide = 0.99, k_oxide = 10; nearest that "
         "loads: initial.cA_initial = 0.0909"},
        {{{"cA_oxide = 0.4", "cA_oxide = 0.99"}, {"cA_initial = 0.3", "cA_initial = 0.0909"}}, nullptr},
        {{{"cO_initial = 0.001", "cO_initial = 1e-6"}, {kNucleus, ""}}, nullptr},
    });
}

// A larger epsilon moves the start beyond what the oxide holds and speeds the alloy's diffusion past the
// example's dt: no start value loads at that dt, so the refusal names one with the dt its limits advise,
// and the two together load.
TEST(SingleOxideParamsTest, AStartRefusedBeyondTheStepNamesTheStepItLoadsWith) {
    std::string text = kExample;
    text.replace(text.find("epsilon = 1.0"), 13, "epsilon = 10.0");
    const auto p = read_text(text + "[time]\ndt = 0.04\nnum_steps = 1\n");
    ASSERT_TRUE(p);
    const std::optional<std::string> refused = p->validate();
    ASSERT_TRUE(refused);
    const std::string advice = "; nearest that loads: initial.cO_surface = 0.001438, with dt <= ";
    const std::size_t at = refused->find(advice);
    ASSERT_NE(at, std::string::npos) << *refused;
    const std::string dt = refused->substr(at + advice.size());
    text.replace(text.find("cO_surface = 0.0073890560989306506"), 34, "cO_surface = 0.001438");
    const auto advised = read_text(text + "[time]\ndt = " + dt + "\nnum_steps = 1\n");
    ASSERT_TRUE(advised);
    EXPECT_EQ(advised->validate(), std::nullopt) << dt;
}

// The oxide's interface narrower than 0.85 of a spacing is refused, naming kappa and w and a value of
// each that the grid holds, which then loads; the nuclei cross y as well as x, so the coarser spacing
// counts. Without oxide there is no interface to hold.
TEST(SingleOxideParamsTest, AnInterfaceNarrowerThanTheGridHoldsIsRefused) {
    expect_validation_of_edits({
        {{{"kappa = 2.0", "kappa = 0.5"}},
         "kappa = 0.5 and w = 1 set an oxide profile length sqrt(kappa/w) = 0.7071, under 0.85 of the grid spacing 1: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa or lower w to a length of at least 0.85 (kappa >= 0.7225 or w <= 0.692), or refine the grid"},
        {{{"kappa = 2.0", "kappa = 0.5"}, {"w = 1.0", "w = 0.692"}}, nullptr},
        {{{"kappa = 2.0", "kappa = 0.7225"}}, nullptr},
        {{{"w = 1.0", "w = 4.0"}},
         "kappa = 2 and w = 4 set an oxide profile length sqrt(kappa/w) = 0.7071, under 0.85 of the grid spacing 1: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa or lower w to a length of at least 0.85 (kappa >= 2.89 or w <= 2.768), or refine the grid"},
        {{{"w = 1.0", "w = 2.768"}}, nullptr},
        {{{"w = 1.0", "w = 4.0"}, {"kappa = 2.0", "kappa = 2.89"}}, nullptr},
        {{{"Ly = 24.0", "Ly = 48.0"}},
         "kappa = 2 and w = 1 set an oxide profile length sqrt(kappa/w) = 1.414, under 0.85 of the grid spacing 2: "
         "interfaces this narrow lock to the grid and move with dt; raise kappa or lower w to a length of at least 1.7 (kappa >= 2.89 or w <= 0.692), or refine the grid"},
        {{{"kappa = 2.0", "kappa = 0.02"}, {kNucleus, ""}}, nullptr},
    });
}

// Numbers whose inverse the step takes: 1/dy^2 on a planar start, whose zero differences along y
// times an infinite weight are NaN, and the alloy's susceptibility 1/epsilon. Each value named holds.
TEST(SingleOxideParamsTest, NumbersWhoseInverseOverflowsAreRefused) {
    expect_validation_of_edits({
        {{{"Ly = 24.0", "Ly = 1e-300"}, {kNucleus, ""}},
         "grid.Ly = 1e-300 makes the grid spacing 4.167e-302 finer than the model's numbers hold (the step divides "
         "by its square); use grid.Ly >= 3.584e-153"},
        {{{"Ly = 24.0", "Ly = 3.584e-153"}, {kNucleus, ""}}, nullptr},
        {{{"epsilon = 1.0", "epsilon = 5e-324"}},
         "epsilon = 4.941e-324 makes the alloy's susceptibility 1/epsilon larger than the model's numbers hold; use "
         "epsilon >= 2.227e-308"},
        {{{"epsilon = 1.0", "epsilon = 2.227e-308"}}, nullptr},
    });
}

// With a mobility that differs between the phases, the flux form keeps the A of a closed box: with xi
// held (L_xi tiny), sum chi_A(h) mu_A over the cells that are not boundary copies stays put, where
// M lap(mu_A) would move it by the mobility's gradient times that of mu_A.
TEST_F(SingleOxideTest, VaryingMobilityKeepsTheTotal) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "Vm = 1.0\nw = 1.0\nkappa = 2.0\nL_xi = 1e-12\nk_oxide = 10.0\nchi_min = 0.01\n"
                             "cO_eq_gamma = 0.001\nM_A_gamma = 1.0\nM_A_oxide = 0.02\nM_O_gamma = 0.05\n"
                             "M_O_oxide = 0.05\nuse_staggered = false\n"
                             "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.001\n"
                             "nuclei = [{ center_x = 8.0, center_y = 8.0, radius = 4.0 }]\n"
                             "[grid]\nnx = 20\nny = 16\nLx = 20.0\nLy = 16.0\n[time]\ndt = 0.05\nnum_steps = 1\n"));
    const SingleOxideState& st = *s.state();
    auto total = [&] {
        double sum = 0.0;
        for (std::size_t j = 1; j + 1 < st.xi.ny; ++j) {
            for (std::size_t i = 1; i + 1 < st.xi.nx; ++i) {
                const std::size_t c = i + st.xi.nx * j;
                const double h = gp_oxide::interpolation(st.xi.data[c]);
                sum += ((1.0 - h) + h / 10.0 + 0.01) * st.mu_A.data[c];
            }
        }
        return sum;
    };
    const double start = total();
    for (int q = 0; q < 400; ++q) ASSERT_TRUE(s.step());
    EXPECT_NEAR(total(), start, 1e-9 * std::fabs(start));
    // The mobility's contrast did move A: the interface's cells no longer hold their starting values.
    const std::size_t edge = 12 + 20 * 8;
    EXPECT_GT(std::fabs(st.mu_A.data[edge] - 0.3), 1e-3);
}

// A growing oxide takes A from the alloy and keeps it: the mean total content of A over the cells the
// step updates (what the statistics and the status report) stays put while the oxide spreads, and
// the oxygen's rises as it enters at the surface. The example's settings on a smaller grid.
TEST_F(SingleOxideTest, GrowthKeepsTheAlloysA) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                             "cA_eq_gamma = 0.0\ncO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\n"
                             "mu_oxide_const = 0.0795\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.05\n"
                             "M_O_oxide = 0.05\nuse_staggered = false\n"
                             "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
                             "nuclei = [{ center_x = 0.0, center_y = 6.0, radius = 5.0 }]\n"
                             "[grid]\nnx = 32\nny = 12\nLx = 32.0\nLy = 12.0\n[time]\ndt = 0.04\nnum_steps = 1\n"));
    const SingleOxideSummary start = s.summarize();
    for (int q = 0; q < 3001; ++q) ASSERT_TRUE(s.step());
    const SingleOxideSummary end = s.summarize();
    EXPECT_GT(end.oxide, start.oxide + 20);
    const double a0 = start.sum_cA / start.n_counted, a1 = end.sum_cA / end.n_counted;
    EXPECT_NEAR(a1, a0, 1e-4 * a0);
    EXPECT_GT(end.sum_cO / end.n_counted, 1.5 * (start.sum_cO / start.n_counted));
}

// The start's border cells are the boundary's copies of the nucleus painted across them, so the first
// step moves no A across a border: with A's mobility in the alloy a hundred times the example's, the
// mean A over the updated cells holds from the start within the step's own 4e-8 of it, where painted
// borders let the first step bring in 7e-4 of it.
TEST_F(SingleOxideTest, TheFirstStepKeepsTheAlloysA) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                             "cA_eq_gamma = 0.0\ncO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\n"
                             "mu_oxide_const = 0.0795\nM_A_gamma = 50.0\nM_A_oxide = 0.5\nM_O_gamma = 0.05\n"
                             "M_O_oxide = 0.05\nuse_staggered = false\n"
                             "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
                             "nuclei = [{ center_x = 0.0, center_y = 6.0, radius = 5.0 }]\n"
                             "[grid]\nnx = 32\nny = 12\nLx = 32.0\nLy = 12.0\n[time]\ndt = 0.004\nnum_steps = 1\n"));
    const SingleOxideSummary start = s.summarize();
    ASSERT_TRUE(s.step());
    const SingleOxideSummary next = s.summarize();
    const double a0 = start.sum_cA / start.n_counted, a1 = next.sum_cA / next.n_counted;
    EXPECT_NEAR(a1, a0, 1e-6 * a0);
}

// The boundary copies replace a face cell's potentials after its own update moved them by a step's
// change: the contents written there are those of the copied potentials (the surface keeps its fixed
// oxygen content, the gas zone its own values), on every face, also across z and with a gas zone.
TEST_F(SingleOxideTest, TheFacesWriteTheContentsOfTheirPotentials) {
    const double surface = 0.0073890560989306506;
    for (const FaceGrid& grid : face_grids(24, 12, 4, 2.5)) {
        SCOPED_TRACE(grid.trace());
        SingleOxideSolver s;
        ASSERT_TRUE(load_file(
            s, "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
               "cA_eq_gamma = 0.05\ncO_eq_gamma = 0.001\ncA_oxide = 0.4\ncO_oxide = 0.6\nmu_oxide_const = 0.0795\n"
               "M_A_gamma = 0.5\nM_A_oxide = 0.05\nM_O_gamma = 0.05\nM_O_oxide = 0.05\nuse_staggered = false\n"
               "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.0073890560989306506\n"
               "gas_zone_width = " + core::format_shortest(grid.gas) + "\n"
               "nuclei = [{ center_x = 0.0, center_y = 0.0, radius = 5.0 }, { center_x = 23.0, center_y = 6.0, radius = 4.0 }]\n"
               "[grid]\n" + grid.keys + "[time]\ndt = 0.02\nnum_steps = 1\n"));
        expect_faces_over_steps({&s.state()->xi}, 20, [&] { return bool(s.step()); }, [&] {
            expect_face_contents(
                *s.state(), grid, surface, [](double mu) { return gp_oxide::ln_concentration(mu, 0.001, 1.0); },
                [](double mu) { return mu / 1.0 + 0.05; });
        });
    }
}

TEST_F(SingleOxideTest, ChemicalPotentialsOfOneStep) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "Vm = 1.0\nw = 1.0\nkappa = 1.0\nuse_staggered = false\ncO_eq_gamma = 0.001\nchi_min = 0.25\n"
                             "D_A_gamma = 0.5\nM_A_oxide = 0.01\nM_O_gamma = 2.0\nM_O_oxide = 0.1\n"
                             "[initial]\ncO_initial = 0.2\ncO_surface = 0.5\nnuclei = [{ center_x = 3.0, center_y = 2.0, radius = 2.0 }]\n"
                             "[grid]\nnx = 6\nny = 4\nLx = 6.0\nLy = 4.0\n[time]\ndt = 0.01\nnum_steps = 1\n"));
    SingleOxideState& st = *s.state();
    ASSERT_TRUE(s.compute_grand_potentials());
    {
        const double a = st.mu_A.data[9], o = st.mu_O.data[9];
        const double g_O = ((-1.0) * 0.001) * (std::exp(o / 1.0) - 1.0);
        EXPECT_EQ(st.work.omega_gamma.data[9], (((-0.5 * (a * a)) / 1.0 - 0.0 * a) + 0.0) + g_O);
        EXPECT_EQ(st.work.omega_oxide.data[9],
                  ((((-0.5 * (a * a)) / 10000.0 - (0.5 * (o * o)) / 10000.0) - 0.4 * a) - 0.6 * o) + -0.35);
    }
    ASSERT_TRUE(s.compute_driving_forces());
    ASSERT_TRUE(s.update_order_parameters());
    const std::vector<double> a0 = st.mu_A.data, o0 = st.mu_O.data;
    ASSERT_TRUE(s.update_chemical_potentials());
    {
        const std::size_t c = 2 + 6 * 2;  // neighbours c +- 1 and c +- 6
        const double xi = st.xi.data[c], h = gp_oxide::interpolation(xi);
        const double sr = gp_oxide::interpolation_slope(xi) * st.work.dxi_dt.data[c];
        // Each element's mobility differs between the phases: the flux form, each face taking the mean
        // of its two cells' mobilities M = M_oxide h + M_gamma (1 - h).
        auto flux = [&](const std::vector<double>& f, double Mg, double Mo) {
            const double dM = Mo - Mg, twice_c = 2.0 * Mg + dM * h;
            auto face = [&](std::size_t n) {
                return (twice_c + dM * gp_oxide::interpolation(st.xi.data[n])) * (f[n] - f[c]);
            };
            return 0.5 * ((face(c - 1) + face(c + 1)) + (face(c - 6) + face(c + 6)) + 0.0);
        };
        // The oxide's contents are c + mu / k_oxide at the cell's potentials: the source of each element
        // is the difference from the alloy's.
        const double cA = a0[c] / 1.0 + 0.0, cO = 0.001 * std::exp(o0[c] / 1.0);
        const double sA = 0.4 - (cA - a0[c] / 10000.0), sO = 0.6 - (cO - o0[c] / 10000.0);
        const double rA = (flux(a0, 0.5, 0.01) - sA * sr) / (((1.0 - h) / 1.0 + h / 10000.0) + 0.25);
        EXPECT_EQ(st.mu_A.data[c], a0[c] + rA * 0.01);
        // Oxygen keeps the cell's balance at the new potential: the alloy's content change and the rest
        // of the susceptibility take up what the transport and the oxide bring in the step (forward
        // Euler's rise, at the old susceptibility, misses it by 5e-11 here).
        const double rest = h / 10000.0 + 0.25;
        const double RO = flux(o0, 2.0, 0.1) - sO * sr;
        const double dmu = st.mu_O.data[c] - o0[c];
        EXPECT_NEAR((1.0 - h) * (0.001 * std::exp(st.mu_O.data[c]) - cO) + rest * dmu, RO * 0.01, 1e-15);
    }
    ASSERT_TRUE(s.update_concentrations());
    ASSERT_TRUE(s.apply_boundary_conditions());
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(st.mu_O.data[6 * j], surface_potential(st.params));
        EXPECT_EQ(st.cO_gamma.data[6 * j], 0.5);
        EXPECT_EQ(st.mu_A.data[6 * j], st.mu_A.data[6 * j + 1]);
    }

    // With the temperature dependence the configured M divides even when a D value replaced it.
    SingleOxideParams p = st.params;
    p.use_temperature_dependence = true;
    p.D_A_gamma_prefactor = 3.0;
    p.Q_A_gamma = 1000.0;
    EXPECT_EQ(gp_oxide::alloy_mobilities(p).A_gamma, std::exp(1000.0 / (1273.15 * -8.314)) * ((0.5 * 3.0) / 1.6e-19));
    EXPECT_EQ(gp_oxide::alloy_mobilities(p).A_oxide, 0.01);
}

// ---------------------------------------------------------------------------------------------------------
// Time loop and outputs

TEST_F(SingleOxideTest, ANanInXiIsReportedAfterTheStep) { expect_a_nan_in_xi_named_after_the_step<SingleOxideSolver>(); }

// The files write the total contents with chi_min*mu: at the surface's oxygen potential the total
// overflows; where every total is finite their mean still can.
TEST_F(SingleOxideTest, ATotalBeyondTheDoublesFailsBeforeAnyFile) {
    const std::string grid = "[grid]\nnx = 6\nny = 4\nLx = 6.0\nLy = 4.0\n[time]\ndt = 0.001\nnum_steps = 1\n";
    expect_a_total_beyond_the_doubles_writes_nothing<SingleOxideSolver>(
        "cO_eq_gamma = 0.001\n[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.01\n" + grid,
        "Simulation became unstable at step 0: cO_total is not finite (at cell 0, 0, 0)");
}

TEST_F(SingleOxideTest, RunCadenceAndSubsteps) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "reaction_substeps = 0\nw = 1.0\nkappa = 1.0\n"
                             "[initial]\nnuclei = [{ center_x = 1.0, center_y = 1.0, radius = 1.0 }]\n"
                             "[grid]\nnx = 3\nny = 2\nLx = 3.0\nLy = 2.0\n[time]\ndt = 0.001\nnum_steps = 2000\n",
                          "interval = 1000, stats_interval = 300"));
    const std::vector<double> xi0 = s.state()->xi.data;
    ::testing::internal::CaptureStdout();
    const Result<> r = s.run();
    const std::vector<std::string> l = lines_of(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(l[1], "Grand Potential Single-Oxide Solver");
    EXPECT_EQ(l[10], "cO_eq_gamma: 0.000000000001 (ln-type oxygen)");
    EXPECT_EQ(l[11], "Wagner 1D mode: false, oxide layer: 0 nm");
    EXPECT_EQ(l[14], "");
    EXPECT_EQ(l[15].substr(0, 66), "Step      0/  2000 (  0.0%) | t=0.0000 | dt=0.001000 | vol: gamma=");
    EXPECT_EQ(l.size(), 15u + 9u + 4u);
    // No sub-step: xi never changes except where the boundary copies it, and the rates keep their zeros.
    EXPECT_EQ(std::count(s.state()->work.dxi_dt.data.begin(), s.state()->work.dxi_dt.data.end(), 0.0), 6);
    EXPECT_EQ(s.state()->xi.data[4], xi0[4]);

    std::vector<std::string> steps;
    for (const std::string& row : lines_of(read_file(dir_ / "out" / "single_oxide_statistics.csv"))) {
        steps.push_back(row.substr(0, row.find(',')));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"# step", "0", "300", "600", "900", "1200", "1500", "1800", "2000"}));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "single_oxide_002000.vti"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "single_oxide_001800.vti"));

    // A statistics interval of 0: refused at load for a run of steps; a run of none counts nothing by it.
    SingleOxideSolver refused;
    auto refusal = load_file(refused, "[grid]\nnx = 3\nny = 2\nLx = 3.0\nLy = 2.0\n[time]\ndt = 0.001\nnum_steps = 2\n",
                             "stats_interval = 0");
    ASSERT_FALSE(refusal);
    EXPECT_NE(refusal.error().to_string().find("output.stats_interval must be at least 1, got 0: it counts the steps from one "
                                         "statistics row to the next"),
              std::string::npos)
        << refusal.error().to_string();
    SingleOxideSolver zero;
    ASSERT_TRUE(load_file(zero, "[grid]\nnx = 3\nny = 2\nLx = 3.0\nLy = 2.0\n[time]\ndt = 0.001\nnum_steps = 0\n",
                          "stats_interval = 0"));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(zero.run());
    (void)::testing::internal::GetCapturedStdout();
}

TEST_F(SingleOxideTest, SnapshotStatusAndWarnings) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "chi_min = 0.25\n[grid]\nnx = 3\nny = 3\nLx = 1.5\nLy = 1.5\n[time]\ndt = 0.5\nnum_steps = 0\n"));
    SingleOxideState& st = *s.state();
    st.cA_gamma.data[1] = -0.2;
    st.xi.data[2] = 0.5000001;
    st.xi.data[3] = 0.5;
    ASSERT_TRUE(s.write_vtk_snapshot(0));
    const std::vector<std::string> l = lines_of(read_file(dir_ / "out" / "single_oxide_000000.vti"));
    EXPECT_EQ(l[2], "<ImageData WholeExtent=\"0 2 0 2 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1\">");
    EXPECT_EQ(l[4], "    <PointData Scalars=\"xi, mu_A, mu_O, cA_gamma, cO_gamma, cA_total, cO_total, phase_indicator\">");
    // The totals as the step keeps them: the alloy's content unclipped, plus chi_min mu (mu_A = 0.1).
    const auto ca = std::find(l.begin(), l.end(), "      <DataArray type=\"Float64\" Name=\"cA_total\" format=\"ascii\">");
    ASSERT_NE(ca, l.end());
    const double floor = 0.25 * 0.1;
    const std::string alloy = gp_oxide::plain(0.1 + floor) + " " + gp_oxide::plain(-0.2 + floor) + " ";
    EXPECT_EQ(ca[1].substr(0, alloy.size()), alloy);
    const auto ph = std::find(l.begin(), l.end(), "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">");
    ASSERT_NE(ph, l.end());
    EXPECT_EQ(std::vector<std::string>(ph + 1, ph + 5),
              (std::vector<std::string>{"0 0 1 ", "0 0 0 ", "0 0 0 ", "      </DataArray>"}));

    // NaNs in boundary copies, which the mean contents leave out (one in a cell the step updates
    // would fail the status).
    st.cO_gamma.data[5] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(s.write_status());
    std::vector<std::string> status = lines_of(read_file(dir_ / "out" / "status.txt"));
    ASSERT_EQ(status.size(), 19u);
    EXPECT_EQ(status[4], "oxide_fraction: 0.111111");
    EXPECT_EQ(status[5], "avg_cA: 0.125000");
    // cA_gamma = -0.2 in an alloy cell, and so its total; the oxide cell's oxygen, 0.6 + mu_O/k_oxide
    // with chi_min's floor, is above 1.
    EXPECT_EQ(status[18], "warnings: cA_gamma_negative,cA_total_negative,cO_total_above_one");
    st.mu_A.data[6] = std::numeric_limits<double>::quiet_NaN();
    st.work.dxi_dt.data[0] = 21.0;
    ASSERT_TRUE(s.write_status());
    status = lines_of(read_file(dir_ / "out" / "status.txt"));
    EXPECT_EQ(status[9], "max_mu_A: 0.100000");
    EXPECT_EQ(status[17], "max_abs_dxi_dt: 2.100000e1");
    EXPECT_EQ(status[18], "warnings: NaN_detected,cA_gamma_negative,cA_total_negative,cO_total_above_one,high_dxi_dt");
    st.mu_A.data[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(s.write_status());
}

// A content the run found outside [0, 1] at an earlier output point stays in the status file's
// warnings to the run's end, told apart from one outside now; a fresh run starts clean.
TEST_F(SingleOxideTest, AContentOutsideEarlierInTheRunStaysInTheStatus) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "chi_min = 0.01\n[grid]\nnx = 3\nny = 3\nLx = 1.5\nLy = 1.5\n[time]\ndt = 0.5\nnum_steps = 4\n"));
    SingleOxideState& st = *s.state();
    auto warnings_at = [&](std::uint64_t step) { return status_warnings_at(s, step, dir_ / "out"); };
    EXPECT_EQ(warnings_at(0), "warnings: none");
    st.cA_gamma.data[1] = -0.2;
    EXPECT_EQ(warnings_at(1), "warnings: cA_gamma_negative,cA_total_negative");
    st.cA_gamma.data[1] = 0.1;
    EXPECT_EQ(warnings_at(2), "warnings: cA_gamma_was_negative,cA_total_was_negative");
    EXPECT_EQ(warnings_at(4), "warnings: cA_gamma_was_negative,cA_total_was_negative");
    EXPECT_EQ(warnings_at(0), "warnings: none");
}

// Oxygen as the step counts it: the floor chi_min mu_O counts from the start's lowest potential, so a
// start with little oxygen holds what its alloy holds, not chi_min times a potential far below 0; the
// step then keeps that total. The example's start (mu_O = 0 inside) counts as before.
TEST_F(SingleOxideTest, LittleOxygenCountsAsLittle) {
    const std::string grid = "[grid]\nnx = 12\nny = 6\nLx = 12.0\nLy = 6.0\n[time]\ndt = 0.01\nnum_steps = 1\n";
    const std::string alloy = "Vm = 1.0\nw = 1.0\nkappa = 2.0\nk_oxide = 10.0\nchi_min = 0.01\ncO_eq_gamma = 0.001\n"
                              "M_O_gamma = 0.05\nuse_staggered = false\n";
    const struct {
        const char* initial;
        double mean;  // avg_cO at the start
    } cases[] = {
        {"cO_initial = 1e-6\ncO_surface = 1e-6\n", 1e-6},
        {"cO_initial = 1e-30\ncO_surface = 1e-30\n", 1e-30},
        {"cO_initial = 0.001\ncO_surface = 0.001\n", 0.001},
    };
    for (const auto& c : cases) {
        SingleOxideSolver s;
        ASSERT_TRUE(load_file(s, alloy + "[initial]\n" + c.initial + grid)) << c.initial;
        const SingleOxideSummary start = s.summarize();
        EXPECT_NEAR(start.sum_cO / start.n_counted, c.mean, 1e-12 * c.mean) << c.initial;
    }
    // Oxygen leaving through a surface of less oxygen than the alloy's: the floor counts from the
    // surface's potential, and the mean falls as the oxygen leaves but stays above 0 (counted from 0 it
    // would end near chi_min ln(1e-9 / 0.001) = -0.138).
    SingleOxideSolver out;
    ASSERT_TRUE(load_file(out, alloy + "[initial]\ncO_initial = 0.001\ncO_surface = 1e-9\n" + grid));
    const SingleOxideSummary full = out.summarize();
    for (int q = 0; q < 2000; ++q) ASSERT_TRUE(out.step());
    const SingleOxideSummary end = out.summarize();
    EXPECT_GT(end.sum_cO / end.n_counted, 0.0);
    EXPECT_LT(end.sum_cO / end.n_counted, 0.2 * full.sum_cO / full.n_counted);
}

// A cell whose oxygen potential lies far below the alloy's reach (mu/epsilon beyond a double's digits)
// and whose step brings it back: the new potential holds the cell's balance, the content the alloy
// takes plus the rest's share equal to what the cell gains, to rounding of the contents, with the
// alloy's content finite; where the gain leaves the cell below the alloy's reach, the rest takes it all.
TEST(SingleOxideBalance, APotentialFarBelowTheAlloysReachComesBackWithItsBalance) {
    const struct {
        double mu, eps, rest, part, gain;  // part: (1 - h) cO_eq_gamma
    } cases[] = {
        {-0.00996, 1e-30, 0.06, 5.5e-4, 0.0008},  // the alloy takes 0.0002 of it
        {-0.00996, 1e-300, 0.06, 5.5e-4, 0.0008},
        {-0.5, 1e-20, 0.11, 1e-3, 0.06},          // the alloy takes 0.005
        {-0.00996, 1e-30, 0.06, 5.5e-4, 0.0004},  // 0.0002 short of the alloy's reach
        {-0.00996, 1e-30, 0.0, 5.5e-4, 0.0008},   // no rest: the alloy takes it all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eps);
        const double log_A = std::log(c.part) - std::log(c.eps);
        const double m = gp_oxide::balanced_potential_below_reach(c.mu, log_A, 0.0, c.rest, c.gain, c.eps, 0.0);
        const double alloy = c.part * std::exp(m / c.eps);
        ASSERT_TRUE(std::isfinite(alloy));
        EXPECT_LE(alloy, c.gain);
        EXPECT_NEAR(alloy + c.rest * (m - c.mu), c.gain, 1e-12);
    }
    // No alloy in the cell, or nothing gained: the caller's own new potential.
    EXPECT_EQ(gp_oxide::balanced_potential_below_reach(-0.5, -std::numeric_limits<double>::infinity(), 0.0, 0.1, 0.01,
                                                       1e-20, -0.4),
              -0.4);
    EXPECT_EQ(gp_oxide::balanced_potential_below_reach(-0.5, 40.0, 0.0, 0.1, 0.0, 1e-20, -0.5), -0.5);
}

// With a small epsilon the example's oxide dissolves and releases its oxygen into the alloy, moving
// mu_O by many times epsilon in a step near the advice. The step keeps each cell's balance at the new
// potential, so the run keeps the oxygen and the potentials of a run at a fifth of the step. Taken at
// the old potential, the alloy's susceptibility lets the run at epsilon = 1e-2 end with more than
// twice the oxygen, and the contents overflow at the smaller ones. Below about 1e-18 the oxide's
// potentials, far below the alloy's reach, hold too few digits for a rise back to it, and where the
// alloy's part has all but vanished the new potential comes from the balance itself.
TEST_F(SingleOxideTest, DissolvingOxideKeepsItsOxygenAtASmallEpsilon) {
    std::string text = kExample;
    const std::string grid = "nx = 64\nny = 24\nLx = 64.0\nLy = 24.0\n";
    text.replace(text.find(grid), grid.size(), "nx = 16\nny = 12\nLx = 16.0\nLy = 12.0\n");
    for (const double eps : {1e-2, 1e-4, 1e-6, 1e-20, 1e-30, 1e-200, 1e-300}) {
        SCOPED_TRACE(eps);
        std::string at = text;
        std::ostringstream value;
        value << eps;
        at.replace(at.find("epsilon = 1.0"), 13, "epsilon = " + value.str());
        auto run = [&](double dt, int steps) {
            SingleOxideSolver s;
            EXPECT_TRUE(load_file(s, at + "[time]\ndt = " + gp_oxide::plain(dt) + "\nnum_steps = 1\n"));
            const SingleOxideSummary start = s.summarize();
            EXPECT_GT(start.oxide, 10u);
            for (int q = 0; q < steps; ++q) EXPECT_TRUE(s.step());
            return std::pair{s.summarize(), s.state()->mu_O.data};
        };
        const auto [coarse, mu_coarse] = run(0.036, 100);
        const auto [fine, mu_fine] = run(0.0072, 500);
        EXPECT_TRUE(coarse.finite);
        EXPECT_LT(coarse.oxide, 3u);
        EXPECT_NEAR(coarse.sum_cO / coarse.n_counted, fine.sum_cO / fine.n_counted, 5e-3 * fine.sum_cO / fine.n_counted);
        double apart = 0.0;
        for (std::size_t c = 0; c < mu_fine.size(); ++c) apart = std::fmax(apart, std::fabs(mu_coarse[c] - mu_fine[c]));
        EXPECT_LT(apart, 0.05 * eps);
    }
}

// Where the oxide lets little oxygen through, a face's mobility follows the oxide's fraction, and the
// oxygen the surface hands the cells beside it crosses faces with the surface cells, whose own update
// the boundary step replaces by a copy of their neighbours: the faces take the fractions the step
// leaves there, and the oxygen beside the surface follows a fifth of the step.
TEST_F(SingleOxideTest, OxygenThroughASlowOxideFollowsASmallerStep) {
    std::string text = kExample;
    auto set = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
    set("nx = 64\nny = 24\nLx = 64.0", "nx = 16\nny = 24\nLx = 16.0");
    set("M_O_oxide = 0.05", "M_O_oxide = 5e-05");
    EXPECT_LT(mu_O_gap_to_a_fifth_of_the_step<SingleOxideSolver>(text, 0.0374, 535), 0.01);
}

// Where oxide is, its growth moves the potentials over the oxide's own susceptibility, far beyond the
// alloy's epsilon-scaled ones: the run's range is that of the oxide's contents, c + mu / k_oxide in
// [0, 1], mu_O in [-6, 4] and mu_A in [-4, 6] for the example's oxide.
TEST_F(SingleOxideTest, TheRangeOfThePotentialsIsTheOxides) {
    SingleOxideSolver s;
    ASSERT_TRUE(load_file(s, "epsilon = 1e-4\nVm = 1.0\nw = 1.0\nkappa = 2.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                             "cO_eq_gamma = 0.001\nmu_oxide_const = 0.0795\nuse_staggered = false\n"
                             "[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.001\n"
                             "nuclei = [{ center_x = 0.0, center_y = 3.0, radius = 3.0 }]\n"
                             "[grid]\nnx = 12\nny = 6\nLx = 12.0\nLy = 6.0\n[time]\ndt = 1e-6\nnum_steps = 1\n"));
    SingleOxideState& st = *s.state();
    const std::size_t oxide = 1 + 12 * 3;
    const struct {
        double mu_A, mu_O;
        const char* failure;  // nullptr: within the range
    } cases[] = {
        {-0.5, -0.0075, nullptr},
        {5.9, -5.9, nullptr},
        {0.0, -6.01, "mu_O = -6.01 left the range [-6, 4]"},
        {-4.01, 0.0, "mu_A = -4.01 left the range [-4, 6]"},
    };
    for (const auto& c : cases) {
        st.mu_A.data[oxide] = c.mu_A;
        st.mu_O.data[oxide] = c.mu_O;
        st.cO_gamma.data[oxide] = gp_oxide::ln_concentration(c.mu_O, 0.001, 1e-4);
        // The A the step keeps counts from here.
        st.mean_cA = gp_oxide::alloy_A_mean("the oxide");
        const auto checked = s.checked_summary(1);
        if (c.failure == nullptr) {
            EXPECT_TRUE(checked) << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked) << c.failure;
            EXPECT_NE(checked.error().to_string().find(c.failure), std::string::npos) << checked.error().to_string();
        }
    }
}

// An oxide that dissolves hands its contents to the alloy, whose potentials then lie beyond the
// oxide's range, up to those of its own contents of 1: mu_O = 6 (the alloy's oxygen 0.4) is a state
// of the model at epsilon = 1. The model keeps the alloy's A where A enters through no border: a mean
// that departs from the start's is told once on the terminal and tagged in the status file from then
// on. A gas zone wider than the surface column (A pinned at 0 there) or a grid of two rows (whose mean
// counts the boundary copies) is no closed box, and its mean is not judged.
TEST_F(SingleOxideTest, ADissolvedOxideLeavesItsContentsToTheAlloyWhichKeepsItsA) {
    struct Case {
        const char* gas_zone;
        const char* ny;
        const char* Ly;  // a spacing the nucleus's interface holds
        bool closed;
    } cases[] = {{"0.0", "6", "6.0", true}, {"1.0", "6", "6.0", true}, {"2.5", "6", "6.0", false}, {"0.0", "2", "2.0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("gas_zone_width ") + c.gas_zone + ", ny " + c.ny);
        SingleOxideSolver s;
        ASSERT_TRUE(load_file(s, std::string("epsilon = 1.0\nVm = 1.0\nw = 1.0\nkappa = 2.0\nk_oxide = 10.0\n"
                                             "chi_min = 0.01\ncO_eq_gamma = 0.001\nmu_oxide_const = 0.0795\n"
                                             "use_staggered = false\n[initial]\ncA_initial = 0.3\ncO_initial = 0.001\n"
                                             "cO_surface = 0.001\ngas_zone_width = ") +
                                     c.gas_zone + "\nnuclei = [{ center_x = 0.0, center_y = 1.0, radius = 3.0 }]\n" +
                                     "[grid]\nnx = 12\nny = " + c.ny +
                                     "\nLx = 12.0\nLy = " + c.Ly + "\n[time]\ndt = 1e-6\nnum_steps = 4\n"));
        SingleOxideState& st = *s.state();
        ASSERT_TRUE(s.checked_summary(0));
        const std::size_t alloy = 8 + 12 * 1;
        st.mu_O.data[alloy] = 6.0;
        st.cO_gamma.data[alloy] = gp_oxide::ln_concentration(6.0, 0.001, 1.0);
        const auto checked = s.checked_summary(1);
        EXPECT_TRUE(checked) << checked.error().to_string();
        ASSERT_TRUE(s.write_status());
        if (c.closed) {
            EXPECT_EQ(lines_of(read_file(dir_ / "out" / "status.txt")).back(), "warnings: none");
        }
        for (std::size_t q = 0; q < st.xi.len(); ++q) {
            st.mu_A.data[q] += 0.05;
            st.cA_gamma.data[q] += 0.05;
        }
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(s.checked_summary(2));
        EXPECT_TRUE(s.checked_summary(3));
        const std::string told = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(s.write_status());
        const std::string warnings = lines_of(read_file(dir_ / "out" / "status.txt")).back();
        if (!c.closed) {
            EXPECT_EQ(told.find("avg_cA"), std::string::npos) << told;
            EXPECT_EQ(warnings.find("avg_cA_moved"), std::string::npos) << warnings;
            continue;
        }
        EXPECT_NE(told.find("[WARN] The mean avg_cA of this closed box moved from 0.3036 to 0.3456 (+13.8 %) by step 2,"), std::string::npos) << told;
        EXPECT_NE(told.find(" by step 2, though the box keeps its composition: the step exchanges A between the "
                            "alloy and the oxide to first order in dt"),
                  std::string::npos)
            << told;
        EXPECT_EQ(told.find("step 3"), std::string::npos) << told;
        EXPECT_EQ(warnings, "warnings: avg_cA_moved");
        EXPECT_EQ(st.mean_cA.told().size(), 1u);
    }
}

// step() runs fused passes on the worker pool: the same numbers as the kernels called one after
// another, with one worker and with four, without sub-steps and with none, one, two or three (the
// grand potentials share the first sub-step's pass and the transport the last one's), stopping early
// or not; with a gas zone, whose values each transport row sets for itself with its x-face copies.
TEST_F(SingleOxideTest, StepsMatchTheKernelsForAnyThreadCount) {
    auto fields = [](const SingleOxideState& st) {
        return std::vector<std::vector<double>>{st.xi.data,       st.mu_A.data,       st.mu_O.data,
                                                st.cA_gamma.data, st.cO_gamma.data,   st.work.dxi_dt.data};
    };
    gp_oxide_test::expect_steps_match_kernels_for_any_thread_count<SingleOxideSolver>(
        {"use_staggered = true\n", "use_staggered = false\nuse_adaptive_dt = true\n",
         "reaction_substeps = 3\nreaction_tolerance = -1.0\n", "reaction_substeps = 2\nreaction_tolerance = 1e30\n",
         "reaction_substeps = 1\n", "reaction_substeps = 0\n"},
        "Vm = 1.0\nw = 1.0\nkappa = 1.0\nM_A_gamma = 0.5\nM_O_gamma = 1.0\n"
        "initial = { cO_surface = 0.5, random_nuclei_count = 6, random_zone_width = 30.0, gas_zone_width = 3.0 }\n"
        "[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        [&](SingleOxideSolver& s, const std::string& text) { return load_file(s, text); }, fields);

    // Without sub-steps the step is one pass while the surface holds its fixed oxygen potential; a
    // surface cell off it takes two, with the same numbers as the kernels.
    gp_oxide_test::expect_steps_match_kernels_off_surface<SingleOxideSolver>(
        "Vm = 1.0\nuse_staggered = false\nw = 1.0\nkappa = 1.0\nM_A_gamma = 0.5\nM_O_gamma = 1.0\n"
        "initial = { cO_surface = 0.5, random_nuclei_count = 6, random_zone_width = 30.0 }\n"
        "[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        160 * 40, 3.0, [&](SingleOxideSolver& s, const std::string& text) { return load_file(s, text); }, fields);
}

// The range of cA_gamma a watch reads at an output point.
gp_oxide::Range range(double lo, double hi) {
    gp_oxide::Range r;
    r.add(lo);
    r.add(hi);
    return r;
}

// A watch's end of run (`told`, what it wrote to stderr `err`): quiet where `text` is empty, else one
// warning holding `text`, the one written.
void expect_told(const std::vector<std::string>& told, const std::string& err, const std::string& text) {
    if (text.empty()) {
        EXPECT_TRUE(told.empty());
        EXPECT_EQ(err, "");
        return;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(text), std::string::npos) << told[0];
    EXPECT_NE(err.find(told[0]), std::string::npos);
}

// The closed box's mean against the range of cA_gamma: judged at every output point where the oxide has
// left, by the move's share in the alloy's content, and told once, at the run's end, where its worst
// share of the range lies beyond 2 %, naming the dt that brings that worst to 1.5 % (first order) up to a
// share of 20 %, and no number beyond. A nearly uniform cA_gamma is judged against a thousandth of its
// largest value; a run that starts again at step 0 starts afresh.
TEST(SingleOxideWatchTest, TheMeanIsJudgedAgainstTheRangeOfTheArraysItShifts) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, gp_oxide::Range>> points;  // mean and cA_gamma's range at steps 0, 1, ...
        const char* told;                                        // the end's text after "moved from", or ""
        double oxide = 0.0, alloy_share = 1.0;  // the cells counted as oxide; 1 / (1 + epsilon chi_min)
    } cases[] = {
        {"within 2 %", {{0.3, range(0.2, 0.3)}, {0.3015, range(0.2, 0.3)}, {0.3019, range(0.2, 0.3)}}, ""},
        {"oxide remains", {{0.3, range(0.2, 0.3)}, {0.3004, range(0.295, 0.3)}}, "", 0.02},
        {"half the move in the alloy's content",
         {{0.3, range(0.2, 0.3)}, {0.3004, range(0.295, 0.3)}},
         "0.3 to 0.3004 by step 1, at most 4 % of the range of cA_gamma (0.005 at the end)", 0.0, 0.5},
        {"the worst before the end",
         {{0.3, range(0.2, 0.3)}, {0.301, range(0.29, 0.3)}, {0.3004, range(0.295, 0.3)}},
         "0.3 to 0.3004 by step 2, at most 10 % of the range of cA_gamma (0.005 at the end): cA_gamma and mu_A lie "
         "about that far off what the model keeps; the step exchanges A between the alloy and the oxide to first "
         "order in dt, and dt <= 0.006 brings it to 1.5 %"},
        {"nearly uniform",
         {{0.3, range(0.2, 0.3)}, {0.30003, range(0.29999, 0.3)}},
         "0.3 to 0.30003 by step 1, at most 10 % of the range of cA_gamma (1e-5 at the end)"},
        {"beyond the step's first order",
         {{0.3, range(0.2, 0.3)}, {0.35, range(0.2, 0.3)}},
         "0.3 to 0.35 by step 1, at most 50 % of the range of cA_gamma (0.1 at the end): cA_gamma and mu_A lie about "
         "that far off what the model keeps; the step exchanges A between the alloy and the oxide to first order in "
         "dt, and a smaller dt keeps it closer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gp_oxide::MeanAgainstRange w;
        for (int again = 0; again < 2; ++again) {  // the second run starts afresh
            ::testing::internal::CaptureStderr();
            const std::uint64_t last = c.points.size() - 1;
            for (std::uint64_t k = 0; k <= last; ++k) {
                w.watch(k, last, c.points[k].first, c.points[k].second, c.oxide, c.alloy_share, 0.04, "dt");
            }
            const std::string err = ::testing::internal::GetCapturedStderr();
            expect_told(w.told(), err,
                        *c.told == '\0' ? "" : std::string("The mean avg_cA of this closed box moved from ") + c.told);
        }
    }
}

// The oxide's amount lags a smaller step's by dt/2 times the change of its rate since the first step;
// the A it holds is weighed against cA_gamma's range through the cell's susceptibilities, and the run's
// end tells the worst output point beyond 5 %, naming the dt that brings it to 4 %.
TEST(SingleOxideWatchTest, TheOxidesLagIsJudgedAgainstTheRangeOfTheAlloysA) {
    struct Point {
        double rate;
        gp_oxide::Range cA;
    };
    struct Case {
        const char* name;
        double first;               // the rate of the first step
        std::vector<Point> points;  // at steps 1, 2, ...
        double weight;              // (1 - X) + epsilon (X / k_oxide + chi_min)
        const char* told;           // the end's text from "may lie up to", or ""
    } cases[] = {
        // lag 0.02 * 0.5 = 0.01 of the box; 0.01 * 0.15 / 0.9 / 0.0065 = 25.6 % of the range
        {"an evened-out alloy", 0.5, {{0.01, range(0.2, 0.25)}, {0.0, range(0.28, 0.2865)}}, 0.9,
         "may lie up to 0.01 of the box off a smaller step's: the A it holds moves cA_gamma and mu_A up to 25.6 % of "
         "the range of cA_gamma (0.0065 there) off what the model keeps; dt <= 0.00624 brings this estimate to 4 %"},
        {"the worst before the end", 0.5, {{0.0, range(0.28, 0.2865)}, {0.0, range(0.2, 0.25)}}, 0.9,
         "up to 25.6 % of the range of cA_gamma (0.0065 there)"},
        {"a range that holds the move", 0.5, {{0.0, range(0.2, 0.29)}}, 0.9, ""},
        {"a rate that barely changes", 0.01, {{0.011, range(0.28, 0.2865)}}, 0.9, ""},
        {"the susceptibilities take it up", 0.5, {{0.0, range(0.28, 0.2865)}}, 11.0, ""},
        {"a nearly uniform alloy", 0.05, {{0.0, range(0.29999, 0.3)}}, 0.9, "of the range of cA_gamma (1e-5 there)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gp_oxide::AmountLag w;
        for (int again = 0; again < 2; ++again) {  // the second run starts afresh
            ::testing::internal::CaptureStderr();
            w.start(c.first);
            const std::uint64_t last = c.points.size();
            for (std::uint64_t k = 1; k <= last; ++k) w.watch(k, last, c.points[k - 1].rate, c.points[k - 1].cA, 0.15, c.weight, 0.04, "dt");
            expect_told(w.told(), ::testing::internal::GetCapturedStderr(), c.told);
        }
    }
    // Without a first step there is no rate to weigh.
    gp_oxide::AmountLag w;
    w.watch(1, 1, 0.0, range(0.28, 0.2865), 0.15, 0.9, 0.04, "dt");
    EXPECT_TRUE(w.told().empty());
}

// The watch takes its halves on a copy: the run goes on with the whole step, the numbers of a run
// without it. An oxide that needs little oxygen, with the alloy's A ten times as stiff (cO_oxide 0.06,
// epsilon 10), crosses the alloy at the pace of its own interface, and the step's lag adds up along
// its path: the halves differ in the oxide's amount by hundreds of times what the example's keys give,
// which the terminal and the status file tell, naming a dt. The example's keys, whose oxide grows as
// the oxygen's diffusion lets it, stay quiet.
TEST_F(SingleOxideTest, HalfStepsTellAnOxideRunningAtItsOwnPaceAndLeaveTheRunAlone) {
    using Shell = gp_oxide::SolverShell<SingleOxideSolver, SingleOxideState>;
    auto config = [](const std::string& keys) {
        return "w = 1.0\nkappa = 2.0\nL_xi = 1.0\nVm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
               "cA_eq_gamma = 0.0\ncO_eq_gamma = 0.001\ncA_oxide = 0.4\nmu_oxide_const = 0.0795\n"
               "M_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.05\nM_O_oxide = 0.05\nuse_staggered = false\n" +
               keys + "nuclei = [{ center_x = 0.0, center_y = 6.0, radius = 5.0 }]\n"
               "[grid]\nnx = 32\nny = 12\nLx = 32.0\nLy = 12.0\n[time]\ndt = 0.04\nnum_steps = 400\n";
    };
    struct Case {
        const char* name;
        std::string keys;
        bool told;
    };
    const Case cases[] = {
        {"running", "epsilon = 10.0\ncO_oxide = 0.06\n[initial]\ncA_initial = 0.3\ncO_initial = 0.001\ncO_surface = 0.00235\n",
         true},
        {"example", "epsilon = 1.0\ncO_oxide = 0.6\n[initial]\ncA_initial = 0.3\ncO_initial = 0.001\n"
                    "cO_surface = 0.0073890560989306506\n",
         false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SingleOxideSolver watched, plain;
        ASSERT_TRUE(load_file(watched, config(c.keys)));
        ASSERT_TRUE(load_file(plain, config(c.keys)));
        // 400 steps, t = 16: the windows from t = 5 to 10 and 10 to 15 close, the last at the run's end.
        for (std::uint64_t k = 1; k <= 400; ++k) {
            ASSERT_TRUE(watched.step());
            watched.set_current_step(k);
            ASSERT_TRUE(plain.Shell::step());
            plain.set_current_step(k);
        }
        ASSERT_TRUE(watched.checked_summary(400));
        const SingleOxideState& a = *watched.state();
        const SingleOxideState& b = *plain.state();
        EXPECT_EQ(a.xi.data, b.xi.data);
        EXPECT_EQ(a.mu_A.data, b.mu_A.data);
        EXPECT_EQ(a.mu_O.data, b.mu_O.data);
        EXPECT_EQ(a.cA_gamma.data, b.cA_gamma.data);
        EXPECT_EQ(a.cO_gamma.data, b.cO_gamma.data);
        ASSERT_EQ(a.halves.told().empty(), !c.told);
        ASSERT_TRUE(watched.write_status());
        const std::string tags = lines_of(read_file(dir_ / "out" / "status.txt")).back();
        EXPECT_EQ(tags.find("half_steps_differ") != std::string::npos, c.told) << tags;
        if (!c.told) continue;
        const std::string& t = a.halves.told()[0];
        const std::string head = "Over t = 5 to 10, a step of dt = 0.04 and two of dt/2 differ in the oxide's amount by ";
        EXPECT_EQ(t.substr(0, head.size()), head) << t;
        EXPECT_NE(t.find("; dt <= "), std::string::npos) << t;
        EXPECT_NE(t.find(" brings the sum to 6e-5"), std::string::npos) << t;
    }
    // The amount's difference is the mean of h(xi) over the cells, signed: cells that differ both ways
    // cancel, and the cell named is where h(xi) differs most.
    const core::HalfStepGap gap = amount_gap({0.5, 0.5, 1.0, 0.0}, {0.6, 0.45, 1.0, 0.0}, 7.5);
    const double up = gp_oxide::interpolation(0.6) - 0.5, down = 0.5 - gp_oxide::interpolation(0.45);
    EXPECT_DOUBLE_EQ(gap.gap, std::fabs(down - up) / 4.0);
    EXPECT_EQ(gap.cell, up > down ? 0u : 1u);
    EXPECT_EQ(gap.time, 7.5);
}

}  // namespace
}  // namespace tessalume::gp_single_oxide
