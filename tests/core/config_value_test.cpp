// TOML values turned into ConfigValue, and the ConfigValue accessors.
#include <string>

#include <gtest/gtest.h>

#include "core/toml_value.hpp"

namespace tc = tessalume::core;
using tessalume::ConfigValue;

namespace {

// Parses the text and converts its root; a parse failure is reported with the parser's message,
// and a default ConfigValue is returned instead, so the calling test goes on and fails on its own
// checks.
ConfigValue convert(const std::string& text) {
    auto doc = tc::parse_toml_text(text);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message);
    return doc ? tc::toml_to_config_value(doc->root) : ConfigValue();
}

// An integer such as 64 answers all three accessors. A float such as 64.0 answers only as_f64,
// even when it is whole. A negative integer has no unsigned form. Negative zero keeps the Double
// kind.
TEST(ConfigValue, NumbersFromToml) {
    const ConfigValue v = convert("i = 64\nf = 64.0\nn = -1\nbig = 9223372036854775807\nneg0 = -0.0");
    EXPECT_EQ(v.get("i")->as_f64(), 64.0);
    EXPECT_EQ(v.get("i")->as_u64(), 64u);
    EXPECT_EQ(v.get("i")->as_i64(), 64);
    EXPECT_EQ(v.get("f")->as_u64(), std::nullopt);
    EXPECT_EQ(v.get("f")->as_i64(), std::nullopt);
    EXPECT_EQ(v.get("f")->as_f64(), 64.0);
    EXPECT_EQ(v.get("n")->as_u64(), std::nullopt);
    EXPECT_EQ(v.get("n")->as_i64(), -1);
    EXPECT_EQ(v.get("n")->number_kind(), ConfigValue::NumberKind::Signed);
    EXPECT_EQ(v.get("big")->as_u64(), 9223372036854775807u);
    EXPECT_EQ(v.get("neg0")->number_kind(), ConfigValue::NumberKind::Double);
    // Only numbers convert; other kinds and other accessors give nothing.
    EXPECT_EQ(ConfigValue("3").as_f64(), std::nullopt);
    // UINT64_MAX is beyond the signed 64-bit range, so as_i64 gives nothing rather than a wrapped
    // value.
    EXPECT_EQ(ConfigValue::unsigned_int(UINT64_MAX).as_i64(), std::nullopt);
    EXPECT_EQ(ConfigValue::boolean(true).as_u64(), std::nullopt);
    // get on a value that is not an object yields nullptr rather than failing.
    EXPECT_EQ(ConfigValue("x").get("x"), nullptr);
}

TEST(ConfigValue, KindsFromToml) {
    const ConfigValue v = convert(
        "b = 2\na = 1\nc = 3\n"
        "nan1 = nan\nnan2 = -nan\ninf1 = +inf\ninf2 = -inf\n"
        "s = 'lit'\nm = \"\"\"multi\nline\"\"\"\nt = true\n"
        "d = 1979-05-27\nlt = 07:32:00\nldt = 1979-05-27T07:32:00\nodt = 1979-05-27T00:32:00.5-07:00\n"
        "arr = [1, \"x\", [true]]\n"
        "[[tables]]\nk = 1\n[[tables]]\nk = 2\n");
    // The root of a parsed document is expected to be an object; this dereference relies on that.
    const ConfigValue::Object& o = *v.as_object();
    std::string keys;
    for (const auto& [k, _] : o) keys += k + ",";
    // The keys come back in sorted order, not in document order: b was written before a.
    EXPECT_EQ(keys, "a,arr,b,c,d,inf1,inf2,ldt,lt,m,nan1,nan2,odt,s,t,tables,");

    // NaN and infinity of either sign have no ConfigValue form and become null.
    for (const char* k : {"nan1", "nan2", "inf1", "inf2"}) EXPECT_TRUE(v.get(k)->is_null()) << k;
    EXPECT_EQ(*v.get("s")->as_str(), "lit");
    EXPECT_EQ(*v.get("m")->as_str(), "multi\nline");
    EXPECT_EQ(v.get("t")->as_bool(), true);

    // Each date or time becomes an object with one entry, whose string keeps the source text
    // unchanged, fractional seconds and offset included.
    const std::pair<const char*, const char*> dates[] = {
        {"d", "1979-05-27"}, {"lt", "07:32:00"}, {"ldt", "1979-05-27T07:32:00"}, {"odt", "1979-05-27T00:32:00.5-07:00"}};
    for (const auto& [key, text] : dates) {
        const ConfigValue::Object* d = v.get(key)->as_object();
        ASSERT_TRUE(d) << key;
        ASSERT_EQ(d->size(), 1u);
        EXPECT_EQ(*v.get(key)->get("$__toml_private_datetime")->as_str(), text);
    }

    const auto& arr = *v.get("arr")->as_array();
    ASSERT_EQ(arr.size(), 3u);
    EXPECT_EQ(arr[0].as_u64(), 1u);
    EXPECT_EQ(*arr[1].as_str(), "x");
    EXPECT_EQ((*arr[2].as_array())[0].as_bool(), true);
    // An array of tables becomes an array of objects in document order, so index 1 is the second
    // [[tables]] block.
    const auto& tables = *v.get("tables")->as_array();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].get("k")->as_u64(), 2u);
}

