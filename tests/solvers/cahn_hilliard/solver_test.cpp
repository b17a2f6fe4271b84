// The cahn_hilliard plugin: both configuration roads, the state it builds, and its failing runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>

#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "core/rng.hpp"
#include "core/toml_value.hpp"
#include "solvers/cahn_hilliard/cahn_hilliard_solver.hpp"

namespace tessalume::cahn_hilliard {
namespace {

// Text of the error that both run() and run_mut() return, whether or not a configuration has been
// loaded.
constexpr const char* kRunError =
    "Other error: Cahn-Hilliard solver requires mutable access. Use run_mut() instead.";
// The whole of what a file-road load writes to stderr when the mobility is CompositionDependent,
// trailing newline included, since it is compared with the entire captured stream.
constexpr const char* kWarning = "Warning: Composition-dependent mobility not fully implemented yet\n";

// A plugin configuration written as TOML, as the framework file would carry it.
ConfigValue config_of(const std::string& toml_text) {
    // A parse failure fails the test but still returns an empty ConfigValue, which load_config
    // treats like any entry without a 'grid' key.
    auto doc = core::parse_toml_text(toml_text);
    if (!doc) {
        ADD_FAILURE() << doc.error().message;
        return {};
    }
    // The parsed root table becomes the entry's own keys, which is the inline road.
    return core::toml_to_config_value(doc->root);
}

// The smallest inline configuration that loads: a 4 x 4 x 1 grid, so 16 cells, with only dx given;
// every optional key is left to its default.
constexpr const char* kInline = R"(
grid = { nx = 4, ny = 4, nz = 1, dx = 0.5 }
time = { dt = 0.01, num_steps = 100 }
energy = { model_type = "regular_solution", ncomp = 2 }
)";

// A configuration file in a fresh temporary directory, removed with the object.
class ConfigFile {
public:
    // The directory name joins the process id with a process-wide counter, so two files alive at
    // once get separate directories. The counter is atomic, so concurrent constructions still draw
    // distinct numbers.
    explicit ConfigFile(const std::string& text) {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tessalume_ch_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any load reads it.
        std::ofstream(path()) << text;
    }
    ~ConfigFile() { std::filesystem::remove_all(dir_); }
    std::filesystem::path path() const { return dir_ / "cahn_hilliard.toml"; }
    // The file road: an object whose config_file is a string. A config_file of another type is not
    // a path, and the entry's own keys are read instead.
    ConfigValue config() const {
        return ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path().string())}});
    }

private:
    std::filesystem::path dir_;
};

// Text for a configuration file with a fixed time and energy table. `extra` comes first, so its
// keys stay top-level keys. `grid` may be an array such as "[nx, ny, nz, dx, dy, dz]" or an inline
// table.
std::string grid_file(const std::string& grid, const std::string& extra) {
    return extra + "\ngrid = " + grid + R"(
time = { dt = 0.01, num_steps = 100 }
energy = { model_type = "m", ncomp = 2 }
)";
}

// Returns "loaded" on success. Otherwise it checks that the error is of the Other kind and returns
// its full text, "Other error: " prefix included.
std::string load_error(CahnHilliardSolver& s, const ConfigValue& config) {
    auto r = s.load_config(config);
    if (r) return "loaded";
    EXPECT_TRUE(r.error().is<Error::Other>());
    return r.error().to_string();
}

TEST(CahnHilliardSolver, IdentityAndFactory) {
    auto plugin = create_cahn_hilliard_solver();
    EXPECT_EQ(plugin->name(), "cahn_hilliard");
    EXPECT_EQ(plugin->category(), PluginCategory::Solver);
    EXPECT_EQ(plugin->description(), "Simulates spinodal decomposition in binary alloys using the Cahn-Hilliard equation");
    // The factory's object must be the concrete solver. Before any load it holds no fields and its
    // step count is 0.
    auto* solver = dynamic_cast<CahnHilliardSolver*>(plugin.get());
    ASSERT_NE(solver, nullptr);
    EXPECT_FALSE(solver->configured());
    EXPECT_EQ(solver->concentration(), nullptr);
    EXPECT_EQ(solver->current_step(), 0u);
}

