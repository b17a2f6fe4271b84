// Reading the three-phase configuration: the TOML records with their defaults and messages, the inline
// road of the plugin entry, and the validation rules in their order.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::three_phase {
namespace {

namespace fs = std::filesystem;
using Obj = ConfigValue::Object;

// The two records every read demands, and nothing else, so every other field falls to its default.
// A 64 x 32 grid over lengths 64 x 32 gives a spacing of 1 on both axes, which the profile-length
// and reach figures below are worked from.
constexpr const char* kRequired = R"(
[grid]
nx = 64
ny = 32
Lx = 64.0
Ly = 32.0
[time]
dt = 0.01
num_steps = 100
)";

// Returns the ReadResult whole, so a failure can be checked for both its message and its key path.
core::ReadResult<ThreePhaseParams> read_text(const std::string& text) {
    return solver_test::read_record<ThreePhaseParams>(text);
}
// The success-only companion of read_text, used wherever the text is meant to read.
ThreePhaseParams read_ok(const std::string& text) { return solver_test::read_ok<ThreePhaseParams>(text); }

// The three builders keep the number kinds apart: u an unsigned integer, i a signed one, d a real.
// The inline road tells them apart, refusing a real or a negative integer where a count is wanted.
ConfigValue u(std::uint64_t v) { return ConfigValue::unsigned_int(v); }
ConfigValue i(std::int64_t v) { return ConfigValue::integer(v); }
ConfigValue d(double v) { return ConfigValue::real(v); }

// Pins each default taken when only grid and time are present; a changed default in the record
// types must change its line here.
TEST(ThreePhaseRecord, GridAndTimeAloneGiveEveryDefault) {
    const ThreePhaseParams p = read_ok(kRequired);
    EXPECT_EQ(p.grid, (Grid3PParams{64, 32, 64.0, 32.0}));
    EXPECT_EQ(p.time.dt, 0.01);
    EXPECT_EQ(p.time.num_steps, 100u);
    // The output record is compared whole, its seven members in aggregate order.
    EXPECT_EQ(p.output, (Output3PParams{".cases/grand_potential_threephase/output", "output", 10000, 1000, true, false,
                                        true}));
    EXPECT_EQ(p.kappa, 1.0);
    EXPECT_EQ(p.m, 1.0);
    EXPECT_EQ(p.mobility, 1.0);
    EXPECT_EQ(p.Va, 1.0);
    EXPECT_EQ(p.gamma_alpha_beta, 4.5);
    EXPECT_EQ(p.gamma_alpha_gamma, 4.5);
    EXPECT_EQ(p.gamma_beta_gamma, 1.5);
    // Absent phase records keep whole-record defaults that differ by phase: alpha and beta share
    // one, while gamma has its own c_min 0.7 and D 0.3.
    EXPECT_EQ(p.phase_alpha, (PhaseParams{10.0, 0.9, 1.0}));
    EXPECT_EQ(p.phase_beta, (PhaseParams{10.0, 0.9, 1.0}));
    EXPECT_EQ(p.phase_gamma, (PhaseParams{10.0, 0.7, 0.3}));
    // The circle lists start empty, yet n_beta, n_gamma, particle_radius and seed still carry
    // values with the allotriomorph start chosen.
    const Initial3PParams in = p.initial;
    EXPECT_EQ(in.condition, Condition3P::Allotriomorph);
    EXPECT_EQ(in.interface_width, 2.0);
    EXPECT_EQ(in.radius, 10.0);
    EXPECT_EQ(in.center_x, 20.0);
    EXPECT_EQ(in.center_y, 20.0);
    EXPECT_EQ(in.c_initial, 0.15);
    EXPECT_EQ(in.mu_initial, 0.0);
    EXPECT_TRUE(in.beta_circles.empty());
    EXPECT_TRUE(in.gamma_circles.empty());
    EXPECT_EQ(in.mu_left, 0.0);
    EXPECT_EQ(in.mu_right, 0.0);
    EXPECT_EQ(in.n_beta, 1u);
    EXPECT_EQ(in.n_gamma, 1u);
    EXPECT_EQ(in.particle_radius, 10.0);
    EXPECT_EQ(in.seed, 42u);
}

// Any record may be given as an array read by position in member order, grid as nx, ny, Lx, Ly and
// time as dt, num_steps; elements past the last member are dropped unread, even the string in b.
TEST(ThreePhaseRecord, GridArrayFormEqualsTableForm) {
    const ThreePhaseParams a = read_ok("grid = [128, 64, 128.0, 64.0]\ntime = [0.1, 5]\n");
    const ThreePhaseParams b = read_ok("grid = [128, 64, 128.0, 64.0, \"ignored\"]\ntime = { dt = 0.1, num_steps = 5 }\n");
    const Grid3PParams want{128, 64, 128.0, 64.0};
    EXPECT_EQ(a.grid, want);
    EXPECT_EQ(b.grid, want);
    EXPECT_EQ(a.time.num_steps, 5u);
}

