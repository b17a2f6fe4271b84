/*
 * Tests the text helpers behind plugin project scaffolding: the fixed config template, the
 * snake-to-camel conversion that builds a type name, and the rules for a project name and a type
 * stem's first character. It also checks the generated source, CMake and readme texts. Each table
 * runs every row and streams the input on failure, so one bad row doesn't hide the rest.
 */
#include "registry/cli/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessalume::cli {
namespace {

TEST(ConfigTemplate, SizeAndShape) {
    // Exact byte and newline counts, a final newline and no trailing spaces pin the template, so
    // any edit to it must update these numbers.
    EXPECT_EQ(kConfigTemplate.size(), 728u);
    EXPECT_EQ(std::count(kConfigTemplate.begin(), kConfigTemplate.end(), '\n'), 29);
    EXPECT_EQ(kConfigTemplate.back(), '\n');
    EXPECT_EQ(kConfigTemplate.find(" \n"), std::string_view::npos);
    EXPECT_EQ(kConfigTemplate.substr(0, 43), "# Tessalume Plugin Framework Configuration\n");
}

TEST(CamelCase, Cases) {
    struct Case { const char* in; const char* out; };
    // Underscores are dropped and the next character is uppercased, so runs of underscores and
    // leading or trailing ones vanish, and other letters keep their case (ABC_def gives ABCDef).
    // Uppercasing is full Unicode, so ß becomes SS and ŉ becomes ʼN, which lengthens the text.
    const Case cases[] = {
        {"heat_flux", "HeatFlux"}, {"my__x", "MyX"}, {"_a", "A"}, {"ABC_def", "ABCDef"},
        {"3d_model", "3dModel"}, {"", ""}, {"wärme_1", "Wärme1"}, {"ß_x", "SSX"},
        {"ärger_über", "ÄrgerÜber"}, {"a_", "A"}, {"___", ""}, {"ŉ", "ʼN"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_camel_case(c.in), c.out) << c.in;
}

TEST(PluginProjectName, Rule) {
    for (const char* ok : {"heat_flux", "wärme_1", "_", "7", "Ω", "x²", "Ⅻ", "日本"})
        EXPECT_TRUE(is_plugin_project_name(ok)) << ok;
    // Hyphen, space, dot, slash, tab and a lone 0xFF byte (not valid UTF-8) are refused.
    for (const char* bad : {"heat-flux", "heat flux", "a.b", "a/b", "..", "a\xff", "tab\t"})
        EXPECT_FALSE(is_plugin_project_name(bad)) << bad;
}

TEST(PluginProjectName, TypeStemBeginsAnIdentifier) {
    // XID_Start: letters of any script and letter numbers; not digits, other numbers or marks.
    for (const char* ok : {"", "HeatFlux", "Wärme1", "Ω", "Ⅻ", "ʼN", "日本", "X²"})
        EXPECT_TRUE(begins_an_identifier(ok)) << ok;
    // A leading digit of any script, a superscript digit or a mark is refused, while the empty
    // string passes.
    for (const char* bad : {"9lives", "7", "\xD9\xA3" /* Arabic-Indic three */, "²x", "\xE0\xA4\x81" "a" /* a mark */})
        EXPECT_FALSE(begins_an_identifier(bad)) << bad;
}

TEST(PluginProjectName, FirstStemCharacterAsWritten) {
    struct Case { const char* in; const char* out; };
    // Leading underscores are skipped and the character comes back unchanged, not uppercased; only
    // underscores, or nothing, give an empty string.
    const Case cases[] = {{"_9lives", "9"}, {"ß_x", "ß"}, {"__wärme", "w"}, {"_\xD9\xA3", "\xD9\xA3"}, {"___", ""}, {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(first_stem_character(c.in), c.out) << c.in;
}

TEST(PluginProject, TemplatesCarryNameAndType) {
    const std::string src = plugin_source("heat_flux", "HeatFlux");
    EXPECT_NE(src.find("class HeatFluxPlugin : public AppPlugin {"), std::string::npos);
    EXPECT_NE(src.find("        return \"heat_flux\";\n"), std::string::npos);
    EXPECT_NE(src.find("TESSALUME_EXPORT AppPlugin* create_app_plugin() {\n    return new HeatFluxPlugin();"),
              std::string::npos);
    EXPECT_NE(src.find("\"rust_version\\\":\\\"1.92.0\\\""), std::string::npos);
    // No brace placeholder may survive substitution in the generated source.
    EXPECT_EQ(src.find("{NAME}"), std::string::npos);
    EXPECT_EQ(src.find("{TYPE}"), std::string::npos);

    const std::string cm = plugin_cmake_lists("wärme_1", "Wärme1", std::nullopt);
    EXPECT_NE(cm.find("set(PLUGIN_NAME \"wärme_1\")\n"), std::string::npos);
    EXPECT_NE(cm.find("OUTPUT_NAME \"${PLUGIN_NAME}\""), std::string::npos);
    EXPECT_NE(cm.find("add_library(plugin MODULE src/lib.cpp)"), std::string::npos);

    // The package is looked for first where it was given, the path taken as it is.
    struct Hint { std::optional<std::filesystem::path> prefix; const char* line; };
    // The prefix is wrapped in a CMake bracket argument. When it contains ]] or ]=], the bracket
    // grows to [==[ ... ]==] so no text in the path can close it early.
    const Hint hints[] = {
        {std::nullopt, "find_package(tessalume REQUIRED)\n"},
        {"/opt/tl", "find_package(tessalume REQUIRED HINTS [[/opt/tl]])\n"},
        {"/a b/${x}\"q\"", "find_package(tessalume REQUIRED HINTS [[/a b/${x}\"q\"]])\n"},
        {"/x]]/y]=]", "find_package(tessalume REQUIRED HINTS [==[/x]]/y]=]]==])\n"},
    };
    for (const Hint& h : hints) EXPECT_NE(plugin_cmake_lists("p", "P", h.prefix).find(h.line), std::string::npos) << h.line;

    const std::string readme = plugin_readme("heat_flux", "HeatFlux");
    EXPECT_EQ(readme.substr(0, 20), "# heat_flux Plugin\n\n");
    EXPECT_NE(readme.find("[[app_plugin]]\nname = \"heat_flux\"\nsource = \"external\"\n"), std::string::npos);
}

}  // namespace
}  // namespace tessalume::cli
