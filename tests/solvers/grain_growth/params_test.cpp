// Configuration of the grain growth solver on both roads: required keys, defaults, messages, validation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "solvers/grain_growth/grain_growth.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_growth;

namespace {

using solver_test::d;
using solver_test::Obj;
using solver_test::u;
using solver_test::with;

// The grid has no dy or dz, so the inline road must supply them; the defaults test shows they take
// dx.
ConfigValue grid_obj(ConfigValue nx = u(8), ConfigValue dx = d(1.0)) {
    return Obj{{"nx", nx}, {"ny", u(6)}, {"nz", u(1)}, {"dx", dx}};
}
ConfigValue time_obj(std::uint64_t steps = 10) { return Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}; }

// Only the two required tables; every other key is left at its default.
ConfigValue minimal() { return Obj{{"grid", grid_obj()}, {"time", time_obj()}}; }

// Returns "ok" on success, or else the full error text with all its prefixes.
std::string load_error(const ConfigValue& cfg) {
    GrainGrowthSolver s;
    auto r = s.load_config(cfg);
    return r ? std::string("ok") : r.error().to_string();
}

class FileRoad : public solver_test::TempDirTest {
protected:
    FileRoad() : TempDirTest("gg_params_") {}

    // Writes the TOML text to gg.toml and points config_file at it. The entry's own grid string is
    // never read on this road, and a warning says so.
    ConfigValue file(const std::string& text) {
        const auto path = dir_ / "gg.toml";
        std::ofstream(path) << text;
        return Obj{{"config_file", ConfigValue(path.string())}, {"grid", ConfigValue("ignored")}};
    }
};

// Complete grid and time tables, appended to file texts that test other keys.
constexpr const char* kGridTime =
    "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

}  // namespace