TEST(TomlText, SyntaxAndEncodingErrors) {
    // The array is never closed. The error message carries a location marker, and the file name is
    // passed for that report.
    auto r = tc::parse_toml_text("a = 1\nb = [1,\n", "x.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tc::TomlLoadError::Kind::Syntax);
    EXPECT_NE(r.error().message.find(" --> line "), std::string::npos) << r.error().message;

    // A repeated key is a syntax error, and the message quotes the offending source line with its
    // number.
    r = tc::parse_toml_text("a = 1\na = 2\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tc::TomlLoadError::Kind::Syntax);
    EXPECT_NE(r.error().message.find("2 | a = 2"), std::string::npos) << r.error().message;

    // UTF-16 text (with its byte-order mark) is not UTF-8.
    r = tc::parse_toml_text(std::string("\xFF\xFE" "a\0=\0" "1\0", 8));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, tc::TomlLoadError::Kind::Io);
    EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");

    EXPECT_TRUE(tc::is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
        EXPECT_FALSE(tc::is_valid_utf8(bad)) << bad;

    // A missing path and a directory both fail to load; the directory's message is the system's
    // error text.
    auto f = tc::load_toml_file("/nonexistent/dir/x.toml");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, tc::TomlLoadError::Kind::Io);
    f = tc::load_toml_file(::testing::TempDir());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "Is a directory");
}


// Builds a dotted key of `parts` segments, e.g. dotted(3) is "a.a.a".
std::string dotted(std::size_t parts) {
    std::string key = "a";
    for (std::size_t k = 1; k < parts; ++k) key += ".a";
    return key;
}

// Keys nested deeper than the reader takes are refused before the parser, which recurses once per
// level and runs out of stack at tens of thousands; the report names the line and column.
TEST(TomlText, NestingTooDeepIsRefusedWithItsPlace) {
    // Each of the 300-part pieces stays under the 512 limit alone, but a key of 300 levels inside
    // a header of 300 levels gives 600.
    const std::string deep = dotted(100000);
    const std::string part = dotted(300);
    const std::string header_and_key = "[" + part + "]\n" + part + " = 1\n";
    // 600 nested arrays also exceed 512; only the line is checked for this case, not the exact
    // column.
    const std::string open(600, '['), close(600, ']');
    struct Case {
        std::string text;
        std::string where;
    };
    const Case refused[] = {
        {"x = 1\n" + deep + " = 1\n", "line 2, column 1"},
        {"x = 1\n\n[" + deep + "]\ny = 2\n", "line 3, column 1"},
        {"[[" + deep + "]]\n", "line 1, column 1"},
        {"x = { y = 1, " + deep + " = 2 }\n", "line 1, column 14"},
        {"t = [{ " + deep + " = 2 }]\n", "line 1, column 8"},
        // Levels add up: a header's, then a key's beneath it.
        {header_and_key, "line 2, column 1"},
        {"v = " + open + close + "\n", "line 1, column"},
        {"x = 1\r\n\"quoted\".'literal'." + deep + " = 1\r\n", "line 2, column 1"},
    };
    for (const Case& c : refused) {
        auto r = tc::parse_toml_text(c.text, "deep.toml");
        ASSERT_FALSE(r) << c.text.substr(0, 40);
        EXPECT_EQ(r.error().kind, tc::TomlLoadError::Kind::Syntax);
        // The message names the 512-level limit followed by the position where the deep key
        // starts.
        EXPECT_NE(r.error().message.find("more than the 512 a configuration may hold\n --> " + c.where),
                  std::string::npos)
            << r.error().message;
    }

    // Dots and brackets inside strings and comments are no levels; a key of 512 parts is read.
    const std::string many_dots(100000, '.');
    // Brackets inside strings, comments and escapes must not be counted as nesting.
    const std::string brackets(1000, '[');
    // The multi-line cases end with extra quote characters that belong to the string's content,
    // and each case has a key after it to show that reading resumes normally.
    const std::string accepted[] = {
        dotted(512) + " = 1\n",
        "s = \"" + many_dots + "\"\nl = '" + brackets + "'\n# " + deep + " = 1\nafter = 1\n",
        "m = \"\"\"\n" + deep + " = 1\n\"\"\"\"\"\nn = '''\n" + brackets + "\n''''\nafter = 1\n",
        "e = \"quote \\\" " + brackets + "\"\nafter = 1\n",
        "x = [\n  1.5, # " + brackets + "\n  2,\n]\n[t]\nafter = 1979-05-27T07:32:00.999\n",
    };
    for (const std::string& text : accepted) {
        auto r = tc::parse_toml_text(text);
        ASSERT_TRUE(r) << r.error().message;
        // A successful parse must still produce at least one root entry.
        EXPECT_FALSE(r->root.empty());
    }
}

}  // namespace
