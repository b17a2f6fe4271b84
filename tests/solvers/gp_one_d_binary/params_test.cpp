// Configuration of the 1-D binary solver: the file record and its messages, the entry's own keys,
// and the order of the validation rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/toml_value.hpp"
#include "solvers/grand_potential/one_d_binary/binary_params.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_binary;
using namespace tessalume::solver_test;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// This text holds only the two required tables. TOML files any key appended after it under [time],
// so tests that set top-level keys put them in front of it instead.
const std::string kMinimal = "[grid]\nnx = 100\nLx = 50.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Returns the parsed record, or the reading or validation message as plain text.
std::expected<OneDBinaryParams, std::string> parse(const std::string& text) {
    return solver_test::parse_case<OneDBinaryParams>(text);
}

// An inline entry with 10 points over 5.0, dt 0.01 and 3 steps, which passes every rule; tests add
// or replace keys on top of it.
ConfigValue inline_base() {
    return line_entry(10, 5.0, 0.01, 3);
}

}  // namespace

// The keys appended here land inside [time], where they are unknown, so every field read from the
// root keeps its default. validate returns an empty optional when every rule holds.
TEST(BinaryRecord, MinimalFileTakesEveryDefault) {
    auto p = parse(kMinimal + "D = 2.0\nVa = 3.0\nunknown = { a = [1, 2] }\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid.nx, 100u);
    EXPECT_EQ(p->grid.Lx, 50.0);
    EXPECT_EQ(p->time.num_steps, 10u);
    EXPECT_EQ(p->output, default_one_d_binary_output());
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_1d_binary/output");
    EXPECT_EQ(p->output.prefix, "output");
    EXPECT_EQ(p->output.interval, 10000u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_TRUE(p->output.save_csv && p->output.save_summary);
    // "D" and "Va" are the inline spellings: unknown keys in a file.
    EXPECT_EQ(p->d, 1.0);
    EXPECT_EQ(p->va, 1.0);
    EXPECT_EQ(p->interface_width, 2.0);
    EXPECT_EQ(p->interface_energy, 0.2);
    EXPECT_EQ(p->gamma_val, 1.5);
    EXPECT_EQ(p->c_alpha, 0.3);
    EXPECT_EQ(p->c_beta, 0.5);
    EXPECT_EQ(p->init_type, InitType::Step);
    EXPECT_EQ(p->mu_right, -0.1);
    EXPECT_EQ(p->interface_position, -1);
    EXPECT_FALSE(p->validate());
}

// An integer is accepted for a floating-point key. grid and time also read as arrays in field
// order, init_type reads as a table with a single key, and a partial output table keeps its other
// defaults. num_steps of 0 passes.
TEST(BinaryRecord, FieldForms) {
    auto p = parse("kappa = 2\ninterface_position = -5\nd = 3\nva = 0.5\ninit_type = { random = {} }\n"
                   "output = { interval = 50 }\ngrid = [8, 4.0]\ntime = [0.1, 0]\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->kappa, 2.0);
    EXPECT_EQ(p->interface_position, -5);
    EXPECT_EQ(p->d, 3.0);
    EXPECT_EQ(p->va, 0.5);
    EXPECT_EQ(p->init_type, InitType::Random);
    EXPECT_EQ(p->grid.nx, 8u);
    EXPECT_EQ(p->grid.Lx, 4.0);
    EXPECT_EQ(p->output.interval, 50u);
    EXPECT_EQ(p->output.stats_interval, 1000u);
    EXPECT_EQ(p->output.directory, ".cases/grand_potential_1d_binary/output");
    EXPECT_EQ(p->time.num_steps, 0u);
}

// Only these lowercase names are accepted; the capitalised "Step" is refused in ReadingErrors.
TEST(BinaryRecord, InitTypeNames) {
    const std::pair<const char*, InitType> names[] = {{"step", InitType::Step},
                                                      {"single_interface", InitType::SingleInterface},
                                                      {"sinusoidal", InitType::Sinusoidal},
                                                      {"random", InitType::Random},
                                                      {"uniform", InitType::Uniform}};
    for (const auto& [name, want] : names) {
        auto p = parse(std::string("init_type = \"") + name + "\"\n" + kMinimal);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->init_type, want) << name;
    }
}

// Key names are case-sensitive, so lx does not stand in for Lx. Each entry pairs a file text with
// a part of the message it must produce.
TEST(BinaryRecord, ReadingErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"[grid]\nnx = 10\nlx = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n", "missing field `Lx`"},
        {"grid = [10]\n[time]\ndt = 0.1\nnum_steps = 1\n", "invalid length 1, expected struct GridParams with 2 elements"},
        {"[time]\ndt = 0.1\nnum_steps = 1\n", "missing field `grid`"},
        {"[grid]\nnx = 10\nLx = 1.0\n", "missing field `time`"},
        {"interface_position = 3.0\n" + kMinimal, "invalid type: floating point `3.0`, expected a signed 64-bit integer"},
        {"kappa = \"2\"\n" + kMinimal, "invalid type: string \"2\", expected a floating-point number"},
        {"grid = 5\n[time]\ndt = 0.1\nnum_steps = 1\n", "expected struct GridParams"},
        {"output = true\n" + kMinimal, "expected struct OutputParams"},
        {"[grid]\nnx = -5\nLx = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n", "invalid value: integer `-5`"},
        {"init_type = \"Step\"\n" + kMinimal,
         "unknown variant `Step`, expected one of `step`, `single_interface`, `sinusoidal`, `random`, `uniform`"},
        {"init_type = {}\n" + kMinimal, "wanted exactly 1 element, found 0 elements"},
        {"init_type = { step = {}, random = {} }\n" + kMinimal, "wanted exactly 1 element, more than 1 element"},
        {"init_type = 3\n" + kMinimal, "wanted string or table"},
        // Values are read in document order; the required keys are looked for only at the end.
        {"kappa = \"x\"\n", "expected a floating-point number"},
    };
    // Only a substring is compared, so each case pins the wording of its own rule and nothing
    // around it.
    for (const auto& [text, message] : cases) {
        auto p = parse(text);
        ASSERT_FALSE(p) << text;
        EXPECT_THAT(p.error(), HasSubstr(message)) << text;
    }
}

