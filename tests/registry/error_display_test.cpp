/*
 * Pins the text each Error variant renders, the duration formatter used by timeout messages, and
 * which variants carry a cause string. The variant table and the rendered strings are checked in
 * declaration order.
 */
#include <gtest/gtest.h>

#include "tessalume/error.hpp"

namespace tessalume {
namespace {

TEST(ErrorDisplay, EveryVariantInOrder) {
    using namespace std::chrono_literals;
    struct Row { Error error; const char* text; };
    const Row rows[] = {
        {Error::ConfigParse{"f.toml", "m"}, "Configuration parse error in f.toml: m"},
        {Error::ConfigValidation{"config", "m"}, "Configuration validation error in config: m"},
        {Error::MissingConfig{"x"}, "Missing configuration file: x"},
        {Error::MissingConfigKey{"p", "k"}, "Missing required configuration key: k for plugin p"},
        {Error::InvalidConfigValue{"p", "k", "m"}, "Invalid configuration value for k in plugin p: m"},
        {Error::PluginLoad{"p", "m"}, "Plugin load error in p: m"},
        {Error::PluginNotFound{"p"}, "Plugin not found: p"},
        {Error::VersionMismatch{"p", "1", "2"}, "Plugin version mismatch for p: expected 1, found 2"},
        {Error::AbiMismatch{"p", "m"}, "Plugin ABI mismatch for p: m"},
        {Error::LibraryLoading{"l", "i"}, "Library loading error for l: i"},
        {Error::SymbolNotFound{"l", "s"}, "Symbol resolution error in l: s"},
        {Error::DuplicatePlugin{"p"}, "Duplicate plugin name: p"},
        {Error::PluginExecution{"p", "m"}, "Plugin execution error in p: m"},
        {Error::PluginPanic{"p", "m"}, "Plugin panic in p: m"},
        {Error::PropertyEval{"p", "m"}, "Property evaluation error in p: m"},
        {Error::Timeout{"p", 1500}, "Timeout in plugin p after 1500ms"},
        {Error::SecurityViolation{"p", "r"}, "Security violation for plugin 'p': r"},
        {Error::SandboxViolation{"p", "o", "r"}, "Sandbox violation for plugin 'p': operation 'o' blocked: r"},
        {Error::PluginTimeout{2s, 1500ms}, "Plugin timeout after 2s (limit: 1.5s)"},
        {Error::Io{"No such file or directory"}, "IO error: No such file or directory"},
        {Error::Serialization{"bad"}, "TOML serialization error: bad"},
        {Error::JsonSerialization{"bad"}, "JSON serialization error: bad"},
        {Error::LibraryLoader{"bad"}, "Library loading error: bad"},
        {Error::other("outer", {"inner"}), "Other error: outer"},
    };
    // Ties the table to the variant count: adding a variant stops compilation until a row is
    // added. The loop below also requires rows to follow variant index order.
    static_assert(std::variant_size_v<Error::Variant> == 24);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].error.index(), i);
        EXPECT_EQ(rows[i].error.to_string(), rows[i].text);
    }
}

// format_duration picks the largest unit whose value is at least one and keeps every significant
// fractional digit without trailing zeros. For example, 1'234'567 ns becomes 1.234567ms and
// 90'000'000'000 ns becomes 90s.
TEST(ErrorDisplay, DurationUnits) {
    using std::chrono::nanoseconds;
    struct Row { nanoseconds d; const char* text; };
    const Row rows[] = {
        {nanoseconds(0), "0ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1'500), "1.5\xC2\xB5s"},
        {nanoseconds(1'000'000), "1ms"},
        {nanoseconds(1'234'567), "1.234567ms"},
        {nanoseconds(999'999'999), "999.999999ms"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {nanoseconds(90'000'000'000), "90s"},
    };
    for (const Row& r : rows) EXPECT_EQ(Error::format_duration(r.d), r.text);
}

// Io reports its message as the cause. other reports its outer message, not the inner list.
// PluginLoad has no cause.
TEST(ErrorCause, OnlyWrappingVariantsCarryOne) {
    EXPECT_EQ(Error(Error::Io{"disk"}).cause(), "disk");
    EXPECT_EQ(Error::other("outer", {"inner"}).cause(), "outer");
    EXPECT_FALSE(Error(Error::PluginLoad{"p", "m"}).cause().has_value());
}

}  // namespace
}  // namespace tessalume