// Two passes over the same solver, unconfigured and then configured. Any event the reporter
// receives fails the test, so a failing run must emit nothing.
TEST(CahnHilliardSolver, EveryRunFailsWithTheFixedErrorAndChangesNothing) {
    struct NullReporter : ProgressReporter {
        void emit(const ProgressEvent&) const override { ADD_FAILURE() << "no event expected"; }
    } reporter;
    // The constructor argument fixes the seed of the initial draw, as
    // DrawsFollowTheSeedInCellOrder shows with seed 42.
    CahnHilliardSolver s(1);
    for (int configured = 0; configured < 2; ++configured) {
        if (configured) {
            ASSERT_TRUE(s.load_config(config_of(kInline)));
        }
        auto a = s.run();
        auto b = s.run_mut(reporter);
        ASSERT_FALSE(a.has_value());
        ASSERT_FALSE(b.has_value());
        EXPECT_TRUE(a.error().is<Error::Other>());
        EXPECT_EQ(a.error().to_string(), kRunError);
        EXPECT_EQ(b.error().to_string(), kRunError);
        // Only the load on the second pass changes configured(); neither run does.
        EXPECT_EQ(s.configured(), configured == 1);
        EXPECT_EQ(s.current_step(), 0u);
    }
}

TEST(CahnHilliardSolver, InlineRoadBuildsTheStateWithItsDefaults) {
    CahnHilliardSolver s;
    ASSERT_TRUE(s.load_config(config_of(kInline)));
    const CahnHilliardParams& p = *s.config();
    // With dy and dz absent, both take dx = 0.5.
    EXPECT_EQ(p.grid.dy, 0.5);
    EXPECT_EQ(p.grid.dz, 0.5);
    // Defaults: no directory, interval 10 and Csv format. With Csv no output settings are built,
    // so output_settings() below is null.
    EXPECT_EQ(p.output, (OutputParams{std::nullopt, 10, OutputFormat::Csv}));
    EXPECT_EQ(p.kappa, 1.0);
    EXPECT_EQ(p.temperature, 300.0);
    EXPECT_EQ(p.mobility, MobilityParams(ConstantMobility{1.0}));
    EXPECT_EQ(p.energy, (EnergyModelParams{"regular_solution", 2, {}}));
    EXPECT_EQ(p.boundary_condition, BoundaryCondition::zero_flux());
    // With c_mean 0 and amplitude 0, every cell starts at exactly 0, as checked below.
    EXPECT_EQ(p.initial_condition, (InitialConditionParams{0.0, 0.0}));

    // Each coefficient is 1 / spacing²: 1 / 0.5² = 4 on all three axes, since dy and dz took dx.
    EXPECT_EQ(s.laplacian()->cx, 4.0);
    EXPECT_EQ(s.laplacian()->cy, 4.0);
    EXPECT_EQ(s.laplacian()->cz, 4.0);
    EXPECT_EQ(s.output_settings(), nullptr);
    EXPECT_EQ(s.current_step(), 0u);

    const std::vector<double> zeros(16, 0.0);
    EXPECT_EQ(s.concentration()->data, zeros);
    // The default constant mobility 1.0 fills all 16 cells.
    EXPECT_EQ(s.mobility()->data, std::vector<double>(16, 1.0));
    // Three work fields, indices 0 to 2, each zero-filled.
    for (int w = 0; w < 3; ++w) {
        const core::Field3D* f = s.work_field(w);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->data, zeros);
    }
    // All five fields share the grid's counts and spacings.
    for (const core::Field3D* f : {s.concentration(), s.mobility(), s.work_field(0), s.work_field(1), s.work_field(2)}) {
        EXPECT_EQ(f->nx, 4u);
        EXPECT_EQ(f->ny, 4u);
        EXPECT_EQ(f->nz, 1u);
        EXPECT_EQ(f->dx, 0.5);
        EXPECT_EQ(f->dy, 0.5);
        EXPECT_EQ(f->dz, 0.5);
    }
}

