/*
 * Checks both JSON writers on one sample object: the compact form with no whitespace and the
 * pretty form indented by two spaces. Both emit keys in sorted order whatever the insertion order,
 * the 64-bit integer extremes exactly, whole reals with ".0", small reals in exponent form and
 * escaped strings.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/json_writer.hpp"

using tessalume::ConfigValue;
using namespace tessalume::core;

namespace {
// Keys go in out of order, and inner puts z before a, so the sorted expected text shows the output
// does not follow insertion order.
ConfigValue sample() {
    ConfigValue::Object inner;
    inner["z"] = ConfigValue::integer(-3);
    inner["a"] = ConfigValue::real(1.0);
    ConfigValue::Object o;
    o["name"] = ConfigValue("tab\there \"q\"");
    o["flags"] = ConfigValue(ConfigValue::Array{ConfigValue::boolean(true), ConfigValue(nullptr)});
    o["big"] = ConfigValue::unsigned_int(UINT64_MAX);
    o["min"] = ConfigValue::signed_int(INT64_MIN);
    o["nested"] = ConfigValue(inner);
    o["empty_a"] = ConfigValue(ConfigValue::Array{});
    o["empty_o"] = ConfigValue(ConfigValue::Object{});
    o["tiny"] = ConfigValue::real(1e-7);
    return ConfigValue(o);
}
}  // namespace

TEST(JsonWriter, CompactFormHasNoWhiteSpaceAndSortedKeys) {
    EXPECT_EQ(to_json(sample()),
              "{\"big\":18446744073709551615,\"empty_a\":[],\"empty_o\":{},\"flags\":[true,null],"
              "\"min\":-9223372036854775808,\"name\":\"tab\\there \\\"q\\\"\",\"nested\":{\"a\":1.0,\"z\":-3},"
              "\"tiny\":1e-7}");
    EXPECT_EQ(to_json(ConfigValue()), "null");
    // A whole real keeps its ".0", which keeps it apart from the integer 2.
    EXPECT_EQ(to_json(ConfigValue::real(2.0)), "2.0");
}

TEST(JsonWriter, PrettyFormIndentsByTwo) {
    EXPECT_EQ(to_json_pretty(sample()),
              "{\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"empty_a\": [],\n"
              "  \"empty_o\": {},\n"
              "  \"flags\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"min\": -9223372036854775808,\n"
              "  \"name\": \"tab\\there \\\"q\\\"\",\n"
              "  \"nested\": {\n"
              "    \"a\": 1.0,\n"
              "    \"z\": -3\n"
              "  },\n"
              "  \"tiny\": 1e-7\n"
              "}");
    // Empty containers print as [] or {} with no newline inside.
    EXPECT_EQ(to_json_pretty(ConfigValue(ConfigValue::Array{})), "[]");
}