// What a present record fills in for the keys it leaves out, key by key or position by position.
TEST(ThreePhaseRecord, PresentRecordsTakeTheirOwnPerKeyDefaults) {
    // Each case is one line of TOML placed before kRequired, with the three phase records it must
    // produce.
    struct Case {
        const char* extra;
        PhaseParams alpha, beta, gamma;
    };
    // A phase left out keeps its own whole-record default, but a phase present in any form fills
    // its missing keys from one per-key default, {10.0, 0.1, 1.0} for all three phases. So
    // phase_gamma = {} gives c_min 0.1 and D 1.0, not gamma's 0.7 and 0.3.
    const PhaseParams A = PhaseParams::alpha_default(), B = PhaseParams::beta_default(), G = PhaseParams::gamma_default();
    // Keys match by exact case, so K and d are skipped; an integer is taken for the real k; an
    // array fills by position and drops extras; a TOML datetime reads as a record with every key
    // missing.
    const Case cases[] = {
        {"phase_gamma = {}", A, B, {10.0, 0.1, 1.0}},
        {"phase_gamma = { D = 0.3 }", A, B, {10.0, 0.1, 0.3}},
        {"phase_gamma = { k = 5.0 }", A, B, {5.0, 0.1, 1.0}},
        {"phase_alpha = { k = 5 }", {5.0, 0.1, 1.0}, B, G},
        {"phase_alpha = { K = 3.0, d = 7.0 }", {10.0, 0.1, 1.0}, B, G},
        {"phase_beta = [12.0]", A, {12.0, 0.1, 1.0}, G},
        {"phase_beta = [12.0, 0.8, 0.5, 99.0]", A, {12.0, 0.8, 0.5}, G},
        {"phase_beta = 1979-05-27T07:32:00Z", A, {10.0, 0.1, 1.0}, G},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // The extra line must precede kRequired: placed after the [time] header it would be read
        // as a key of the time table.
        const ThreePhaseParams p = read_ok(std::string(c.extra) + "\n" + kRequired);
        EXPECT_EQ(p.phase_alpha, c.alpha);
        EXPECT_EQ(p.phase_beta, c.beta);
        EXPECT_EQ(p.phase_gamma, c.gamma);
    }

    // A present output table changes only what it names; save_csv is set and the unknown format
    // key is skipped.
    const ThreePhaseParams out = read_ok(std::string("output = { save_csv = true, format = 3 }\n") + kRequired);
    Output3PParams want;
    want.save_csv = true;
    EXPECT_EQ(out.output, want);
    // An output array fills by position, so one string sets only the first member, the directory.
    const ThreePhaseParams arr = read_ok(std::string("output = [\"here\"]\n") + kRequired);
    want = Output3PParams{};
    want.directory = "here";
    EXPECT_EQ(arr.output, want);

    // Foreign and misspelt keys are skipped unread at every level.
    const ThreePhaseParams foreign =
        read_ok(std::string("Kappa = \"x\"\nmobilty = [1]\n") + "[grid]\nnx = 4\nny = 4\nLx = 4.0\nLy = 4.0\nnz = \"?\"\n" +
                "[time]\ndt = 0.1\nnum_steps = 1\n");
    // The misspelt Kappa and mobilty and the grid's nz are skipped even though their values have
    // kinds the real keys would refuse, so kappa and mobility stay at 1.0.
    EXPECT_EQ(foreign.kappa, 1.0);
    EXPECT_EQ(foreign.mobility, 1.0);
}

TEST(ThreePhaseRecord, InitialRecordForms) {
    const Initial3PParams defaults = read_ok(kRequired).initial;
    // An empty table, an empty array and a datetime all give the default initial record, by the
    // same rule as the phase records.
    for (const char* form : {"initial = {}", "initial = []", "initial = 1979-05-27T07:32:00Z"}) {
        EXPECT_EQ(read_ok(std::string(form) + "\n" + kRequired).initial, defaults) << form;
    }

    // The condition takes four spellings: a bare string, a one-element array read by position, or
    // a table naming one variant whose value is an empty table or an empty array. Each gives the
    // diffusion couple and leaves every other key default.
    Initial3PParams couple = defaults;
    couple.condition = Condition3P::DiffusionCouple;
    for (const char* form : {"initial = [\"diffusion_couple\"]", "initial = { condition = \"diffusion_couple\" }",
                             "initial = { condition = { diffusion_couple = {} } }",
                             "initial = { condition = { diffusion_couple = [] } }"}) {
        EXPECT_EQ(read_ok(std::string(form) + "\n" + kRequired).initial, couple) << form;
    }

    // Here kRequired comes first so the [initial] header and the array of tables follow it. seed =
    // 0 is kept as written, not replaced by the default 42.
    const Initial3PParams circles = read_ok(std::string(kRequired) + R"(
[initial]
seed = 0
beta_circles = [{ radius = 3.0, colour = "red" }, [5.0, 6.0]]
gamma_circles = []
[[initial.beta_circles_unused]]
x = 1
)").initial;
    EXPECT_EQ(circles.seed, 0u);
    // A circle table fills missing keys with centre 20.0, 20.0 and radius 10.0, and the array form
    // [5.0, 6.0] gives the centre by position; the colour key and the beta_circles_unused array of
    // tables are skipped.
    ASSERT_EQ(circles.beta_circles.size(), 2u);
    EXPECT_EQ(circles.beta_circles[0], (PhaseCircle{20.0, 20.0, 3.0}));
    EXPECT_EQ(circles.beta_circles[1], (PhaseCircle{5.0, 6.0, 10.0}));
    EXPECT_TRUE(circles.gamma_circles.empty());

    // Each [[initial.beta_circles]] header appends one circle with the same per-key defaults, so
    // this spelling yields the two circles built above.
    const Initial3PParams tables = read_ok(std::string(kRequired) + R"(
[[initial.beta_circles]]
radius = 3.0
[[initial.beta_circles]]
center_x = 5.0
center_y = 6.0
)").initial;
    EXPECT_EQ(tables.beta_circles, circles.beta_circles);
}