TEST(CahnHilliardSolver, InlineOptionalKeysTakeOnlyTheirOwnType) {
    CahnHilliardSolver s(1);
    // An integer kappa counts as a number (2 gives 2.0), and an integer mobility selects a
    // constant mobility that fills the field.
    ASSERT_TRUE(s.load_config(config_of(std::string(kInline) + R"(
kappa = 2
temperature = 500.5
mobility = 3
output_directory = "out"
output_interval = 7
)")));
    EXPECT_EQ(s.config()->kappa, 2.0);
    EXPECT_EQ(s.config()->temperature, 500.5);
    EXPECT_EQ(s.config()->mobility, MobilityParams(ConstantMobility{3.0}));
    EXPECT_EQ(s.config()->output, (OutputParams{"out", 7, OutputFormat::Csv}));
    EXPECT_EQ(s.mobility()->data, std::vector<double>(16, 3.0));
    // A directory alone builds no output settings while the format stays Csv.
    EXPECT_EQ(s.output_settings(), nullptr);

    // Values of another type keep the defaults; a mobility table never selects another variant.
    ASSERT_TRUE(s.load_config(config_of(std::string(kInline) + R"(
kappa = "2"
temperature = true
mobility = { mobility_type = "CompositionDependent", base = 2.0, parameters = [1.0] }
output_directory = 5
output_interval = -1
)")));
    // Reloading the same solver replaces every earlier value. Wrong types, a negative interval and
    // a mobility table all fall back to the defaults rather than to what the previous load stored.
    EXPECT_EQ(s.config()->kappa, 1.0);
    EXPECT_EQ(s.config()->temperature, 300.0);
    EXPECT_EQ(s.config()->mobility, MobilityParams(ConstantMobility{1.0}));
    EXPECT_EQ(s.config()->output, (OutputParams{std::nullopt, 10, OutputFormat::Csv}));
}

TEST(CahnHilliardSolver, InlineRoadMessagesInTheirOrder) {
    struct Case {
        std::string toml;
        const char* message;
    };
    const std::string time = "time = { dt = 0.01, num_steps = 100 }\n";
    const std::string energy = "energy = { model_type = \"m\", ncomp = 2 }\n";
    const std::string grid = "grid = { nx = 4, ny = 4, nz = 1, dx = 0.5 }\n";
    // All three tables must be present before any one's content is read, which is why "grid = 1"
    // reports the missing time. Inside a table the keys are checked in order. An integral float
    // such as 4.0 is still refused where an integer is needed.
    const Case cases[] = {
        {"", "Missing 'grid' configuration"},
        {"config_file = 5", "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration"},  // not text: the inline road, named
        {"grid = 1", "Missing 'time' configuration"},          // presence before content
        {grid + time, "Missing 'energy' configuration"},
        {"grid = 5\n" + time + energy, "Missing or invalid 'grid.nx'"},
        {"grid = {}\n" + time + energy, "Missing or invalid 'grid.nx'"},
        {"grid = { nx = 4.0, ny = 4, nz = 1, dx = 0.5 }\n" + time + energy, "'grid.nx' is the number 4.0, not an integer of at least 1"},
        {"grid = { nx = -4, ny = 4, nz = 1, dx = 0.5 }\n" + time + energy, "'grid.nx' is the integer -4, not an integer of at least 1"},
        {"grid = { nx = 4, nz = 1, dx = 0.5 }\n" + time + energy, "Missing or invalid 'grid.ny'"},
        {"grid = { nx = 4, ny = 4, nz = \"1\", dx = 0.5 }\n" + time + energy, "'grid.nz' is a string, not a number"},
        {"grid = { nx = 4, ny = 4, nz = 1, dx = true }\n" + time + energy, "'grid.dx' is a boolean, not a number"},
        {grid + "time = []\n" + energy, "Missing or invalid 'time.dt'"},
        {grid + "time = { dt = 0.01, num_steps = 1.5 }\n" + energy, "'time.num_steps' is the number 1.5, not an integer of at least 0"},
        {grid + time + "energy = {}\n", "Missing or invalid 'energy.model_type'"},
        {grid + time + "energy = { model_type = 3, ncomp = 2 }\n", "'energy.model_type' is the integer 3, not a string"},
        {grid + time + "energy = { model_type = \"m\", ncomp = -1 }\n", "'energy.ncomp' is the integer -1, not an integer of at least 0"},
    };
    // A fresh solver per case, so that configured() shows a failed first load leaves nothing
    // stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        CahnHilliardSolver s(1);
        EXPECT_EQ(load_error(s, config_of(c.toml)), std::string("Other error: ") + c.message);
        EXPECT_FALSE(s.configured());
    }
    // A null or array entry has no keys and reads as a missing grid.
    CahnHilliardSolver s(1);
    EXPECT_EQ(load_error(s, ConfigValue()), "Other error: Missing 'grid' configuration");
    EXPECT_EQ(load_error(s, ConfigValue(ConfigValue::Array{ConfigValue("grid")})),
              "Other error: Missing 'grid' configuration");
}

// On the file road every failure reads "Failed to load config file: ", then the path and the
// reader's own text.
TEST(CahnHilliardSolver, FileRoadFailuresCarryTheReadersText) {
    CahnHilliardSolver s(1);
    const std::string prefix = "Other error: Failed to load config file: ";

    const ConfigValue missing(ConfigValue::Object{{"config_file", ConfigValue("/nonexistent/ch.toml")}});
    // The reader's text for a path that does not exist is the system's message for that error.
    EXPECT_EQ(load_error(s, missing), prefix + "/nonexistent/ch.toml: No such file or directory");

    // Time is given in array form and energy is absent. rfind(..., 0) == 0 tests only for a
    // prefix, so whatever the reader appends after the field name is left open.
    ConfigFile no_energy("time = [0.1, 1]\n[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1\ndy = 1\ndz = 1\n");
    const std::string e = load_error(s, no_energy.config());
    EXPECT_EQ(e.rfind(prefix + no_energy.path().string() + ": missing field `energy`", 0), 0u) << e;

    // An unclosed array is a syntax error, and only the shared prefix is checked.
    ConfigFile syntax("grid = [1, 2\n");
    EXPECT_EQ(load_error(s, syntax.config()).rfind(prefix, 0), 0u);

    // A failed configuration keeps what an earlier one stored.
    ASSERT_TRUE(s.load_config(config_of(kInline)));
    // The second load fails after a successful one, yet the grid and the 16-cell field from
    // kInline remain.
    EXPECT_NE(load_error(s, no_energy.config()), "loaded");
    ASSERT_TRUE(s.configured());
    EXPECT_EQ(s.config()->grid.nx, 4u);
    EXPECT_EQ(s.concentration()->len(), 16u);
}

TEST(CahnHilliardSolver, InitialConcentrationStaysInRangeAroundTheMean) {
    struct Case {
        double c_mean, noise;
        double lo, hi;
        bool hits_lo, hits_hi;  // some cells hold exactly the bound
    };
    // 0.95 + 0.1 reaches 1.05 and is cut to exactly 1.0. 0.02 − 0.1 is cut to exactly 0. With
    // amplitude 0, every cell is exactly 0.4, which is both bounds. 0.5 ± 0.1 stays strictly
    // inside.
    const Case cases[] = {
        {0.5, 0.1, 0.4, 0.6, false, false},
        {0.95, 0.1, 0.85, 1.0, false, true},
        {0.02, 0.1, 0.0, 0.12, true, false},
        {0.4, 0.0, 0.4, 0.4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.c_mean) + " +/- " + std::to_string(c.noise));
        // 64 x 32 x 2 = 4096 cells. std::to_string writes six decimals, for example "0.500000".
        ConfigFile file(grid_file("[64, 32, 2, 1.0, 1.0, 1.0]",
                                  "initial_condition = { c_mean = " + std::to_string(c.c_mean) +
                                      ", noise_amplitude = " + std::to_string(c.noise) + " }"));
        // No seed is given, so every load draws a fresh field.
        CahnHilliardSolver s;
        ASSERT_TRUE(s.load_config(file.config()));
        const std::vector<double>& v = s.concentration()->data;
        ASSERT_EQ(v.size(), 64u * 32u * 2u);
        const auto [mn, mx] = std::minmax_element(v.begin(), v.end());
        EXPECT_GE(*mn, c.lo);
        EXPECT_LE(*mx, c.hi);
        EXPECT_EQ(std::count(v.begin(), v.end(), c.lo) > 0, c.hits_lo);
        EXPECT_EQ(std::count(v.begin(), v.end(), c.hi) > 0, c.hits_hi);
        if (c.c_mean == 0.5) {
            const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
            // A uniform draw over ±0.1 has a standard deviation of 0.1 / √3 ≈ 0.058. Divided by
            // √4096 = 64 that gives ≈ 0.0009, so 0.01 leaves a wide margin.
            EXPECT_NEAR(mean, 0.5, 0.01);  // 4096 cells: the standard error of the mean is about 0.001
        }
    }
}

// Where c_mean ± noise_amplitude reaches past 0 or 1 the start is cut there and its mean is not c_mean:
// the load says so once, with the share of cells cut, the start's mean and a noise that starts uncut;
// the noise it advises loads without the warning.
TEST(CahnHilliardSolver, AStartCutToItsBoundsIsToldWithItsMean) {
    struct Case {
        double c_mean, noise;
        const char* advice;  // null: not warned
    };
    // In every warned case the advice equals min(c_mean, 1 − c_mean): 0.0004, 0.05, 0 and 0.5.
    // Reaching a bound exactly, as 0.02 ± 0.02 and 1.0 ± 0 do, is not warned.
    const Case cases[] = {{0.0004, 0.02, "0.0004"}, {0.95, 0.1, "0.05"}, {0.0, 0.1, "0"},
                          {0.5, 0.7, "0.5"},        {0.5, 0.1, nullptr},  {0.02, 0.02, nullptr},
                          {1.0, 0.0, nullptr}};
    const std::string head = "The initial concentration initial_condition.c_mean +/- noise_amplitude (";
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.c_mean << " +/- " << t.noise);
        ConfigFile file(grid_file("[32, 16, 1, 1.0, 1.0, 1.0]", "initial_condition = { c_mean = " + core::format_readable(t.c_mean, 17) +
                                                                 ", noise_amplitude = " + core::format_readable(t.noise, 17) + " }"));
        // A fixed seed makes the cut share and the reported mean repeatable.
        CahnHilliardSolver s(7);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.load_config(file.config()));
        const std::string told = testing::internal::GetCapturedStderr();
        const std::size_t at = told.find(head);
        if (t.advice == nullptr) {
            EXPECT_EQ(at, std::string::npos) << told;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << told;
        const std::vector<double>& c = s.concentration()->data;
        // Cells holding exactly 0 or 1 are counted as the cut ones. The grid has 32 x 16 = 512
        // cells, hence the division by 512 below.
        const auto cut = std::count_if(c.begin(), c.end(), [](double v) { return v == 0.0 || v == 1.0; });
        const double mean = std::accumulate(c.begin(), c.end(), 0.0) / static_cast<double>(c.size());
        // The expected text uses the default form of each number, while the file was written with
        // the 17-digit form. The mean is that of the cut field the solver actually holds.
        const std::string want = core::format_readable(t.c_mean) + " +/- " + core::format_readable(t.noise) +
                                 ") lies outside [0, 1] in " + core::format_readable(100.0 * cut / 512.0) +
                                 " % of the cells, cut to the bound: its mean is " + core::format_readable(mean);
        // The numbers must follow the fixed head directly, starting at at + head.size().
        EXPECT_EQ(told.find(want, at), at + head.size()) << told;
        EXPECT_NE(told.find("; noise_amplitude <= " + std::string(t.advice) + " starts uncut around c_mean\n", at),
                  std::string::npos) << told;
        // Searching again from one past the first match finds no second head, so the warning is
        // given only once.
        EXPECT_EQ(told.find(head, at + 1), std::string::npos) << told;  // once

        // The advised noise starts within [0, 1] and is not warned.
        ConfigFile held(grid_file("[32, 16, 1, 1.0, 1.0, 1.0]", "initial_condition = { c_mean = " +
                                                                    core::format_readable(t.c_mean, 17) +
                                                                    ", noise_amplitude = " + t.advice + " }"));
        // The same solver is reloaded with the advised amplitude. For example, 0.95 ± 0.05 reaches
        // 1.0 exactly, which is within [0, 1], so no warning follows.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.load_config(held.config()));
        EXPECT_EQ(testing::internal::GetCapturedStderr().find(head), std::string::npos);
    }
}