TEST(InlineRoad, RequiredKeysAreCheckedInOrder) {
    const std::string pre = "Other error: Configuration error: ";
    // A null message means the configuration must load.
    struct Row {
        const char* what;
        ConfigValue cfg;
        const char* message;
    };
    // The rows follow the order in which the checks run. The presence of grid and time is checked
    // before their contents, so a non-object grid with no time reports time. Then come the field
    // types, then the grid dimensions before dt, then kappa, omega, mobility, order parameters,
    // anisotropy and the zero-flux width. The sign of the spacings comes after those, and the grid
    // capacity comes last. A non-object entry is treated like an empty one.
    const Row rows[] = {
        {"empty", Obj{}, "Missing 'grid' configuration"},
        {"not an object", ConfigValue("x"), "Missing 'grid' configuration"},
        {"config_file a number", Obj{{"config_file", u(5)}},
         "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration"},
        {"grid not an object, no time", Obj{{"grid", u(3)}}, "Missing 'time' configuration"},
        {"grid not an object", Obj{{"grid", u(3)}, {"time", time_obj()}}, "Missing or invalid 'grid.nx'"},
        {"nx 64.0", with(minimal(), "grid", grid_obj(d(64.0))), "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {"nx -1", with(minimal(), "grid", grid_obj(ConfigValue::integer(-1))),
         "'grid.nx' is the integer -1, not an integer of at least 1"},
        {"no ny", with(minimal(), "grid", Obj{{"nx", u(4)}, {"nz", u(1)}, {"dx", d(1)}}), "Missing or invalid 'grid.ny'"},
        {"no nz", with(minimal(), "grid", Obj{{"nx", u(4)}, {"ny", u(1)}, {"dx", d(1)}}), "Missing or invalid 'grid.nz'"},
        {"dx text", with(minimal(), "grid", grid_obj(u(8), ConfigValue("1"))), "'grid.dx' is a string, not a number"},
        {"time not an object", with(minimal(), "time", u(1)), "Missing or invalid 'time.dt'"},
        {"num_steps 1.5", with(minimal(), "time", Obj{{"dt", d(0.1)}, {"num_steps", d(1.5)}}),
         "'time.num_steps' is the number 1.5, not an integer of at least 0"},
        {"nx 0 and dt 0", Obj{{"grid", grid_obj(u(0))}, {"time", Obj{{"dt", d(0)}, {"num_steps", u(1)}}}},
         "Grid dimensions must be positive"},
        {"dt 0", with(minimal(), "time", Obj{{"dt", d(0)}, {"num_steps", u(1)}}), "Time step must be positive, got 0"},
        {"kappa", with(minimal(), "kappa", d(-1)), "kappa must be non-negative, got -1"},
        {"omega", with(minimal(), "omega", d(-1)), "omega must be non-negative, got -1"},
        {"mobility", with(minimal(), "mobility", d(-0.12)), "mobility must be non-negative, got -0.12"},
        {"order params", with(minimal(), "num_order_params", u(0)), "num_order_params must be positive"},
        {"sigma_h", with(minimal(), "anisotropy", Obj{{"enabled", ConfigValue::boolean(true)}, {"sigma_h", d(-1)}}),
         "anisotropy.sigma_h must be non-negative, got -1"},
        {"dtheta_h", with(minimal(), "anisotropy", Obj{{"enabled", ConfigValue::boolean(true)}, {"dtheta_h_deg", d(0)}}),
         "anisotropy.dtheta_h_deg must be positive, got 0"},
        {"zero-flux on one row",
         with(with(minimal(), "grid", Obj{{"nx", u(8)}, {"ny", u(1)}, {"nz", u(1)}, {"dx", d(1)}}), "periodic_boundary",
              ConfigValue::boolean(false)),
         "Grid dimensions nx and ny must be at least 2 when periodic_boundary is false"},
        {"sigma_h ignored while disabled", with(minimal(), "anisotropy", Obj{{"sigma_h", d(-1)}}), nullptr},
        // Values the step cannot compute with, after the rules above.
        {"dx 0", with(minimal(), "grid", grid_obj(u(8), d(0.0))), "grid.dx must be positive, got 0"},
        {"dx -1", with(minimal(), "grid", grid_obj(u(8), d(-1.0))), "grid.dx must be positive, got -1"},
        {"dy -0.5", with(minimal(), "grid", Obj{{"nx", u(8)}, {"ny", u(6)}, {"nz", u(1)}, {"dx", d(1)}, {"dy", d(-0.5)}}),
         "grid.dy must be positive, got -0.5"},
        // NaN and the infinities reach load_config only from a file (an entry's table turns them into null).
        {"earlier rules first", with(with(minimal(), "kappa", d(-1)), "grid", grid_obj(u(8), d(0.0))),
         "kappa must be non-negative, got -1"},
        {"periodic single row",
         with(with(minimal(), "grid", Obj{{"nx", u(8)}, {"ny", u(1)}, {"nz", u(1)}, {"dx", d(1)}}), "num_order_params", u(8)),
         nullptr},
        // Each grain placed takes a point: the smaller of the two counts is placed, and named.
        {"order params beyond the grid", with(minimal(), "grid", Obj{{"nx", u(8)}, {"ny", u(1)}, {"nz", u(1)}, {"dx", d(1)}}),
         "num_order_params = 10 exceeds the 8 grains that a 8 x 1 x 1 grid holds (one point each)"},
        {"grains beyond the grid",
         with(with(with(minimal(), "grid", Obj{{"nx", u(3)}, {"ny", u(2)}, {"nz", u(1)}, {"dx", d(1)}}), "num_order_params",
                   u(9)), "num_grains", u(7)),
         "num_grains = 7 exceeds the 6 grains that a 3 x 2 x 1 grid holds (one point each)"},
    };
    // Capacity rows, worked: the default of 10 order parameters and 20 grains places min(20, 10) =
    // 10 grains, which is more than the 8 points of 8x1x1, so num_order_params is named. With 9
    // and 7 on 3x2x1, min = 7 exceeds 6 and num_grains is named.
    for (const Row& r : rows) {
        EXPECT_EQ(load_error(r.cfg), r.message ? pre + r.message : std::string("ok")) << r.what;
    }
}

