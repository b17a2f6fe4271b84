/*
 * Checks the help and version utility plugins made by their factory functions. Each must report
 * its name, the Utility category and its description, and accept any configuration. It must also
 * print its fixed text once per call through both run() and run_mut().
 */
#include <string>

#include <gtest/gtest.h>

#include "registry/builtin/builtin.hpp"

namespace tessalume::builtin {
namespace {

using CV = ConfigValue;

// Discards every progress event, so run_mut can be called without adding any output beyond the
// plugin's own text.
struct NullReporter : ProgressReporter {
    void emit(const ProgressEvent&) const override {}
};

TEST(TextPlugins, IdentityConfigurationAndTexts) {
    struct Row {
        // A plain function pointer, so the table can hold the two factory functions directly.
        std::unique_ptr<AppPlugin> (*factory)();
        const char* name;
        const char* description;
        const char* text;
    };
    const Row rows[] = {
        {create_help_plugin, "help", "Displays help information for available commands",
         "Tessalume Plugin Framework - Help\n"
         "\n"
         "Available built-in plugins:\n"
         "  help         - Display this help message\n"
         "  version      - Show version information\n"
         "  log_analyzer - Analyze log files for ERROR lines\n"
         "\n"
         "Usage:\n"
         "  Plugins are configured in your TOML config file under [plugins]\n"
         "  Built-in plugins can be referenced by name\n"},
        {create_version_plugin, "version", "Displays version information",
         "Tessalume Plugin Framework v0.1.0\n"
         "Plugin Schema Version: 1.0\n"
         "Built-in plugins: help, version\n"},
    };
    // Any configuration is accepted, none at all included.
    const CV configs[] = {
        CV(),
        CV(CV::Object{}),
        CV(CV::Object{{"n", CV::integer(-3)}, {"nested", CV(CV::Object{{"x", CV::real(1.5)}})}}),
        CV(CV::Array{CV("a")}),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto plugin = row.factory();
        EXPECT_EQ(plugin->name(), row.name);
        EXPECT_EQ(plugin->category(), PluginCategory::Utility);
        EXPECT_EQ(plugin->description(), row.description);
        // Each of the four configurations, the null value included, must load without error.
        for (const CV& c : configs) EXPECT_TRUE(plugin->load_config(c).has_value());

        // Standard output is captured around both runs, so the expected output is the text twice,
        // once per call, in call order.
        testing::internal::CaptureStdout();
        const bool ran = plugin->run().has_value();
        const bool ran_mut = plugin->run_mut(NullReporter{}).has_value();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(ran_mut);
        EXPECT_EQ(out, std::string(row.text) + row.text);
    }
}

}  // namespace
}  // namespace tessalume::builtin
