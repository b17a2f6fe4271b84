// Configuration of the solidification solver: TOML records, flat keys, validation and its messages.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_solidification;

namespace {

// A 20 x 20 grid on 20 x 20: the derived nucleus passes every rule.
ConfigValue minimal() {
    // Flat configuration with only the two required objects: nx = ny = 20 and Lx = 20 give a
    // spacing of 1, and Ly is left out so validation derives it. Later tests add flat keys to this
    // object through with().
    return Obj{{"grid", Obj{{"nx", u(20)}, {"ny", u(20)}, {"Lx", d(20.0)}}},
               {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(5)}}}};
}

// The record read from TOML text, or the reader's message.
std::expected<SolidificationParams, std::string> from_toml(const std::string& text) {
    // Reads the whole SolidificationParams record from TOML text and hands back either the record
    // or the reader's message as a plain string, so cases can compare that message exactly.
    return read_toml_record<SolidificationParams>(text);
}

// The two required tables in TOML inline form. The trailing newline lets tests append further keys
// as whole lines after it.
const char* kGridTime = "grid = { nx = 20, ny = 20, Lx = 20.0 }\ntime = { dt = 0.01, num_steps = 5 }\n";

// Builds a fresh solver for each call, so nothing from an earlier load carries over. Returns "ok"
// on success, otherwise the full error text, which starts with the prefixes the tests expect.
std::string load_error(const ConfigValue& cfg) {
    SolidificationSolver solver;
    auto r = solver.load_config(cfg);
    return r ? std::string("ok") : r.error().to_string();
}

}  // namespace

// Reads the record from TOML and checks its fields before validate runs. Fields that validation
// derives still hold NaN at this point, and the optional chi and c_initial are unset.
TEST(SolidificationToml, DefaultsOfTheRecord) {
    auto p = from_toml(kGridTime);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->kappa, 0.4242);
    EXPECT_EQ(p->mobility, 2.0);
    EXPECT_EQ(p->anisotropy.kind, AnisotropyKind::Cubic);
    EXPECT_EQ(p->anisotropy.sigma_param, 0.2);
    EXPECT_EQ(p->initial.shape, NucleusShape::Square);
    EXPECT_TRUE(std::isnan(p->initial.radius));
    EXPECT_TRUE(std::isnan(p->grid.Ly));
    EXPECT_EQ(p->boundary, BoundaryKind::Periodic);
    EXPECT_EQ(p->energy_model, EnergyModel::IdealSolution);
    EXPECT_FALSE(p->chi);
    EXPECT_FALSE(p->c_initial);
    EXPECT_EQ(p->output, core::default_solidification_output());
    // The default output record sets stats_interval to 10000, the same as its default interval.
    EXPECT_EQ(p->output.stats_interval, 10000u);

    // Keys in another case are skipped; an integer reads as a float; nan asks for the derived value.
    p = from_toml(std::string(kGridTime) + "va = 3.0\nkt = 2.0\nkappa = 1\ninitial = { radius = nan }\n"
                                           "anisotropy = { kind = \"None\" }\noutput = { interval = 500 }\n");
    // The lowercase "va" and "kt" match no field, so Va and kT keep 1.0, while the integer 1 for
    // kappa reads as 1.0. Giving only interval in a present output table leaves stats_interval at
    // 0 until validate runs.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Va, 1.0);
    EXPECT_EQ(p->kT, 1.0);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->anisotropy.kind, AnisotropyKind::None);
    // Giving only kind in the anisotropy table keeps the other parameters at their defaults.
    EXPECT_EQ(p->anisotropy.mu_param, 0.2);
    EXPECT_EQ(p->output.stats_interval, 0u);
    // validate returns an empty optional on success and fills the derived values in place. A
    // stats_interval of 0 takes the output interval (500), the centre takes Lx/2 = 10, and the NaN
    // Ly takes Lx = 20.
    ASSERT_FALSE(p->validate());
    EXPECT_EQ(p->output.stats_interval, 500u);
    EXPECT_EQ(p->initial.radius, 1.5);
    EXPECT_EQ(p->initial.interface_width, 1.0);
    EXPECT_EQ(p->initial.center_x, 10.0);
    EXPECT_EQ(p->grid.Ly, 20.0);
}

// Each text is either read successfully, shown as "ok:" followed by the nucleus shape name, or
// fails with the reader's exact message. Enum names must match in case, and an enum written as a
// table needs exactly one key. A record may also be written as an array in field order, where
// shape is the fourth element.
TEST(SolidificationToml, FormsAndFailures) {
    struct Case {
        std::string text, expect;  // expect: "ok:<shape>" or the message
    };
    const std::string gt = kGridTime;
    const Case cases[] = {
        {"", "missing field `grid`"},
        {"grid = { nx = 20, ny = 20, Lx = 20.0 }", "missing field `time`"},
        {gt + "initial = { shape = \"disk\" }", "unknown variant `disk`, expected `Square` or `Disk`"},
        {gt + "initial = { shape = 1 }", "wanted string or table"},
        {gt + "initial = { shape = {} }", "wanted exactly 1 element, found 0 elements"},
        {gt + "initial = { shape = { Disk = {} } }", "ok:Disk"},
        {gt + "initial = [1.0, 2.0, 1.5, \"Disk\"]", "ok:Disk"},
        {gt + "initial = 3", "invalid type: integer `3`, expected struct NucleusParams"},
        {gt + "anisotropy = \"x\"", "invalid type: string \"x\", expected struct AnisotropyParams"},
        {gt + "boundary = \"zeroflux\"", "unknown variant `zeroflux`, expected `Periodic` or `ZeroFlux`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = from_toml(c.text);
        // rfind with position 0 only matches at the start, so this is a prefix test. substr(3)
        // drops "ok:" to leave the shape name that to_text must produce.
        if (c.expect.rfind("ok:", 0) == 0) {
            ASSERT_TRUE(p) << p.error();
            EXPECT_EQ(to_text(p->initial.shape), c.expect.substr(3));
        } else {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), c.expect);
        }
    }
}