// The grid is 5 x 4 x 3 = 60 cells, each drawing one uniform u in storage order.
TEST(CahnHilliardSolver, DrawsFollowTheSeedInCellOrder) {
    ConfigFile file(grid_file("[5, 4, 3, 1.0, 1.0, 1.0]", "initial_condition = { c_mean = 0.5, noise_amplitude = 0.1 }"));
    // Two solvers with the same seed must hold the identical field, compared exactly.
    CahnHilliardSolver a(42), b(42);
    ASSERT_TRUE(a.load_config(file.config()));
    ASSERT_TRUE(b.load_config(file.config()));
    core::SeededRng rng = core::SeededRng::from_seed_u64(42);
    std::vector<double> expected(60);
    for (double& c : expected) {
        const double u = rng.next_f64();
        // The comparison is exact, so the arithmetic must match the solver's bit for bit. u + u is
        // exactly 2u.
        c = 0.5 + 0.1 * ((u + u) - 1.0);
    }
    EXPECT_EQ(a.concentration()->data, expected);
    EXPECT_EQ(b.concentration()->data, expected);
    // Reconfiguring with a fixed seed draws the same field again.
    ASSERT_TRUE(a.load_config(file.config()));
    // A reload draws from the seed again, not from where the previous draw stopped.
    EXPECT_EQ(a.concentration()->data, expected);

    // Without a fixed seed every configuration draws a new field.
    CahnHilliardSolver c, d;
    ASSERT_TRUE(c.load_config(file.config()));
    ASSERT_TRUE(d.load_config(file.config()));
    // Two unseeded solvers draw different fields.
    EXPECT_NE(c.concentration()->data, d.concentration()->data);
}