// Every failure names its cause; the message is checked, and the key path where it matters.
TEST(ThreePhaseRecord, ReadingFailures) {
    // A case holds the text, the exact message expected and the dotted key path of the failing
    // value, empty when a top-level record itself is missing.
    struct Case {
        std::string text;
        std::string message;
        std::string path;
    };
    // Both fragments read cleanly, so each case breaks only the one thing it names.
    const std::string grid = "grid = { nx = 4, ny = 4, Lx = 4.0, Ly = 4.0 }\n";
    const std::string time = "time = { dt = 0.1, num_steps = 1 }\n";
    // A wrongly typed value is reported before a missing record (kappa "2" with no time); this
    // reader calls a real nx a type error where the inline road calls it missing; a datetime grid
    // reads as an empty record; variant names match exactly; a condition table needs exactly one
    // key whose value is an empty table or array; beta_circles must be an array, and a string
    // element is refused.
    const Case cases[] = {
        {"", "missing field `grid`", ""},
        {grid, "missing field `time`", ""},
        {"kappa = \"2\"\n" + grid, "invalid type: string \"2\", expected a floating-point number", "kappa"},
        {"grid = { nx = 64.0, ny = 4, Lx = 4.0, Ly = 4.0 }\n" + time,
         "invalid type: floating point `64.0`, expected an unsigned 64-bit integer", "grid.nx"},
        {"grid = { nx = -64, ny = 4, Lx = 4.0, Ly = 4.0 }\n" + time,
         "invalid value: integer `-64`, expected an unsigned 64-bit integer", "grid.nx"},
        {"grid = { nx = 4, Lx = 4.0, Ly = 4.0 }\n" + time, "missing field `ny`", "grid"},
        {"grid = [128, 128, 64.0]\n" + time, "invalid length 3, expected struct Grid3PParams with 4 elements", "grid"},
        {"grid = \"4x4\"\n" + time, "invalid type: string \"4x4\", expected struct Grid3PParams", "grid"},
        {"grid = 1979-05-27T07:32:00Z\n" + time, "missing field `nx`", "grid"},
        {grid + "time = [0.1]\n", "invalid length 1, expected struct TimeParams with 2 elements", "time"},
        {grid + time + "output = { save_vtk = \"false\" }", "invalid type: string \"false\", expected a boolean",
         "output.save_vtk"},
        {grid + time + "output = { save_vtk = 0 }", "invalid type: integer `0`, expected a boolean", "output.save_vtk"},
        {grid + time + "output = true", "invalid type: boolean `true`, expected struct Output3PParams", "output"},
        {grid + time + "phase_alpha = 1.5", "invalid type: floating point `1.5`, expected struct PhaseParams",
         "phase_alpha"},
        {grid + time + "initial = 5", "invalid type: integer `5`, expected struct Initial3PParams", "initial"},
        {grid + time + "initial = { radius = true }", "invalid type: boolean `true`, expected a floating-point number",
         "initial.radius"},
        {grid + time + "initial = { condition = \"DiffusionCouple\" }",
         "unknown variant `DiffusionCouple`, expected `allotriomorph` or `diffusion_couple`", "initial.condition"},
        {grid + time + "initial = { condition = {} }", "wanted exactly 1 element, found 0 elements",
         "initial.condition"},
        {grid + time + "initial = { condition = { allotriomorph = {}, diffusion_couple = {} } }",
         "wanted exactly 1 element, more than 1 element", "initial.condition"},
        {grid + time + "initial = { condition = 1 }", "wanted string or table", "initial.condition"},
        {grid + time + "initial = { condition = { diffusion_couple = \"x\" } }", "expected table, found string",
         "initial.condition"},
        {grid + time + "initial = { condition = { diffusion_couple = [1] } }", "expected empty table",
         "initial.condition"},
        {grid + time + "initial = { beta_circles = { radius = 1.0 } }", "invalid type: map, expected a sequence",
         "initial.beta_circles"},
        {grid + time + "initial = { gamma_circles = [\"c\"] }",
         "invalid type: string \"c\", expected struct PhaseCircle", "initial.gamma_circles"},
        {grid + time + "initial = { n_beta = -1 }", "invalid value: integer `-1`, expected an unsigned 64-bit integer",
         "initial.n_beta"},
        {grid + time + "initial = { n_beta = 2.0 }",
         "invalid type: floating point `2.0`, expected an unsigned 64-bit integer", "initial.n_beta"},
        {grid + time + "initial = { seed = 1.5 }",
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer", "initial.seed"},
    };
    // ASSERT_FALSE returns from the whole test body, so a text that reads successfully ends the
    // loop at that case; the trace names the text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_text(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        // key_path_text joins the path with dots, as in initial.n_beta.
        EXPECT_EQ(r.error().key_path_text(), c.path);
    }
}

