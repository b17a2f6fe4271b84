// Configuration of the 1-D ternary solver: the file record, the entry's own keys, the validation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/one_d_ternary/ternary_params.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_ternary;
using namespace tessalume::solver_test;
using testing::HasSubstr;

namespace {

// Holds only the two required tables, `grid` and `time`, so every other field of a case built from
// it keeps its default.
const std::string kMinimal = "[grid]\nnx = 100\nLx = 50.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

std::expected<OneDTernaryParams, std::string> parse(const std::string& text) {
    return solver_test::parse_case<OneDTernaryParams>(text);
}

// Merges any extra keys onto a fixed inline entry, so each case changes only the keys it names.
ConfigValue inline_base(Obj extra = {}) {
    return merged(line_entry(10, 5.0, 0.01, 3), extra);
}

}  // namespace

// The top-level keys `Va`, `D_A` and `k_A_alpha` do not match the record's field names, so their
// defaults stay in place. The integer `kappa = 2` is read as 2.0. Unknown keys such as `extra` and
// `output.unknown` are skipped without an error. Only `interval` is set in `[output]`, and the
// other output fields keep their defaults.
TEST(TernaryRecord, MinimalFileTakesEveryDefault) {
    auto p = parse("Va = 2.0\nD_A = 3.0\nk_A_alpha = 4.0\nkappa = 2\nextra = [1, \"x\"]\n" + kMinimal +
                   "[output]\ninterval = 500\nunknown = { a = 1 }\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_1d_ternary/output");
    // ".cases/" (7) + "grand_potential_1d_ternary" (26) + "/output" (7) gives 40 characters.
    EXPECT_EQ(p->output.directory.size(), 40u);
    EXPECT_EQ(p->output.interval, 500u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_TRUE(p->output.save_csv && p->output.save_summary);
    EXPECT_EQ(p->va, 1.0);
    EXPECT_EQ(p->d_a, 1.0);
    EXPECT_EQ(p->k_a_alpha, 10.0);
    EXPECT_EQ(p->kappa, 2.0);
    EXPECT_EQ(p->k_b_beta, 10.0);
    EXPECT_EQ(p->c_a_alpha, 0.3);
    EXPECT_EQ(p->c_b_alpha, 0.1);
    EXPECT_EQ(p->c_a_beta, 0.5);
    EXPECT_EQ(p->c_b_beta, 0.3);
    EXPECT_EQ(p->mu_b_right, -0.1);
    EXPECT_EQ(p->interface_position, -1);
    EXPECT_EQ(p->init_type, InitType::Step);
    EXPECT_FALSE(p->validate());

    // With no `[output]` table, the whole output block equals the default returned by
    // `default_one_d_ternary_output()`.
    auto bare = parse(kMinimal);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->output, default_one_d_ternary_output());
}

// Each case must fail. The message must contain the given text, so only the named problem is
// pinned and not the rest of the wording. A `time` given as an array must have exactly 2 elements.
TEST(TernaryRecord, ReadingErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"kappa = 1.0\n", "missing field `grid`"},
        {"[grid]\nnx = 10\nLx = 1.0\n", "missing field `time`"},
        {"kappa = \"x\"\n", "invalid type: string \"x\", expected a floating-point number"},
        {"init_type = \"Random\"\n" + kMinimal, "unknown variant `Random`"},
        {"time = \"now\"\n[grid]\nnx = 10\nLx = 1.0\n", "expected struct TimeParams"},
        {"time = [0.1]\n[grid]\nnx = 10\nLx = 1.0\n", "invalid length 1, expected struct TimeParams with 2 elements"},
    };
    for (const auto& [text, message] : cases) {
        auto p = parse(text);
        ASSERT_FALSE(p) << text;
        EXPECT_THAT(p.error(), HasSubstr(message)) << text;
    }
}

