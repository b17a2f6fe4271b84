/*
 * Tests the SDK's public surface: how `ConfigValue` reads numbers and compares, the order `Object`
 * keys iterate in, the fixed texts of `Error::to_string`, and how FILETIME ticks format as UTC
 * timestamps. Each test builds its own values and shares no state.
 */
#include <gtest/gtest.h>

#include <tessalume/tessalume.hpp>

using tessalume::ConfigValue;
using tessalume::Error;

TEST(ConfigValueAccessors, NumberKindsFollowTheReadingRules) {
    EXPECT_EQ(ConfigValue::integer(64).as_f64(), 64.0);
    // A real never reads as unsigned, even when it holds a whole number.
    EXPECT_FALSE(ConfigValue::real(64.0).as_u64().has_value());
    EXPECT_FALSE(ConfigValue::integer(-1).as_u64().has_value());
    EXPECT_EQ(ConfigValue::integer(-1).as_i64(), -1);
    // A non-negative value reads as unsigned however it was built.
    EXPECT_EQ(ConfigValue::signed_int(5).as_u64(), 5u);
    // Equality compares the number held, not the constructor used.
    EXPECT_EQ(ConfigValue::signed_int(5), ConfigValue::unsigned_int(5));
    EXPECT_FALSE(ConfigValue::unsigned_int(UINT64_MAX).as_i64().has_value());
    // A NaN real is stored as null.
    EXPECT_TRUE(ConfigValue::real(std::numeric_limits<double>::quiet_NaN()).is_null());
    // `get` on a non-object yields nullptr rather than failing.
    EXPECT_EQ(ConfigValue(std::string("x")).get("x"), nullptr);
}

TEST(ConfigValueAccessors, ObjectKeysIterateInByteOrder) {
    ConfigValue::Object o;
    o["b"] = ConfigValue::integer(1);
    o["\xC3\xA9"] = ConfigValue::integer(2);
    o["a"] = ConfigValue::integer(3);
    o["B"] = ConfigValue::integer(4);
    std::string order;
    for (const auto& [k, v] : o) order += k + ",";
    // Keys sort by raw bytes: uppercase 'B' (0x42) before lowercase, and the multibyte key after
    // all ASCII.
    EXPECT_EQ(order, "B,a,b,\xC3\xA9,");
}

TEST(ErrorDisplay, FixedTexts) {
    struct Row { Error e; std::string text; };
    // Durations print in a unit that depends on their size (1500 ms as 1.5s, 12 ns as 12ns), and
    // the inner list given to `other` does not appear in its text.
    const Row rows[] = {
        {Error::MissingConfigKey{"p", "k"}, "Missing required configuration key: k for plugin p"},
        {Error::InvalidConfigValue{"p", "k", "m"}, "Invalid configuration value for k in plugin p: m"},
        {Error::Timeout{"p", 1500}, "Timeout in plugin p after 1500ms"},
        {Error::other("boom", {"inner"}), "Other error: boom"},
        {Error::PluginTimeout{std::chrono::milliseconds(1500), std::chrono::seconds(1)},
         "Plugin timeout after 1.5s (limit: 1s)"},
        {Error::PluginTimeout{std::chrono::microseconds(250), std::chrono::nanoseconds(12)},
         "Plugin timeout after 250\xC2\xB5s (limit: 12ns)"},
        {Error::SandboxViolation{"p", "op", "r"}, "Sandbox violation for plugin 'p': operation 'op' blocked: r"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.e.to_string(), r.text);
}

TEST(Timestamp, CalendarConversion) {
    // FILETIME counts 100 ns ticks, so one day is 86400 * 10^7 ticks.
    constexpr std::uint64_t epoch = 116444736000000000ull, day = 864000000000ull;
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(epoch), "1970-01-01T00:00:00Z");
    // A tick count before the Unix epoch formats as the epoch itself.
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(epoch + day), "1970-01-02T00:00:00Z");
    // 31 + 28 days in 1970 reach March 1.
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(epoch + 59 * day), "1970-03-01T00:00:00Z");
    // 2000-02-29T23:59:59.9999999Z: the fraction is dropped.
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(epoch + 11016 * day + 86399ull * 10000000ull + 9999999ull),
              "2000-02-29T23:59:59Z");
    // 1970 to 2100 is 47482 days, plus 59 more; 2100 is no leap year, so no February 29 precedes
    // this date.
    EXPECT_EQ(tessalume::format_timestamp_from_filetime(epoch + 47541 * day), "2100-03-01T00:00:00Z");
    // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters.
    EXPECT_EQ(tessalume::current_timestamp().size(), 20u);
}