TEST(InlineRoad, DefaultsAndLenientOptionalKeys) {
    ConfigValue cfg = minimal();
    // An integer dx of 2 is accepted as 2.0 and copied to dy and dz.
    cfg = with(cfg, "grid", grid_obj(u(8), u(2)));  // integer dx
    // A kappa of the wrong type falls back to the default of 1.0 instead of failing, as does the
    // text sigma_h below, which becomes 0.6.
    cfg = with(cfg, "kappa", ConfigValue("strong"));
    cfg = with(cfg, "output_format", ConfigValue("VTK"));
    cfg = with(cfg, "boundary_condition", ConfigValue("Fixed"));
    cfg = with(cfg, "time", time_obj(25));
    cfg = with(cfg, "output_directory", ConfigValue("out\\run1"));
    cfg = with(cfg, "anisotropy", Obj{{"enabled", ConfigValue::boolean(true)}, {"euler_seed", u(7)}, {"sigma_h", ConfigValue("x")}});
    auto p = read_inline_params(cfg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->grid.dx, 2.0);
    EXPECT_EQ(p->grid.dy, 2.0);
    EXPECT_EQ(p->grid.dz, 2.0);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->output.format, core::OutputFormat::Vtk);
    EXPECT_EQ(p->boundary_condition, core::BoundaryCondition::fixed(0.0));
    // Both this case (25 steps give 2) and the 9-step case (0) agree with num_steps / 10 rounded
    // down.
    EXPECT_EQ(p->output.interval, 2u);
    EXPECT_EQ(p->output.directory, "out\\run1");
    EXPECT_TRUE(p->anisotropy.enabled);
    EXPECT_EQ(p->anisotropy.euler_seed, 7u);
    EXPECT_EQ(p->anisotropy.sigma_h, 0.6);
    EXPECT_EQ(p->num_order_params, 10u);
    EXPECT_EQ(p->initial_condition.num_grains, 20u);
    EXPECT_EQ(p->initial_condition.seed, 42u);
    EXPECT_EQ(p->initial_condition.noise_amplitude, 0.01);
    EXPECT_TRUE(p->periodic_boundary);
    EXPECT_EQ(p->progress_interval, 50u);
    EXPECT_TRUE(p->output.grain_ids);
    EXPECT_FALSE(p->output.order_parameters);

    struct Enum {
        const char* text;
        core::OutputFormat format;
        core::BoundaryCondition bc;
    };
    // Each text is used for both keys at once. Format and boundary names match without regard to
    // case, an unmatched format gives Csv, and an unmatched boundary gives zero flux.
    const Enum enums[] = {{"both", core::OutputFormat::Both, core::BoundaryCondition::zero_flux()},
                          {"PERIODIC", core::OutputFormat::Csv, core::BoundaryCondition::periodic()},
                          {"vt\xE2\x84\xAA", core::OutputFormat::Vtk, core::BoundaryCondition::zero_flux()},
                          {"csv", core::OutputFormat::Csv, core::BoundaryCondition::zero_flux()}};
    for (const Enum& e : enums) {
        auto q = read_inline_params(with(with(minimal(), "output_format", ConfigValue(e.text)), "boundary_condition",
                                         ConfigValue(e.text)));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->output.format, e.format) << e.text;
        EXPECT_EQ(q->boundary_condition, e.bc) << e.text;
    }
    EXPECT_EQ(read_inline_params(with(minimal(), "time", time_obj(9)))->output.interval, 0u);
}

