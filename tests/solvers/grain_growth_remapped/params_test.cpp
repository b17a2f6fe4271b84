// Configuration of grain_growth_remapped: the TOML file road with its record defaults and reading errors,
// the flat-key road with its own defaults and messages, and validation.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "core/number_text.hpp"
#include "solvers/grain_growth_remapped/params.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_growth_remapped;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

using solver_test::d;
using solver_test::Obj;
using solver_test::u;
using solver_test::with;

// Holds only the keys the file road requires (grid nx, ny, nz, dx and time dt, num_steps), so
// every other field comes from the record defaults; several tests put one extra top-level key in
// front of it.
const char* kMinimal = "[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 0.5\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Each test writes its TOML text to its own temporary file and reads it back through the single
// key config_file, so the file road is the only one taken.
class FileRoad : public testing::Test {
protected:
    void SetUp() override {
        // The current test's name is part of the file name, so no two tests share a path in the
        // common temporary directory.
        path_ = fs::path(testing::TempDir()) /
                ("ggr_params_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".toml");
    }
    // Runs after every test in this fixture and deletes the file written by read.
    void TearDown() override { fs::remove(path_); }
    std::expected<GrainGrowthRemappedParams, std::string> read(const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the read below opens it.
        std::ofstream(path_) << text;
        // An entry with only config_file makes the reader load that file; the file's own keys then
        // make up the whole configuration.
        return read_grain_growth_remapped_params(Obj{{"config_file", ConfigValue(path_.string())}});
    }
    fs::path path_;
};

// Shows that on the file road dy and dz default to 1.0 no matter what dx is, unlike the flat-key
// road below, where they follow dx.
TEST_F(FileRoad, MinimalFileTakesEveryRecordDefault) {
    auto p = read(kMinimal);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid.dx, 0.5);
    EXPECT_EQ(p->grid.dy, 1.0);  // not dx
    EXPECT_EQ(p->grid.dz, 1.0);
    EXPECT_EQ(p->output.directory, "output_remapped");
    EXPECT_EQ(p->output.interval, 100u);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->mobility, 1.0);
    EXPECT_EQ(p->omega, 2.0);
    EXPECT_EQ(p->max_num_grains, 50u);
    EXPECT_EQ(p->max_num_eta, 20u);
    EXPECT_EQ(p->gamma, 1.5);
    EXPECT_EQ(p->eta_threshold, 0.0);
    EXPECT_TRUE(p->periodic_boundary);
    EXPECT_EQ(p->initial_condition.num_grains, 20u);
    EXPECT_EQ(p->initial_condition.grain_radius, 5.0);
    EXPECT_EQ(p->initial_condition.noise_amplitude, 0.01);
    EXPECT_TRUE(p->initial_condition.voronoi);
    EXPECT_EQ(p->initial_condition.seed, 42u);
    EXPECT_EQ(p->remapping.interval, 10u);
    EXPECT_EQ(p->remapping.threshold, 1e-6);
    EXPECT_EQ(p->remapping.min_grains, 5u);
    EXPECT_EQ(p->aabb.epsilon_r, 1.5);
    EXPECT_EQ(p->aabb.epsilon_a, 5.0);
}

