/*
 * Exercises the registry's plugin-compatibility layer: FrameworkAbi::check_compatibility applied
 * to PluginMetadata, the JSON readers that build that metadata, and the semver parsing, ordering
 * and requirement matching behind the version rules. Every expectation compares exact message
 * text, so any rewording in the checked code has to be repeated here. A report lists its faults in
 * a fixed rule order: plugin version range, framework requirement, ABI version, then Rust version.
 * Most tests are tables looped over, with the offending input streamed into the failure message so
 * a broken row can be identified.
 */
#include <gtest/gtest.h>

#include "registry/abi.hpp"
#include "registry/semver.hpp"

namespace tessalume::registry {
namespace {

// Every compatibility test checks against this one ABI record, whose constants are pinned by the
// Constants test below.
FrameworkAbi framework() {
    auto abi = FrameworkAbi::create();
    EXPECT_TRUE(abi.has_value());
    return *abi;
}

// Fields are positioned as version, framework requirement, ABI version and Rust version. With the
// default "0.1.0" every field satisfies the framework constants, so changing only the version
// isolates the range rule.
PluginMetadata complete(std::string version = "0.1.0") {
    return PluginMetadata{std::move(version), "^0.1.0", "1", "1.92.0"};
}

// min_version and max_version bound a half-open range [0.1.0, 0.2.0), so 0.2.0 itself is outside
// it, as the next test shows.
TEST(FrameworkAbiRecord, Constants) {
    const FrameworkAbi abi = framework();
    EXPECT_EQ(abi.abi_version, "1");
    EXPECT_EQ(abi.framework_version.to_string(), "0.1.0");
    EXPECT_EQ(abi.min_version.to_string(), "0.1.0");
    EXPECT_EQ(abi.max_version.to_string(), "0.2.0");
}

TEST(CompatibilityCheck, TemplateValuesAreCompatible) {
    const auto report = framework().check_compatibility(complete());
    EXPECT_TRUE(report.compatible);
    EXPECT_TRUE(report.messages.empty());
    // A compatible report carries no messages, and format_report then yields a single line naming
    // the framework version.
    EXPECT_EQ(FrameworkAbi::format_report(report), "\xE2\x9C\x93 Plugin is compatible with framework 0.1.0");
}

// Default metadata leaves all four fields absent, yet only the ABI and Rust versions report it. A
// missing version or framework requirement is skipped rather than treated as a fault. Failures are
// formatted as a header line followed by one "  - " line per message.
TEST(CompatibilityCheck, CollectsEveryFaultInRuleOrder) {
    const FrameworkAbi abi = framework();
    const auto none = abi.check_compatibility(PluginMetadata{});
    EXPECT_FALSE(none.compatible);
    EXPECT_EQ(FrameworkAbi::format_report(none),
              "\xE2\x9C\x97 Plugin is NOT compatible:\n"
              "  - Plugin does not declare an ABI version\n"
              "  - Plugin does not declare its Rust version");

    // Every rule fails at once: 0.2.0 sits on the exclusive upper bound, "^0.2" excludes 0.1.0,
    // ABI "2" differs from "1", and Rust 1.91.0 differs from 1.92.0. The four messages still come
    // out in rule order.
    const auto wrong = abi.check_compatibility(PluginMetadata{"0.2.0", "^0.2", "2", "1.91.0"});
    EXPECT_EQ(wrong.messages, (std::vector<std::string>{
                                  "Plugin version 0.2.0 is outside compatible range [0.1.0, 0.2.0)",
                                  "Plugin requires framework version '^0.2', but current version is 0.1.0",
                                  "Plugin ABI version '2' does not match framework ABI version '1'",
                                  "Plugin was built with Rust version 1.91.0, but framework requires 1.92.0",
                              }));
}

TEST(CompatibilityCheck, SingleRuleFaults) {
    struct Case { PluginMetadata metadata; std::vector<std::string> messages; };
    // Each row differs from complete() in one field. 0.1.99 is inside the range, and "+build" does
    // not affect precedence, so it equals 0.1.0. 0.1.0-alpha ranks below the 0.1.0 lower bound.
    // Parse failures are prefixed "Invalid plugin version: " followed by the semver parser's text.
    // ABI versions must match as exact strings, so "1.0" and " 1" fail. "1.92" is not accepted as
    // 1.92.0, and absent version and requirement pass.
    const Case cases[] = {
        {complete("0.1.99"), {}},
        {complete("0.2.0-alpha"), {}},  // a pre-release ranks below its release
        {complete("0.1.0+build"), {}},
        {complete("0.1.0-alpha"), {"Plugin version 0.1.0-alpha is outside compatible range [0.1.0, 0.2.0)"}},
        {complete("1.0.0"), {"Plugin version 1.0.0 is outside compatible range [0.1.0, 0.2.0)"}},
        {complete("0.0.9"), {"Plugin version 0.0.9 is outside compatible range [0.1.0, 0.2.0)"}},
        {complete("0.1"), {"Invalid plugin version: unexpected end of input while parsing minor version number"}},
        {complete("01.0.0"), {"Invalid plugin version: invalid leading zero in major version number"}},
        {complete(""), {"Invalid plugin version: empty string, expected a semantic version"}},
        {PluginMetadata{"0.1.0", "^0.1.0 x", "1", "1.92.0"},
         {"Invalid framework requirement: expected comma after patch version number, found 'x'"}},
        {PluginMetadata{"0.1.0", "*", "1", "1.92.0"}, {}},
        {PluginMetadata{"0.1.0", "^0.1.0", "1.0", "1.92.0"},
         {"Plugin ABI version '1.0' does not match framework ABI version '1'"}},
        {PluginMetadata{"0.1.0", "^0.1.0", " 1", "1.92.0"},
         {"Plugin ABI version ' 1' does not match framework ABI version '1'"}},
        {PluginMetadata{"0.1.0", "^0.1.0", "1", "1.92"},
         {"Plugin was built with Rust version 1.92, but framework requires 1.92.0"}},
        {PluginMetadata{std::nullopt, std::nullopt, "1", "1.92.0"}, {}},
    };
    const FrameworkAbi abi = framework();
    for (const Case& c : cases) {
        const auto report = abi.check_compatibility(c.metadata);
        // An absent version labels the failure "-".
        EXPECT_EQ(report.messages, c.messages) << c.metadata.version.value_or("-");
        // The compatible flag must agree exactly with whether any message was produced.
        EXPECT_EQ(report.compatible, c.messages.empty());
    }
}

// metadata_from_json keeps only string-valued members of an object, so the integer abi_version
// stays absent. A non-object value such as an array yields metadata with every field absent.
TEST(PluginMetadataJson, ReadsOnlyStringMembersOfAnObject) {
    ConfigValue::Object o;
    o["version"] = "0.1.0";
    o["abi_version"] = ConfigValue::unsigned_int(1);  // not a string: absent
    o["other"] = "ignored";
    const PluginMetadata m = metadata_from_json(ConfigValue(o));
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_FALSE(m.abi_version.has_value());
    EXPECT_FALSE(m.framework_requirement.has_value());
    const PluginMetadata none = metadata_from_json(ConfigValue(ConfigValue::Array{ConfigValue("0.1.0")}));
    EXPECT_FALSE(none.version.has_value());

    const PluginMetadata parsed = parse_plugin_metadata(
        R"({"version":"0.1.0","framework_requirement":"^0.1.0","abi_version":"1","rust_version":"1.92.0"})");
    EXPECT_EQ(parsed.rust_version, "1.92.0");
    EXPECT_EQ(parsed.framework_requirement, "^0.1.0");
    // The inputs are empty text, trailing text after an object, a truncated object, an array and
    // null. Each yields all-absent metadata rather than an error.
    for (const char* bad : {"", "{} x", "{\"version\":", "[1,2]", "null"}) {
        const PluginMetadata m2 = parse_plugin_metadata(bad);
        EXPECT_FALSE(m2.version || m2.framework_requirement || m2.abi_version || m2.rust_version) << bad;
    }
}

// parse_version names the component being read: major, minor or patch number, pre-release
// identifier or build metadata. Running out of input or meeting a wrong character reads "while
// parsing" a component. A character following a complete component reads "after" it.
TEST(SemverParse, FaultDescriptions) {
    struct Case { const char* text; const char* fault; };
    const Case cases[] = {
        {"", "empty string, expected a semantic version"},
        {"1", "unexpected end of input while parsing major version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"a.2.3", "unexpected character 'a' while parsing major version number"},
        {"1.b.3", "unexpected character 'b' while parsing minor version number"},
        {"1x", "unexpected character 'x' after major version number"},
        {"1.2.3x", "unexpected character 'x' after patch version number"},
        {"1.2.3-a$", "unexpected character '$' after pre-release identifier"},
        {"1.2.3+b ", "unexpected character ' ' after build metadata"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.\xC3\xA9", "unexpected character '\xC3\xA9' while parsing patch version number"},
        {"00.1.0", "invalid leading zero in major version number"},
        {"1.01.0", "invalid leading zero in minor version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"18446744073709551616.0.0",
         "value of major version number exceeds the largest unsigned 64-bit value"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
    };
    for (const Case& c : cases) {
        auto v = semver::parse_version(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error(), c.fault) << c.text;
    }
    // The explicit length of 6 keeps the trailing NUL byte in the input. The message shows it
    // escaped as backslash and zero.
    auto nul = semver::parse_version(std::string_view("1.2.3\0", 6));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error(), "unexpected character '\\0' after patch version number");

    // UINT64_MAX is the largest major accepted; one more overflows, as in the table above. Build
    // metadata keeps the leading zeros of "001", which a pre-release identifier may not have, and
    // to_string reproduces the text unchanged.
    auto max = semver::parse_version("18446744073709551615.0.0-rc.1+001.x");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->major, UINT64_MAX);
    EXPECT_EQ(max->to_string(), "18446744073709551615.0.0-rc.1+001.x");
}

// compare_precedence returns a negative, zero or positive value. Each neighbouring pair is checked
// in both directions. For example, beta.2 ranks below beta.11 because numeric identifiers compare
// as numbers, not text.
TEST(SemverOrder, PrecedenceAndFullOrdering) {
    // Ascending by precedence (the examples of the semantic-versioning rules).
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = *semver::parse_version(ascending[i]);
        const auto b = *semver::parse_version(ascending[i + 1]);
        EXPECT_LT(semver::compare_precedence(a, b), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(semver::compare_precedence(b, a), 0);
    }
    const auto plain = *semver::parse_version("1.0.0");
    const auto build = *semver::parse_version("1.0.0+b");
    // Precedence ignores build metadata, so these tie. compare_full breaks the tie and places the
    // version without build metadata first.
    EXPECT_EQ(semver::compare_precedence(plain, build), 0);
    EXPECT_LT(semver::compare_full(plain, build), 0);  // absent build metadata ranks lowest
}

// Worked bounds: ^1.2.3 admits up to but excluding 2.0.0; ^0.2.3 stops before 0.3.0; ^0.0.3 admits
// only 0.0.3; ~1.2.3 stops before 1.3.0. "*", "x" and "X" are wildcards. Comma-separated
// comparators must all hold, and spaces around operators and commas are allowed. ^1.2.3-alpha
// admits 1.2.3 but not 1.2.4-alpha, because that pre-release belongs to a different release.
TEST(SemverRequirement, MatchesAgainstVersions) {
    struct Case { const char* req; const char* version; bool matches; };
    const Case cases[] = {
        {"^0.1.0", "0.1.0", true}, {"^0.1", "0.1.0", true}, {"0.1", "0.1.0", true}, {"~0.1", "0.1.0", true},
        {"=0.1.0", "0.1.0", true}, {">=0.1.0", "0.1.0", true}, {"*", "0.1.0", true},
        {">=0.1.0, <0.2.0", "0.1.0", true}, {" >= 0.1.0 ,<0.2.0 ", "0.1.5", true},
        {"^0.2.0", "0.1.0", false}, {">0.1.0", "0.1.0", false}, {"<0.1.0", "0.1.0", false},
        {"^1", "0.1.0", false}, {"=0.1.1", "0.1.0", false},
        {"^1.2.3", "1.9.0", true}, {"^1.2.3", "2.0.0", false}, {"^1.2.3", "1.2.2", false},
        {"^0.0.3", "0.0.4", false}, {"^0.0.3", "0.0.3", true}, {"^0.2.3", "0.2.9", true}, {"^0.2.3", "0.3.0", false},
        {"^1.2", "1.1.0", false}, {"^1.2", "1.5.0", true}, {"^0", "0.9.9", true},
        {"~1.2.3", "1.2.9", true}, {"~1.2.3", "1.3.0", false}, {"~1", "1.9.0", true},
        {"1.*", "1.9.0", true}, {"1.*", "2.0.0", false}, {"1.2.x", "1.2.7", true}, {"1.2.X", "1.3.0", false},
        {">1", "1.9.0", false}, {">1", "2.0.0", true}, {"<1.2", "1.1.9", true}, {"<1.2", "1.2.0", false},
        {"<=1.2.3", "1.2.3", true}, {"<=1.2.3", "1.2.4", false},
        // Pre-releases need a comparator naming the same release with a pre-release.
        {"*", "0.1.0-alpha", false}, {">=0.1.0", "0.2.0-alpha", false},
        {">=0.2.0-alpha", "0.2.0-beta", true}, {">=0.2.0-beta", "0.2.0-alpha", false},
        {"^1.2.3-alpha", "1.2.3", true}, {"^1.2.3-alpha", "1.2.4-alpha", false},
    };
    for (const Case& c : cases) {
        auto req = semver::parse_requirement(c.req);
        // The parser's error text is printed only when parsing a requirement that should be valid
        // fails.
        ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error();
        auto v = semver::parse_version(c.version);
        ASSERT_TRUE(v.has_value()) << c.version;
        EXPECT_EQ(req->matches(*v), c.matches) << c.req << " vs " << c.version;
    }
}

TEST(SemverRequirement, FaultDescriptions) {
    struct Case { std::string req; std::string fault; };
    std::string many;
    // Builds 40 comparators ">=1.0.0" joined by ", ", which the requirement parser refuses as too
    // many.
    for (int i = 0; i < 40; ++i) many += (i ? ", " : "") + std::string(">=1.0.0");
    // An empty requirement or a bare operator hits end of input while expecting a major number, as
    // does a trailing comma. Text after a comparator must follow a comma. After a comma, "x" is
    // read as a wildcard, and a wildcard must stand alone. A wildcard may be followed by neither
    // another number nor a pre-release.
    const Case cases[] = {
        {"", "unexpected end of input while parsing major version number"},
        {"^", "unexpected end of input while parsing major version number"},
        {"abc", "unexpected character 'a' while parsing major version number"},
        {"^01.0", "invalid leading zero in major version number"},
        {"1.2.3 x", "expected comma after patch version number, found 'x'"},
        {"1.2 3", "expected comma after minor version number, found '3'"},
        {"1.2.3-alpha beta", "expected comma after pre-release identifier, found 'b'"},
        {"*, >=1.0.0", "wildcard req (*) must be the only comparator in the version req"},
        {">=1.0.0, x", "wildcard req (x) must be the only comparator in the version req"},
        {"1.*.3", "unexpected character after wildcard in version req"},
        {"1.*-alpha", "unexpected character after wildcard in version req"},
        {">=1.0.0,", "unexpected end of input while parsing major version number"},
        {"99999999999999999999", "value of major version number exceeds the largest unsigned 64-bit value"},
        {many, "excessive number of version comparators"},
    };
    for (const Case& c : cases) {
        auto req = semver::parse_requirement(c.req);
        ASSERT_FALSE(req.has_value()) << c.req;
        EXPECT_EQ(req.error(), c.fault) << c.req;
    }
}

}  // namespace
}  // namespace tessalume::registry
