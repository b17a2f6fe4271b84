// Configuration of the ripening solver (TOML record, flat keys, validation, warnings) and the
// particle placement with the initial fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/ripening/ripening.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_ripening;

namespace {

// Parses the text into a RipeningParams record and returns the record or the parser's message. It
// does not validate, so each test calls validate() itself to get defaults filled and rules
// checked.
std::expected<RipeningParams, std::string> from_toml(const std::string& text) {
    return read_toml_record<RipeningParams>(text);
}

// The smallest TOML text that parses: the required grid and time tables. Ly is left out, and after
// validate it reads 64, so the spacing Lx/nx is 1 in every test built on it.
const char* kGridTime = "grid = { nx = 64, ny = 64, Lx = 64.0 }\ntime = { dt = 0.01, num_steps = 5 }\n";

// Builds the flat configuration road with the same grid and time as kGridTime. Entries in extra
// win over these: the load tests pass a whole "time" object to change dt, and the refusal names
// that dt.
ConfigValue inline_cfg(std::initializer_list<std::pair<const char*, ConfigValue>> extra = {}) {
    return merged({{"grid", Obj{{"nx", u(64)}, {"ny", u(64)}, {"Lx", d(64.0)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(5)}}}},
                  extra);
}

// Loads the configuration into a fresh solver and returns "ok" or the error's full to_string text,
// with its "Other error: Configuration error: " prefix. Stderr is captured so warnings and the
// info line stay out of the test log. When err is given, it receives what was captured.
std::string load_error(const ConfigValue& cfg, std::string* err = nullptr) {
    RipeningSolver solver;
    // Capture starts before load_config, because the load itself writes the warning and info
    // lines.
    testing::internal::CaptureStderr();
    auto r = solver.load_config(cfg);
    const std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// A parsed record carries the solver's defaults. Validation fills what was left unset or written
// as zero, and it does so without printing a line.
TEST(RipeningConfig, RecordDefaultsAndValidationFills) {
    auto p = from_toml(kGridTime);
    ASSERT_TRUE(p) << p.error();
    testing::internal::CaptureStderr();
    // validate returns an optional message: empty means the parameters pass. The empty stderr
    // shows that filling Ly from the square grid prints no warning.
    EXPECT_FALSE(p->validate());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p->grid.Ly, 64.0);
    EXPECT_EQ(p->boundary, BoundaryKind::Periodic);
    EXPECT_EQ(p->energy_model, EnergyModel::IdealSolution);
    EXPECT_EQ(p->kappa, 0.4242);
    EXPECT_EQ(p->particles.mode, ParticleMode::Random);
    EXPECT_EQ(p->particles.n_particles, 40u);
    EXPECT_EQ(p->particles.interface_width, 2.0);
    EXPECT_EQ(p->output, core::default_solidification_output());

    // The parser ignores unknown keys and unknown tables (omega, particles2). It also reads a
    // table written as a positional array: ["Grid", 16] fills mode and then n_particles, and the
    // other fields keep their defaults, such as r_max 3.
    p = from_toml(std::string(kGridTime) +
                  "omega = 3\noutput = { interval = 0 }\nparticles = [\"Grid\", 16]\n[particles2]\nx = 1\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->particles.mode, ParticleMode::Grid);
    EXPECT_EQ(p->particles.n_particles, 16u);
    EXPECT_EQ(p->particles.r_max, 3.0);
    // An output interval of 0 survives validation, while stats_interval is set to 1.
    ASSERT_FALSE(p->validate());
    EXPECT_EQ(p->output.interval, 0u);
    EXPECT_EQ(p->output.stats_interval, 1u);

    // Zeros written explicitly in the particles table are replaced on validate by the defaults 40,
    // 3 and 2. Because the parameters are otherwise valid, validate returns no message. A mode
    // written as a one-key table selects that variant.
    p = from_toml(std::string(kGridTime) +
                  "[particles]\nn_particles = 0\nr_max = 0\ninterface_width = 0\nmode = { Grid = {} }\n");
    ASSERT_TRUE(p) << p.error();
    ASSERT_FALSE(p->validate());
    EXPECT_EQ(p->particles.n_particles, 40u);
    EXPECT_EQ(p->particles.r_max, 3.0);
    EXPECT_EQ(p->particles.interface_width, 2.0);
    EXPECT_EQ(p->particles.mode, ParticleMode::Grid);

    // Parse failures and their exact messages. Variant names are case-sensitive: "grid" and
    // "parabolic" are refused here, while the flat road only warns about them. A particles entry
    // of the wrong type is refused as a whole.
    for (auto [text, message] : std::initializer_list<std::pair<std::string, std::string>>{
             {"", "missing field `grid`"},
             {std::string(kGridTime) + "energy_model = \"parabolic\"",
              "unknown variant `parabolic`, expected `Parabolic` or `IdealSolution`"},
             {std::string(kGridTime) + "particles = { mode = \"grid\" }", "unknown variant `grid`, expected `Grid` or `Random`"},
             {std::string(kGridTime) + "particles = 3", "invalid type: integer `3`, expected struct ParticlesParams"},
         }) {
        auto r = from_toml(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
    // Reading the whole record from an array needs exactly one element per field. Both the empty
    // array and the one-element array are refused with their length, before any element is read.
    auto doc = core::parse_toml_text("a = []\nb = [[64, 64, 64.0]]\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(RipeningParams::toml_record().read(*doc->root.get("a")).error().message,
              "invalid length 0, expected struct RipeningParams with 20 elements");
    EXPECT_EQ(RipeningParams::toml_record().read(*doc->root.get("b")).error().message,
              "invalid length 1, expected struct RipeningParams with 20 elements");
}

// Each case edits one valid base and compares two things: validate's message, with "" meaning it
// passes, and the exact stderr. Warnings are concatenated in order, so a missing, extra or
// reordered line fails the case.
TEST(RipeningConfig, ValidationRulesAndWarnings) {
    struct Case {
        const char* name;
        std::function<void(RipeningParams&)> edit;
        std::string expect;
        std::vector<std::string> warnings;
    };
    // Ly is NaN in the base and every passing case accepts it, so validate treats NaN Ly as unset.
    // A written negative Ly is still refused.
    auto base = [] {
        RipeningParams p;
        p.grid = {64, 64, 64.0, std::nan("")};
        p.time.dt = 0.01;
        return p;
    };
    // The message for dt = 1 against the Allen-Cahn limit. The advice 0.155 is 0.9 of the limit
    // 0.1723. The same text comes from the load for IdealSolution, where validate itself lets that
    // dt through.
    const std::string kRefused =
        "Time step dt = 1 exceeds the stability limit 0.1723 of this model (Allen-Cahn gradient and linearised bulk "
        "terms, mobility*kappa = 0.8484, bulk curvature = 2.409); use dt <= 0.155";
    // Rules run in order and only the first failure is reported. r_min is filled to 1.5 before it
    // is compared with r_max. A zero length takes its default with a warning; a negative or NaN
    // length is refused. Worked numbers follow. sqrt(0.03/(2*0.25)) = 0.2449 is under 0.25 and
    // refused, while kappa 0.035 gives sqrt(0.07) = 0.2646 and passes. For the band warning,
    // sqrt(0.4242/(1*2999)) = 0.01189 is under 0.1, and gamma 21.7 gives sqrt(0.4242/42.4) =
    // 0.1000, which passes. The periodic fit 2*3+2 = 8 must be strictly below 16/2 = 8. The count
    // fit 40*pi*9 = 1131 exceeds 0.9*32*32 = 921.6.
    const Case cases[] = {
        {"first rule wins", [](auto& p) { p.grid.nx = 0; p.grid.Lx = -1; }, "Grid dimensions must be positive", {}},
        {"dt", [](auto& p) { p.time.dt = 0; }, "Time step must be positive, got 0", {}},
        {"epsilon", [](auto& p) { p.epsilon = -1; }, "epsilon must be positive, got -1", {}},
        {"r_min filled first", [](auto& p) { p.particles.r_min = 0; p.particles.r_max = 1.0; },
         "particles.r_max (1) must be >= particles.r_min (1.5)",
         {"[WARN] particles.r_min = 0 is not positive; using 1.5\n"}},
        {"written zero radii and width fall back with a line each",
         [](auto& p) { p.particles.r_min = 0; p.particles.r_max = 0; p.particles.interface_width = 0.0; }, "",
         {"[WARN] particles.r_max = 0 is not positive; using 3\n",
          "[WARN] particles.r_min = 0 is not positive; using 1.5\n"}},
        // A negative length or NaN is no length: refused, as every other solver refuses one.
        {"negative r_min", [](auto& p) { p.particles.r_min = -2.5; },
         "particles.r_min must be positive (0 takes the default 1.5), got -2.5", {}},
        {"NaN r_max", [](auto& p) { p.particles.r_max = NAN; },
         "particles.r_max must be positive (0 takes the default 3), got NaN", {}},
        {"negative width", [](auto& p) { p.particles.interface_width = -2; },
         "particles.interface_width must be positive (0 takes the default 2*dx = 2), got -2", {}},
        {"gap", [](auto& p) { p.particles.min_gap = -1; }, "particles.min_gap must be non-negative, got -1", {}},
        // Below a quarter of the spacing a particle's fate depends on dt; at 0.2646 the answers agree.
        {"an interface the grid does not resolve", [](auto& p) { p.kappa = 0.03; p.m = 0.25; },
         "kappa = 0.03 and m = 0.25 set a phase profile length sqrt(kappa/(2*m)) = 0.2449, under 0.25 of the grid "
         "spacing 1: interfaces this narrow lock to the grid and move with dt; raise kappa or lower m to a length of "
         "at least 1 (kappa >= 0.5 or m <= 0.015), or refine the grid", {}},
        // Neither phase holds at gamma <= 0.5: the box ends in both at once.
        {"gamma too weak for a phase", [](auto& p) { p.gamma = 0.5; },
         "gamma must be above 0.5, got 0.5: at or below it neither phase holds against the other's order parameter "
         "(the double well's curvature m*(2*gamma - 1) at the bulk states is not positive)", {}},
        {"gamma just holding", [](auto& p) { p.gamma = 0.55; }, "", {}},
        // A phase this poor moves mu beyond any step (it failed with a not-finite mu at dt 1e-4).
        {"a matrix too poor for the step of mu", [](auto& p) { p.c0 = 1e-20; },
         "c0 (c_eq_matrix) must be above 1e-6 for IdealSolution, got 1e-20: at or below it the phase's susceptibility "
         "c/kT is too small for the step of mu to hold at any time step", {}},
        {"a poor precipitate under Parabolic", [](auto& p) { p.c1 = 1e-20; p.energy_model = EnergyModel::Parabolic; },
         "", {}},
        {"a narrow interface the grid resolves", [](auto& p) { p.kappa = 0.035; p.m = 0.25; }, "", {}},
        // A strong coupling leaves the order parameters' overlap a sliver of a cell: the interface band of the
        // statistics then holds whatever cells it crosses, which the load tells; at the named coupling it holds.
        {"a band a sliver of a cell wide", [](auto& p) { p.gamma = 1500; }, "",
         {"[WARN] gamma = 1500 with kappa = 0.4242 and m = 1: the order parameters overlap across an interface over "
          "sqrt(kappa/(m*(2*gamma - 1))) = 0.01189, under 0.1 of the grid spacing 1, so the statistics' interface "
          "band (precipitate share between 0.05 and 0.95) holds only the few cells the overlap crosses: "
          "interface_area_count and interface_avg_driving follow where the fronts stand against the grid, not the "
          "step, and may lie far off a smaller step's or a finer grid's; gamma <= 21.7 or a grid spacing of at "
          "most 0.1189 keeps the band\n"}},
        {"the coupling the band warning names", [](auto& p) { p.gamma = 21.7; }, "", {}},
        {"the spacing the band warning names", [](auto& p) { p.gamma = 1500; p.grid = {539, 539, 64.0, std::nan("")}; },
         "", {}},
        {"r_min below dx/2", [](auto& p) { p.particles.r_min = 0.4; }, "particles.r_min (0.4) must be >= dx/2 (0.5)", {}},
        {"periodic too large", [](auto& p) { p.grid = {16, 16, 16.0, 16.0}; p.particles.interface_width = 2; p.particles.n_particles = 1; },
         "particle too large for periodic domain: 2\xC2\xB7r_max+interface_width (8) must be < "
         "min(Lx,Ly)/2 (8)", {}},
        {"zero flux skips the size", [](auto& p) { p.grid = {16, 16, 16.0, 16.0}; p.particles.interface_width = 2;
                                                   // The same oversized particle passes under ZeroFlux:
                                                   // the rule that a particle fit within half the
                                                   // periodic box applies only to Periodic.
                                                   p.particles.n_particles = 1; p.boundary = BoundaryKind::ZeroFlux; }, "", {}},
        {"may not fit", [](auto& p) { p.grid = {32, 32, 32.0, 32.0}; },
         "particles may not fit: N\xC2\xB7\xCF\x80\xC2\xB7r_max\xC2\xB2 (1130.9734) must be < 0.9\xC2\xB7Lx\xC2\xB7Ly "
         "(921.6000); reduce n_particles or r_max", {}},
        {"a written zero count takes 40 with a line", [](auto& p) { p.particles.n_particles = 0; }, "",
         {"[WARN] particles.n_particles = 0 places no particle; using 40\n"}},
        {"negative Ly, zero flux", [](auto& p) { p.grid.Ly = -64; p.boundary = BoundaryKind::ZeroFlux; },
         "grid.Ly must be positive, got -64", {}},
        {"Lx infinite", [](auto& p) { p.grid.Lx = INFINITY; }, "grid.Lx must be finite, got inf", {}},
        {"kappa not a number", [](auto& p) { p.kappa = NAN; }, "kappa must be finite, got NaN", {}},
        {"m", [](auto& p) { p.m = NAN; }, "m must be finite, got NaN", {}},
        {"mu_eq ideal", [](auto& p) { p.mu_eq = NAN; }, "mu_eq must be finite, got NaN", {}},
        {"mu_eq parabolic", [](auto& p) { p.mu_eq = NAN; p.energy_model = EnergyModel::Parabolic; },
         "mu_eq must be finite, got NaN", {}},
        {"kT extreme", [](auto& p) { p.kT = -1e308; }, "kT must be positive for IdealSolution, got -1e308", {}},
        {"kT parabolic", [](auto& p) { p.kT = NAN; p.energy_model = EnergyModel::Parabolic; }, "kT must be finite, got NaN", {}},
        {"gamma", [](auto& p) { p.gamma = -1; }, "gamma must be positive, got -1", {}},
        {"Va", [](auto& p) { p.Va = -1; }, "Va must be positive, got -1", {}},
        {"c0 parabolic out of range", [](auto& p) { p.c0 = -1; p.energy_model = EnergyModel::Parabolic; },
         "c0 must lie in [0, 1], got -1", {}},
        {"chi parabolic", [](auto& p) { p.chi = -1; p.energy_model = EnergyModel::Parabolic; },
         "chi must be positive, got -1", {}},
        {"start potential beyond a mole fraction", [](auto& p) { p.mu_initial = 2; },
         "mu_initial must be at most mu_eq - kT*ln(c0) = 1.204 under IdealSolution, where the matrix concentration "
         "reaches 1, got 2", {}},
        // Under IdealSolution the load checks dt, once the start is built (RipeningLoad).
        {"faster precipitate left to the load", [](auto& p) { p.D1 = 3; p.time.dt = 0.1; }, "", {}},
        {"mu_initial", [](auto& p) { p.mu_initial = INFINITY; }, "mu_initial must be finite, got inf", {}},
        {"interface width, zero flux",
         [](auto& p) { p.particles.interface_width = INFINITY; p.boundary = BoundaryKind::ZeroFlux; },
         "particles.interface_width must be finite, got inf", {}},
        {"c0 ideal", [](auto& p) { p.c0 = 1; }, "c0 (c_eq_matrix) must be in (0,1) for IdealSolution, got 1", {}},
        {"c1 ideal", [](auto& p) { p.c1 = 0; }, "c1 (c_eq_precipitate) must be in (0,1) for IdealSolution, got 0", {}},
        {"c0 parabolic", [](auto& p) { p.c0 = 1; p.energy_model = EnergyModel::Parabolic; }, "", {}},
        {"mu exactly 0.5 off", [](auto& p) { p.mu_initial = 0.5; }, "", {}},
        {"mu 0.6 off", [](auto& p) { p.mu_initial = 0.6; }, "",
         {"[WARN] |mu_initial - mu_eq| = 0.6000 is large; ripening assumes near-equilibrium (mu_initial \xE2\x89\x88 "
          "mu_eq). Large driving force may trigger bulk phase change or IdealSolution blow-up.\n"}},
        // dt = 1 is also beyond the Allen-Cahn step's limit: refused after the lines.
        {"parabolic CFL", [](auto& p) { p.energy_model = EnergyModel::Parabolic; p.D0 = 0.3; p.time.dt = 1; }, kRefused,
         {"[WARN] D0\xC2\xB7" "dt/dx\xC2\xB2 = 0.3000 > 0.25 (Parabolic diffusion CFL); may be unstable. Consider reducing dt.\n",
          "[WARN] mobility\xC2\xB7kappa\xC2\xB7" "dt/dx\xC2\xB2 = 0.8484 > 0.5 (Allen-Cahn CFL); may be unstable. Consider "
          "reducing dt.\n"}},
        {"ideal has no CFL lines", [](auto& p) { p.D0 = 0.3; p.time.dt = 1; }, "", {}},
    };
    // SCOPED_TRACE tags any failure with the case name, since all cases share one loop body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RipeningParams p = base();
        c.edit(p);
        // The capture spans only validate, so the comparison sees validate's warnings and nothing
        // else.
        testing::internal::CaptureStderr();
        auto r = p.validate();
        const std::string err = testing::internal::GetCapturedStderr();
        // value_or("") maps a passing validation to "", which is what the success cases list as
        // their expectation.
        EXPECT_EQ(r.value_or(""), c.expect);
        std::string want;
        for (const auto& w : c.warnings) want += w;
        EXPECT_EQ(err, want);
    }
}

// Under IdealSolution dt is checked at load, against the model's limits and the one found by stepping
// the start. A dilute precipitate (c1 = 5e-5 on the example's particles) empties a point of its core
// within the first steps at 0.8 of the model's own limit: the load names the lower limit, and its
// advice carries the start through the steps where the model's advice fails.
TEST(RipeningLoad, TimeStepRefusalsAndAdviceThatRuns) {
    // Every load error carries this two-part prefix ahead of the validation message.
    const std::string pre = "Other error: Configuration error: ";
    // D1 = 3 with dt = 0.1 passes validate but is refused at load by the coupling limit 0.07638.
    // The advice 0.06874 is 0.9 * 0.07638.
    EXPECT_EQ(load_error(inline_cfg({{"D1", d(3)}, {"time", Obj{{"dt", d(0.1)}, {"num_steps", u(5)}}}})),
              pre + "Time step dt = 0.1 exceeds the stability limit 0.07638 of this model (coupling of mu and the phase "
                    "fraction with the Allen-Cahn gradient term and the diffusion of mu, mobility*feedback = 1.619); "
                    "use dt <= 0.06874");
    // Under IdealSolution validate prints no CFL lines for D0 = 0.3 and dt = 1 (the "ideal has no
    // CFL lines" case). The load then refuses it with the same Allen-Cahn limit that validate
    // gives under Parabolic.
    EXPECT_EQ(load_error(inline_cfg({{"D0", d(0.3)}, {"time", Obj{{"dt", d(1.0)}, {"num_steps", u(5)}}}})),
              pre + "Time step dt = 1 exceeds the stability limit 0.1723 of this model (Allen-Cahn gradient and "
                    "linearised bulk terms, mobility*kappa = 0.8484, bulk curvature = 2.409); use dt <= 0.155");

    // A 128 by 128 box with a dilute precipitate (c1 = 5e-5) and 24 random particles from seed 3.
    // It is written entirely with flat keys, so the particles_* and interval names go through the
    // inline reader.
    auto dilute = [](double dt, std::uint64_t steps) {
        return ConfigValue(Obj{{"grid", Obj{{"nx", u(128)}, {"ny", u(128)}, {"Lx", d(128.0)}}},
                               {"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}},
                               {"c1", d(5e-5)}, {"mu_initial", d(-0.17)}, {"mobility", d(2.0)},
                               {"particles_mode", s("Random")}, {"particles_n", u(24)}, {"particles_r_min", d(2.5)},
                               {"particles_r_max", d(6.0)}, {"particles_min_gap", d(4.0)}, {"particles_seed", u(3)},
                               {"output_interval", u(1000)}, {"stats_interval", u(1000)}});
    };
    // At dt = 1 the binding limit is the one found by stepping the start. The message names that
    // term and ends with the advised step.
    const std::string refused = load_error(dilute(1.0, 40));
    const std::string advice = "use dt <= ";
    ASSERT_NE(refused.find("(exchange of mu where the phase change enters the dilute phase in the first steps, found "
                           "by stepping the start, c0 = 0.3, c1 = 5e-5); " + advice),
              std::string::npos)
        << refused;
    // The advised step is read back from the refusal itself. It sits after the last "use dt <= ",
    // and stod reads the leading number.
    const double advised = std::stod(refused.substr(refused.rfind(advice) + advice.size()));
    EXPECT_LT(advised, 0.09);
    // The linearised limits' advice is refused.
    EXPECT_NE(load_error(dilute(0.1175, 40)), "ok");
    RipeningSolver solver;
    testing::internal::CaptureStderr();
    // Loading at the advised step has to succeed, and the run that follows shows that the advice
    // holds.
    auto r = solver.load_config(dilute(advised, 40));
    ASSERT_TRUE(r) << r.error().to_string();
    // The initial fields carry concentration 0 (see InitialFields), so the concentration is
    // updated before the first step.
    ASSERT_TRUE(solver.update_concentration());
    // Forty periodic steps, enough to pass the first steps in which the stepped check found the
    // dilute core emptying.
    for (int k = 0; k < 40; ++k) ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    // The captured text is discarded; the run's output only needs to stay out of the log.
    testing::internal::GetCapturedStderr();
    // The run must keep every value of mu finite. A non-finite mu is how a too-large step shows up
    // here.
    EXPECT_TRUE(std::all_of(solver.mu()->data.begin(), solver.mu()->data.end(),
                            [](double v) { return std::isfinite(v); }));
}

// The flat road: the required keys in order, flat names in the messages, placement and memory
// failures, fallbacks for wrong kinds, and what a failed reload leaves behind.
TEST(RipeningConfig, InlineRoadAndLoadMessages) {
    const std::string pre = "Other error: Configuration error: ";
    // Presence is checked first. A "grid" that is a bare number still passes the presence check,
    // and the error names the missing time.
    EXPECT_EQ(load_error(Obj{}), pre + "Missing 'grid' configuration");
    EXPECT_EQ(load_error(Obj{{"grid", u(1)}}), pre + "Missing 'time' configuration");
    // Once both are present, fields are checked. A float nx is refused even though it is integral,
    // while an integer Lx is accepted for a length, so the error moves on to time.dt.
    EXPECT_EQ(load_error(Obj{{"grid", Obj{{"nx", d(64.0)}}}, {"time", u(1)}}), pre + "'grid.nx' is the number 64.0, not an integer of at least 1");
    EXPECT_EQ(load_error(Obj{{"grid", Obj{{"nx", u(64)}, {"ny", u(64)}, {"Lx", u(64)}}}, {"time", u(1)}}),
              pre + "Missing 'time.dt'");
    // Validation errors reached through the flat road use the flat key name, as particles_r_min
    // shows.
    EXPECT_EQ(load_error(inline_cfg({{"kappa", d(-1)}})), pre + "kappa must be positive, got -1");
    EXPECT_EQ(load_error(inline_cfg({{"particles_r_min", d(-2.5)}})),
              pre + "particles_r_min must be positive (0 takes the default 1.5), got -2.5");
    // With min_gap 1000 only the first particle fits. The second exhausts 2 * 10000 attempts, and
    // the message reports 1 of the 2 placed.
    EXPECT_EQ(load_error(inline_cfg({{"particles_mode", s("Random")}, {"particles_min_gap", d(1000.0)}, {"particles_n", u(2)}})),
              pre + "place_particles: rejected sampling exceeded 20000 attempts after placing 1/2 particles. Increase "
                    "domain or reduce n_particles/r_max/min_gap.");
    // A grid beyond memory is refused at once, before a value is written.
    EXPECT_EQ(load_error(Obj{{"grid", Obj{{"nx", u(std::uint64_t{1} << 33)}, {"ny", u(std::uint64_t{1} << 33)},
                                          {"Lx", d(1e10)}}},
                             {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(5)}}}}),
              pre + "Not enough memory for a grid of 8589934592 x 8589934592 x 1 points");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts on a request beyond memory
    // One trillion points is representable but cannot be allocated, so the failed allocation is
    // reported with the same message.
    EXPECT_EQ(load_error(Obj{{"grid", Obj{{"nx", u(1000000)}, {"ny", u(1000000)}, {"Lx", d(1e6)}}},
                             {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(5)}}}}),
              pre + "Not enough memory for a grid of 1000000 x 1000000 x 1 points");
#endif