// A table can also be written as a positional array: grid takes nx, ny, nz, dx, dy, dz and here
// ignores a seventh element. A short array or partial inline table leaves the rest at their
// defaults, and an empty array leaves all of them. Keys differing in case (Kappa), flat keys
// (output_interval, remapping_interval) and a nested config_file are all ignored. The integer 2 is
// read as 2.0.
TEST_F(FileRoad, ArrayFormsAndPartialTables) {
    auto p = read(std::string("grid = [64, 64, 1, 0.5, 0.25, 0.75, 9]\ntime = [0.01, 5]\nremapping = [5]\naabb = []\n"
                              "output = { interval = 50 }\ninitial_condition = { voronoi = false }\nkappa = 2\n"
                              "Kappa = \"x\"\noutput_interval = 7\nremapping_interval = 3\nconfig_file = 1\n"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid.nx, 64u);
    EXPECT_EQ(p->grid.dy, 0.25);
    EXPECT_EQ(p->grid.dz, 0.75);
    // Comes from remapping = [5]; the flat remapping_interval = 3 in the same file has no effect.
    EXPECT_EQ(p->remapping.interval, 5u);
    EXPECT_EQ(p->remapping.threshold, 1e-6);
    EXPECT_EQ(p->remapping.min_grains, 5u);
    EXPECT_EQ(p->aabb.epsilon_r, 1.5);
    EXPECT_EQ(p->aabb.epsilon_a, 5.0);
    EXPECT_EQ(p->output.directory, "output_remapped");
    // The table's 50 wins over the flat output_interval = 7.
    EXPECT_EQ(p->output.interval, 50u);
    EXPECT_FALSE(p->initial_condition.voronoi);
    EXPECT_EQ(p->initial_condition.num_grains, 20u);
    EXPECT_EQ(p->initial_condition.seed, 42u);
    EXPECT_EQ(p->kappa, 2.0);

    // A four-element grid gives only nx, ny, nz and dx, so dy stays at 1.0; an empty output array
    // keeps both output defaults.
    auto q = read("grid = [64, 64, 1, 0.5]\ntime = [0.01, 5]\noutput = []\n");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->grid.dy, 1.0);
    EXPECT_EQ(q->output.directory, "output_remapped");
    EXPECT_EQ(q->output.interval, 100u);
}

// Every reading failure starts with the same prefix and then carries the parser's own wording.
// Missing tables and fields are named one at a time, and a capitalised Grid does not count as
// grid. Arrays that are too short, values of the wrong type, a fractional or negative count and a
// repeated key all fail.
TEST_F(FileRoad, ReadingErrorsCarryThePrefix) {
    struct Case {
        std::string text;
        std::string want;
    };
    // The time table shared by the cases that only vary the grid or another key.
    const std::string time = "[time]\ndt = 0.01\nnum_steps = 10\n";
    const Case cases[] = {
        {"", "missing field `grid`"},
        {"[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 1.0\n", "missing field `time`"},
        {"[grid]\nnx = 8\nny = 8\ndx = 1.0\n" + time, "missing field `nz`"},
        {"Grid = [8, 8, 1, 1.0]\n" + time, "missing field `grid`"},
        {"grid = [64, 64, 1]\n" + time, "invalid length 3, expected struct GridParams with 6 elements"},
        {"grid = [64, 64, 1, 1.0]\ntime = [0.01]\n", "invalid length 1, expected struct TimeParams with 2 elements"},
        {"grid = 5\n" + time, "expected struct GridParams"},
        {"grid = [8, 8, 1, 1.0]\n" + time + "[aabb]\nepsilon_r = \"x\"\n", "expected a floating-point number"},
        {"grid = [8, 8, 1, 1.0]\nmax_num_grains = 10.5\n" + time, "invalid type: floating point `10.5`"},
        {"grid = [8, 8, 1, 1.0]\nmax_num_grains = -3\n" + time, "invalid value: integer `-3`"},
        {"grid = [8, 8, 1, 1.0]\nremapping = \"x\"\n" + time, "expected struct RemappingParams"},
        {"grid = [8, 8, 1, 1.0]\nkappa = 1\nkappa = 2\n" + time, ""},
    };
    for (const Case& c : cases) {
        auto p = read(c.text);
        ASSERT_FALSE(p) << c.text;
        // The prefix is checked on its own so that the substring check below it only has to match
        // the reader's text.
        EXPECT_THAT(p.error(), StartsWith("Failed to load config file: ")) << c.text;
        EXPECT_THAT(p.error(), HasSubstr(c.want)) << c.text;
    }
}