// The record also reads from one array holding all 23 fields in order. Two elements, the required
// grid and time, are enough, and the rest take their defaults. Yet a single element fails, with
// the message still counting 23.
TEST(BinaryRecord, ArrayFormOfTheWholeRecord) {
    auto doc = core::parse_toml_text("root = [[10, 1.0], [0.1, 5]]\nshort = [[10, 1.0]]\nempty = []\n");
    ASSERT_TRUE(doc);
    const auto& rec = OneDBinaryParams::toml_record();
    auto full = rec.read(*doc->root.get("root"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->grid.nx, 10u);
    EXPECT_EQ(full->time.num_steps, 5u);
    EXPECT_EQ(full->output, default_one_d_binary_output());
    EXPECT_EQ(full->c_beta, 0.5);
    auto one = rec.read(*doc->root.get("short"));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "invalid length 1, expected struct OneDBinaryParams with 23 elements");
    EXPECT_EQ(rec.read(*doc->root.get("empty")).error().message,
              "invalid length 0, expected struct OneDBinaryParams with 23 elements");

    // Thirty elements: the last seven are dropped; element 16 is the initial-profile kind.
    std::string long_array = "root = [[10, 1.0], [0.1, 5], {}, 2.0, 0.2, 1.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.3, 0.5, "
                             "\"sinusoidal\", 1.0, 0.0, 0.0, -0.1, 0.0, 4, 0.25, 9, 9, 9, 9, 9, 9, 9]\n";
    auto ldoc = core::parse_toml_text(long_array);
    ASSERT_TRUE(ldoc);
    auto l = rec.read(*ldoc->root.get("root"));
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(l->init_type, InitType::Sinusoidal);
    EXPECT_EQ(l->interface_position, 4);
    EXPECT_EQ(l->c_initial, 0.25);
}