// The record also reads a positional array. The first two elements (grid and time) are enough, and
// the rest take their defaults. Shorter arrays report the full count of 31. In the long array,
// `["d"]` is the positional output table, the lower-case "random" maps to `InitType::Random` (the
// capitalised "Random" is refused above), the 31st element is `c_b_initial`, and the trailing 32nd
// element is ignored.
TEST(TernaryRecord, ArrayForm) {
    auto doc = core::parse_toml_text("two = [[10, 1.0], [0.1, 5]]\none = [[10, 1.0]]\nempty = []\n"
                                     "long = [[10, 1.0], [0.1, 5], [\"d\"], 2.0, 0.2, 1.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, "
                                     "10.0, 10.0, 0.3, 0.1, 10.0, 10.0, 0.5, 0.3, \"random\", 1.0, 0.0, 0.0, -0.1, 0.0, "
                                     "-0.1, 0.0, -1, 0.0, 0.25, \"ignored\"]\n");
    ASSERT_TRUE(doc);
    const auto& rec = OneDTernaryParams::toml_record();
    auto two = rec.read(*doc->root.get("two"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->output, default_one_d_ternary_output());
    EXPECT_EQ(rec.read(*doc->root.get("one")).error().message,
              "invalid length 1, expected struct OneDTernaryParams with 31 elements");
    EXPECT_EQ(rec.read(*doc->root.get("empty")).error().message,
              "invalid length 0, expected struct OneDTernaryParams with 31 elements");
    auto l = rec.read(*doc->root.get("long"));
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(l->output.directory, "d");
    EXPECT_EQ(l->output.stats_interval, 1000u);
    EXPECT_EQ(l->init_type, InitType::Random);
    EXPECT_EQ(l->c_b_initial, 0.25);
}

// Most cases break two rules at once, and the expected message names the earlier one, which pins
// the order of the checks. Positivity rules come first, then the grid-size limits, then finiteness
// and the other domains. `value_or("passes")` turns an accepted configuration into a string that
// can never match a rule's message.
TEST(TernaryValidation, RulesInTheirOrder) {
    struct Case {
        void (*set)(OneDTernaryParams&);
        const char* message;
    };
    const Case cases[] = {
        {[](OneDTernaryParams& p) { p.grid.nx = 0; p.time.dt = 0.0; }, "Grid nx must be positive"},
        {[](OneDTernaryParams& p) { p.grid.Lx = 0.0; }, "Grid Lx must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.time.dt = 0.0; }, "Time step dt must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.kappa = -1.0; p.mobility = 0.0; }, "kappa must be positive, got -1"},
        {[](OneDTernaryParams& p) { p.mobility = 0.0; }, "mobility must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.va = 0.0; p.interface_width = 0.0; }, "va must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.interface_width = 0.0; p.k_a_alpha = 0.0; }, "interface_width must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.k_a_alpha = 0.0; p.k_b_beta = 0.0; }, "k_a_alpha must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.k_b_alpha = -1.0; }, "k_b_alpha must be positive, got -1"},
        {[](OneDTernaryParams& p) { p.k_a_beta = 0.0; }, "k_a_beta must be positive, got 0"},
        {[](OneDTernaryParams& p) { p.k_b_beta = -1.0; }, "k_b_beta must be positive, got -1"},
        {[](OneDTernaryParams& p) { p.grid.nx = 1; }, "Grid nx must be at least 2 for the periodic 1-D step"},
        {[](OneDTernaryParams& p) { p.grid.nx = UINT64_MAX / 4; }, "Not enough memory for a grid of 4611686018427387903 x 1 x 1 points"},
        // A value that is not finite is refused at its own rule; then the domains of the other keys.
        {[](OneDTernaryParams& p) { p.grid.Lx = kNaN; }, "grid.Lx must be finite, got NaN"},
        {[](OneDTernaryParams& p) { p.mobility = kInf; p.va = kNaN; }, "mobility must be finite, got inf"},
        {[](OneDTernaryParams& p) { p.va = kInf; p.d_a = kNaN; }, "va must be finite, got inf"},
        {[](OneDTernaryParams& p) { p.k_b_alpha = kInf; p.c_a_alpha = kNaN; }, "k_b_alpha must be finite, got inf"},
        {[](OneDTernaryParams& p) { p.gamma_val = -1.0; p.d_b = -kInf; }, "gamma_val must be positive, got -1"},
        {[](OneDTernaryParams& p) { p.d_b = -kInf; }, "d_b must be finite, got -inf"},
        {[](OneDTernaryParams& p) { p.d_a = -1.0; p.d_b = -2.0; }, "d_a must be non-negative, got -1"},
        {[](OneDTernaryParams& p) { p.d_b = -2.0; }, "d_b must be non-negative, got -2"},
        {[](OneDTernaryParams& p) { p.c_b_alpha = kNaN; }, "c_b_alpha must be finite, got NaN"},
        {[](OneDTernaryParams& p) { p.c_a_beta = -1.0; }, "c_a_beta must lie in [0, 1], got -1"},
        {[](OneDTernaryParams& p) { p.c_b_beta = -kInf; }, "c_b_beta must be finite, got -inf"},
        {[](OneDTernaryParams& p) { p.mu_b_left = kNaN; }, "mu_b_left must be finite, got NaN"},
        {[](OneDTernaryParams& p) { p.c_a_initial = 2.0; }, "c_a_initial must lie in [0, 1], got 2"},
    };
    for (const Case& c : cases) {
        // A fresh configuration for each case, with `num_steps = 0`, which validation accepts, so
        // only the case's own changes can fail.
        OneDTernaryParams p;
        p.grid = {10, 1.0};
        p.time = {0.1, 0};
        c.set(p);
        EXPECT_EQ(p.validate().value_or("passes"), c.message);
    }
    // Diffusivities of 0 freeze a species; chemical potentials take either sign.
    OneDTernaryParams loose;
    loose.grid = {10, 1.0};
    loose.time = {0.1, 0};
    loose.d_a = loose.d_b = 0.0;
    loose.mu_a_left = -2.0;
    loose.mu_b_right = 3.0;
    EXPECT_FALSE(loose.validate());
}