// The fixture writes to one fixed name in the test temporary directory, so each write replaces the
// last file and every params_from_file call reads whatever was written most recently.
class ThreePhaseFile : public testing::Test {
protected:
    fs::path write(const std::string& text) {
        const fs::path path = fs::path(testing::TempDir()) / "three_phase_params_test.toml";
        // The unnamed stream is destroyed at the end of this statement, closing the file before
        // its path is returned and read.
        std::ofstream(path) << text;
        return path;
    }
};

// params_from_file reads and then validates, and every failure shown, whether in reading, in
// validation or from a path that does not exist, comes back as a string starting with "Failed to
// load config file: ".
TEST_F(ThreePhaseFile, FileRoadPrefixesEveryFailure) {
    const std::string grid = "grid = { nx = 4, ny = 4, Lx = 4.0, Ly = 4.0 }\n";
    // The file road takes the integer 2 for the real kappa.
    auto p = params_from_file(write("kappa = 2\n" + std::string(kRequired)));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->kappa, 2.0);

    auto missing = params_from_file(write(grid));
    ASSERT_FALSE(missing.has_value());
    // rfind from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(missing.error().rfind("Failed to load config file: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("missing field `time`"), std::string::npos) << missing.error();

    // A bad value anywhere comes before the missing `time`.
    auto bad_kappa = params_from_file(write("kappa = \"2\"\n" + grid));
    ASSERT_FALSE(bad_kappa.has_value());
    EXPECT_NE(bad_kappa.error().find("expected a floating-point number"), std::string::npos) << bad_kappa.error();

    // Validation runs after a clean read, and its message follows the prefix and the file path,
    // joined by ": ".
    auto zero_kappa = params_from_file(write("kappa = 0\n" + std::string(kRequired)));
    ASSERT_FALSE(zero_kappa.has_value());
    EXPECT_EQ(zero_kappa.error(), "Failed to load config file: " + (fs::path(testing::TempDir()) / "three_phase_params_test.toml").string() + ": kappa must be positive, got 0");

    // A path that does not exist fails with the same prefix.
    auto absent = params_from_file(fs::path(testing::TempDir()) / "no_such_three_phase.toml");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().rfind("Failed to load config file: ", 0), 0u);

    // The road is chosen by the kind of "config_file".
    const fs::path good = write(kRequired);
    // A string config_file sends the entry down the file road; the file has no phase records, so
    // phase_alpha keeps its whole-record c_min 0.9.
    auto by_file = read_three_phase_params(Obj{{"config_file", ConfigValue(good.string())}});
    ASSERT_TRUE(by_file.has_value()) << by_file.error();
    EXPECT_EQ(by_file->phase_alpha.c_min, 0.9);
    // A config_file that is not a string makes the entry's own keys be read inline, and the
    // message names the kind and value found before the inline failure; this entry has no grid, so
    // the inline road stops there.
    auto numeric = read_three_phase_params(Obj{{"config_file", u(3)}});
    ASSERT_FALSE(numeric.has_value());
    EXPECT_EQ(numeric.error(), "'config_file' is the integer 3, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration");
}

// Grid and time are assigned after extra is moved in, so they override any grid or time keys extra
// carries.
ConfigValue inline_entry(Obj grid, Obj time, Obj extra = {}) {
    Obj o = std::move(extra);
    o["grid"] = ConfigValue(std::move(grid));
    o["time"] = ConfigValue(std::move(time));
    return ConfigValue(std::move(o));
}

// Lx is a signed integer and Ly a real; the inline road accepts both for a length, 100 reading as
// 100.0. The spacings are 100 / 40 = 2.5 and 30 / 30 = 1.
Obj good_grid() { return Obj{{"nx", u(40)}, {"ny", u(30)}, {"Lx", i(100)}, {"Ly", d(30.0)}}; }
Obj good_time() { return Obj{{"dt", d(0.01)}, {"num_steps", u(10)}}; }