TEST_F(FileRoad, ReadsTheWholeRecord) {
    GrainGrowthSolver s;
    // The file road ignores unknown keys and extra table keys. It accepts output as a positional
    // array [directory, interval, format] and boundary_condition as a table.
    auto r = s.load_config(file("kappa = 2\nnum_order_params = 4\nperiodic_boundary = false\nprogress_interval = 0\n"
                                "boundary_condition = { Fixed = { value = 0.5 } }\nunknown_key = [1, 2]\n"
                                "output = [\"out\", 5, \"Both\"]\n"
                                "[initial_condition]\nnum_grains = 3\nseed = 9\nnoise_amplitude = 0.0\ncomment = 'x'\n"
                                "[anisotropy]\nenabled = true\ndtheta_h_deg = 15\n" + std::string(kGridTime)));
    ASSERT_TRUE(r) << r.error().to_string();
    const GrainGrowthParams& p = *s.params();
    EXPECT_EQ(p.kappa, 2.0);
    EXPECT_EQ(p.num_order_params, 4u);
    EXPECT_FALSE(p.periodic_boundary);
    EXPECT_EQ(p.progress_interval, 0u);
    EXPECT_EQ(p.boundary_condition, core::BoundaryCondition::fixed(0.5));
    EXPECT_EQ(p.output.directory, "out");
    EXPECT_EQ(p.output.interval, 5u);
    EXPECT_EQ(p.output.format, core::OutputFormat::Both);
    // The array had 3 of the 5 fields, so grain_ids keeps its default, whereas an empty array is
    // refused.
    EXPECT_TRUE(p.output.grain_ids);
    EXPECT_EQ(p.initial_condition.num_grains, 3u);
    EXPECT_EQ(p.initial_condition.seed, 9u);
    EXPECT_EQ(p.anisotropy.dtheta_h_deg, 15.0);
    EXPECT_EQ(p.anisotropy.sigma_h, 0.6);
    // The pair matrix follows the 3 grains placed, not the 4 order parameters.
    EXPECT_EQ(s.kappa_matrix()->size(), 3u);
}

