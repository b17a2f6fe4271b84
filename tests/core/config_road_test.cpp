// The configuration road: keys nothing reads and values of the wrong kind become warning lines, inline
// numbers that are not finite are refused, and file failures name the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/config_road.hpp"
#include "core/toml_value.hpp"

namespace tc = tessalume::core;
namespace cfg = tessalume::core::config;
using tessalume::ConfigValue;

namespace {

struct Grid {
    std::uint64_t nx = 0;
    double Lx = 100.0;
    static const tc::Record<Grid>& toml_record() {
        static const auto r = tc::Record<Grid>("Grid").required("nx", &Grid::nx).defaulted("Lx", &Grid::Lx, 100.0);
        return r;
    }
};

// A small record with both roads: grid.nx is required, the rest has defaults.
struct Params {
    Grid grid;
    double kappa = 1.0;
    double mobility = 1.0;
    std::uint64_t num_grains = 20;
    std::string model = "standard";
    bool periodic = true;
    static const tc::Record<Params>& toml_record() {
        static const auto r = tc::Record<Params>("Params")
                                  .required("grid", &Params::grid)
                                  .defaulted("kappa", &Params::kappa, 1.0)
                                  .defaulted("mobility", &Params::mobility, 1.0)
                                  .defaulted("num_grains", &Params::num_grains, std::uint64_t{20})
                                  .defaulted("model", &Params::model, std::string("standard"))
                                  .defaulted("periodic", &Params::periodic, true);
        return r;
    }
    std::optional<std::string> validate() const {
        if (kappa <= 0.0) return "kappa must be positive";
        return std::nullopt;
    }
};

std::expected<Params, std::string> read_inline(const ConfigValue& c) {
    const ConfigValue* grid = cfg::value_at(c, "grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const auto nx = cfg::size_at(*grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    Params p;
    p.grid.nx = *nx;
    p.grid.Lx = cfg::number_or(*grid, "Lx", 100.0);
    p.kappa = cfg::number_or(c, "kappa", 1.0);
    cfg::assign(c, "mobility", p.mobility);
    p.num_grains = cfg::count_or(c, "num_grains", 20);
    p.model = cfg::text_or(c, "model", "standard");
    p.periodic = cfg::flag_or(c, "periodic", true);
    return p;
}

ConfigValue inline_config(const std::string& toml) {
    auto doc = tc::parse_toml_text(toml);
    EXPECT_TRUE(doc.has_value()) << toml;
    return doc ? tc::toml_to_config_value(doc->root) : ConfigValue();
}

struct Outcome {
    std::expected<Params, std::string> params;
    std::string err;
};

Outcome read_road(const ConfigValue& config, std::string entry = "gp_test") {
    tc::ConfigEntryScope scope(std::move(entry));
    testing::internal::CaptureStderr();
    auto p = tc::read_config_road_validated<Params>(config, read_inline);
    return {std::move(p), testing::internal::GetCapturedStderr()};
}

std::filesystem::path write_file(const std::string& name, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(testing::TempDir()) / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

TEST(ConfigRoad, InlineKeysNothingReadsAndValuesOfTheWrongKind) {
    struct Case {
        const char* toml;
        const char* warnings;
    };
    const Case cases[] = {
        {"grid = { nx = 4 }\nmobility = 2.5\n", ""},
        {"grid = { nx = 4 }\nmobilty = 2.5\n", "[WARN] gp_test: unknown key 'mobilty' (did you mean 'mobility'?)\n"},
        {"grid = { nx = 4, nxx = 5 }\n", "[WARN] gp_test: unknown key 'grid.nxx' (did you mean 'nx'?)\n"},
        {"grid = { nx = 4 }\nzzzzzz = 1\n", "[WARN] gp_test: unknown key 'zzzzzz'\n"},
        // A key of a table below, or the start of a longer key, is suggested too.
        {"grid = { nx = 4 }\nLx = 5.0\n", "[WARN] gp_test: unknown key 'Lx' (did you mean 'grid.Lx'?)\n"},
        // A key read as written in a table above or beside is named with where it is read.
        {"grid = { nx = 4, kappa = 2.0 }\n",
         "[WARN] gp_test: unknown key 'grid.kappa' (did you mean 'kappa' at the top level?)\n"},
        {"grid = { nx = 4 }\nmobi = 2.0\n", "[WARN] gp_test: unknown key 'mobi' (did you mean 'mobility'?)\n"},
        {"grid = { nx = 4 }\nnum_grains = \"twelve\"\n",
         "[WARN] gp_test: 'num_grains' is a string, not a number; using the default 20\n"},
        {"grid = { nx = 4 }\nnum_grains = 12.5\n",
         "[WARN] gp_test: 'num_grains' is the number 12.5, not an integer of at least 0; using the default 20\n"},
        {"grid = { nx = 4 }\nnum_grains = -3\n",
         "[WARN] gp_test: 'num_grains' is the integer -3, not an integer of at least 0; using the default 20\n"},
        {"grid = { nx = 4, Lx = \"big\" }\n",
         "[WARN] gp_test: 'grid.Lx' is a string, not a number; using the default 100\n"},
        {"grid = { nx = 4 }\nmobility = [1]\nmodel = 3\nperiodic = \"no\"\n",
         "[WARN] gp_test: 'mobility' is an array, not a number; using the default 1\n"
         "[WARN] gp_test: 'model' is the integer 3, not a string; using the default \"standard\"\n"
         "[WARN] gp_test: 'periodic' is a string, not a boolean (true or false); using the default true\n"},
        // A value that is not what its key takes is shown as written.
        {"grid = { nx = 4 }\nnum_grains = 16.0\n",
         "[WARN] gp_test: 'num_grains' is the number 16.0, not an integer of at least 0; using the default 20\n"},
        {"grid = { nx = 4 }\nnum_grains = 1e300\n",
         "[WARN] gp_test: 'num_grains' is the number 1e300, not an integer of at least 0; using the default 20\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        Outcome o = read_road(inline_config(c.toml));
        EXPECT_EQ(o.err, c.warnings);
    }
    // The values read are those the keys give, defaults where they are wrong.
    Outcome o = read_road(inline_config("grid = { nx = 4 }\nnum_grains = \"x\"\nmobility = 3\nmodel = \"guo\"\n"));
    ASSERT_TRUE(o.params.has_value());
    EXPECT_EQ(o.params->num_grains, 20u);
    EXPECT_EQ(o.params->mobility, 3.0);
    EXPECT_EQ(o.params->model, "guo");
    // Without an entry scope the lines name the configuration.
    testing::internal::CaptureStderr();
    (void)tc::read_config_road<Params>(inline_config("grid = { nx = 4 }\nkapa = 1\n"), read_inline);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] configuration: unknown key 'kapa' (did you mean 'kappa'?)\n");
}

TEST(ConfigRoad, ARequiredKeyOfTheWrongKindFailsOnceWithItsValueAsWritten) {
    // The reader's "Missing 'grid.nx'" would contradict the key that is there: the road fails with the
    // value instead, and writes no warning line besides. Keys after it were never asked for, so none is
    // called unknown.
    struct Case {
        const char* toml;
        const char* error;
    };
    const Case cases[] = {
        {"grid = { nx = 3000.5 }\nkappa = 2\n", "'grid.nx' is the number 3000.5, not an integer of at least 1"},
        {"grid = { nx = 16.0 }\n", "'grid.nx' is the number 16.0, not an integer of at least 1"},
        {"grid = { nx = -16 }\n", "'grid.nx' is the integer -16, not an integer of at least 1"},
        {"grid = { nx = \"4\" }\n", "'grid.nx' is a string, not a number"},
        // Absent, it is missing.
        {"grid = { ny = 4 }\n", "Missing 'grid.nx'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        Outcome o = read_road(inline_config(c.toml));
        ASSERT_FALSE(o.params.has_value());
        EXPECT_EQ(o.params.error(), c.error);
        EXPECT_EQ(o.err, "");
    }
}

TEST(ConfigRoad, AMissingKeyNamesTheSlipBesideIt) {
    // The typo behind "Missing 'grid.nx'" is named; keys the failed read never reached are not, as they
    // may yet be ones that are read: Lx, one edit from nx, and kapa, one from kappa.
    const std::pair<const char*, const char*> cases[] = {
        {"grid = { nxx = 4, Lx = 4.0 }\nkapa = 1\n", "[WARN] gp_test: unknown key 'grid.nxx' (did you mean 'nx'?)\n"},
        {"grid = { xn = 4 }\n", "[WARN] gp_test: unknown key 'grid.xn' (did you mean 'nx'?)\n"},
        {"grid = { n = 4 }\n", "[WARN] gp_test: unknown key 'grid.n' (did you mean 'nx'?)\n"},
        {"grid = { Lx = 4.0, ny = 4 }\n", ""},
    };
    for (const auto& [toml, warning] : cases) {
        SCOPED_TRACE(toml);
        Outcome o = read_road(inline_config(toml));
        ASSERT_FALSE(o.params.has_value());
        EXPECT_EQ(o.params.error(), "Missing 'grid.nx'");
        EXPECT_EQ(o.err, warning);
    }
}

TEST(ConfigRoad, AKeyNearConfigFileIsNamedWhenTheEntryThenFails) {
    // config_file is asked for before any other key, so the nearest-key rule holds for it whole; the
    // read then fails for want of the keys the file was to give.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"config_fle = \"p.toml\"\n", "Missing 'grid' configuration",
         "[WARN] gp_test: unknown key 'config_fle' (did you mean 'config_file'?)\n"},
        {"conf_file = \"p.toml\"\nkapa = 1\n", "Missing 'grid' configuration",
         "[WARN] gp_test: unknown key 'conf_file' (did you mean 'config_file'?)\n"},
        {"ConfigFile = \"p.toml\"\n", "Missing 'grid' configuration",
         "[WARN] gp_test: unknown key 'ConfigFile' (did you mean 'config_file'?)\n"},
        // Only in the entry's own table, and only near the name.
        {"grid = { config_fle = \"p.toml\" }\n", "Missing 'grid.nx'", ""},
        {"kappa_file = \"p.toml\"\n", "Missing 'grid' configuration", ""},
    };
    for (const auto& [toml, failure, warning] : cases) {
        SCOPED_TRACE(toml);
        Outcome o = read_road(inline_config(toml));
        ASSERT_FALSE(o.params.has_value());
        EXPECT_EQ(o.params.error(), failure);
        EXPECT_EQ(o.err, warning);
    }
}

TEST(ConfigRoad, InlineNumbersThatAreNotFiniteAreRefusedByKey) {
    struct Case {
        const char* toml;
        const char* error;
    };
    const Case cases[] = {
        {"grid = { nx = 4 }\nkappa = nan\n", "kappa must be finite"},
        {"grid = { nx = 4 }\nmobility = inf\n", "mobility must be finite"},
        {"grid = { nx = 4 }\nkappa = -inf\nmobility = nan\n", "kappa must be finite"},
        {"grid = { nx = 4, Lx = nan }\n", "grid.Lx must be finite"},
        // Before the missing-key message the wrong value would otherwise cause.
        {"grid = { nx = nan }\n", "grid.nx must be finite"},
        {"grid = { nx = 4 }\nnum_grains = inf\n", "num_grains must be finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        Outcome o = read_road(inline_config(c.toml));
        ASSERT_FALSE(o.params.has_value());
        EXPECT_EQ(o.params.error(), c.error);
    }
    // A finite value of the same key passes, and so does a non-finite value nobody asks for (it is
    // reported as an unknown key instead).
    EXPECT_TRUE(read_road(inline_config("grid = { nx = 4 }\nkappa = 2.0\n")).params.has_value());
    Outcome unread = read_road(inline_config("grid = { nx = 4 }\nkapa = nan\n"));
    EXPECT_TRUE(unread.params.has_value());
    EXPECT_EQ(unread.err, "[WARN] gp_test: unknown key 'kapa' (did you mean 'kappa'?)\n");
}

TEST(ConfigRoad, FileRoadNamesTheFileInItsFailuresAndWarnings) {
    const auto good = write_file("road_good.toml", "kappa = 2\n\n[grid]\nnx = 8\nnxx = 9\n");
    const auto typo = write_file("road_typo.toml", "kapa = 3\n[grid]\nnx = 8\n\n[output]\nx = 1\n");
    const auto bad_value = write_file("road_bad.toml", "kappa = -1\n[grid]\nnx = 8\n");
    const auto syntax = write_file("road_syntax.toml", "kappa = = 1\n");
    const auto nested = write_file("road_nested.toml", "Lx = 5.0\ngrid_nx = 3\n[grid]\nnx = 8\n");
    const auto missing = std::filesystem::path(testing::TempDir()) / "road_missing.toml";

    auto file_entry = [](const std::filesystem::path& p, const std::string& extra = "") {
        return inline_config("config_file = \"" + p.string() + "\"\n" + extra);
    };

    Outcome ok = read_road(file_entry(good, "mobilty = 3\n"));
    ASSERT_TRUE(ok.params.has_value());
    EXPECT_EQ(ok.params->kappa, 2.0);
    EXPECT_EQ(ok.err, "[WARN] gp_test: " + good.string() + ": unknown key 'grid.nxx', line 5 (did you mean 'nx'?)\n" +
                          "[WARN] gp_test: unknown key 'mobilty'\n");

    Outcome t = read_road(file_entry(typo));
    ASSERT_TRUE(t.params.has_value());
    // A table nothing reads is one unknown key; its own keys are not read at all.
    EXPECT_EQ(t.err, "[WARN] gp_test: " + typo.string() + ": unknown key 'kapa', line 1 (did you mean 'kappa'?)\n" +
                         "[WARN] gp_test: " + typo.string() + ": unknown key 'output', line 5\n");

    // Keys of a table below the one they were written in are suggested with their path.
    Outcome n = read_road(file_entry(nested));
    ASSERT_TRUE(n.params.has_value());
    EXPECT_EQ(n.err, "[WARN] gp_test: " + nested.string() + ": unknown key 'Lx', line 1 (did you mean 'grid.Lx'?)\n" +
                         "[WARN] gp_test: " + nested.string() + ": unknown key 'grid_nx', line 2 (did you mean 'grid.nx'?)\n");

    // A config_file that is no text leaves the entry's own keys to be read, and is named: in the failure
    // of a key the file was to give, else in a warning line.
    for (const char* value : {"1", "true", "[\"a.toml\"]"}) {
        SCOPED_TRACE(value);
        Outcome o = read_road(inline_config(std::string("config_file = ") + value + "\n"));
        ASSERT_FALSE(o.params.has_value());
        EXPECT_EQ(o.params.error().rfind("'config_file' is ", 0), 0u) << o.params.error();
        EXPECT_NE(o.params.error().find(", not a string (the path of a TOML file), so the entry's own keys are "
                                        "read: Missing 'grid' configuration"),
                  std::string::npos);
    }
    Outcome kept = read_road(inline_config("config_file = 1\ngrid = { nx = 4 }\n"));
    ASSERT_TRUE(kept.params.has_value());
    EXPECT_EQ(kept.err, "[WARN] gp_test: 'config_file' is the integer 1, not a string (the path of a TOML file), so "
                        "the entry's own keys are read\n");

    struct Case {
        std::filesystem::path path;
        std::string cause_start;
    };
    const Case failures[] = {
        {missing, "No such file or directory"},
        {bad_value, "kappa must be positive"},
        {syntax, ""},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.path.string());
        Outcome o = read_road(file_entry(c.path));
        ASSERT_FALSE(o.params.has_value());
        const std::string prefix = "Failed to load config file: " + c.path.string() + ": ";
        EXPECT_EQ(o.params.error().rfind(prefix + c.cause_start, 0), 0u) << o.params.error();
    }
}

TEST(ConfigRoad, RelativePathsAreShownAsGivenAndFromTheWorkingDirectory) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(testing::TempDir());
    Outcome o = read_road(inline_config("config_file = \"sub/none.toml\"\n"));
    const std::string expected_abs = (std::filesystem::current_path() / "sub/none.toml").lexically_normal().string();
    std::filesystem::current_path(old);
    ASSERT_FALSE(o.params.has_value());
    EXPECT_EQ(o.params.error(),
              "Failed to load config file: sub/none.toml (" + expected_abs + "): No such file or directory");
    EXPECT_EQ(tc::describe_path("/abs/x.toml"), "/abs/x.toml");
}

TEST(ConfigRoad, NamedChoicesThatNameNoneAreWarnedWithTheirFallback) {
    // energy_model chooses by index among two names, the second being the fallback.
    auto read_choice = [](const ConfigValue& c) -> std::expected<Params, std::string> {
        const ConfigValue* grid = cfg::value_at(c, "grid");
        Params p;
        p.num_grains = cfg::choice_at(c, "energy_model", {"Parabolic", "IdealSolution"}, 1);
        if (grid) p.grid.nx = cfg::choice_at(grid, "kind", {"Square", "Disk"}, 0);
        return p;
    };
    struct Case {
        const char* toml;
        std::uint64_t chosen;  // energy_model, or grid.kind when the case sets it
        const char* warnings;
    };
    const Case cases[] = {
        {"energy_model = \"Parabolic\"\n", 0, ""},
        {"energy_model = \"IdealSolution\"\n", 1, ""},
        {"", 1, ""},
        {"energy_model = \"parabolic\"\n", 1,
         "[WARN] gp_test: 'parabolic' is not a known energy_model (Parabolic, IdealSolution); using IdealSolution; "
         "did you mean 'Parabolic'?\n"},
        {"energy_model = \"Parabolc\"\n", 1,
         "[WARN] gp_test: 'Parabolc' is not a known energy_model (Parabolic, IdealSolution); using IdealSolution; "
         "did you mean 'Parabolic'?\n"},
        {"energy_model = \"IDEALSOLUTOIN\"\n", 1,
         "[WARN] gp_test: 'IDEALSOLUTOIN' is not a known energy_model (Parabolic, IdealSolution); using "
         "IdealSolution; did you mean 'IdealSolution'?\n"},
        {"energy_model = \"\"\n", 1,
         "[WARN] gp_test: '' is not a known energy_model (Parabolic, IdealSolution); using IdealSolution\n"},
        {"energy_model = \"CALPHAD\"\n", 1,
         "[WARN] gp_test: 'CALPHAD' is not a known energy_model (Parabolic, IdealSolution); using IdealSolution\n"},
        // A key inside a table is named by its path.
        {"grid = { kind = \"disk\" }\n", 0,
         "[WARN] gp_test: 'disk' is not a known grid.kind (Square, Disk); using Square; did you mean 'Disk'?\n"},
        // A value of another kind names the choice that stands in for it, too.
        {"energy_model = 2\n", 1,
         "[WARN] gp_test: 'energy_model' is the integer 2, not a string; using the default IdealSolution\n"},
        {"grid = { kind = [\"Disk\"] }\n", 0,
         "[WARN] gp_test: 'grid.kind' is an array, not a string; using the default Square\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        tc::ConfigEntryScope scope("gp_test");
        testing::internal::CaptureStderr();
        auto p = tc::read_config_road<Params>(inline_config(c.toml), read_choice);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(std::string(c.toml).starts_with("grid") ? p->grid.nx : p->num_grains, c.chosen);
        EXPECT_EQ(err, c.warnings);
    }
    // A text the file road kept is checked the same way; with no road open the line is written at once.
    tc::ConfigEntryScope scope("grain_ch");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(cfg::check_choice("noise_type", "guo", {"none", "guo"}, "none"));
    EXPECT_FALSE(cfg::check_choice("noise_type", "GUO", {"none", "guo"}, "none"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARN] grain_ch: 'GUO' is not a known noise_type (none, guo); using none; did you mean 'guo'?\n");
}

TEST(ConfigRoad, WarningsQuoteAtMostSixtyFourCharactersOfAKeyOrValue) {
    const std::string key(100000, 'k');
    const std::string quoted = "'" + std::string(64, 'k') + "...'";
    Outcome inline_key = read_road(inline_config("grid = { nx = 4 }\n" + key + " = 1\n"));
    EXPECT_EQ(inline_key.err, "[WARN] gp_test: unknown key " + quoted + "\n");
    EXPECT_EQ(tc::describe_unknown_key({"grid." + key, std::nullopt, std::nullopt}),
              "unknown key 'grid." + std::string(59, 'k') + "...'");
    // A cut falls before a character of several bytes, never inside it; a key of 64 bytes is whole.
    EXPECT_EQ(tc::quoted_text(std::string(63, 'a') + "\xC3\xA9z"), "'" + std::string(63, 'a') + "...'");
    EXPECT_EQ(tc::quoted_text(std::string(64, 'a')), "'" + std::string(64, 'a') + "'");
    testing::internal::CaptureStderr();
    cfg::check_choice("grain_init", std::string(1000, 'v'), {"voronoi", "circular"}, "voronoi");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] configuration: '" + std::string(64, 'v') +
                                                          "...' is not a known grain_init (voronoi, circular); "
                                                          "using voronoi\n");
}

TEST(ConfigRoad, NearestKeyIsALikelySlipOrNothing) {
    const std::vector<std::string> keys = {"mobility", "kappa", "nx", "num_steps", "output_interval", "source"};
    struct Case {
        const char* key;
        std::optional<std::string> nearest;
    };
    const Case cases[] = {
        {"mobilty", "mobility"},       {"kapa", "kappa"},   {"kappaa", "kappa"},  {"nxx", "nx"},
        {"sorce", "source"},           {"num_stpes", "num_steps"}, {"outptu_intervall", "output_interval"},
        {"temperature", std::nullopt}, {"zz", std::nullopt},  {"kappa", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(tc::nearest_key(c.key, keys), c.nearest);
    }
    // A changed letter of a two-letter key is half of it and names another thing: a length or spacing
    // is no point count, and two changes in five letters leave another word. A slip of the same
    // length needs three letters for each edit.
    const std::vector<std::string> grid = {"nx", "ny", "dx", "Lx", "dt", "gamma", "kappa_g"};
    const Case grid_cases[] = {
        {"Ly", std::nullopt},    {"dy", std::nullopt}, {"Lz", std::nullopt}, {"nxx", "nx"},
        {"dtt", "dt"},           {"gama", "gamma"},    {"gamam", "gamma"},   {"kapa_g", "kappa_g"},
        {"comma", std::nullopt},
    };
    for (const Case& c : grid_cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(tc::nearest_key(c.key, grid), c.nearest);
    }
    // Beyond slips: a path below by its last part or its parts joined, a longer key by its start.
    const std::vector<std::string> nested = {"grid.Ly", "output.directory"};
    const Case suggested[] = {
        {"mobilty", "mobility"},  {"Ly", "grid.Ly"}, {"output_directory", "output.directory"},
        {"output_int", "output_interval"}, {"out", std::nullopt}, {"directory_out", std::nullopt},
    };
    for (const Case& c : suggested) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(tc::suggest_key(c.key, keys, nested), c.nearest);
    }
    // A key spelt exactly as one below is taken for misplaced before it is taken for a slip.
    EXPECT_EQ(tc::suggest_key("Ly", {"Lx"}, nested), "grid.Ly");
}

TEST(ConfigRoad, AnIntervalOfZeroIsRefusedByTheKeyItsRoadSpells) {
    ConfigValue::Object in, file;
    in.emplace("num_steps", ConfigValue::unsigned_int(5));
    file.emplace("config_file", ConfigValue(std::string("c.toml")));
    const ConfigValue inline_entry(std::move(in)), file_entry(std::move(file));
    const auto refusal = [](const ConfigValue& c, std::uint64_t steps, std::uint64_t out, std::uint64_t stats,
                            bool stats_used) {
        return cfg::refuse_zero_interval(c, steps,
                                         {{"output.interval", "output_interval", out, "snapshot", true, "its default"},
                                          {"output.stats_interval", "stats_interval", stats, "statistics row", stats_used}});
    };
    struct Case {
        const ConfigValue* entry;
        std::uint64_t steps, out, stats;
        bool stats_used;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {&inline_entry, 5, 1, 1, true, std::nullopt},
        // A run of no steps counts nothing by either interval.
        {&inline_entry, 0, 0, 0, true, std::nullopt},
        // The first interval of 0 is named; an absent key whose default is 0 says so.
        {&inline_entry, 5, 0, 0, true,
         "output_interval must be at least 1, got 0 (its default): it counts the steps from one snapshot to the next"},
        {&file_entry, 5, 0, 1, true, "output.interval must be at least 1, got 0: it counts the steps from one snapshot to the next"},
        {&inline_entry, 1, 3, 0, true,
         "stats_interval must be at least 1, got 0: it counts the steps from one statistics row to the next"},
        {&file_entry, 1, 3, 0, true,
         "output.stats_interval must be at least 1, got 0: it counts the steps from one statistics row to the next"},
        // An interval the run does not use passes.
        {&file_entry, 1, 3, 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(*c.entry, c.steps, c.out, c.stats, c.stats_used), c.want) << c.steps << " " << c.out << " " << c.stats;
    }
}

}  // namespace