TEST(CahnHilliardSolver, FileRoadMobilityAndOutputSettings) {
    {
        // The grid is 3 x 2 x 1 with spacings 0.5, 0.25 and 2.0, so the Laplacian coefficients are
        // 1 / 0.25 = 4, 1 / 0.0625 = 16 and 1 / 4 = 0.25. The composition-dependent mobility warns
        // and fills the field with its base, 2.0.
        ConfigFile file(grid_file("[3, 2, 1, 0.5, 0.25, 2.0]",
                                  "mobility = { mobility_type = \"CompositionDependent\", base = 2.0, parameters = [1.0] }\n"
                                  "output = { format = \"Vtk\" }"));
        CahnHilliardSolver s(1);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.load_config(file.config()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarning);
        EXPECT_EQ(s.mobility()->data, std::vector<double>(6, 2.0));
        EXPECT_EQ(s.laplacian()->cx, 4.0);
        EXPECT_EQ(s.laplacian()->cy, 16.0);
        EXPECT_EQ(s.laplacian()->cz, 0.25);
        ASSERT_NE(s.output_settings(), nullptr);
        // Vtk without a directory gets the directory "output", the prefix "concentration" and an
        // interval of 100.
        EXPECT_EQ(s.output_settings()->directory, "output");
        EXPECT_EQ(s.output_settings()->prefix, "concentration");
        EXPECT_EQ(s.output_settings()->interval, 100u);
    }
    {
        // The warning comes with an empty grid too; Both keeps the configured directory.
        ConfigFile file(grid_file("[0, 2, 1, 1.0, 1.0, 1.0]",
                                  "mobility = [\"CompositionDependent\", 1.5, []]\n"
                                  "output = [\"snapshots\", 25, \"Both\"]"));
        CahnHilliardSolver s(1);
        testing::internal::CaptureStderr();
        // Both tables come in array form. With nx = 0 the field is empty, yet the warning is still
        // printed, and "Both" builds output settings with the configured directory.
        ASSERT_TRUE(s.load_config(file.config()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarning);
        EXPECT_TRUE(s.concentration()->data.empty());
        ASSERT_NE(s.output_settings(), nullptr);
        EXPECT_EQ(s.output_settings()->directory, "snapshots");
        EXPECT_EQ(s.output_settings()->interval, 25u);
    }
}

TEST(CahnHilliardSolver, GridBeyondMemoryIsRefusedAndKeepsTheState) {
    // Refused before anything is allocated, also where the byte count cannot be represented.
    CahnHilliardSolver s(1);
    ASSERT_TRUE(s.load_config(config_of(kInline)));
    // 10⁶ x 10⁶ is 10¹² points. 2³² x 2³² x 2 = 2⁶⁵ points does not fit in 64 bits. 2⁶² points
    // fit, but any byte count of 4 or more bytes per point does not.
    const std::pair<const char*, const char*> grids[] = {
        {"{ nx = 1000000, ny = 1000000, nz = 1, dx = 1.0 }", "1000000 x 1000000 x 1"},
        {"{ nx = 4294967296, ny = 4294967296, nz = 2, dx = 1.0 }", "4294967296 x 4294967296 x 2"},
        {"{ nx = 4611686018427387904, ny = 1, nz = 1, dx = 1.0 }", "4611686018427387904 x 1 x 1"}};
    // Every refusal runs on the solver configured from kInline, and its stored grid must stay at
    // nx = 4.
    for (const auto& [grid, size] : grids) {
        SCOPED_TRACE(grid);
        EXPECT_EQ(load_error(s, config_of(std::string("grid = ") + grid +
                                          "\ntime = { dt = 0.1, num_steps = 1 }\n"
                                          "energy = { model_type = \"m\", ncomp = 1 }\n")),
                  std::string("Other error: Configuration error: Not enough memory for a grid of ") + size + " points");
        EXPECT_EQ(s.config()->grid.nx, 4u);
    }
}

TEST(CahnHilliardSolver, ValuesTheModelCannotComputeWithAreRefused) {
    // A spacing of 0 or below on either road; NaN and the infinities can only come from a file (an
    // entry's table turns them into null).
    const std::pair<std::string, std::string> inline_cases[] = {
        {"grid = { nx = 4, ny = 4, nz = 1, dx = 0.0 }", "grid.dx must be positive, got 0"},
        {"grid = { nx = 4, ny = 4, nz = 1, dx = -0.5 }", "grid.dx must be positive, got -0.5"},
    };
    // Each case uses a fresh solver. These messages carry no file prefix, since they come from the
    // inline road.
    for (const auto& [grid, message] : inline_cases) {
        CahnHilliardSolver s(1);
        EXPECT_EQ(load_error(s, config_of(grid + "\ntime = { dt = 0.1, num_steps = 1 }\n"
                                                 "energy = { model_type = \"m\", ncomp = 1 }\n")),
                  "Other error: " + message);
    }
    // A complete grid table with every spacing given, so that only the key under test is out of
    // its domain.
    const std::string g = "{ nx = 4, ny = 4, nz = 1, dx = 1.0, dy = 1.0, dz = 1.0 }";
    // The time.dt cases write the whole file by hand, because grid_file fixes its own time table.
    const std::pair<std::string, std::string> file_cases[] = {
        {grid_file("{ nx = 4, ny = 4, nz = 1, dx = 1.0, dy = 0.0, dz = 1.0 }", ""), "grid.dy must be positive, got 0"},
        {grid_file("{ nx = 4, ny = 4, nz = 1, dx = 1.0, dy = 1.0, dz = -inf }", ""), "grid.dz must be finite, got -inf"},
        {grid_file("{ nx = 4, ny = 4, nz = 1, dx = nan, dy = 1.0, dz = 1.0 }", ""), "grid.dx must be finite, got NaN"},
        {grid_file(g, "kappa = inf"), "kappa must be finite, got inf"},
        {grid_file(g, "temperature = nan"), "temperature must be finite, got NaN"},
        {grid_file(g, "mobility = { mobility_type = \"Constant\", value = inf }"), "mobility.value must be finite, got inf"},
        {grid_file(g, "mobility = { mobility_type = \"CompositionDependent\", base = nan, parameters = [] }"),
         "mobility.base must be finite, got NaN"},
        {"grid = " + g + "\ntime = { dt = nan, num_steps = 1 }\nenergy = { model_type = \"m\", ncomp = 2 }\n",
         "time.dt must be finite, got NaN"},
        {grid_file(g, "boundary_condition = { Fixed = { value = nan } }"),
         "boundary_condition.Fixed.value must be finite, got NaN"},
        {grid_file(g, "boundary_condition = { Fixed = [-inf] }"), "boundary_condition.Fixed.value must be finite, got -inf"},
        // Each value in its domain: a concentration in [0, 1], a temperature and a time step above 0, a
        // gradient coefficient and an amplitude not below 0; composition coefficients of either sign.
        {"grid = " + g + "\ntime = { dt = 0.0, num_steps = 1 }\nenergy = { model_type = \"m\", ncomp = 2 }\n",
         "time.dt must be positive, got 0"},
        {grid_file(g, "kappa = -1"), "kappa must be non-negative, got -1"},
        {grid_file(g, "temperature = -1"), "temperature must be positive, got -1"},
        {grid_file(g, "initial_condition = { c_mean = 1.5 }"), "initial_condition.c_mean must lie in [0, 1], got 1.5"},
        {grid_file(g, "initial_condition = { noise_amplitude = -1 }"),
         "initial_condition.noise_amplitude must be non-negative, got -1"},
        {grid_file(g, "mobility = { mobility_type = \"CompositionDependent\", base = 1, parameters = [-2, nan] }"),
         "mobility.parameters must be finite, got NaN"},
    };
    // Each case loads into a fresh solver and must leave it unconfigured. The message follows the
    // file prefix and path.
    for (const auto& [text, message] : file_cases) {
        SCOPED_TRACE(message);
        ConfigFile file(text);
        CahnHilliardSolver s(1);
        EXPECT_EQ(load_error(s, file.config()),
                  "Other error: Failed to load config file: " + file.path().string() + ": " + message);
        EXPECT_FALSE(s.configured());
    }
}

}  // namespace
}  // namespace tessalume::cahn_hilliard
