/*
 * Tests text formatting of doubles: the shortest round-trip digits in plain notation, fixed and
 * exponent forms that round the stored binary value, JSON reals and strings, an as-written form,
 * and four-digit readable texts with a bound rounded down. The shortest and fixed writers are also
 * checked over many generated doubles. The reference is built from std::to_chars, and the
 * pointer-writing variants are compared against the string forms.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <limits>
#include <string>

#include "core/number_text.hpp"

using namespace tessalume::core;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(NumberText, ShortestPlainForm) {
    struct Row { double v; const char* text; };
    const Row rows[] = {
        {1.0, "1"},
        {3.0, "3"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e-7, "0.0000001"},
        {1e16, "10000000000000000"},
        {1e21, "1000000000000000000000"},
        {1e23, "100000000000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {123456.789, "123456.789"},
        {0.0, "0"},
        {-0.0, "-0"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    // 9007199254740993.0 is 2^53+1, which a double cannot hold, so it is stored as 2^53. 1e23
    // prints as 1 followed by zeros because those are its shortest round-trip digits, though the
    // fixed test below shows the stored value.
    for (const auto& r : rows) EXPECT_EQ(format_shortest(r.v), r.text) << r.text;

    // The extremes: every digit laid out, no exponent.
    const std::string max = format_shortest(std::numeric_limits<double>::max());
    // The 17 significant digits plus 292 zeros make the 309 integer digits of a value near
    // 1.8e308.
    EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));
    const std::string tiny = format_shortest(std::numeric_limits<double>::denorm_min());
    // Its shortest digit, 5, sits at the 324th decimal place.
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(NumberText, FixedPrecisionRoundsCorrectly) {
    struct Row { double v; int digits; const char* text; };
    const Row rows[] = {
        // Exact binary ties go to the even digit.
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        // Not ties: the stored value decides.
        {1.005, 2, "1.00"},
        {2.675, 2, "2.67"},
        {0.1, 20, "0.10000000000000000555"},
        {1e23, 1, "99999999999999991611392.0"},
        {1.0 / 3.0, 10, "0.3333333333"},
        {-0.0, 2, "-0.00"},
        {-0.001, 2, "-0.00"},
        {42.0, 0, "42"},
        {kNaN, 3, "NaN"},
        {kInf, 3, "inf"},
        {-kInf, 3, "-inf"},
    };
    // 0.125, 0.375, 0.5, 1.5 and 2.5 are exact in binary, so they are true ties and round to the
    // even digit. 1.005 and 2.675 are stored slightly below their literals and round down. -0.001
    // rounds to zero but keeps its sign.
    for (const auto& r : rows) EXPECT_EQ(format_fixed(r.v, r.digits), r.text) << r.text;
}

TEST(NumberText, ExponentFormHasNoPlusSignOrPadding) {
    struct Row { double v; int digits; const char* text; };
    const Row rows[] = {
        {0.5, 8, "5.00000000e-1"},
        {1e16, 2, "1.00e16"},
        {1.5e-300, 1, "1.5e-300"},
        {-1234.56, 3, "-1.235e3"},
        {1.0, 0, "1e0"},
        {0.0, 2, "0.00e0"},
        {kNaN, 4, "NaN"},
        {-kInf, 4, "-inf"},
    };
    // The count is of digits after the point: -1234.56 with 3 becomes -1.235e3.
    for (const auto& r : rows) EXPECT_EQ(format_exponent(r.v, r.digits), r.text) << r.text;
}

TEST(NumberText, JsonReals) {
    struct Row { double v; const char* text; };
    const Row rows[] = {
        {100.0, "100.0"},
        {0.5, "0.5"},
        {12.5, "12.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e23, "1e+23"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {2.5e-7, "2.5e-7"},
        {1.5e300, "1.5e+300"},
        {-1.25e-10, "-1.25e-10"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    // Whole values keep ".0" so that they read back as reals. In these rows the plain form holds
    // from 1e-5 up to 1e15, and only positive exponents carry a '+'. Non-finite values become
    // null.
    for (const auto& r : rows) EXPECT_EQ(format_json_real(r.v), r.text) << r.text;
}

// A value shown as given: the JSON layout without the exponent's plus sign, non-finite values named.
TEST(NumberText, WrittenFormKeepsWhatTellsAFloatFromAnInteger) {
    struct Row { double v; const char* text; };
    const Row rows[] = {
        {16.0, "16.0"}, {3000.5, "3000.5"}, {12.5, "12.5"}, {1e16, "1e16"}, {1e300, "1e300"},
        {-2.5e-7, "-2.5e-7"}, {5e-324, "5e-324"}, {0.0, "0.0"}, {kNaN, "NaN"}, {-kInf, "-inf"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_as_written(r.v), r.text) << r.text;
}

TEST(NumberText, JsonStringEscapes) {
    std::string out;
    append_json_string(out, std::string("q\"b\\t\tn\nx\x01y\x1f\b\f\r/\x7f\xC3\xA9", 19));
    EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nx\\u0001y\\u001f\\b\\f\\r/\x7f\xC3\xA9\"");
    out.clear();
    append_json_string(out, std::string_view("a\0b", 3));
    EXPECT_EQ(out, "\"a\\u0000b\"");
}

// The shortest form checked against its definition (the shortest round-trip digits of to_chars laid
// out in plain notation, built with strings) over doubles of every magnitude, and the pointer forms
// that snapshot writers use against the string forms.
TEST(NumberText, ShortestAndFixedAgreeWithTheirDefinitionOverManyDoubles) {
    // The reference keeps the shortest scientific digits without the point and lays them out by
    // exponent. 123456.789 gives digits 123456789 with exponent 5, split after six digits; 1e-7
    // gives "0." then six zeros and "1".
    auto reference = [](double v) -> std::string {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
        std::string sign = std::signbit(v) ? "-" : "";
        if (v == 0.0) return sign + "0";
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
        const std::string text(buf, res.ptr);
        const std::size_t e = text.find('e');
        std::string digits;
        for (std::size_t i = 0; i < e; ++i)
            if (text[i] != '.') digits += text[i];
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const int exp = std::stoi(text.substr(e + 1));
        const int n = static_cast<int>(digits.size());
        if (exp >= n - 1) return sign + digits + std::string(static_cast<std::size_t>(exp - n + 1), '0');
        if (exp >= 0) return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
        return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    };
    std::mt19937_64 rng(42);
    char buf[kShortestTextMax + 64];
    for (int k = 0; k < 200000; ++k) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Random bit patterns (every magnitude), and the ranges fields live in: [0, 1), signed values
        // of a few digits, whole numbers, and values around the switch between plain and exponent forms.
        if (k % 5 == 0) v = std::ldexp(static_cast<double>(bits >> 11), -53);
        if (k % 5 == 1) v = (std::ldexp(static_cast<double>(bits >> 11), -53) - 0.5) * 2e6;
        if (k % 5 == 2) v = static_cast<double>(static_cast<std::int64_t>(bits >> (bits % 64)));
        if (k % 5 == 3) v = std::ldexp(1.0 + std::ldexp(static_cast<double>(bits >> 12), -52), static_cast<int>(bits % 120) - 60);
        const std::string want = reference(v);
        ASSERT_EQ(format_shortest(v), want) << bits;
        ASSERT_EQ(std::string(buf, write_shortest(buf, v)), want) << bits;
        // NaN fails this test, so it is skipped along with magnitudes of 1e30 and above.
        if (std::fabs(v) < 1e30) {
            ASSERT_EQ(std::string(buf, write_fixed(buf, v, 10)), format_fixed(v, 10)) << bits;
        }
    }
    for (double v : {0.0, -0.0, 1e-4, 1e-5, 1e5, 1e15, 1e16, 9007199254740991.0, 9007199254740992.0, 123456.0, 5e-324, -5e-324, 1.7976931348623157e308, -1.7976931348623157e308, kNaN, kInf, -kInf}) {
        EXPECT_EQ(format_shortest(v), reference(v));
        // The shortest text must also fit the size bound that callers' buffers are built from.
        EXPECT_LE(format_shortest(v).size(), kShortestTextMax);
    }
}

TEST(NumberText, AValueOutsideARangeReadsAsOutsideIt) {
    // The text carries enough digits to lie outside [lo, hi]: 1.0000000000000002 needs all 17,
    // since fewer would read as 1.
    EXPECT_EQ(format_outside(1.00001, 0.0, 1.0), "1.00001");
    EXPECT_EQ(format_outside(1.0000000000000002, 0.0, 1.0), "1.0000000000000002");
    EXPECT_EQ(format_outside(-1e-12, 0.0, 1.0), "-1e-12");
    EXPECT_EQ(format_outside(1.5, 0.0, 1.0), "1.5");
    EXPECT_EQ(format_outside(0.12345678, 0.2, 1.0), "0.1235");  // four digits are enough
    EXPECT_EQ(format_outside(std::nan(""), 0.0, 1.0), "NaN");
}

TEST(NumberText, ReadableFormHasFourDigitsAndAdvisesBoundsRoundedDown) {
    struct Case {
        double v;
        const char* nearest;
        const char* down;
    };
    const Case cases[] = {
        {0.29467232437529467, "0.2947", "0.2946"},
        {2.0500479999999997e-9, "2.05e-9", "2.05e-9"},
        {1.2000000000000002, "1.2", "1.2"},
        {1.0, "1", "1"},
        {0.9999999, "1", "0.9999"},        // rounded down across the decade
        {1e300, "1e300", "1e300"},
        {1e-300, "1e-300", "1e-300"},
        {0.3, "0.3", "0.3"},  // below 3/10, yet the text reads back as the same double
        {12346.0, "1.235e4", "1.234e4"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001234, "1.234e-5", "1.234e-5"},
        {-0.29467, "-0.2947", "-0.2947"},  // down is toward the lower value
        {-1.00001, "-1", "-1.001"},
        {0.0, "0", "0"},
        {-0.0, "0", "0"},
        {kNaN, "NaN", "NaN"},
        {kInf, "inf", "inf"},
    };
    // Both forms keep four significant digits. Exponent form appears from 1e4 up and below 1e-4.
    // The down form rounds toward the lower value, so -1.00001 becomes -1.001.
    for (const Case& c : cases) {
        EXPECT_EQ(format_readable(c.v), c.nearest) << c.v;
        EXPECT_EQ(format_readable_down(c.v), c.down) << c.v;
    }
    EXPECT_EQ(format_readable(1.0000000000000002, 17), "1.0000000000000002");
    // Over doubles of every magnitude: the bound never lies above the value, and both texts are within
    // a unit of the fourth digit of it.
    std::mt19937_64 rng(7);
    for (int k = 0; k < 100000; ++k) {
        // Positive normal doubles from about 2^-1000 to 2^1000.
        const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), static_cast<int>(rng() % 2000) - 1000);
        const double nearest = std::strtod(format_readable(v).c_str(), nullptr);
        const double down = std::strtod(format_readable_down(v).c_str(), nullptr);
        // These checks assume v > 0: the bound never exceeds v, and both texts stay within a
        // relative 5e-4 or 1e-3 of it.
        ASSERT_LE(down, v) << v;
        ASSERT_LE(std::fabs(nearest - v), 5e-4 * v) << v;
        ASSERT_LE(v - down, 1e-3 * v) << v;
    }
}