TEST(BinaryValidation, RulesInTheirOrder) {
    struct Case {
        void (*set)(OneDBinaryParams&);
        const char* message;
    };
    // Where a case breaks two rules, the message shows which rule is checked first. nx = 0 with dt
    // = 0 names nx. nx = 1 with an infinite kappa names kappa, because kappa's finiteness is
    // checked with kappa, ahead of the nx >= 2 rule. An Lx of NaN together with a c_beta of NaN
    // names Lx.
    const Case cases[] = {
        {[](OneDBinaryParams& p) { p.grid.nx = 0; p.time.dt = 0.0; }, "Grid nx must be positive"},
        {[](OneDBinaryParams& p) { p.grid.Lx = -1.0; }, "Grid Lx must be positive, got -1"},
        {[](OneDBinaryParams& p) { p.time.dt = -1.0; p.kappa = 0.0; }, "Time step dt must be positive, got -1"},
        {[](OneDBinaryParams& p) { p.kappa = 0.0; p.chi = 0.0; }, "kappa must be positive, got 0"},
        {[](OneDBinaryParams& p) { p.mobility = 0.0; }, "mobility must be positive, got 0"},
        {[](OneDBinaryParams& p) { p.chi = 0.0; p.eps = 0.0; }, "eps must be positive, got 0"},
        {[](OneDBinaryParams& p) { p.va = 0.0; p.interface_width = 0.0; }, "va must be positive, got 0"},
        {[](OneDBinaryParams& p) { p.chi = -2.0; }, "chi must be positive, got -2"},
        {[](OneDBinaryParams& p) { p.interface_width = 0.0; }, "interface_width must be positive, got 0"},
        // The step reads points 1 and n - 2, so a single point is refused before anything is built.
        {[](OneDBinaryParams& p) { p.grid.nx = 1; }, "Grid nx must be at least 2 for the periodic 1-D step"},
        {[](OneDBinaryParams& p) { p.grid.nx = UINT64_MAX; }, "Not enough memory for a grid of 18446744073709551615 x 1 x 1 points"},
        // A value that is not finite is refused at its own rule.
        {[](OneDBinaryParams& p) { p.grid.nx = 1; p.kappa = kInf; }, "kappa must be finite, got inf"},
        {[](OneDBinaryParams& p) { p.grid.Lx = kNaN; p.c_beta = kNaN; }, "grid.Lx must be finite, got NaN"},
        {[](OneDBinaryParams& p) { p.time.dt = kInf; }, "time.dt must be finite, got inf"},
        {[](OneDBinaryParams& p) { p.va = kInf; }, "va must be finite, got inf"},
        // Then the domains of the other keys, the shared ones first.
        {[](OneDBinaryParams& p) { p.interface_energy = -kInf; p.d = kNaN; }, "interface_energy must be finite, got -inf"},
        {[](OneDBinaryParams& p) { p.interface_energy = -1; }, "interface_energy must be positive, got -1"},
        {[](OneDBinaryParams& p) { p.gamma_val = -1; }, "gamma_val must be positive, got -1"},
        {[](OneDBinaryParams& p) { p.m = kNaN; }, "m must be finite, got NaN"},
        {[](OneDBinaryParams& p) { p.eta_right = kNaN; }, "eta_right must be finite, got NaN"},
        {[](OneDBinaryParams& p) { p.noise_amplitude = kInf; }, "noise_amplitude must be finite, got inf"},
        {[](OneDBinaryParams& p) { p.d = -0.12; }, "d must be non-negative, got -0.12"},
        {[](OneDBinaryParams& p) { p.c_alpha = -1; }, "c_alpha must lie in [0, 1], got -1"},
        {[](OneDBinaryParams& p) { p.c_beta = kNaN; }, "c_beta must be finite, got NaN"},
        {[](OneDBinaryParams& p) { p.mu_left = kNaN; }, "mu_left must be finite, got NaN"},
        {[](OneDBinaryParams& p) { p.c_initial = 1e300; }, "c_initial must lie in [0, 1], got 1e300"},
    };
    // Each case starts from fresh defaults plus the required grid and time. The check before c.set
    // proves this baseline passes, so any message comes from the case's own change.
    for (const Case& c : cases) {
        OneDBinaryParams p;
        p.grid = {10, 1.0};
        p.time = {0.1, 0};
        EXPECT_FALSE(p.validate());
        c.set(p);
        // value_or turns a passing record into the text "passes", so a rule that never fires shows
        // up plainly in the failure output.
        EXPECT_EQ(p.validate().value_or("passes"), c.message);
    }
    // Chemical potentials take either sign; the interval of 0 is the run's concern.
    OneDBinaryParams loose;
    loose.grid = {10, 1.0};
    loose.time = {0.1, 0};
    loose.output.interval = 0;
    loose.mu_left = -3.0;
    loose.mu_right = 2.0;
    EXPECT_FALSE(loose.validate());
    // Keys are named as the entry's own keys spell them.
    loose.d = -1;
    EXPECT_EQ(loose.validate(gp_one_d::Spelling::Inline).value_or("passes"), "D must be non-negative, got -1");
    // d is still -1 here, yet the message names Va, so the va rule comes before the d rule.
    loose.va = -1;
    EXPECT_EQ(loose.validate(gp_one_d::Spelling::Inline).value_or("passes"), "Va must be positive, got -1");
}