// The inline road reports the first missing piece as Missing 'name': the grid record, then time,
// then the grid keys and the time keys in order. A count given as a real or as a negative integer
// counts as missing.
TEST(ThreePhaseInline, RequiredKeysInTheirOrder) {
    struct Case {
        ConfigValue config;
        const char* message;
    };
    Obj nx_float = good_grid();
    nx_float["nx"] = d(64.0);
    Obj nx_negative = good_grid();
    nx_negative["nx"] = i(-64);
    Obj no_ly = good_grid();
    no_ly.erase("Ly");
    Obj steps_float = good_time();
    steps_float["num_steps"] = d(10.0);
    // A default-constructed ConfigValue fails like an empty table, and an empty grid table passes
    // the record check, so the missing time is named before any grid key.
    const Case cases[] = {
        {ConfigValue(Obj{}), "Missing 'grid' configuration"},
        {ConfigValue(), "Missing 'grid' configuration"},
        {Obj{{"time", ConfigValue(good_time())}}, "Missing 'grid' configuration"},
        {Obj{{"grid", ConfigValue(Obj{})}}, "Missing 'time' configuration"},
        {inline_entry({}, {}), "Missing 'grid.nx'"},
        {inline_entry(nx_float, good_time()), "Missing 'grid.nx'"},
        {inline_entry(nx_negative, good_time()), "Missing 'grid.nx'"},
        {inline_entry(no_ly, good_time()), "Missing 'grid.Ly'"},
        {inline_entry(good_grid(), {}), "Missing 'time.dt'"},
        {inline_entry(good_grid(), steps_float), "Missing 'time.num_steps'"},
        {inline_entry(good_grid(), good_time(), Obj{{"kappa", u(0)}}), "kappa must be positive, got 0"},
    };
    for (const Case& c : cases) {
        auto r = params_from_inline(c.config);
        // The case's message doubles as the label shown when an entry reads successfully.
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// The inline road takes the scalar keys but keeps fixed values elsewhere: kappa given as a string
// stays 1.0, phase_alpha comes back as the per-key record {10.0, 0.1, 1.0} without its c_min of
// 0.5, and initial stays default-constructed despite the condition.
TEST(ThreePhaseInline, OptionalKeysAndFixedValues) {
    const Obj extra{{"kappa", ConfigValue("2")},
                    {"m", d(0.2)},
                    {"Va", i(2)},
                    {"output_interval", u(0)},
                    {"output_directory", ConfigValue("runs/a")},
                    {"clean_output", ConfigValue::boolean(false)},
                    {"stats_interval", u(7)},
                    {"phase_alpha", ConfigValue(Obj{{"c_min", d(0.5)}})},
                    {"initial", ConfigValue(Obj{{"condition", ConfigValue("diffusion_couple")}})}};
    // m = 0.2 is what lets this grid pass: the coarser spacing is 2.5, so the profile length must
    // reach 0.631 * 2.5 = 1.5775, and sqrt(1 / (2 * 0.2)) = 1.5811 does, where the default m = 1
    // gives only 0.7071.
    auto r = params_from_inline(inline_entry(good_grid(), good_time(), extra));
    ASSERT_TRUE(r.has_value()) << r.error();
    const ThreePhaseParams& p = *r;
    EXPECT_EQ(p.grid, (Grid3PParams{40, 30, 100.0, 30.0}));
    EXPECT_EQ(p.kappa, 1.0);  // a string leaves the default
    EXPECT_EQ(p.m, 0.2);
    EXPECT_EQ(p.Va, 2.0);
    // output_interval 0 lands in the third member, clean_output false in the last, and
    // output_directory in the first.
    EXPECT_EQ(p.output, (Output3PParams{"runs/a", "output", 0, 1000, true, false, false}));
    EXPECT_EQ(p.phase_alpha, (PhaseParams{10.0, 0.1, 1.0}));
    EXPECT_EQ(p.phase_beta, (PhaseParams{10.0, 0.9, 1.0}));
    EXPECT_EQ(p.phase_gamma, (PhaseParams{10.0, 0.7, 0.3}));
    EXPECT_EQ(p.initial, Initial3PParams{});
}

// validate returns nullopt when every rule holds, otherwise the message of the first rule broken;
// many cases break two rules, the later one added to show that the earlier message wins.
TEST(ThreePhaseValidation, RulesInOrder) {
    // The base record has spacing 1 on both axes with kappa = m = 1, so its profile length 0.7071
    // clears 0.631.
    auto base = [] { return read_ok(kRequired); };
    struct Case {
        // change edits a fresh copy of the base record in place; message is what validate must
        // return.
        std::function<void(ThreePhaseParams&)> change;
        std::optional<std::string> message;
    };
    // couple switches to the diffusion-couple start, under which mu_right and the circle lists are
    // checked; under the default allotriomorph start a NaN mu_left and a circle of radius 0 both
    // pass.
    auto couple = [](ThreePhaseParams& p) { p.initial.condition = Condition3P::DiffusionCouple; };
    // Profile figures: kappa = 0.1, m = 1 gives sqrt(0.1 / 2) = 0.2236, under 0.631 * 1. The
    // bounds solve sqrt(kappa / (2m)) = 0.631 * spacing: kappa >= 2 * 0.3982 = 0.7963, shown
    // rounded up to 0.7964, and m <= 0.1 / 0.7963 = 0.1256, shown rounded down to 0.1255, so each
    // named value passes. With ny = 16 the y spacing of 2 is the coarser, so the length needed
    // doubles to 1.262.
    const Case cases[] = {
        {[](ThreePhaseParams&) {}, std::nullopt},
        {[](ThreePhaseParams& p) { p.grid.nx = 0; p.time.dt = 0.0; }, "Grid dimensions must be positive"},
        {[](ThreePhaseParams& p) { p.grid.ny = 0; }, "Grid dimensions must be positive"},
        {[](ThreePhaseParams& p) { p.time.dt = -1.0; p.kappa = 0.0; }, "Time step must be positive, got -1"},
        {[](ThreePhaseParams& p) { p.kappa = -1.0; p.mobility = 0.0; }, "kappa must be positive, got -1"},
        {[](ThreePhaseParams& p) { p.mobility = 0.0; }, "mobility must be positive, got 0"},
        {[](ThreePhaseParams& p) { p.initial.interface_width = 0.0; }, "interface_width must be positive, got 0"},
        // The spacings Lx / nx and Ly / ny, then every coefficient the step and the set-up compute with.
        {[](ThreePhaseParams& p) { p.grid.Lx = 0.0; p.kappa = std::nan(""); }, "Lx must be positive, got 0"},
        {[](ThreePhaseParams& p) { p.grid.Ly = -1.0; }, "Ly must be positive, got -1"},
        {[](ThreePhaseParams& p) { p.grid.Lx = HUGE_VAL; }, "Lx must be finite, got inf"},
        {[](ThreePhaseParams& p) { p.kappa = std::nan(""); p.time.dt = std::nan(""); }, "dt must be finite, got NaN"},
        {[](ThreePhaseParams& p) { p.kappa = std::nan(""); p.Va = std::nan(""); }, "kappa must be finite, got NaN"},
        {[](ThreePhaseParams& p) { p.gamma_beta_gamma = -HUGE_VAL; }, "gamma_beta_gamma must be finite, got -inf"},
        {[](ThreePhaseParams& p) { p.phase_beta.c_min = std::nan(""); }, "phase_beta.c_min must be finite, got NaN"},
        {[](ThreePhaseParams& p) { p.phase_gamma.D = HUGE_VAL; }, "phase_gamma.D must be finite, got inf"},
        {[](ThreePhaseParams& p) { p.initial.mu_initial = std::nan(""); }, "initial.mu_initial must be finite, got NaN"},
        // What only the other set-up reads is not checked.
        {[](ThreePhaseParams& p) { p.initial.mu_left = std::nan(""); }, std::nullopt},
        {[&](ThreePhaseParams& p) {
             couple(p);
             // Under the couple mu_initial is passed over, so its NaN is not reported and mu_right
             // is.
             p.initial.mu_initial = std::nan("");
             p.initial.mu_right = HUGE_VAL;
         },
         "initial.mu_right must be finite, got inf"},
        // Circles are checked only for the diffusion couple, beta before gamma, three tests per circle.
        {[](ThreePhaseParams& p) { p.initial.beta_circles = {{-1.0, 5.0, 0.0}}; }, std::nullopt},
        {[&](ThreePhaseParams& p) {
             couple(p);
             p.initial.beta_circles = {{-1.0, 5.0, 0.0}};
             // Both circles break the radius and the x bound; the beta radius is reported, so beta
             // comes before gamma and, within a circle, the radius before its centre.
             p.initial.gamma_circles = {{-1.0, 5.0, 0.0}};
         },
         "beta_circles[0].radius must be positive, got 0"},
        {[&](ThreePhaseParams& p) {
             couple(p);
             // Bounds are closed, [0, Lx] = [0, 64]: the first circle passes and 64.5 fails.
             p.initial.beta_circles = {{1.0, 1.0, 1.0}, {64.5, 5.0, 2.0}};
         },
         "beta_circles[1].center_x out of bounds [0, 64], got 64.5"},
        {[&](ThreePhaseParams& p) {
             couple(p);
             p.grid.Ly = 32.5;
             // With Ly = 32.5 the y bound becomes [0, 32.5]; the first gamma circle sits on the
             // corner (64, 0) and passes, so both ends are inclusive. The spacing 32.5 / 32 =
             // 1.016 still clears the profile check, 0.7071 against 0.641.
             p.initial.gamma_circles = {{64.0, 0.0, 2.0}, {0.0, -0.25, 2.0}};
         },
         "gamma_circles[1].center_y out of bounds [0, 32.5], got -0.25"},
        // The physical domains: a well height, a molar volume, a pair coupling and a phase's curvature are
        // positive, a phase's concentration a mole fraction, a circle's centre finite.
        {[](ThreePhaseParams& p) { p.m = -1.0; }, "m must be positive, got -1"},
        {[](ThreePhaseParams& p) { p.Va = -1.0; }, "Va must be positive, got -1"},
        {[](ThreePhaseParams& p) { p.Va = 0.0; }, "Va must be positive, got 0"},
        {[](ThreePhaseParams& p) { p.gamma_alpha_gamma = -1.0; }, "gamma_alpha_gamma must be positive, got -1"},
        // A pair coupling at or below 0.5 holds neither phase of the pair in its well.
        {[](ThreePhaseParams& p) { p.gamma_alpha_beta = 0.5; p.phase_alpha.k = 0.0; },
         "gamma_alpha_beta must be above 0.5, got 0.5: at or below it neither phase of the pair holds against the "
         "other's order parameter (the multi-well term's curvature m*(2*gamma_alpha_beta - 1) at the bulk states "
         "is not positive)"},
        {[](ThreePhaseParams& p) { p.gamma_beta_gamma = 0.0045; }, "gamma_beta_gamma must be above 0.5, got 0.0045: "
         "at or below it neither phase of the pair holds against the other's order parameter (the multi-well "
         "term's curvature m*(2*gamma_beta_gamma - 1) at the bulk states is not positive)"},
        {[](ThreePhaseParams& p) { p.gamma_alpha_gamma = 0.5001; }, std::nullopt},
        // Interfaces narrower than the grid carries are refused, from kappa lowered and from m raised alike,
        // against the coarser axis; the values named pass.
        {[](ThreePhaseParams& p) { p.kappa = 0.1; },
         "kappa = 0.1 and m = 1 set a phase profile length sqrt(kappa/(2*m)) = 0.2236, under 0.631 of the grid "
         "spacing 1: interfaces this narrow lock to the grid and move with dt; raise kappa or lower m to a length "
         "of at least 0.631 (kappa >= 0.7964 or m <= 0.1255), or refine the grid"},
        {[](ThreePhaseParams& p) { p.kappa = 0.7964; }, std::nullopt},
        {[](ThreePhaseParams& p) { p.kappa = 0.1; p.m = 0.1255; }, std::nullopt},
        {[](ThreePhaseParams& p) { p.m = 1.5; },
         "kappa = 1 and m = 1.5 set a phase profile length sqrt(kappa/(2*m)) = 0.5774, under 0.631 of the grid "
         "spacing 1: interfaces this narrow lock to the grid and move with dt; raise kappa or lower m to a length "
         "of at least 0.631 (kappa >= 1.195 or m <= 1.255), or refine the grid"},
        {[](ThreePhaseParams& p) { p.m = 1.255; }, std::nullopt},
        {[](ThreePhaseParams& p) { p.grid.ny = 16; },
         "kappa = 1 and m = 1 set a phase profile length sqrt(kappa/(2*m)) = 0.7071, under 0.631 of the grid "
         "spacing 2: interfaces this narrow lock to the grid and move with dt; raise kappa or lower m to a length "
         "of at least 1.262 (kappa >= 3.186 or m <= 0.3139), or refine the grid"},
        {[](ThreePhaseParams& p) { p.phase_alpha.k = 0.0; }, "phase_alpha.k must be positive, got 0"},
        {[](ThreePhaseParams& p) { p.phase_gamma.c_min = 1.5; }, "phase_gamma.c_min must lie in [0, 1], got 1.5"},
        {[](ThreePhaseParams& p) { p.initial.radius = -1.0; }, "initial.radius must be positive, got -1"},
        {[&](ThreePhaseParams& p) {
             couple(p);
             // A negative particle_radius is refused with the couple chosen.
             p.initial.particle_radius = -1.0;
         },
         "initial.particle_radius must be positive, got -1"},
        {[&](ThreePhaseParams& p) {
             couple(p);
             // A NaN centre is reported as not finite.
             p.initial.gamma_circles = {{std::nan(""), 5.0, 2.0}};
         },
         "gamma_circles[0].center_x must be finite, got NaN"},
        // Numbers in messages keep their readable length.
        {[](ThreePhaseParams& p) { p.initial.interface_width = -1e300; }, "interface_width must be positive, got -1e300"},
        {[](ThreePhaseParams& p) { p.grid.nx = p.grid.ny = std::uint64_t{1} << 40; },
         "Grid dimensions are too large to be held in memory"},
    };
    // Cases are traced by index, since the change lambdas cannot be printed.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(k);
        ThreePhaseParams p = base();
        cases[k].change(p);
        EXPECT_EQ(p.validate(), cases[k].message);
    }
}

// A pair of phases that meet is warned when their order parameters reach into each other over less than
// the grid carries, and each value the warning names, set alone, silences it; a pair that does not meet
// is not judged.
TEST(ThreePhaseReach, ShortReachesOfMeetingPairsAreWarnedAndTheNamedValuesHold) {
    // The loop below shows that the first flag selects the alpha-beta coupling, and the next check
    // shows that pairs left unmarked are not judged.
    const PhasePairs all{true, true, true};
    // The reach is sqrt(kappa / (m * (2 * gamma - 1))); with the default couplings 4.5, 4.5 and
    // 1.5 it is 0.3536, 0.3536 and 0.7071, all at least 0.315 of the spacing 1, so nothing is
    // warned.
    ThreePhaseParams p = read_ok(kRequired);  // spacing 1, kappa = m = 1
    EXPECT_TRUE(reach_warnings(p, all).empty());
    // gamma_alpha_gamma = 450 gives sqrt(1 / 899) = 0.03335 and gamma_beta_gamma = 15 gives sqrt(1
    // / 29) = 0.1857, both under 0.315, so two warnings appear once those pairs are marked as
    // meeting.
    p.gamma_alpha_gamma = 450.0;
    p.gamma_beta_gamma = 15.0;
    EXPECT_TRUE(reach_warnings(p, {true, false, false}).empty());
    const std::vector<std::string> told = reach_warnings(p, all);
    ASSERT_EQ(told.size(), 2u);
    // The named bounds solve reach = 0.315 * spacing: 2 * gamma - 1 <= 1 / 0.315^2 = 10.08 gives
    // gamma <= 5.539, and spacing <= 0.03335 / 0.315 = 0.1058, each rounded toward the side that
    // silences the warning.
    EXPECT_EQ(told[0],
              "gamma_alpha_gamma = 450 with kappa = 1 and m = 1: alpha and gamma reach into each other over "
              "sqrt(kappa/(m*(2*gamma_alpha_gamma - 1))) = 0.03335, under 0.315 of the grid spacing 1; a cell where they "
              "meet takes one phase or the other by the step's own error, and the fields there may lie up to their whole "
              "range off a smaller step's answer: gamma_alpha_gamma <= 5.539 or a grid spacing of at most 0.1058 keeps "
              "the reach");
    // Only the head before the first colon is compared for the second warning: its coupling and
    // the shared kappa and m.
    EXPECT_EQ(told[1].substr(0, told[1].find(':')), "gamma_beta_gamma = 15 with kappa = 1 and m = 1");

    // The named values, read back from each warning of a range of records, each alone.
    auto value_after = [](const std::string& text, const std::string& what) {
        const std::size_t at = text.find(what);
        return at == std::string::npos ? NAN : std::stod(text.substr(at + what.size()));
    };
    // The values straddle the threshold: with kappa = 1 and spacing 1, gamma 5 reaches sqrt(1 / 9)
    // = 0.3333 and is not warned, while gamma 6 reaches sqrt(1 / 11) = 0.3015 and is.
    for (const double kappa : {1e-3, 0.6962, 1.0, 40.0}) {
        for (const double gamma : {0.5001, 5.0, 6.0, 450.0, 1e12}) {
            for (const double spacing : {0.01, 1.0, 3.0}) {
                ThreePhaseParams q = read_ok(kRequired);
                q.kappa = kappa;
                q.gamma_alpha_beta = gamma;
                // Scaling both lengths by their cell counts gives both axes the same spacing.
                q.grid.Lx = spacing * static_cast<double>(q.grid.nx);
                q.grid.Ly = spacing * static_cast<double>(q.grid.ny);
                const std::vector<std::string> warned = reach_warnings(q, {true, false, false});
                // m stays at its default 1, so it drops out of the reach formula here.
                const double reach = std::sqrt(kappa / (2.0 * gamma - 1.0));
                SCOPED_TRACE(std::to_string(kappa) + " " + std::to_string(gamma) + " " + std::to_string(spacing));
                // One warning exactly when the reach falls under 0.315 of the spacing, with only
                // the alpha-beta pair marked as meeting.
                ASSERT_EQ(warned.size(), reach < 0.315 * spacing ? 1u : 0u);
                if (warned.empty()) continue;
                const std::string& text = warned[0];
                const double g = value_after(text, "gamma_alpha_beta <= ");
                if (!std::isnan(g)) {
                    ThreePhaseParams r = q;
                    r.gamma_alpha_beta = g;
                    EXPECT_TRUE(reach_warnings(r, {true, false, false}).empty()) << text;
                    // The named coupling must also stay above 0.5, the floor validate enforces for
                    // a pair coupling.
                    EXPECT_GT(g, 0.5) << text;
                }
                ThreePhaseParams r = q;
                const double finer = value_after(text, "a grid spacing of at most ");
                // The named spacing, set on both axes with everything else unchanged, must silence
                // the warning too.
                r.grid.Lx = finer * static_cast<double>(r.grid.nx);
                r.grid.Ly = finer * static_cast<double>(r.grid.ny);
                EXPECT_TRUE(reach_warnings(r, {true, false, false}).empty()) << text;
            }
        }
    }
}

}  // namespace
}  // namespace tessalume::three_phase