    RipeningSolver solver;
    testing::internal::CaptureStderr();
    // Every entry here is of the wrong kind or names no choice. The load still succeeds on
    // defaults: a non-string config_file is ignored in favour of the entry's own keys.
    ASSERT_TRUE(solver.load_config(inline_cfg({{"config_file", u(7)}, {"output_interval", d(500.5)}, {"particles_n", ConfigValue::integer(-3)},
                                               {"energy_model", s("parabolic")}, {"boundary", s("zeroflux")},
                                               {"particles_mode", s("grid")}, {"stats_interval", u(0)}})));
    const std::string err = testing::internal::GetCapturedStderr();
    const RipeningParams& p = *solver.params();
    EXPECT_EQ(p.grid.Ly, 64.0);
    // The fractional output interval falls back to 10000. A written stats_interval of 0 also ends
    // at 10000, and no line is printed for it.
    EXPECT_EQ(p.output.interval, 10000u);
    EXPECT_EQ(p.output.stats_interval, 10000u);
    EXPECT_EQ(p.particles.n_particles, 40u);
    EXPECT_EQ(p.energy_model, EnergyModel::IdealSolution);
    EXPECT_EQ(p.boundary, BoundaryKind::Periodic);
    EXPECT_EQ(p.particles.mode, ParticleMode::Random);
    // The values of the wrong kind and the names of no choice are named, with what takes their place.
    EXPECT_EQ(err, "[WARN] configuration: 'config_file' is the integer 7, not a string (the path of a TOML file), so the entry's own keys are read\n"
                   "[WARN] configuration: 'parabolic' is not a known energy_model (Parabolic, IdealSolution); using "
                   "IdealSolution; did you mean 'Parabolic'?\n"
                   "[WARN] configuration: 'zeroflux' is not a known boundary (Periodic, ZeroFlux); using Periodic; "
                   "did you mean 'ZeroFlux'?\n"
                   "[WARN] configuration: 'output_interval' is the number 500.5, not an integer of at least 0; using "
                   "the default 10000\n"
                   "[WARN] configuration: 'grid' is not a known particles_mode (Grid, Random); using Random; did you "
                   "mean 'Grid'?\n"
                   "[WARN] configuration: 'particles_n' is the integer -3, not an integer of at least 0; using the "
                   "default 40\n"
                   "[INFO] Initialized ripening: placed 40 particles (target 40), mode=Random, r=[1.5,3], "
                   "interface_width=2.0000, mu_initial=0.000000, energy_model=IdealSolution\n");
    // A fresh load starts at step 0 and has no initial average concentration recorded yet.
    EXPECT_EQ(solver.current_step(), 0u);
    EXPECT_FALSE(solver.initial_avg_concentration());