// Validation errors on the file road read "prefix + path + ': ' + message". Here max_num_eta = 60
// breaks the rule that it may not exceed the default max_num_grains of 50.
TEST_F(FileRoad, ValidationMessagesFollowThePrefix) {
    auto p = read("max_num_eta = 60\n" + std::string(kMinimal));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Failed to load config file: " + path_.string() + ": max_num_eta (60) should not exceed max_num_grains (50)");
    // Values the step cannot compute with: a spacing of 0 or below, and coefficients that are not finite
    // (these reach the solver only from a file: an entry's table turns NaN and the infinities into null).
    const std::string g = "[time]\ndt = 0.01\nnum_steps = 10\n";
    // One broken value per case. Spacings and coefficients must be finite, spacings must be above
    // 0, epsilon_a may not be negative, eta_threshold must lie in [0, 1] and grain_radius must be
    // positive. The got value is printed as NaN, inf, -inf, 0, -1 or 1.5.
    const std::pair<std::string, std::string> bad[] = {
        {"[grid]\nnx = 8\nny = 8\nnz = 1\ndx = nan\n" + g, "grid.dx must be finite, got NaN"},
        {"[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 0.5\ndy = 0.0\n" + g, "grid.dy must be positive, got 0"},
        {"[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 0.5\ndz = -inf\n" + g, "grid.dz must be finite, got -inf"},
        {"[grid]\nnx = 8\nny = 8\nnz = 1\ndx = 0.5\n[time]\ndt = inf\nnum_steps = 10\n", "time.dt must be finite, got inf"},
        {"kappa = nan\n" + std::string(kMinimal), "kappa must be finite, got NaN"},
        {"mobility = inf\n" + std::string(kMinimal), "mobility must be finite, got inf"},
        {"omega = inf\n" + std::string(kMinimal), "omega must be finite, got inf"},
        {"gamma = -inf\n" + std::string(kMinimal), "gamma must be finite, got -inf"},
        {"aabb = { epsilon_r = nan }\n" + std::string(kMinimal), "aabb.epsilon_r must be finite, got NaN"},
        {"aabb = { epsilon_a = -1 }\n" + std::string(kMinimal), "aabb.epsilon_a must be non-negative, got -1"},
        {"eta_threshold = 1.5\n" + std::string(kMinimal), "eta_threshold must lie in [0, 1], got 1.5"},
        {"remapping = { threshold = nan }\n" + std::string(kMinimal), "remapping.threshold must be finite, got NaN"},
        {"initial_condition = { grain_radius = -1 }\n" + std::string(kMinimal),
         "initial_condition.grain_radius must be positive, got -1"},
    };
    for (const auto& [text, message] : bad) {
        auto r = read(text);
        ASSERT_FALSE(r) << message;
        // The whole message is compared, path included, so both the wording and the formatting of
        // the number are fixed.
        EXPECT_EQ(r.error(), "Failed to load config file: " + path_.string() + ": " + message);
    }
    // A file that cannot be opened fails with the same prefix; only the prefix is checked.
    auto missing = read_grain_growth_remapped_params(Obj{{"config_file", ConfigValue("/nonexistent/ggr.toml")}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("Failed to load config file: "));
}

// The smallest flat-key entry that loads: a 32 x 32 x 1 grid with dx 0.5, and dt 0.01 over 1000
// steps.
ConfigValue inline_config() {
    return Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"nz", u(1)}, {"dx", d(0.5)}}},
               {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(1000)}}}};
}
// Sets or replaces one key inside a sub-table of a copy of base. The caller must name a table that
// is already an object in base, since its as_object result is dereferenced unchecked.
ConfigValue with_in(ConfigValue base, const std::string& table, const std::string& key, ConfigValue v) {
    (*(*base.as_object())[table].as_object())[key] = std::move(v);
    return base;
}
// Removes one key from a sub-table of a copy of base; the same precondition on table holds.
ConfigValue without_in(ConfigValue base, const std::string& table, const std::string& key) {
    (*base.as_object())[table].as_object()->erase(key);
    return base;
}

