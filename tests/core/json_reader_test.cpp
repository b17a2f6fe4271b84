// Strict JSON reading: values, fault texts with line and column, nesting limit, damaged input.
#include <algorithm>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

namespace tc = tessalume::core;
using tessalume::ConfigValue;

namespace {

// Folds a parse into one comparable string: the error's full text with its position, or
// "<parsed>", so a row that expects a fault fails visibly when its input is accepted.
std::string fault(std::string_view text) {
    auto r = tc::parse_json(text);
    if (r) return "<parsed>";
    return r.error().to_string();
}

TEST(JsonReader, FaultTexts) {
    struct Row {
        std::string text, fault;
    };
    const Row rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[tru e]", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[1,}", "expected value at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
        {"\"\\uDC00\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 1"},
        {"[-123.5e999]", "number out of range at line 1 column 2"},
        {"{\"a\":\n  [1, 2 3]}", "expected `,` or `]` at line 2 column 9"},
    };
    for (const Row& row : rows) EXPECT_EQ(fault(row.text), row.fault) << "input: " << row.text;
}

// 127 levels parse and the 128th fails at column 128, the bracket that opens it; objects hit the
// same limit.
TEST(JsonReader, NestingLimit) {
    const auto nested = [](std::size_t n, char open, char close) {
        std::string s;
        // Each object level is written as {"k": so that every level opens one brace and gives it a
        // key, while arrays add one bracket.
        for (std::size_t i = 0; i < n; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
        s += "0";
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(tc::parse_json(nested(127, '[', ']')));
    EXPECT_EQ(fault(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(tc::parse_json(nested(127, '{', '}')));
    EXPECT_EQ(fault(nested(128, '{', '}')).substr(0, 24), "recursion limit exceeded");
    // Far deeper input is refused without exhausting the stack.
    EXPECT_EQ(fault(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, Values) {
    // The text mixes leading spaces, a tab, a trailing CRLF, a key "b" given twice and several
    // escapes, all of which must be accepted.
    auto v = tc::parse_json(
        " {\"version\": \"0.1.0\", \"b\": [1, -2, 2.5, -0, 1e-400, true, false, null],\t\"a\": {}, \"b\": \"last\\u00e9\\ud83d\\ude00\\/\\n\"}\r\n");
    ASSERT_TRUE(v) << v.error().to_string();
    const auto* o = v->as_object();
    ASSERT_TRUE(o);
    ASSERT_EQ(o->size(), 3u);
    EXPECT_EQ(o->begin()->first, "a");              // keys in byte order
    EXPECT_EQ(*v->get("b")->as_str(), "last\xC3\xA9\xF0\x9F\x98\x80/\n");  // a repeated key keeps its last value
    EXPECT_EQ(*v->get("version")->as_str(), "0.1.0");

    // Integers stay exact while they fit, up to UINT64_MAX unsigned and down to INT64_MIN signed;
    // one past either bound becomes a double.
    auto arr = tc::parse_json("[1, -2, 2.5, -0, 1e-400, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]");
    ASSERT_TRUE(arr);
    const auto& a = *arr->as_array();
    EXPECT_EQ(a[0].as_u64(), 1u);
    // -2 has only a signed form, so as_u64 gives nothing while as_i64 succeeds.
    EXPECT_EQ(a[1].as_u64(), std::nullopt);
    EXPECT_EQ(a[1].as_i64(), -2);
    // A number with a fraction has no integer form.
    EXPECT_EQ(a[2].as_u64(), std::nullopt);
    EXPECT_EQ(a[2].as_f64(), 2.5);
    // -0 reads back as a negative zero.
    EXPECT_TRUE(std::signbit(*a[3].as_f64()));
    // 1e-400 underflows to zero and is accepted, unlike 1e400, which the fault table refuses as
    // out of range.
    EXPECT_EQ(a[4].as_f64(), 0.0);
    EXPECT_EQ(a[5].as_u64(), UINT64_MAX);
    EXPECT_EQ(a[6].number_kind(), ConfigValue::NumberKind::Double);
    // 2^64 is exactly representable as a double, so the comparison is exact.
    EXPECT_EQ(a[6].as_f64(), 18446744073709551616.0);
    EXPECT_EQ(a[7].as_i64(), INT64_MIN);
    EXPECT_EQ(a[8].number_kind(), ConfigValue::NumberKind::Double);
}

TEST(JsonReader, DamagedTextsGiveErrorsNotCrashes) {
    const std::string good =
        "{\"version\": \"0.1.0\", \"framework_requirement\": \"^0.1.0\",\n"
        " \"list\": [1, -2.5e3, true, null, \"a\\u00e9\\n\", {\"x\": []}], \"abi_version\": \"1\"}";
    ASSERT_TRUE(tc::parse_json(good));
    // Every truncation of an object is incomplete.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // Cutting anywhere before the closing brace leaves the object open, so every prefix, the
        // empty one included, must fail.
        auto r = tc::parse_json(std::string_view(good).substr(0, n));
        ASSERT_FALSE(r) << "prefix of " << n << " bytes parsed";
        EXPECT_GE(r.error().line, 1u);
    }
    // Every single-byte corruption either parses or reports a fault; a stray byte that cannot
    // appear in JSON always reports one.
    const char replacements[] = {'\0', '"', '{', '}', '[', ']', ',', ':', '\\', 'x', '\x80', '\xff', '\n'};
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (char c : replacements) {
            std::string bad = good;
            bad[i] = c;
            auto r = tc::parse_json(bad);
            // The text holds only ASCII bytes, so a lone 0x80 or 0xff can never complete a UTF-8
            // sequence, whether inside a string or outside one.
            if (c == '\xff' || c == '\x80') {
                EXPECT_FALSE(r) << "corruption at " << i;
            }
            if (!r) {
                // The position lies within the text.
                const auto lines = 1 + static_cast<std::size_t>(std::count(bad.begin(), bad.end(), '\n'));
                EXPECT_LE(r.error().line, lines);
                EXPECT_LE(r.error().column, bad.size());
            }
        }
    }
}

}  // namespace