    // Each warning comes once per load; a failed reload keeps the earlier state.
    std::string warn;
    // mu_initial 0.75 passes with two lines: the near-equilibrium warning and the info line.
    // Counting newlines shows each line is printed once.
    EXPECT_EQ(load_error(inline_cfg({{"mu_initial", d(0.75)}}), &warn), "ok");
    EXPECT_EQ(std::count(warn.begin(), warn.end(), '\n'), 2);
    const std::vector<double> before = solver.eta_precipitate()->data;
    testing::internal::CaptureStderr();
    // r_min 0.4 is below dx/2 = 0.5, so the reload fails. The precipitate field from the earlier
    // load stays as it was.
    EXPECT_FALSE(solver.load_config(inline_cfg({{"particles_r_min", d(0.4)}})));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(solver.eta_precipitate()->data, before);
}

// A string config_file makes the load read that TOML file instead of the entry's keys. The
// bare-number grid beside it would otherwise fail.
TEST(RipeningConfig, FileRoad) {
    const fs::path dir = fs::path(testing::TempDir()) / "gpr_config_file";
    fs::create_directories(dir);
    std::ofstream(dir / "good.toml") << kGridTime << "[particles]\nmode = \"Grid\"\nn_particles = 9\n";
    std::ofstream(dir / "bad.toml") << kGridTime << "kappa = 0\n";
    const std::string pre = "Other error: Configuration error: Failed to load config file: ";
    RipeningSolver solver;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(solver.load_config(Obj{{"config_file", ConfigValue((dir / "good.toml").string())}, {"grid", u(1)}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(solver.params()->particles.n_particles, 9u);
    // Errors from the file carry a further prefix and the file's path ahead of the validation
    // message.
    EXPECT_EQ(load_error(Obj{{"config_file", ConfigValue((dir / "bad.toml").string())}}), pre + (dir / "bad.toml").string() + ": kappa must be positive, got 0");
    // For a missing file only the prefix is checked, since the message that follows comes from
    // opening the file.
    EXPECT_EQ(load_error(Obj{{"config_file", ConfigValue((dir / "none.toml").string())}}).rfind(pre, 0), 0u);
    fs::remove_all(dir);
}

// Pins the generator's first outputs for seeds 0 and 42, then checks where each mode places
// particles.
TEST(RipeningParticles, GeneratorAndPlacement) {
    SplitMix64 zero(0);
    EXPECT_EQ(zero.next_f64(), 0.5665615751722809);
    EXPECT_EQ(zero.next_f64(), 0.7457817572627011);
    EXPECT_EQ(zero.next_f64(), 0.9710027535867962);
    SplitMix64 s42(42);
    EXPECT_EQ(s42.next_f64(), 0.8941607745714979);
    EXPECT_EQ(s42.next_f64(), 0.023629410072957713);

    RipeningParams p;
    // Centres keep r_max = 3 from the edges, so they span [3, 61] by [3, 45] on a 64 by 48 box.
    p.grid = {64, 64, 64.0, 48.0};
    p.particles.mode = ParticleMode::Grid;
    p.particles.r_min = 1.0;
    p.particles.r_max = 3.0;
    struct Case {
        std::uint64_t n;
        std::size_t k;
        double x, y;
    };
    // The lattice uses 7 columns and 6 rows for 40 particles: x steps 58/6, y steps 42/5, and
    // index 7 starts row 1. Nine particles form a 3 by 3 lattice whose last point is the far
    // corner. A single particle sits at the near corner, and two span the row.
    for (const Case& c : {Case{1, 0, 3, 3}, Case{2, 1, 61, 3}, Case{40, 7, 3, 3 + 42.0 / 5}, Case{40, 39, 3 + 4 * 58.0 / 6, 45},
                          Case{9, 8, 61, 45}}) {
        SCOPED_TRACE(c.n);
        p.particles.n_particles = c.n;
        auto ps = place_particles(p);
        ASSERT_TRUE(ps);
        ASSERT_EQ(ps->size(), c.n);
        EXPECT_DOUBLE_EQ((*ps)[c.k].x, c.x);
        EXPECT_DOUBLE_EQ((*ps)[c.k].y, c.y);
    }
    // Grid mode takes one draw of seed 0 per particle for its radius: index 2 gets the third draw,
    // scaled into [r_min, r_max] = [1, 3].
    EXPECT_EQ((*place_particles(p))[2].radius, 0.9710027535867962 * 2.0 + 1.0);

    // Random: the first candidate of seed 0, and the same position whatever the radius range.
    p.particles.mode = ParticleMode::Random;
    p.particles.n_particles = 1;
    auto one = place_particles(p);
    ASSERT_TRUE(one);
    // A random candidate takes its x from the first draw, scaled by Lx - 2*r_max = 58 and shifted
    // by r_max. Its y comes from the second draw over 42.
    EXPECT_EQ((*one)[0].x, 0.5665615751722809 * 58.0 + 3.0);
    EXPECT_EQ((*one)[0].y, 0.7457817572627011 * 42.0 + 3.0);
    p.particles.r_min = 3.0;
    // The radius is drawn after both coordinates, so changing the radius range leaves the position
    // unchanged. With r_min = r_max the radius is exactly 3.
    EXPECT_EQ((*place_particles(p))[0].x, (*one)[0].x);
    EXPECT_EQ((*place_particles(p))[0].radius, 3.0);
    // Placed particles never overlap.
    p.particles.n_particles = 12;
    p.particles.min_gap = 1.0;
    auto many = place_particles(p);
    ASSERT_TRUE(many);
    // With both radii fixed at 3 and min_gap 1, any two accepted centres lie at least 3 + 3 + 1 =
    // 7 apart.
    for (std::size_t a = 0; a < many->size(); ++a)
        for (std::size_t b = 0; b < a; ++b)
            EXPECT_GE(std::hypot((*many)[a].x - (*many)[b].x, (*many)[a].y - (*many)[b].y), 7.0);
}

namespace {

// Random placement tested against every placed particle, drawing as place_particles does.
std::vector<Particle> place_against_all(const RipeningParams& p) {
    // Reference placement: each candidate is compared with every accepted particle. Three draws
    // are made per candidate, even for rejected ones, so the sequence stays aligned with
    // place_particles.
    const ParticlesParams& pp = p.particles;
    SplitMix64 rng(pp.seed);
    std::vector<Particle> out;
    std::uint64_t attempts = 0;
    // The loop stops at the target count or once attempts pass n * 10000, the same budget the
    // "20000 attempts" refusal reports for two particles.
    while (out.size() < pp.n_particles && attempts <= pp.n_particles * 10000) {
        ++attempts;
        Particle c;
        c.x = rng.next_f64() * (p.grid.Lx - 2.0 * pp.r_max) + pp.r_max;
        c.y = rng.next_f64() * (p.grid.Ly - 2.0 * pp.r_max) + pp.r_max;
        c.radius = rng.next_f64() * (pp.r_max - pp.r_min) + pp.r_min;
        bool free = true;
        for (const Particle& q : out) {
            // A candidate is blocked when its centre lies closer than both radii plus the gap. The
            // strict comparison lets a candidate at exactly that distance through.
            const double reach = q.radius + c.radius + pp.min_gap;
            free = free && !(reach * reach > (c.x - q.x) * (c.x - q.x) + (c.y - q.y) * (c.y - q.y));
        }
        // Accepted candidates keep their draw order, which the exact element-wise comparison below
        // depends on.
        if (free) out.push_back(c);
    }
    return out;
}

}  // namespace

// The neighbour search finds every overlap the all-pairs test finds: the same particles, or the same
// failure, on dense fills whose candidates fall at every cell edge, on wide domains where the cells
// are fewer than the reach allows, and where the centres lie outside the domain.
TEST(RipeningParticles, PlacementMatchesAllPairs) {
    struct Case {
        double Lx, Ly, r_min, r_max, gap;
        std::uint64_t n, seed;
    };
    // Dense fills of equal small radii, gaps wider than a cell, a 200 by 150 box with 2000
    // particles, and a 10 by 10 box with r_max 6. In that last box, Lx - 2*r_max is negative, so
    // centres fall outside the domain.
    for (const Case& c : {Case{64, 64, 1.0, 3.0, 0.0, 150, 0}, Case{64, 64, 1.0, 3.0, 0.0, 150, 5},
                          Case{40, 24, 0.5, 0.5, 0.0, 600, 1}, Case{40, 24, 0.5, 2.0, 1.5, 60, 2},
                          Case{200, 150, 0.5, 0.5, 0.0, 2000, 3}, Case{16, 16, 1.5, 2.0, 1.0, 30, 4},
                          Case{10, 10, 1.0, 6.0, 0.0, 3, 6}}) {
        SCOPED_TRACE(testing::Message() << c.Lx << "x" << c.Ly << " n=" << c.n << " seed=" << c.seed);
        RipeningParams p;
        p.grid = {64, 64, c.Lx, c.Ly};
        p.particles.mode = ParticleMode::Random;
        p.particles.r_min = c.r_min;
        p.particles.r_max = c.r_max;
        p.particles.min_gap = c.gap;
        p.particles.n_particles = c.n;
        p.particles.seed = c.seed;
        const std::vector<Particle> want = place_against_all(p);
        auto got = place_particles(p);
        // When the reference falls short of the target, place_particles must fail too. Its message
        // must report the same number placed.
        if (want.size() < c.n) {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find("after placing " + std::to_string(want.size()) + "/"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), want.size());
        // Positions and radii must match bit for bit, which holds only if both make the same draws
        // in the same order.
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ((*got)[k].x, want[k].x);
            EXPECT_EQ((*got)[k].y, want[k].y);
            EXPECT_EQ((*got)[k].radius, want[k].radius);
        }
    }
}

// A 12 by 6 grid with dx = 1 and interface width W = 1. Values are stored with x fastest, at index
// i + 12*j.
TEST(RipeningParticles, InitialFields) {
    RipeningParams p;
    p.grid = {12, 6, 12.0, 6.0};
    p.mu_initial = -0.125;
    p.particles.interface_width = 1.0;
    // The point (6, 3) lies at distance 3 from both centres: the first placed decides.
    const std::vector<Particle> parts = {{3.0, 3.0, 2.5}, {9.0, 3.0, 1.0}};
    const InitialFields f = build_initial_fields(p, parts);
    auto at = [&](std::size_t i, std::size_t j) { return f.eta_precipitate.data[i + 12 * j]; };
    const double pi = 3.141592653589793;
    // Inside the band the profile is (1 + cos(pi*(d - (R - W))/(2W)))/2. For the first particle, R
    // = 2.5: d = 3 gives (3 - 1.5)/2 = 0.75 and d = 2 gives 0.25. For the second, R = 1, the
    // profile is 1 at d = 0 and 0 at d = 2.
    EXPECT_EQ(at(3, 3), 1.0);                                       // d = 0 < R - W
    EXPECT_EQ(at(9, 3), 1.0);                                       // d = 0 = R - W: cosine branch at its start
    EXPECT_NEAR(at(11, 3), 0.0, 1e-16);                             // d = R + W
    EXPECT_NEAR(at(6, 3), (1.0 + std::cos(0.75 * pi)) / 2, 1e-15);  // the first particle's band
    EXPECT_NEAR(at(5, 3), (1.0 + std::cos(0.25 * pi)) / 2, 1e-15);
    // The corner (0, 0) lies beyond both bands and stays pure matrix.
    EXPECT_EQ(at(0, 0), 0.0);
    // Over all 72 points the two order parameters sum to 1, mu is uniformly mu_initial, and the
    // concentration starts at 0.
    for (std::size_t q = 0; q < 72; ++q) {
        EXPECT_EQ(f.eta_matrix.data[q], 1.0 - f.eta_precipitate.data[q]);
        EXPECT_EQ(f.mu.data[q], -0.125);
        EXPECT_EQ(f.concentration.data[q], 0.0);
    }
    // The field spacing is Lx/nx = 1, and a single layer in z makes the fields two-dimensional.
    EXPECT_EQ(f.mu.dx, 1.0);
    EXPECT_EQ(f.mu.nz, 1u);
}

// The lag of growing particles' fronts over the run binds where the matrix's supersaturation drives
// them far: where the matrix takes up all the solute they reject, or where they outrun it. On the
// example's particles over its t = 300, at their advice against a fifth of it, such runs lay 10 %
// (epsilon 0.1), 27 % (epsilon 10, mu_initial -1.7) and 73 % (mu_initial -1.7) of a field's range
// off; at this limit's advice 0.3 %, 0.1 % and 1.2 %. Where the particles only exchange solute or
// all dissolve, or the diffusion of the rejected solute holds the fronts back, it leaves the model's
// other limits in place (the example, and mobility 10 times, hold 1.5 % at their advice).
TEST(RipeningLimits, TheLagOfGrowingFrontsBindsWhereTheSupersaturationCarriesThemFar) {
    // The example's physical set-up on a 128 by 128 box with spacing 1. Each case changes one or
    // two parameters from it.
    auto example = [] {
        RipeningParams p;
        p.grid = {128, 128, 128.0, 128.0};
        p.time.dt = 0.1;
        p.time.num_steps = 3000;
        p.particles.r_min = 2.5;
        p.particles.r_max = 6.0;
        p.kappa = 0.5;
        p.m = 0.25;
        p.mu_initial = -0.17;
        return p;
    };
    struct Case {
        const char* name;
        std::function<void(RipeningParams&)> edit;
        // A NaN limit marks a case where time_step_limits must return exactly the two-phase
        // limits' minimum.
        double limit;        // NaN: the lag does not bind
        const char* travel;  // the term's travel
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"the example", [](RipeningParams&) {}, none, ""},
        {"no supersaturation", [](RipeningParams& p) { p.mu_initial = 0.0; }, none, ""},
        {"every particle dissolves", [](RipeningParams& p) { p.kT = 0.1; }, none, ""},
        {"diffusion holds fast interfaces back", [](RipeningParams& p) { p.mobility = 20.0; }, none, ""},
        // Fronts faster than their solute's diffusion length allows, in a matrix that precipitate of its
        // own concentration does not undercut: they pile the solute up and wait for its diffusion.
        {"an interface far faster than diffusion", [](RipeningParams& p) { p.mobility = 200.0; }, none, ""},
        {"diffusion far slower than the interface", [](RipeningParams& p) { p.D0 = 0.001; }, none, ""},
        {"an interface far faster than diffusion, Parabolic",
         [](RipeningParams& p) { p.energy_model = EnergyModel::Parabolic; p.epsilon = 10.0; p.mobility = 200.0; }, none,
         ""},
        {"the matrix takes up all the solute",
         [](RipeningParams& p) { p.energy_model = EnergyModel::Parabolic; p.epsilon = 0.1; }, 0.006677,
         "travel up to 64 of their kinetic 76.5,"},
        {"the fronts outrun their solute", [](RipeningParams& p) { p.mu_initial = -1.7; }, 0.004299,
         "travel up to 64 of their kinetic 367.8,"},
        {"the fronts outrun their solute, Parabolic",
         [](RipeningParams& p) { p.energy_model = EnergyModel::Parabolic; p.epsilon = 10.0; p.mu_initial = -1.7; },
         0.002894, "travel up to 64 of their kinetic 765,"},
        {"diffusion slows the fronts", [](RipeningParams& p) { p.energy_model = EnergyModel::Parabolic; }, 0.08776,
         "travel up to 4.869 of their kinetic 76.5,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RipeningParams p = example();
        c.edit(p);
        // others is the smallest limit from gp_two_phase::step_limits for this start. smallest,
        // together with its term, comes from the ripening solver's own time_step_limits.
        double others = INFINITY;
        for (const core::StepLimit& l : gp_two_phase::step_limits(p, 1.0, {p.mu_initial}, p.particles.r_min)) {
            others = std::fmin(others, l.limit);
        }
        double smallest = INFINITY;
        std::string term;
        for (const core::StepLimit& l : time_step_limits(p)) {
            // The strict comparison keeps the first term listed when two limits tie.
            if (l.limit < smallest) smallest = l.limit, term = l.term;
        }
        if (std::isnan(c.limit)) {
            // Where the lag does not bind, the solver's smallest limit equals the two-phase
            // minimum exactly.
            EXPECT_EQ(smallest, others) << term;
            continue;
        }
        // Where the lag binds, its limit must match the listed value to within 0.05 %. It must
        // also lie below half of every other limit, and its term must start with the lag and name
        // the fronts' travel.
        EXPECT_NEAR(smallest, c.limit, 5e-4 * c.limit) << term;
        EXPECT_LT(smallest, 0.5 * others);
        EXPECT_EQ(term.rfind("lag of the moving interfaces", 0), 0u) << term;
        EXPECT_NE(term.find(c.travel), std::string::npos) << term;
    }
}