// The inline reader takes a configuration object whose keys use capital letters such as `Va`,
// `D_A` and `k_B_beta`, and its messages echo the key as it was written. A non-table `grid` still
// reports the missing `time` first, while a non-table `grid` next to a valid `time` reports the
// missing `grid.nx`.
TEST(TernaryInline, KeysAndMessages) {
    const std::pair<ConfigValue, std::string> bad[] = {
        {ConfigValue(Obj{}), "Missing 'grid' configuration"},
        {Obj{{"grid", d(1.0)}}, "Missing 'time' configuration"},
        {Obj{{"grid", u(3)}, {"time", Obj{{"dt", d(0.1)}, {"num_steps", u(1)}}}}, "Missing 'grid.nx'"},
        {inline_base({{"k_B_beta", u(0)}}), "k_B_beta must be positive, got 0"},
        {inline_base({{"Va", d(-2.0)}}), "Va must be positive, got -2"},
        {inline_base({{"D_A", d(-0.12)}}), "D_A must be non-negative, got -0.12"},
        {inline_base({{"c_B_initial", d(-1.0)}}), "c_B_initial must lie in [0, 1], got -1"},
    };
    for (const auto& [c, message] : bad) {
        auto p = read_one_d_ternary_params(c);
        ASSERT_FALSE(p) << message;
        EXPECT_EQ(p.error(), message);
    }
    // The unsigned `D_A` becomes 2.0. The lower-case `d_b`, the string `kappa`, the non-integer
    // `output_interval`, the negative `stats_interval`, `save_summary` and the non-string
    // `config_file` leave their fields at the defaults checked below.
    auto p = read_one_d_ternary_params(inline_base({{"D_A", u(2)},
                                                    {"d_b", u(2)},
                                                    {"k_A_alpha", d(3.0)},
                                                    {"c_B_beta", d(0.25)},
                                                    {"mu_B_left", d(0.5)},
                                                    {"c_A_initial", d(0.4)},
                                                    {"kappa", ConfigValue("2.0")},
                                                    {"init_type", ConfigValue("sinusoidal")},
                                                    {"interface_position", i64(-3)},
                                                    {"output_interval", d(2.5)},
                                                    {"stats_interval", i64(-1)},
                                                    {"output_prefix", ConfigValue("t")},
                                                    {"save_summary", ConfigValue::boolean(false)},
                                                    {"config_file", u(5)}}));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->d_a, 2.0);
    EXPECT_EQ(p->d_b, 1.0);
    EXPECT_EQ(p->k_a_alpha, 3.0);
    EXPECT_EQ(p->c_b_beta, 0.25);
    EXPECT_EQ(p->mu_b_left, 0.5);
    EXPECT_EQ(p->c_a_initial, 0.4);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->init_type, InitType::Sinusoidal);
    EXPECT_EQ(p->interface_position, -3);
    EXPECT_EQ(p->output.interval, 10000u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_EQ(p->output.prefix, "t");
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_1d_ternary/output");
    EXPECT_TRUE(p->output.save_summary);
}

// When `config_file` is a string, the file is the source: its validation error is prefixed with
// "Failed to load config file: " and the path. An inline `k_B_beta` given beside the file is not
// applied, so `k_b_beta` keeps the default 10.
TEST(TernaryFileRoad, FileWinsOverInlineKeys) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "gp1d_ternary_params";
    std::filesystem::create_directories(dir);
    const auto file = dir / "t.toml";
    std::ofstream(file) << "k_b_beta = 0.0\n" << kMinimal;
    auto bad = read_one_d_ternary_params(Obj{{"config_file", ConfigValue(file.string())}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to load config file: " + file.string() + ": k_b_beta must be positive, got 0");
    // Opening an `ofstream` truncates the file, so the second write drops the invalid `k_b_beta`
    // line.
    std::ofstream(file) << kMinimal;
    auto ok = read_one_d_ternary_params(Obj{{"config_file", ConfigValue(file.string())}, {"k_B_beta", d(0.0)}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->k_b_beta, 10.0);
    // Removes the temporary directory so a later run starts without the file.
    std::filesystem::remove_all(dir);
}