// Each message is compared whole. An empty array reads as an entry with no grid. grid and time are
// both checked for presence before grid's contents, so a grid of 3 without time names time.
// grid.nx of 0 passes reading and is refused by validation. A config_file that is not a string is
// passed over, and the entry is read inline.
TEST(BinaryInline, RequiredKeyMessages) {
    const ConfigValue grid = Obj{{"nx", u(10)}, {"Lx", d(5.0)}};
    const ConfigValue time = Obj{{"dt", d(0.1)}, {"num_steps", u(3)}};
    const std::pair<ConfigValue, std::string> cases[] = {
        {ConfigValue(Obj{}), "Missing 'grid' configuration"},
        {ConfigValue(ConfigValue::Array{}), "Missing 'grid' configuration"},
        {Obj{{"time", time}}, "Missing 'grid' configuration"},
        {Obj{{"grid", u(3)}}, "Missing 'time' configuration"},
        {Obj{{"grid", u(3)}, {"time", time}}, "Missing 'grid.nx'"},
        {Obj{{"grid", Obj{{"nx", d(100.0)}, {"Lx", d(1.0)}}}, {"time", time}},
         "'grid.nx' is the number 100.0, not an integer of at least 1"},
        {Obj{{"grid", Obj{{"nx", i64(-5)}, {"Lx", d(1.0)}}}, {"time", time}},
         "'grid.nx' is the integer -5, not an integer of at least 1"},
        {Obj{{"grid", Obj{{"nx", u(10)}, {"Lx", ConfigValue("1")}}}, {"time", time}}, "'grid.Lx' is a string, not a number"},
        {Obj{{"grid", grid}, {"time", Obj{}}}, "Missing 'time.dt'"},
        {Obj{{"grid", grid}, {"time", Obj{{"dt", d(0.1)}}}}, "Missing 'time.num_steps'"},
        {Obj{{"grid", Obj{{"nx", u(0)}, {"Lx", d(1.0)}}}, {"time", time}}, "Grid nx must be positive"},
        {Obj{{"grid", grid}, {"time", time}, {"config_file", u(5)}, {"kappa", d(-1.0)}}, "kappa must be positive, got -1"},
    };
    // Every entry must fail, and with exactly its own message.
    for (const auto& [config, message] : cases) {
        auto p = read_one_d_binary_params(config);
        ASSERT_FALSE(p) << message;
        EXPECT_EQ(p.error(), message);
    }
}