TEST(SolidificationToml, ArrayForm) {
    // Three positional forms of the whole record. "a" gives only grid and time, "b" only grid, and
    // "c" gives seven elements whose later ones set output, anisotropy, boundary and kappa.
    auto doc = core::parse_toml_text("a = [[20, 20, 20.0], [0.01, 5]]\nb = [[20, 20, 20.0]]\n"
                                         "c = [[20, 20, 20.0], [0.01, 5], {}, [\"None\", 0.1], [], \"ZeroFlux\", 2]");
    ASSERT_TRUE(doc);
    // The record descriptor reads a parsed TOML value directly, without going through
    // read_toml_record. The get results are dereferenced because the document above defines all
    // three keys.
    const auto& rec = SolidificationParams::toml_record();
    auto a = rec.read(*doc->root.get("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->grid.Lx, 20.0);
    EXPECT_EQ(a->time.num_steps, 5u);
    // Elements that are left out of an array keep the record's defaults.
    EXPECT_EQ(a->output, core::default_solidification_output());
    EXPECT_EQ(a->mu_eq, 0.0);
    auto b = rec.read(*doc->root.get("b"));
    ASSERT_FALSE(b);
    // The array must hold at least grid and time. The message names the full length of 22 elements
    // even though shorter arrays such as "a" are accepted.
    EXPECT_EQ(b.error().message, "invalid length 1, expected struct SolidificationParams with 22 elements");
    auto c = rec.read(*doc->root.get("c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->output.stats_interval, 0u);  // a present output record
    EXPECT_EQ(c->anisotropy.kind, AnisotropyKind::None);
    // Within the anisotropy array [kind, sigma_param], the second element is sigma_param and the
    // missing mu_param keeps 0.2.
    EXPECT_EQ(c->anisotropy.sigma_param, 0.1);
    EXPECT_EQ(c->anisotropy.mu_param, 0.2);
    EXPECT_EQ(c->boundary, BoundaryKind::ZeroFlux);
    EXPECT_EQ(c->kappa, 2.0);
}

// Each case edits a valid base and expects the first message validate reports, or "" when it
// passes. The cases therefore pin the order in which the rules are checked, since several edits
// break two rules at once.
TEST(SolidificationValidation, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(SolidificationParams&)> edit;
        std::string expect;  // "" for success
    };
    // A 10 x 10 grid on Lx = 10 gives a spacing of 1. ZeroFlux keeps the periodic nucleus-size
    // rule out of every case that does not switch back to Periodic.
    auto base = [] {
        SolidificationParams p;
        p.grid.nx = 10;
        p.grid.ny = 10;
        p.grid.Lx = 10.0;
        p.time.dt = 0.01;
        p.boundary = BoundaryKind::ZeroFlux;
        return p;
    };
    // Worked example for the interface cases: m = 5 gives sqrt(0.4242/10) = 0.206, under 0.25 of
    // the spacing 1. The bound is kappa >= 0.25^2*2*5 = 0.625 or m <= 0.4242/(2*0.0625) = 3.393,
    // so 3.393 passes. With Ly = 40 on 10 rows, dy = 4 becomes the coarser spacing. The mu_initial
    // bound is mu_eq - kT*ln(c0) = -ln(0.3) = 1.204. Periodic sizing compares 2*2+1 = 5 with 10/2
    // = 5, which fails because the rule is strict.
    const Case cases[] = {
        {"first rule wins", [](auto& p) { p.grid.nx = 0; p.grid.Lx = -1; }, "Grid dimensions must be positive"},
        {"Lx", [](auto& p) { p.grid.Lx = 0; }, "grid.Lx must be positive, got 0"},
        {"dt", [](auto& p) { p.time.dt = 0; }, "Time step must be positive, got 0"},
        {"kappa", [](auto& p) { p.kappa = 0; }, "kappa must be positive, got 0"},
        {"mobility", [](auto& p) { p.mobility = -1; }, "mobility must be positive, got -1"},
        {"epsilon", [](auto& p) { p.epsilon = 0; }, "epsilon must be positive, got 0"},
        {"sigma", [](auto& p) { p.anisotropy.sigma_param = 1.5; }, "anisotropy.sigma_param must be in [-1, 1], got 1.5"},
        {"sigma nan", [](auto& p) { p.anisotropy.sigma_param = NAN; }, "anisotropy.sigma_param must be in [-1, 1], got NaN"},
        {"mu_param", [](auto& p) { p.anisotropy.mu_param = -2; }, "anisotropy.mu_param must be in [-1, 1], got -2"},
        {"radius", [](auto& p) { p.initial.radius = 0; }, "initial.radius must be positive, got 0"},
        {"radius below dx/2", [](auto& p) { p.initial.radius = 0.4; }, "initial.radius (0.4) must be >= dx/2 (0.5)"},
        {"radius at dx/2", [](auto& p) { p.initial.radius = 0.5; }, ""},
        {"width", [](auto& p) { p.initial.interface_width = -1; }, "initial.interface_width must be positive, got -1"},
        {"centre on the far corner", [](auto& p) { p.initial.center_x = 10; p.initial.center_y = 10; }, ""},
        {"centre outside", [](auto& p) { p.initial.center_x = -1; }, "initial.center_x must lie in the domain [0, 10], got -1"},
        {"negative Ly", [](auto& p) { p.grid.Ly = -4; }, "grid.Ly must be positive, got -4"},
        {"Lx not a number", [](auto& p) { p.grid.Lx = NAN; }, "grid.Lx must be finite, got NaN"},
        {"Lx infinite", [](auto& p) { p.grid.Lx = INFINITY; }, "grid.Lx must be finite, got inf"},
        {"Ly infinite", [](auto& p) { p.grid.Ly = INFINITY; }, "grid.Ly must be finite, got inf"},
        {"dt infinite", [](auto& p) { p.time.dt = INFINITY; }, "time.dt must be finite, got inf"},
        {"kappa not a number", [](auto& p) { p.kappa = NAN; }, "kappa must be finite, got NaN"},
        {"mobility infinite", [](auto& p) { p.mobility = INFINITY; }, "mobility must be finite, got inf"},
        {"epsilon not a number", [](auto& p) { p.epsilon = NAN; }, "epsilon must be finite, got NaN"},
        {"gamma after every other rule", [](auto& p) { p.gamma = NAN; p.c1 = 0; },
         "c1 (c_eq_solid) must be in (0,1) for IdealSolution, got 0"},
        {"gamma", [](auto& p) { p.gamma = NAN; }, "gamma must be finite, got NaN"},
        {"D1", [](auto& p) { p.D1 = -INFINITY; }, "D1 must be finite, got -inf"},
        {"c0 ideal", [](auto& p) { p.c0 = NAN; }, "c0 must be finite, got NaN"},
        {"chi parabolic", [](auto& p) { p.chi = INFINITY; p.energy_model = EnergyModel::Parabolic; },
         "chi must be finite, got inf"},
        {"chi unused by ideal", [](auto& p) { p.chi = INFINITY; }, ""},
        {"kT ideal", [](auto& p) { p.kT = NAN; }, "kT must be finite, got NaN"},
        {"kT parabolic", [](auto& p) { p.kT = NAN; p.energy_model = EnergyModel::Parabolic; }, "kT must be finite, got NaN"},
        {"kT extreme", [](auto& p) { p.kT = -1e308; }, "kT must be positive for IdealSolution, got -1e308"},
        {"c0 extreme", [](auto& p) { p.c0 = 1e300; }, "c0 (c_eq_liquid) must be in (0,1) for IdealSolution, got 1e300"},
        {"c1 parabolic", [](auto& p) { p.c1 = -1; p.energy_model = EnergyModel::Parabolic; }, "c1 must lie in [0, 1], got -1"},
        {"well height", [](auto& p) { p.m = -1; }, "m must be positive, got -1"},
        // Interfaces narrower than the grid carries, from m raised or kappa lowered, against the coarser
        // axis; the values named pass.
        {"interfaces under the grid", [](auto& p) { p.m = 5; }, "kappa = 0.4242 and m = 5 set a phase profile length "
         "sqrt(kappa/(2*m)) = 0.206, under 0.25 of the grid spacing 1: interfaces this narrow lock to the grid and "
         "move with dt; raise kappa or lower m to a length of at least 0.25 (kappa >= 0.625 or m <= 3.393), or "
         "refine the grid"},
        {"interfaces at the least length", [](auto& p) { p.m = 3.393; }, ""},
        {"interfaces under a coarser y", [](auto& p) { p.grid.Ly = 40; p.boundary = BoundaryKind::ZeroFlux; },
         "kappa = 0.4242 and m = 1 set a phase profile length sqrt(kappa/(2*m)) = 0.4605, under 0.25 of the grid "
         "spacing 4: interfaces this narrow lock to the grid and move with dt; raise kappa or lower m to a length of "
         "at least 1 (kappa >= 2 or m <= 0.2121), or refine the grid"},
        {"gamma negative", [](auto& p) { p.gamma = -1; }, "gamma must be positive, got -1"},
        {"gamma too weak for a phase", [](auto& p) { p.gamma = 0.015; },
         "gamma must be above 0.5, got 0.015: at or below it neither phase holds against the other's order parameter "
         "(the double well's curvature m*(2*gamma - 1) at the bulk states is not positive)"},
        {"Va", [](auto& p) { p.Va = -1; }, "Va must be positive, got -1"},
        {"chi negative", [](auto& p) { p.chi = -1; p.energy_model = EnergyModel::Parabolic; }, "chi must be positive, got -1"},
        {"sigma extreme", [](auto& p) { p.anisotropy.sigma_param = 1e300; },
         "anisotropy.sigma_param must be in [-1, 1], got 1e300"},
        {"radius extreme", [](auto& p) { p.boundary = BoundaryKind::Periodic; p.initial.radius = 1e300; },
         "nucleus too large for periodic domain: 2\xC2\xB7radius+interface_width (2e300) must be < min(Lx,Ly)/2 (5)"},
        {"liquid potential beyond a mole fraction", [](auto& p) { p.mu_initial = 1.5; },
         "mu_initial must be at most mu_eq - kT*ln(c0) = 1.204 under IdealSolution, where the liquid concentration "
         "reaches 1, got 1.5"},
        {"centre beyond the far edge", [](auto& p) { p.initial.center_y = 10.5; },
         "initial.center_y must lie in the domain [0, 10], got 10.5"},
        // The time step is checked with the start's limit, at load.
        {"dt beyond the model's limits", [](auto& p) { p.D1 = 10; p.time.dt = 0.05; }, ""},
        {"mu_eq parabolic", [](auto& p) { p.mu_eq = INFINITY; p.energy_model = EnergyModel::Parabolic; },
         "mu_eq must be finite, got inf"},
        {"mu_initial", [](auto& p) { p.mu_initial = NAN; }, "mu_initial must be finite, got NaN"},
        {"mu_initial with c_initial", [](auto& p) { p.mu_initial = NAN; p.c_initial = 0.2; },
         "mu_initial must be finite, got NaN"},
        {"radius infinite", [](auto& p) { p.initial.radius = INFINITY; }, "initial.radius must be finite, got inf"},
        {"width infinite", [](auto& p) { p.initial.interface_width = INFINITY; },
         "initial.interface_width must be finite, got inf"},
        {"periodic too large",
         [](auto& p) { p.boundary = BoundaryKind::Periodic; p.initial.radius = 2; p.initial.interface_width = 1; },
         "nucleus too large for periodic domain: 2\xC2\xB7radius+interface_width (5) must be < min(Lx,Ly)/2 (5)"},
        {"zero flux ignores the size", [](auto& p) { p.initial.radius = 2; p.initial.interface_width = 1; }, ""},
        {"periodic nx 8", [](auto& p) { p.boundary = BoundaryKind::Periodic; p.grid.nx = 8; },
         "nucleus too large for periodic domain: 2\xC2\xB7radius+interface_width (5) must be < min(Lx,Ly)/2 (5)"},
        {"periodic nx 9", [](auto& p) { p.boundary = BoundaryKind::Periodic; p.grid.nx = 9; }, ""},
        {"c_initial closed", [](auto& p) { p.c_initial = 1.2; }, "c_initial must be in [0, 1], got 1.2"},
        {"c_initial 0 parabolic", [](auto& p) { p.c_initial = 0; p.energy_model = EnergyModel::Parabolic; }, ""},
        {"c_initial 0 ideal", [](auto& p) { p.c_initial = 0; }, "c_initial must be in (0,1) for IdealSolution, got 0"},
        {"kT", [](auto& p) { p.kT = 0; }, "kT must be positive for IdealSolution, got 0"},
        {"c0", [](auto& p) { p.c0 = 1; }, "c0 (c_eq_liquid) must be in (0,1) for IdealSolution, got 1"},
        {"c0 parabolic", [](auto& p) { p.c0 = 1; p.energy_model = EnergyModel::Parabolic; }, ""},
        {"c1", [](auto& p) { p.c1 = 0; }, "c1 (c_eq_solid) must be in (0,1) for IdealSolution, got 0"},
    };
    // SCOPED_TRACE attaches the case name to any failure inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy of base, so one case's edits cannot leak into the
        // next.
        SolidificationParams p = base();
        c.edit(p);
        // Validation may print warnings to stderr. Capturing stderr here and dropping the text
        // keeps that output out of the test log.
        testing::internal::CaptureStderr();
        auto r = p.validate();
        testing::internal::GetCapturedStderr();
        // An empty optional means success, so value_or("") turns success into the "" used by
        // passing cases.
        EXPECT_EQ(r.value_or(""), c.expect);
    }

    // Derived values, stats_interval, idempotence.
    SolidificationParams p = base();
    // Ly = 0 also asks for the derived value, while a negative Ly is refused by the cases above.
    // With output interval 0, a stats_interval of 0 becomes 1 instead of 0.
    p.grid.Ly = 0.0;
    p.output.interval = 0;
    p.output.stats_interval = 0;
    ASSERT_FALSE(p.validate());
    EXPECT_EQ(p.grid.Ly, 10.0);
    EXPECT_EQ(p.initial.center_y, 5.0);
    EXPECT_EQ(p.output.stats_interval, 1u);
    EXPECT_EQ(p.output.interval, 0u);
    // Validating a record that is already validated must leave its derived radius and Ly
    // unchanged.
    SolidificationParams again = p;
    ASSERT_FALSE(again.validate());
    EXPECT_EQ(again.initial.radius, p.initial.radius);
    EXPECT_EQ(again.grid.Ly, p.grid.Ly);
}

// An |sigma_param| of 0.5 and an |mu_param| of 0.5 together still give a single warning line, even
// with kind None. A load through the flat key sigma_param prints the same line once, and the
// default 0.2 prints nothing.
TEST(SolidificationValidation, StrongAnisotropyWarnsOncePerCallAndOncePerLoad) {
    SolidificationParams p;
    p.grid = {10, 10, 10.0, 10.0};
    p.time.dt = 0.01;
    p.boundary = BoundaryKind::ZeroFlux;
    p.anisotropy.kind = AnisotropyKind::None;
    p.anisotropy.sigma_param = 0.5;
    p.anisotropy.mu_param = -0.5;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.validate());
    const std::string once = testing::internal::GetCapturedStderr();
    EXPECT_EQ(once, "[WARN] strong anisotropy (|\xCE\xB5|>0.3) may cause interface instability / missing angles\n");

    testing::internal::CaptureStderr();
    // with() adds the flat key sigma_param to the minimal configuration. The load must succeed and
    // leave exactly the warning text of a single validate call.
    EXPECT_EQ(load_error(with(minimal(), "sigma_param", d(0.5))), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), once);

    testing::internal::CaptureStderr();
    EXPECT_EQ(load_error(minimal()), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The refusal of a start far below mu_eq tries many records for the value that holds; a strong
// anisotropy is warned once all the same, and the value it names loads.
TEST(SolidificationValidation, StrongAnisotropyWarnsOnceWhileTheRefusalTriesValues) {
    // A 128 x 128 run with strong sigma_param and a Disk nucleus. mu_initial is the only key the
    // two loads below change.
    auto example = [](double mu_initial) {
        return ConfigValue(Obj{{"grid", Obj{{"nx", u(128)}, {"ny", u(128)}, {"Lx", d(128.0)}}},
                               {"time", Obj{{"dt", d(0.008)}, {"num_steps", u(12500)}}},
                               {"mu_initial", d(mu_initial)}, {"sigma_param", d(0.5)}, {"mu_param", d(0.05)},
                               {"nucleus_shape", s("Disk")}, {"nucleus_radius", d(5.0)},
                               {"nucleus_interface_width", d(1.5)}});
    };
    testing::internal::CaptureStderr();
    const std::string refused = load_error(example(-40.0));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "strong anisotropy";
    // Equal positions for the first and last occurrence allow at most one warning, and the next
    // line requires at least one.
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    const std::string named = "dt = 0.008 holds at mu_initial = ";
    const auto at = refused.find(named);
    ASSERT_NE(at, std::string::npos) << refused;
    testing::internal::CaptureStderr();
    // stod reads the number that follows the named phrase and stops at the first character that
    // cannot belong to it. The mu_initial the refusal advises must then load with the same dt.
    EXPECT_EQ(load_error(example(std::stod(refused.substr(at + named.size())))), "ok");
    testing::internal::GetCapturedStderr();
}

// Flat configurations in which the first missing or mistyped required key decides the message. A
// root that is not an object, or a missing grid, is reported before time. A grid that is not an
// object is reported as a missing grid.nx.
TEST(SolidificationInline, RequiredKeysInOrder) {
    const std::string pre = "Other error: Configuration error: ";
    auto grid = [](ConfigValue nx) { return Obj{{"nx", nx}, {"ny", u(20)}, {"Lx", d(20.0)}}; };
    auto time = [](ConfigValue steps) { return Obj{{"dt", d(0.01)}, {"num_steps", steps}}; };
    struct Case {
        ConfigValue cfg;
        std::string expect;
    };
    // Integer keys refuse a float even when it is whole, such as 10.0, and refuse a negative
    // integer. Lx refuses a string. A zero nx passes the key checks and fails the validation rule.
    const Case cases[] = {
        {Obj{}, "Missing 'grid' configuration"},
        {d(3.0), "Missing 'grid' configuration"},
        {Obj{{"time", time(u(1))}}, "Missing 'grid' configuration"},
        {Obj{{"grid", Obj{}}}, "Missing 'time' configuration"},
        {Obj{{"grid", u(5)}, {"time", time(u(1))}}, "Missing 'grid.nx'"},
        {Obj{{"grid", grid(d(10.0))}, {"time", time(u(1))}}, "'grid.nx' is the number 10.0, not an integer of at least 1"},
        {Obj{{"grid", grid(ConfigValue::integer(-3))}, {"time", time(u(1))}},
         "'grid.nx' is the integer -3, not an integer of at least 1"},
        {Obj{{"grid", Obj{{"nx", u(20)}, {"Lx", d(20.0)}}}, {"time", time(u(1))}}, "Missing 'grid.ny'"},
        {Obj{{"grid", Obj{{"nx", u(20)}, {"ny", u(20)}, {"Lx", s("20")}}}, {"time", time(u(1))}}, "'grid.Lx' is a string, not a number"},
        {Obj{{"grid", grid(u(20))}, {"time", Obj{}}}, "Missing 'time.dt'"},
        {Obj{{"grid", grid(u(20))}, {"time", time(d(10.0))}},
         "'time.num_steps' is the number 10.0, not an integer of at least 0"},
        {Obj{{"grid", grid(u(0))}, {"time", time(u(1))}}, "Grid dimensions must be positive"},
        // An integer dt reads as a number: here one beyond the Allen-Cahn step's limits, the diffusion of
        // mu, the start's exchange of mu, where the solid meets the richer liquid, and the coupling of mu
        // and the phase fraction; the smallest, the coupling's, is the one named.
        {Obj{{"grid", grid(u(20))}, {"time", Obj{{"dt", u(1)}, {"num_steps", u(1)}}}},
         "Time step dt = 1 exceeds the stability limit 0.1694 of this model (coupling of mu and the phase fraction "
         "with the Allen-Cahn gradient term and the diffusion of mu, mobility*feedback = 1.619); use dt <= 0.1524"},
    };
    // Every message here gets the two-part prefix that load_config adds to configuration errors.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(load_error(c.cfg), c.expect == "ok" ? c.expect : pre + c.expect);
    }
}

TEST(SolidificationInline, OptionalKeysAndDefaults) {
    // Ly set to a string is ignored, so Ly is derived as 30 and the centre as 15, 15.
    ConfigValue cfg = minimal();
    (*cfg.as_object())["grid"] = Obj{{"nx", u(30)}, {"ny", u(30)}, {"Lx", d(30.0)}, {"Ly", s("x")}};
    // Each of these keys has a wrong type or a wrongly cased variant name, so the load ignores it
    // and keeps the default. The exceptions are gamma, whose integer 3 reads as 3.0, and
    // stats_interval, whose 0 takes the output interval.
    for (auto [k, v] : std::initializer_list<std::pair<const char*, ConfigValue>>{
             {"config_file", u(3)},       {"kappa", s("2.0")},          {"mobility", ConfigValue::boolean(true)},
             {"gamma", u(3)},             {"energy_model", s("parabolic")}, {"anisotropy_kind", s("none")},
             {"boundary", s("zeroflux")}, {"nucleus_shape", s("disk")}, {"output_interval", d(50.0)},
             {"output_directory", u(5)},  {"output_prefix", s("p")},    {"chi", s("1")},
             {"c_initial", u(0)},         {"stats_interval", u(0)}}) {
        cfg = with(cfg, k, v);
    }
    // with() replaces the earlier c_initial of 0, which would be refused under IdealSolution, with
    // 0.2.
    cfg = with(cfg, "c_initial", d(0.2));
    SolidificationSolver solver;
    // Any of the ignored keys above would fail the load if it were rejected instead of skipped.
    ASSERT_TRUE(solver.load_config(cfg));
    // params() points at the record load_config kept after validating it.
    const SolidificationParams& p = *solver.params();
    EXPECT_EQ(p.grid.Ly, 30.0);
    EXPECT_EQ(p.initial.center_x, 15.0);
    EXPECT_EQ(p.initial.center_y, 15.0);
    EXPECT_EQ(p.kappa, 0.4242);
    EXPECT_EQ(p.mobility, 2.0);
    EXPECT_EQ(p.gamma, 3.0);
    EXPECT_EQ(p.energy_model, EnergyModel::IdealSolution);
    EXPECT_EQ(p.anisotropy.kind, AnisotropyKind::Cubic);
    EXPECT_EQ(p.boundary, BoundaryKind::Periodic);
    EXPECT_EQ(p.initial.shape, NucleusShape::Square);
    EXPECT_EQ(p.output.interval, 10000u);
    EXPECT_EQ(p.output.stats_interval, 10000u);  // 0 replaced by the output interval
    EXPECT_EQ(p.output.directory, core::kSolidificationOutputDirectory);
    EXPECT_EQ(p.output.prefix, "output");
    EXPECT_FALSE(p.chi);
    EXPECT_EQ(p.c_initial, 0.2);

    // The exact names select the other variants; an interval given without stats_interval keeps 10000.
    cfg = minimal();
    // The same solver is reused, and the second load replaces the record that params() returns. An
    // integer chi reads as 2.0, and an empty output_directory is kept as given.
    for (auto [k, v] : std::initializer_list<std::pair<const char*, ConfigValue>>{
             {"energy_model", s("Parabolic")}, {"anisotropy_kind", s("None")}, {"boundary", s("ZeroFlux")},
             {"nucleus_shape", s("Disk")},     {"output_interval", u(100)},   {"output_directory", s("")},
             {"chi", u(2)},                    {"nucleus_radius", d(2.0)},    {"Va", d(2.0)}}) {
        cfg = with(cfg, k, v);
    }
    ASSERT_TRUE(solver.load_config(cfg));
    const SolidificationParams& q = *solver.params();
    EXPECT_EQ(q.energy_model, EnergyModel::Parabolic);
    EXPECT_EQ(q.anisotropy.kind, AnisotropyKind::None);
    EXPECT_EQ(q.boundary, BoundaryKind::ZeroFlux);
    EXPECT_EQ(q.initial.shape, NucleusShape::Disk);
    EXPECT_EQ(q.output.interval, 100u);
    // The stats_interval only takes the output interval when it is 0, so the default 10000 stays
    // even with interval 100.
    EXPECT_EQ(q.output.stats_interval, 10000u);
    EXPECT_EQ(q.output.directory, "");
    EXPECT_EQ(q.chi, 2.0);
    EXPECT_EQ(q.initial.radius, 2.0);
    EXPECT_EQ(q.Va, 2.0);
}

TEST(SolidificationFile, RoadOneMessagesCarryThePrefix) {
    // A scratch directory under the gtest temporary directory, removed when the test ends.
    const fs::path dir = fs::path(testing::TempDir()) / "gps_params_file";
    fs::create_directories(dir);
    const std::string pre = "Other error: Configuration error: Failed to load config file: ";
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any load reads it. The returned configuration names the file and adds a
        // bogus grid, which the good file's nx of 20 shows is not used.
        std::ofstream(dir / name) << text;
        return Obj{{"config_file", ConfigValue((dir / name).string())}, {"grid", u(1)}};
    };
    SolidificationSolver solver;
    auto r = solver.load_config(write("good.toml", std::string(kGridTime) + "[initial]\nshape = \"Disk\"\n"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(solver.params()->initial.shape, NucleusShape::Disk);
    EXPECT_EQ(solver.params()->grid.nx, 20u);

    // A time table written as an array is accepted, so the nx of 0 fails validation. The message
    // then carries the file prefix and path, unlike the same record given inline on the next line.
    EXPECT_EQ(load_error(write("bad.toml", "grid = { nx = 0, ny = 20, Lx = 20.0 }\ntime = [0.1, 2]\n")),
              pre + (dir / "bad.toml").string() + ": Grid dimensions must be positive");
    EXPECT_EQ(load_error(Obj{{"grid", Obj{{"nx", u(0)}, {"ny", u(20)}, {"Lx", d(20.0)}}},
                             {"time", Obj{{"dt", d(0.1)}, {"num_steps", u(2)}}}}),
              "Other error: Configuration error: Grid dimensions must be positive");
    // A missing file only needs to fail with the file prefix; the rest of the message is not
    // pinned.
    const std::string missing = load_error(Obj{{"config_file", ConfigValue((dir / "none.toml").string())}});
    EXPECT_EQ(missing.rfind(pre, 0), 0u) << missing;
    // A wrongly typed kappa in the file fails in the reader, and its "invalid type" message also
    // carries the prefix.
    const std::string bad_record = load_error(write("rec.toml", std::string(kGridTime) + "kappa = \"x\"\n"));
    EXPECT_EQ(bad_record.rfind(pre, 0), 0u);
    EXPECT_NE(bad_record.find("invalid type"), std::string::npos) << bad_record;
    fs::remove_all(dir);
}

TEST(SolidificationLoad, GridTooLargeIsRefusedBeforeAllocation) {
    // 2^33 points per side make a product that cannot fit in memory, and the load must refuse it
    // without attempting the allocation. The message reports a third dimension of 1.
    ConfigValue cfg = with(minimal(), "boundary", s("ZeroFlux"));
    (*cfg.as_object())["grid"] = Obj{{"nx", u(std::uint64_t{1} << 33)}, {"ny", u(std::uint64_t{1} << 33)}, {"Lx", d(1e10)}};
    EXPECT_EQ(load_error(cfg),
              "Other error: Configuration error: Not enough memory for a grid of 8589934592 x 8589934592 x 1 points");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts on a request beyond memory
    (*cfg.as_object())["grid"] = Obj{{"nx", u(1000000)}, {"ny", u(1000000)}, {"Lx", d(1e6)}};
    // 10^6 x 10^6 is a product that does fit in 64 bits but still exceeds memory. It is left out
    // under AddressSanitizer because that allocator aborts instead of failing.
    EXPECT_EQ(load_error(cfg),
              "Other error: Configuration error: Not enough memory for a grid of 1000000 x 1000000 x 1 points");
#endif
}

TEST(SolidificationTimeStep, OneRefusalNamesTheSmallestLimitAndItsAdviceLoads) {
    // The example's model on a 32 x 32 grid. The model's limits and the start's are checked together:
    // the first refusal names the smallest of them, and a dt of 0.99 of it loads without a second one.
    using Keys = std::vector<std::pair<const char*, double>>;
    // The run's time sets how far its front travels: a run of one step of the refused dt (1 or 1000).
    auto example = [](const Keys& keys, double dt, double refused) {
        // The number of steps keeps the run's time near refused whatever dt is tried. For example,
        // refused = 1 at dt = 0.25 gives 4 steps, and at dt = 1 or above it gives the floor of 1.
        const std::uint64_t steps = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(refused / dt));
        ConfigValue cfg = Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                              {"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}},
                              {"mu_initial", d(-1.5)}, {"sigma_param", d(0.05)}, {"mu_param", d(0.05)},
                              {"nucleus_shape", s("Disk")}, {"nucleus_radius", d(5.0)},
                              {"nucleus_interface_width", d(1.5)}};
        // Each case's keys are added after the example's, so a key such as mu_initial replaces the
        // example's value.
        for (const auto& [k, v] : keys) cfg = with(cfg, k, d(v));
        return cfg;
    };
    // An absent phrase yields INFINITY, so fmin below ignores the kinds of limit that a refusal
    // does not mention.
    auto number_after = [](const std::string& text, const std::string& word) {
        const auto at = text.find(word);
        return at == std::string::npos ? INFINITY : std::stod(text.substr(at + word.size()));
    };
    struct Case {
        const char* name;
        Keys keys;
        const char* named;  // the limit the refusal names
        double refused;     // the dt refused, over a run of that time
    } cases[] = {
        // The liquid far below mu_eq: the start's jump of mu, carried into the liquid, binds.
        {"liquid far from mu_eq", {{"mu_initial", -10.0}}, "exchange of mu across the start", 1.0},
        {"fast diffusion, slow interface", {{"mobility", 0.5}, {"D0", 5.0}}, "exchange of mu across the start", 1.0},
        {"faster solid", {{"D1", 10.0}}, "exchange of mu across the start", 1.0},
        {"the example over one unit of time", {}, "coupling of mu and the phase fraction", 1.0},
        // Over a long run the front's lag binds: its limit falls as the travel grows.
        {"the example over a long run", {}, "lag of the moving interfaces", 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto example_at = [&](double dt) { return example(c.keys, dt, c.refused); };
        testing::internal::CaptureStderr();
        // The refused dt is loaded over a run of that length, so the front's lag is judged over
        // the same travel as the runs below.
        const std::string refused = load_error(example_at(c.refused));
        testing::internal::GetCapturedStderr();
        EXPECT_NE(refused.find(std::string("of this model (") + c.named), std::string::npos) << refused;
        // The refusal may name its limit as a stability, accuracy, estimated or plain limit. The
        // smallest number found among those phrases is the one the follow-up loads must respect.
        const double smallest = std::fmin(std::fmin(number_after(refused, "stability limit "),
                                                    number_after(refused, "accuracy limit ")),
                                          std::fmin(number_after(refused, "its estimated limit "),
                                                    number_after(refused, "its limit ")));
        const double advice = number_after(refused, "use dt <= ");
        ASSERT_TRUE(std::isfinite(smallest) && std::isfinite(advice)) << refused;
        testing::internal::CaptureStderr();
        // Both 0.99 of the smallest limit and the advised dt must load at once, with no second
        // refusal from another limit.
        EXPECT_EQ(load_error(example_at(0.99 * smallest)), "ok");
        EXPECT_EQ(load_error(example_at(advice)), "ok");
        // Nothing must reach stderr at these steps: sigma_param and mu_param of 0.05 are far below
        // the warning threshold.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(SolidificationTimeStep, StartFarFromEquilibriumIsNamedBeforeTheTimeStep) {
    // Only a step some 1e-9 of the model's own limits holds a liquid at mu_initial = -50 beside the
    // nucleus at mu_eq: the value to change leads the refusal, with the values of it and of kT nearest
    // to the record's that hold its dt, and no step that holds the start. A start limit as small for
    // another cause (a solid concentration near the smallest double, whose susceptibility meets the
    // liquid's mobility) names that concentration and the least value of it that holds the dt.
    using Keys = std::vector<std::pair<const char*, double>>;
    struct Case {
        const char* name;
        Keys keys;
        const char* start;  // how the refusal starts
        bool advice;        // whether it offers a dt
    } cases[] = {
        {"liquid far below mu_eq", {{"mu_initial", -50.0}},
         "mu_initial = -50 lies too far from mu_eq = 0 at kT = 1: the start holds only dt below ", false},
        {"kT far below the liquid's offset", {{"mu_initial", -1.5}, {"kT", 0.001}},
         "No time step holds the exchange of mu across the start, whose mu_initial = -1.5 meets mu_eq = 0 at the "
         "nucleus (kT = 0.001); dt = 0.05 holds at mu_initial = ", false},
        {"dilute liquid", {{"c_initial", 1e-30}},
         "c_initial = 1e-30 lies too far from c0 = 0.3 at kT = 1: the start holds only dt below ", false},
        {"liquid below mu_eq within a usable step", {{"mu_initial", -13.0}},
         "mu_initial = -13 lies too far from mu_eq = 0 at kT = 1: the start holds only dt below ", false},
        {"liquid far above a dilute solid", {{"c1", 1e-300}},
         "c1 = 1e-300 makes the solid's susceptibility too small for the start: it holds only dt below ", false},
        {"dilute solid", {{"c1", 1e-12}},
         "c1 = 1e-12 makes the solid's susceptibility too small for the start: it holds only dt below ", false},
    };
    // Keys are written with the object's subscript, so when a key appears twice in a case, its
    // last value wins.
    auto config = [](const Keys& keys) {
        Obj cfg{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                {"time", Obj{{"dt", d(0.05)}, {"num_steps", u(1)}}}};
        for (const auto& [k, v] : keys) cfg[k] = d(v);
        return ConfigValue(std::move(cfg));
    };
    // An absent phrase yields NaN here, so isfinite separates refusals that offer a dt from those
    // that do not.
    auto number_after = [](const std::string& text, const std::string& word) {
        const auto at = text.find(word);
        return at == std::string::npos ? NAN : std::stod(text.substr(at + word.size()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refused = load_error(config(c.keys));
        // The refusal must lead with the value to change, not with the time step, for every case.
        EXPECT_TRUE(refused.starts_with(std::string("Other error: Configuration error: ") + c.start)) << refused;
        const double advice = number_after(refused, "use dt <= ");
        EXPECT_EQ(std::isfinite(advice), c.advice) << refused;
        // Cases that name no holding value for their key stop after the prefix and dt checks.
        if (refused.find(" holds at ") == std::string::npos) continue;
        // Each value named loads with the record's dt.
        const std::string key = c.keys.front().first;
        // The holding value is read after the case's first key, which is the key each refusal in
        // this table names.
        const double holding = number_after(refused, " holds at " + key + " = ");
        ASSERT_TRUE(std::isfinite(holding)) << refused;
        Keys held = c.keys;
        held.front().second = holding;
        // Replacing only that key's value with the named one must load at the record's dt of 0.05.
        EXPECT_EQ(load_error(config(held)), "ok") << refused;
        // Some refusals also offer a kT that holds. It is appended after the case's keys so that
        // it wins over an earlier kT, such as the 0.001 of the second case.
        const double kT = number_after(refused, "or at kT = ");
        if (std::isfinite(kT)) {
            Keys warmer = c.keys;
            warmer.emplace_back("kT", kT);  // the last of a key's values counts
            EXPECT_EQ(load_error(config(warmer)), "ok") << refused;
        }
    }
}

// The value of mu_initial named for a start far off is the bound itself, however far off the start:
// a liquid at -1e19 is advised the same -7.442 as one at -50 (the 4-digit value nearest the bound that
// loads), and the next written value beyond it does not load.
TEST(SolidificationTimeStep, AStartFarOffIsAdvisedTheBoundOfItsKey) {
    // A 32 x 32 run with dt = 0.01 and one step, where only mu_initial varies.
    auto config = [](double mu_initial) {
        return ConfigValue(Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                               {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(1)}}},
                               {"mu_initial", d(mu_initial)}});
    };
    // From -50 to -1e19 the advice stays the same 4-digit bound, however far the start lies from
    // mu_eq.
    for (const double mu : {-50.0, -1e16, -1e17, -1e18, -1e19}) {
        SCOPED_TRACE(mu);
        const std::string refused = load_error(config(mu));
        EXPECT_NE(refused.find("; dt = 0.01 holds at mu_initial = -7.442 or closer to mu_eq"), std::string::npos)
            << refused;
    }
    // -7.442 loads while -7.443, one written step further from mu_eq, does not. This pins the
    // advice to the bound itself.
    EXPECT_EQ(load_error(config(-7.442)), "ok");
    EXPECT_NE(load_error(config(-7.443)), "ok");
}
