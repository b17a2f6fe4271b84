/*
 * Exercises load_framework_config, which reads a TOML file of [[app_plugin]] entries into a
 * FrameworkConfig, filling in defaults. Each test writes text into a ScratchDir and loads it.
 * Failures fall into three classes: ConfigParse for reading errors with a source position,
 * ConfigValidation for content rules, and Io for files that cannot be read. Keys that nothing
 * reads are collected as warnings instead of failures, and a file with no entries is refused
 * outright.
 */
#include <gtest/gtest.h>

#include "registry/framework_config.hpp"
#include "test_support.hpp"

namespace tessalume::registry {
namespace {

using test::ScratchDir;

// Writes the text to framework.toml in the scratch directory and loads it, so errors name that
// path.
Result<FrameworkConfig> load_text(const ScratchDir& dir, std::string_view text) {
    return load_framework_config(dir.write("framework.toml", text));
}

// Entries keep file order. Defaults are source Builtin, no category and null config. Key names are
// case-sensitive, so "Name" is merely ignored. A source written as a one-key table is equivalent
// to the string form, and config may be a string.
TEST(FrameworkConfig, ReadsEntriesWithDefaultsInFileOrder) {
    ScratchDir dir;
    auto config = load_text(dir, R"(
title = "ignored"
[[app_plugin]]
name = "grain_growth"
Name = "ignored key"

[[app_plugin]]
name = " grain_growth"
source = "external"
category = "SOLVER"
[app_plugin.config]
b = 1
a = -2
c = 2.5

[[app_plugin]]
name = "text_config"
source = { external = {} }
config = "a string"
)");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    const auto& e = config->app_plugin;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].name, "grain_growth");
    EXPECT_EQ(e[0].source, PluginSource::Builtin);
    EXPECT_FALSE(e[0].category.has_value());
    EXPECT_TRUE(e[0].config.is_null());

    EXPECT_EQ(e[1].name, " grain_growth");  // not trimmed, and different from the first
    EXPECT_EQ(e[1].source, PluginSource::External);
    EXPECT_EQ(e[1].category, "SOLVER");
    ASSERT_NE(e[1].config.as_object(), nullptr);
    std::string keys;
    for (const auto& [k, v] : *e[1].config.as_object()) keys += k;
    // The config table was written b, a, c but iterates as "abc", so its keys come back sorted.
    EXPECT_EQ(keys, "abc");
    EXPECT_EQ(e[1].config.get("a")->as_i64(), -2);
    // Non-negative integers read back as u64 and negative ones as i64.
    EXPECT_EQ(e[1].config.get("b")->as_u64(), 1u);

    EXPECT_EQ(e[2].source, PluginSource::External);
    ASSERT_NE(e[2].config.as_str(), nullptr);
    EXPECT_EQ(*e[2].config.as_str(), "a string");

    EXPECT_STREQ(source_name(PluginSource::Builtin), "Builtin");
    EXPECT_STREQ(source_name(PluginSource::External), "External");
}

// A file that would run nothing is refused, naming the file, and a top-level key close to
// `app_plugin` is named with it.
TEST(FrameworkConfig, FilesWithoutEntriesAreRefused) {
    ScratchDir dir;
    struct Case { const char* toml; const char* tail; };
    // Empty text, a byte-order mark with a comment, an empty array and unrelated tables all lack
    // entries. Each near-miss top-level key adds its own "; " clause with its line number.
    const Case cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF# with a byte-order mark\n", ""},
        {"app_plugin = []\n", ""},
        {"[other]\napp = 1\n", ""},
        {"[[app_plugins]]\nname = \"a\"\n", "; unknown key 'app_plugins', line 1 (did you mean 'app_plugin'?)"},
        {"title = 1\n[[App_plugin]]\nname = \"a\"\n[[app-plugin]]\nname = \"b\"\n",
         "; unknown key 'App_plugin', line 2 (did you mean 'app_plugin'?)"
         "; unknown key 'app-plugin', line 4 (did you mean 'app_plugin'?)"},
    };
    for (const Case& c : cases) {
        auto config = load_text(dir, c.toml);
        ASSERT_FALSE(config.has_value()) << c.toml;
        const auto* v = config.error().get_if<Error::ConfigValidation>();
        ASSERT_NE(v, nullptr) << c.toml;
        // The error names the full path of the file, not a fixed label.
        EXPECT_EQ(v->file, (dir.path() / "framework.toml").string());
        EXPECT_EQ(v->message, std::string("No [[app_plugin]] entry, so nothing is run") + c.tail) << c.toml;
    }
}

// Positional arrays are read as name, source, category and config. A fifth element is ignored, and
// a lone name gets the defaults.
TEST(FrameworkConfig, OtherForms) {
    ScratchDir dir;
    // An array of inline tables, and entries written as arrays by position.
    auto config = load_text(dir, R"(app_plugin = [{ name = "a" }, ["b", "external", "utility", { k = 1 }, "extra"], ["c"]])");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    ASSERT_EQ(config->app_plugin.size(), 3u);
    EXPECT_EQ(config->app_plugin[1].source, PluginSource::External);
    EXPECT_EQ(config->app_plugin[1].category, "utility");
    EXPECT_EQ(config->app_plugin[1].config.get("k")->as_u64(), 1u);
    EXPECT_EQ(config->app_plugin[2].source, PluginSource::Builtin);
}

// Reading errors: ConfigParse whose message begins with "Failed to parse TOML: " and the reader's
// message, followed by the position.
TEST(FrameworkConfig, ReadingErrors) {
    struct Case { const char* toml; const char* message; };
    // Source takes a string or a one-key table whose value is an empty table. The array-of-tables
    // form of that value must be empty. Positional entries report the four expected elements.
    const Case cases[] = {
        {"app_plugin = 5", "invalid type: integer `5`, expected a sequence"},
        {"[app_plugin]\nname = \"x\"", "invalid type: map, expected a sequence"},
        {"app_plugin = [5]", "invalid type: integer `5`, expected struct AppPluginConfig"},
        {"app_plugin = [\"x\"]", "invalid type: string \"x\", expected struct AppPluginConfig"},
        {"app_plugin = [1979-05-27]", "missing field `name`"},
        {"app_plugin = [[]]", "invalid length 0, expected struct AppPluginConfig with 4 elements"},
        {"[[app_plugin]]\nsource = \"builtin\"", "missing field `name`"},
        {"[[app_plugin]]\nName = \"x\"", "missing field `name`"},
        {"[[app_plugin]]\nname = 5", "invalid type: integer `5`, expected a string"},
        {"[[app_plugin]]\nname = \"x\"\ncategory = 10.0", "invalid type: floating point `10.0`, expected a string"},
        {"[[app_plugin]]\nname = \"x\"\ncategory = true", "invalid type: boolean `true`, expected a string"},
        {"[[app_plugin]]\nname = [\"x\"]", "invalid type: sequence, expected a string"},
        {"[[app_plugin]]\nname = \"x\"\nsource = \"Builtin\"", "unknown variant `Builtin`, expected `builtin` or `external`"},
        {"[[app_plugin]]\nname = \"x\"\nsource = 3", "wanted string or table"},
        {"[[app_plugin]]\nname = \"x\"\nsource = [\"builtin\"]", "wanted string or table"},
        {"[[app_plugin]]\nname = \"x\"\nsource = {}", "wanted exactly 1 element, found 0 elements"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { builtin = {}, external = {} }",
         "wanted exactly 1 element, more than 1 element"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { Builtin = {} }", "unknown variant `Builtin`, expected `builtin` or `external`"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { external = 1 }", "expected table, found integer"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { external = \"\" }", "expected table, found string"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { external = [1] }", "expected empty table"},
        {"[[app_plugin]]\nname = \"x\"\nsource = { external = { a = 1 } }", "expected empty table"},
        {"[[app_plugin]]\nname = \"x\"\n[[app_plugin.source.external]]\na = 1", "expected empty array"},
        // The first failure in document order wins, although the parser sorts keys.
        {"[[app_plugin]]\nsource = \"nope\"\nname = 5", "unknown variant `nope`, expected `builtin` or `external`"},
        {"[[app_plugin]]\nname = \"x\" x", ""},  // a syntax error of the TOML reader
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        auto config = load_text(dir, c.toml);
        ASSERT_FALSE(config.has_value()) << c.toml;
        const auto* parse = config.error().get_if<Error::ConfigParse>();
        ASSERT_NE(parse, nullptr) << c.toml << " -> " << config.error().to_string();
        EXPECT_EQ(parse->file, (dir.path() / "framework.toml").string());
        const std::string expected = std::string("Failed to parse TOML: ") + c.message;
        // Only the prefix is compared, because the message continues with a position report.
        EXPECT_EQ(parse->message.substr(0, expected.size()), expected) << c.toml;
        // Every reading error, including the reader's own syntax error, must carry a line
        // position.
        EXPECT_NE(parse->message.find("line"), std::string::npos) << parse->message;
    }
}

TEST(FrameworkConfig, ErrorReportPointsAtTheOffendingLine) {
    ScratchDir dir;
    auto config = load_text(dir, "[[app_plugin]]\nname = \"x\"\nsource = \"Builtin\"\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().to_string(),
              "Configuration parse error in " + (dir.path() / "framework.toml").string() +
                  ": Failed to parse TOML: unknown variant `Builtin`, expected `builtin` or `external`\n"
                  " --> line 3, column 10\n"
                  "  |\n"
                  "3 | source = \"Builtin\"\n"
                  "  |          ^^^^^^^^^");
}

// Validation stops at the first fault and reports the file as "config", not by path. Names
// consisting only of whitespace count as empty, and categories are not trimmed.
TEST(FrameworkConfig, ValidationInFileOrder) {
    struct Case { const char* toml; const char* message; };
    const Case cases[] = {
        {"[[app_plugin]]\nname = \"sim\"\n[[app_plugin]]\nname = \"sim\"", "Duplicate plugin name: sim"},
        {"[[app_plugin]]\nname = \"\"", "Plugin name cannot be empty"},
        {"[[app_plugin]]\nname = \"   \"", "Plugin name cannot be empty"},
        {"[[app_plugin]]\nname = \"\\t\\u3000\\n\"", "Plugin name cannot be empty"},
        {"[[app_plugin]]\nname = \"sim\"\ncategory = \"solvers\"",
         "Invalid category 'solvers' for plugin 'sim'. Must be one of: solver, property, utility, uncategorized"},
        {"[[app_plugin]]\nname = \"sim\"\ncategory = \" solver\"",
         "Invalid category ' solver' for plugin 'sim'. Must be one of: solver, property, utility, uncategorized"},
        // All tests of one entry come before the next entry.
        {"[[app_plugin]]\nname = \"a\"\ncategory = \"x\"\n[[app_plugin]]\nname = \"a\"",
         "Invalid category 'x' for plugin 'a'. Must be one of: solver, property, utility, uncategorized"},
        {"[[app_plugin]]\nname = \"a\"\n[[app_plugin]]\nname = \"a\"\ncategory = \"x\"", "Duplicate plugin name: a"},
        // The empty-name test comes before the category test.
        {"[[app_plugin]]\nname = \"\"\ncategory = \"x\"", "Plugin name cannot be empty"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        auto config = load_text(dir, c.toml);
        ASSERT_FALSE(config.has_value()) << c.toml;
        EXPECT_EQ(config.error().to_string(), std::string("Configuration validation error in config: ") + c.message)
            << c.toml;
    }
}

TEST(FrameworkConfig, UnreadableFilesAreIoErrors) {
    ScratchDir dir;
    // The message names the path tried: as given, and from the working directory when relative.
    auto missing = load_framework_config(dir.path() / "nope.toml");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "IO error: " + (dir.path() / "nope.toml").string() + ": No such file or directory");
    auto relative = load_framework_config("sub/nope.toml");
    ASSERT_FALSE(relative.has_value());
    // A relative path is shown as given, with its resolution against the working directory in
    // parentheses.
    EXPECT_EQ(relative.error().to_string(), "IO error: sub/nope.toml (" +
                                                (std::filesystem::current_path() / "sub/nope.toml").string() +
                                                "): No such file or directory");

    // "[[app_plugin]]" in UTF-16 LE with a byte-order mark.
    std::string utf16 = "\xFF\xFE";
    // Each ASCII character followed by a zero byte gives its UTF-16 little-endian form. The file
    // is refused as invalid UTF-8 instead of being decoded.
    for (char c : std::string("[[app_plugin]]\n")) utf16 += std::string{c, '\0'};
    auto wide = load_framework_config(dir.write("wide.toml", utf16));
    ASSERT_FALSE(wide.has_value());
    EXPECT_EQ(wide.error().to_string(), "IO error: " + (dir.path() / "wide.toml").string() + ": stream did not contain valid UTF-8");

    auto directory = load_framework_config(dir.path());
    ASSERT_FALSE(directory.has_value());
    // Only the error class is checked for a directory; its message text is not pinned.
    EXPECT_TRUE(directory.error().is<Error::Io>());
}

// Each warning is prefixed with the path and gives the dotted key, its line and, for a near miss,
// a suggestion. Contents of an entry's config table are never warned about.
TEST(FrameworkConfig, KeysNothingReadsBecomeWarnings) {
    ScratchDir dir;
    struct Case {
        const char* toml;
        std::vector<std::string> warnings;  // after "{path}: "
    };
    const Case cases[] = {
        {"[[app_plugin]]\nname = \"a\"\nsource = \"builtin\"\n[app_plugin.config]\nanything = 1\n", {}},
        {"[[app_plugin]]\nname = \"a\"\nsorce = \"external\"\n",
         {"unknown key 'app_plugin.sorce', line 3 (did you mean 'source'?)"}},
        {"[[app_plugins]]\nname = \"a\"\n[[app_plugin]]\nname = \"b\"\n",
         {"unknown key 'app_plugins', line 1 (did you mean 'app_plugin'?)"}},
        {"title = 1\n[[app_plugin]]\nname = \"a\"\n[[app_plugin]]\nname = \"b\"\ncatgory = \"solver\"\n",
         {"unknown key 'title', line 1", "unknown key 'app_plugin.catgory', line 6 (did you mean 'category'?)"}},
        // A file that also holds the configuration of an entry naming it: its other top-level keys are
        // that solver's.
        {"[grid]\nnx = 4\n[[app_plugin]]\nname = \"a\"\nconfig = { config_file = \"keys.toml\" }\nsorce = 1\n",
         {"unknown key 'app_plugin.sorce', line 6 (did you mean 'source'?)"}},
        // An entry naming a file that cannot be found fails to load; the keys may be its solver's, which
        // reports them once its file is found.
        {"[grid]\nnx = 4\n[[app_plugin]]\nname = \"a\"\nconfig = { config_file = \"elsewhere/keys.toml\" }\n", {}},
        // A file that is found and is another: the keys here are nobody's.
        {"[grid]\nnx = 4\n[[app_plugin]]\nname = \"a\"\nconfig = { config_file = \"other.toml\" }\n",
         {"unknown key 'grid', line 1"}},
    };
    // other.toml exists, empty, so the last row's config_file names a file that is found and
    // differs from the file being loaded.
    dir.write("other.toml", "");
    for (const Case& c : cases) {
        const auto path = dir.write("keys.toml", c.toml);
        auto config = load_framework_config(path);
        ASSERT_TRUE(config.has_value()) << c.toml;
        std::vector<std::string> expected;
        for (const std::string& w : c.warnings) expected.push_back(path.string() + ": " + w);
        EXPECT_EQ(config->warnings, expected) << c.toml;
    }
}

// Matching lower-cases the whole string and then needs an exact category name, so surrounding
// spaces, plurals and an empty string all fail.
TEST(PluginCategoryParsing, FullLowerCasingThenExactMatch) {
    struct Case { const char* text; std::optional<PluginCategory> category; };
    const Case cases[] = {
        {"solver", PluginCategory::Solver},
        {"Solver", PluginCategory::Solver},
        {"SOLVER", PluginCategory::Solver},
        {"PrOpErTy", PluginCategory::Property},
        {"UTILITY", PluginCategory::Utility},
        {"Uncategorized", PluginCategory::Uncategorized},
        // Full lower-casing turns U+0130 into "i" and a combining dot, so this is no category.
        {"UT\xC4\xB0LITY", std::nullopt},
        {" solver", std::nullopt},
        {"solver ", std::nullopt},
        {"solvers", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_plugin_category(c.text), c.category) << c.text;
}

}  // namespace
}  // namespace tessalume::registry