// On the flat-key road the reader stops at the first missing or ill-typed required key, checking
// grid, then time, then grid.nx, ny, nz, dx, then time.dt and num_steps. Messages carry no prefix.
// A config_file that is not a string is explained and then the entry's own keys are read. A time
// that is not a table reads as one with no keys.
TEST(InlineRoad, RequiredKeysInOrder) {
    const ConfigValue grid_only = Obj{{"grid", Obj{{"nx", u(32)}}}};
    struct Case {
        ConfigValue config;
        std::string want;
    };
    const Case cases[] = {
        {ConfigValue(u(5)), "Missing 'grid' configuration"},
        {Obj{{"config_file", u(5)}}, "'config_file' is the integer 5, not a string (the path of a TOML file), so the entry's own keys are read: Missing 'grid' configuration"},
        {grid_only, "Missing 'time' configuration"},
        {with(inline_config(), "grid", Obj{}), "Missing 'grid.nx'"},
        {with_in(inline_config(), "grid", "nx", d(32.0)), "'grid.nx' is the number 32.0, not an integer of at least 1"},
        {without_in(inline_config(), "grid", "ny"), "Missing 'grid.ny'"},
        {with_in(inline_config(), "grid", "nz", ConfigValue::signed_int(-1)), "'grid.nz' is the integer -1, not an integer of at least 1"},
        {with_in(inline_config(), "grid", "dx", ConfigValue("1")), "'grid.dx' is a string, not a number"},
        {with(inline_config(), "time", Obj{{"dt", d(0.01)}}), "Missing 'time.num_steps'"},
        {with(inline_config(), "time", ConfigValue(u(3))), "Missing 'time.dt'"},
    };
    for (const Case& c : cases) {
        auto p = read_grain_growth_remapped_params(c.config);
        ASSERT_FALSE(p) << c.want;
        EXPECT_EQ(p.error(), c.want);
    }
}

// Optional keys of the wrong type fall back to their defaults instead of failing: kappa "strong"
// gives 1.0, and output_interval 2.5 gives num_steps / 10 = 1000 / 10 = 100. A signed 2 is read as
// mobility 2.0, and seed, remapping_interval, output_directory and periodic_boundary are flat
// top-level keys here.
TEST(InlineRoad, OwnDefaultsAndLenientTypes) {
    ConfigValue c = inline_config();
    c = with(c, "kappa", ConfigValue("strong"));
    c = with(c, "output_interval", d(2.5));
    c = with_in(c, "grid", "dy", d(3.0));  // not read on this road
    c = with(c, "mobility", ConfigValue::signed_int(2));
    c = with(c, "seed", u(9));
    c = with(c, "remapping_interval", u(4));
    c = with(c, "output_directory", ConfigValue("somewhere"));
    c = with(c, "periodic_boundary", ConfigValue::boolean(false));
    auto p = read_grain_growth_remapped_params(c);
    ASSERT_TRUE(p) << p.error();
    // dy and dz both copy dx = 0.5; the grid.dy of 3.0 set above is ignored.
    EXPECT_EQ(p->grid.dy, 0.5);
    EXPECT_EQ(p->grid.dz, 0.5);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->mobility, 2.0);
    EXPECT_EQ(p->output.interval, 100u);  // num_steps / 10
    EXPECT_EQ(p->output.directory, "somewhere");
    EXPECT_EQ(p->initial_condition.seed, 9u);
    EXPECT_EQ(p->remapping.interval, 4u);
    EXPECT_FALSE(p->periodic_boundary);
    EXPECT_EQ(p->eta_threshold, 0.0);

    // The default output interval uses integer division: 25 / 10 = 2 and 9 / 10 = 0. The reader
    // itself accepts the 0; refusing it is left to the solver's load.
    for (auto [steps, want] : {std::pair<std::uint64_t, std::uint64_t>{25, 2}, {9, 0}}) {
        auto q = read_grain_growth_remapped_params(with_in(inline_config(), "time", "num_steps", u(steps)));
        ASSERT_TRUE(q);
        EXPECT_EQ(q->output.interval, want) << steps;
    }
}