TEST(BinaryInline, OptionalKeysKeepDefaultsWhenOfAnotherKind) {
    ConfigValue c = inline_base();
    (*c.as_object())["grid"] = Obj{{"nx", u(10)}, {"Lx", u(10)}};
    // D's 2 is the value taken; the lowercase d of 5 is not.
    c = with(c, "D", u(2));
    c = with(c, "d", u(5));
    c = with(c, "Va", d(0.5));
    c = with(c, "kappa", ConfigValue("2.0"));
    // The capitalised "Random" leaves the default Step in place here, where a file refuses "Step"
    // outright. Likewise a kappa string, a float interface_position and a negative output_interval
    // each leave their defaults.
    c = with(c, "init_type", ConfigValue("Random"));
    c = with(c, "interface_position", d(10.0));
    // save_summary false in the entry still leaves the summary switch on, while save_csv false
    // turns CSV output off and a stats_interval of 0 is kept.
    c = with(c, "save_summary", ConfigValue::boolean(false));
    c = with(c, "output_interval", i64(-1));
    c = with(c, "stats_interval", u(0));
    c = with(c, "output_directory", ConfigValue("somewhere"));
    c = with(c, "save_csv", ConfigValue::boolean(false));
    auto p = read_one_d_binary_params(c);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->grid.Lx, 10.0);
    EXPECT_EQ(p->d, 2.0);
    EXPECT_EQ(p->va, 0.5);
    EXPECT_EQ(p->kappa, 1.0);
    EXPECT_EQ(p->init_type, InitType::Step);
    EXPECT_EQ(p->interface_position, -1);
    EXPECT_TRUE(p->output.save_summary);
    EXPECT_EQ(p->output.interval, 10000u);
    EXPECT_EQ(p->output.stats_interval, 0u);
    EXPECT_EQ(p->output.directory, "somewhere");
    EXPECT_FALSE(p->output.save_csv);

    // Values of the expected kind are taken: the lowercase "uniform", and the integer -7 for
    // interface_position.
    auto typed = read_one_d_binary_params(with(with(inline_base(), "init_type", ConfigValue("uniform")), "interface_position", i64(-7)));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->init_type, InitType::Uniform);
    EXPECT_EQ(typed->interface_position, -7);
}

TEST(BinaryFileRoad, MessagesCarryThePrefix) {
    const auto dir = std::filesystem::path(testing::TempDir()) / "gp1d_binary_params";
    std::filesystem::create_directories(dir);
    const auto file = dir / "zero.toml";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(file) << "[grid]\nnx = 0\nLx = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n";
    // The kappa of -1 in the entry would fail on its own, but the message comes from the file's nx
    // = 0. The path and "Failed to load config file: " come in front of the rule's message.
    auto p = read_one_d_binary_params(Obj{{"config_file", ConfigValue(file.string())}, {"kappa", d(-1.0)}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "Failed to load config file: " + file.string() + ": Grid nx must be positive");

    // A path that does not exist fails with the same prefix.
    auto missing = read_one_d_binary_params(Obj{{"config_file", ConfigValue((dir / "absent.toml").string())}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("Failed to load config file: "));

    // A file configuration ignores the entry's other keys.
    std::ofstream(file) << kMinimal;
    auto ok = read_one_d_binary_params(Obj{{"config_file", ConfigValue(file.string())}, {"kappa", d(-1.0)}});
    ASSERT_TRUE(ok) << ok.error();
    // The entry's kappa of -1 is ignored; the file's default of 1.0 holds.
    EXPECT_EQ(ok->kappa, 1.0);
    std::filesystem::remove_all(dir);
}