TEST_F(FileRoad, FailuresCarryThePrefix) {
    // Each failure carries the path of the file that failed. Only the start of the first line is
    // compared, via rfind at position 0.
    const std::string pre = "Other error: Configuration error: Failed to load config file: " + (dir_ / "gg.toml").string() + ": ";
    struct Row {
        const char* what;
        std::string text;
        std::string message;  // what follows the prefix (its first line)
    };
    const std::string g = kGridTime;
    // Unlike the inline road, the file needs dy and dz; when several fields are missing, dy is
    // reported first. The file road also checks that values are finite. The syntax row checks only
    // the prefix.
    const Row rows[] = {
        {"no dz", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n",
         "missing field `dz`"},
        {"no dy nor dz", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n",
         "missing field `dy`"},
        {"no time", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0\n", "missing field `time`"},
        {"kappa text", "kappa = \"a\"\n" + g, "invalid type: string \"a\", expected a floating-point number"},
        {"nx float", "[grid]\nnx = 64.0\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n",
         "invalid type: floating point `64.0`, expected an unsigned 64-bit integer"},
        {"negative seed", "initial_condition = { seed = -1 }\n" + g,
         "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {"empty output array", "output = []\n" + g, "invalid length 0, expected struct OutputParams with 5 elements"},
        {"format case", "output = { format = \"CSV\" }\n" + g,
         "unknown variant `CSV`, expected one of `Csv`, `Vtk`, `Both`"},
        {"validation", "kappa = -1\n" + g, "kappa must be non-negative"},
        {"NaN omega", "omega = nan\n" + g, "omega must be finite"},
        {"inf kappa", "kappa = inf\n" + g, "kappa must be finite"},
        {"inf mobility", "mobility = inf\n" + g, "mobility must be finite"},
        {"NaN gamma", "gamma = nan\n" + g, "gamma must be finite"},
        {"NaN dt", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0\n[time]\ndt = nan\nnum_steps = 1\n",
         "time.dt must be finite"},
        {"inf dx", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = inf\ndy = 1.0\ndz = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n",
         "grid.dx must be finite"},
        {"NaN sigma_h", "[anisotropy]\nenabled = true\nsigma_h = nan\n" + g, "anisotropy.sigma_h must be finite"},
        {"inf dtheta_h", "[anisotropy]\nenabled = true\ndtheta_h_deg = inf\n" + g, "anisotropy.dtheta_h_deg must be finite"},
        {"zero dz", "[grid]\nnx = 8\nny = 6\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 0\n[time]\ndt = 0.1\nnum_steps = 1\n",
         "grid.dz must be positive"},
        {"negative radius", "[initial_condition]\ngrain_radius = -1\n" + g,
         "initial_condition.grain_radius must be positive, got -1"},
        {"negative noise", "[initial_condition]\nnoise_amplitude = -1\n" + g,
         "initial_condition.noise_amplitude must be non-negative, got -1"},
        {"syntax", "kappa = = 1\n", ""},
    };
    for (const Row& r : rows) {
        const std::string err = load_error(file(r.text));
        EXPECT_EQ(err.rfind(pre + r.message, 0), 0u) << r.what << ": " << err;
    }
    // A missing file reports the system's message after the path.
    EXPECT_EQ(load_error(Obj{{"config_file", ConfigValue((dir_ / "absent.toml").string())}}),
              "Other error: Configuration error: Failed to load config file: " + (dir_ / "absent.toml").string() +
                  ": No such file or directory");
    // An empty output table takes every default and loads.
    EXPECT_EQ(load_error(file("output = {}\n" + g)), "ok");
    // A strength that is not finite is refused even while the anisotropy is off; its sign only while on.
    EXPECT_EQ(load_error(file("[anisotropy]\nsigma_h = nan\n" + g)).rfind(pre + "anisotropy.sigma_h must be finite, got NaN", 0), 0u);
    EXPECT_EQ(load_error(file("[anisotropy]\nsigma_h = -1\n" + g)), "ok");
}

TEST_F(FileRoad, WarningIsWrittenOncePerValidation) {
    const std::string warn =
        "[WARN] num_grains (30) > num_order_params (10); only the first 10 grains will be initialized\n";
    // The entry's own `grid` beside config_file is read by nobody, and said so.
    const std::string unread = "[WARN] configuration: unknown key 'grid'\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_error(file(std::string("initial_condition = { num_grains = 30 }\n") + kGridTime)), "ok");
    // On the file road the grain-count warning appears twice, with the unknown-key line between
    // the two; the inline road below prints it once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warn + unread + warn);

    testing::internal::CaptureStderr();
    EXPECT_EQ(load_error(with(minimal(), "num_grains", u(30))), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warn);

    testing::internal::CaptureStderr();
    const std::string err = load_error(file(std::string("initial_condition = { num_grains = 30 }\n"
                                                        "anisotropy = { enabled = true, sigma_h = -1 }\n") +
                                            kGridTime));
    // The sigma_h failure is found before the grain-count warning would be printed, so only the
    // unknown-key line appears.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unread);
    EXPECT_EQ(err, "Other error: Configuration error: Failed to load config file: " + (dir_ / "gg.toml").string() +
                       ": anisotropy.sigma_h must be non-negative, got -1");
}

// A failed load must leave the parameters and fields of the last good load unchanged, and a solver
// that has never loaded stays without both.
TEST(LoadConfig, FailedLoadKeepsThePreviousState) {
    GrainGrowthSolver s;
    ASSERT_TRUE(s.load_config(minimal()));
    const FieldSet before = *s.eta_fields();
    EXPECT_FALSE(s.load_config(with(minimal(), "kappa", d(-1))));
    EXPECT_EQ(s.params()->kappa, 1.0);
    EXPECT_EQ(*s.eta_fields(), before);
    GrainGrowthSolver fresh;
    EXPECT_FALSE(fresh.load_config(Obj{}));
    EXPECT_FALSE(fresh.params().has_value());
    EXPECT_FALSE(fresh.eta_fields().has_value());
}