// Each case sets one or two keys so that exactly one rule is reported first. With kappa and omega
// both -1, kappa is named, so kappa is checked before omega. The extra key "x" is just an unread
// value that fills the second slot.
TEST(Validation, RulesInOrder) {
    struct Case {
        const char* key;
        ConfigValue value;
        const char* key2;
        ConfigValue value2;
        std::string want;
    };
    const Case cases[] = {
        {"max_num_eta", u(4), "max_num_grains", u(3), "max_num_eta (4) should not exceed max_num_grains (3)"},
        {"kappa", d(-1.0), "omega", d(-1.0), "kappa must be non-negative, got -1"},
        {"omega", d(-1.0), "x", u(0), "omega must be non-negative, got -1"},
        {"mobility", d(-1.0), "x", u(0), "mobility must be non-negative, got -1"},
        {"periodic_boundary", ConfigValue::boolean(false), "x", u(0),
         "Grid dimensions nx and ny must be at least 2 when periodic_boundary is false"},
    };
    for (const Case& c : cases) {
        ConfigValue cfg = with(with(inline_config(), c.key, c.value), c.key2, c.value2);
        // A non-periodic grid needs nx and ny of at least 2, so ny is set to 1 only for the
        // periodic_boundary case.
        if (std::string(c.key) == "periodic_boundary") cfg = with_in(cfg, "grid", "ny", u(1));
        auto p = read_grain_growth_remapped_params(cfg);
        ASSERT_FALSE(p) << c.want;
        EXPECT_EQ(p.error(), c.want);
    }
    // A zero dimension and a zero dt have their own fixed messages, distinct from the spacing
    // messages below.
    auto zero = read_grain_growth_remapped_params(with_in(inline_config(), "grid", "nz", u(0)));
    EXPECT_EQ(zero.error(), "Grid dimensions must be positive");
    auto dt = read_grain_growth_remapped_params(with_in(inline_config(), "time", "dt", d(0.0)));
    EXPECT_EQ(dt.error(), "Time step must be positive, got 0");
    // A periodic grid of one point along an axis is fine.
    EXPECT_TRUE(read_grain_growth_remapped_params(with(with_in(inline_config(), "grid", "ny", u(1)), "max_num_grains", u(32))));
    // Spacings of 0 or below, after the rules above; dy and dz follow dx on this road.
    for (double dx : {0.0, -0.5}) {
        // The number in the message is formatted with core::format_readable, so the test builds
        // its expectation the same way.
        auto spacing = read_grain_growth_remapped_params(with_in(inline_config(), "grid", "dx", d(dx)));
        ASSERT_FALSE(spacing);
        EXPECT_EQ(spacing.error(), "grid.dx must be positive, got " + tessalume::core::format_readable(dx));
    }
    // With both dx = 0 and omega = -1, omega is reported, which shows the spacing check comes
    // after the coefficient rules.
    auto first = read_grain_growth_remapped_params(with(with_in(inline_config(), "grid", "dx", d(0.0)), "omega", d(-1.0)));
    EXPECT_EQ(first.error(), "omega must be non-negative, got -1");
    // More grains than the grid has points are refused by key before the load does any work on them.
    auto grains = with(inline_config(), "max_num_grains", u(1ull << 31));
    EXPECT_EQ(read_grain_growth_remapped_params(grains).error(),
              "max_num_grains = 2147483648 exceeds the 1024 grains that a 32 x 32 x 1 grid holds (one point each)");
    EXPECT_TRUE(read_grain_growth_remapped_params(with(inline_config(), "max_num_grains", u(1024))).has_value());
}

}  // namespace
