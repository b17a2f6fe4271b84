// Number texts: the one place that decides how doubles are written in text files, console lines,
// log messages and JSON lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessalume::core {

// Room that write_shortest may need: a sign, "0.", 323 zeros and 17 digits, and the block of 24 it
// copies digits in.
inline constexpr std::size_t kShortestTextMax = 384;
// Room that write_fixed needs beyond the digits after the point: a sign, 309 integer digits, the point.
inline constexpr std::size_t kFixedTextExtra = 330;

// The shortest digits that read back as the same double, laid out in plain notation (never an
// exponent): 1.0 -> "1", 0.1 -> "0.1", 1e23 -> "100000000000000000000000", -0.0 -> "-0".
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_shortest(double v);
// The same text written at `out` (room for kShortestTextMax characters); returns its end. For
// writers that format many numbers without building a string for each.
char* write_shortest(char* out, double v);

// Exactly `digits` digits after the point, correctly rounded (exact ties go to the even digit):
// format_fixed(0.125, 2) -> "0.12". Non-finite values as in format_shortest. A negative `digits`
// is taken as 0.
std::string format_fixed(double v, int digits);
// The same text written at `out` (room for digits + kFixedTextExtra characters); returns its end.
char* write_fixed(char* out, double v, int digits);

// One digit before the point, exactly `digits` after it, then "e" and the decimal exponent without
// plus sign or zero padding: format_exponent(0.5, 8) -> "5.00000000e-1", (1e16, 2) -> "1.00e16".
std::string format_exponent(double v, int digits);

// A number in a message for a person to read: `significant` digits (1 to 17), correctly rounded,
// trailing zeros dropped; plain for decimal exponents -4 up to below max(significant, 4), otherwise
// one digit before the point and an exponent as format_exponent writes it: 0.29467232437529467 ->
// "0.2947", 2.0500479999999997e-9 -> "2.05e-9", 1e300 -> "1e300", 12345.0 -> "1.234e4". Zero of
// either sign is "0"; non-finite values as in format_shortest.
std::string format_readable(double v, int significant = 4);
// A value refused for lying outside [lo, hi], as its message shows it: format_readable's 4 digits, or as
// many more as make the text read back as a number outside the range (1.00001 outside [0, 1] is
// "1.00001", not "1"; 1.0000000000000002 needs all 17).
std::string format_outside(double value, double lo, double hi);
// The same text with 4 digits, rounded down: the largest such number not above v, so that a bound
// advised with it holds (0.29467 -> "0.2946", 1.0 -> "1").
std::string format_readable_down(double v);

// A number as a file would have written it, for a value shown as given: the shortest digits that
// read back as v, with ".0" after an integral value, plain for decimal exponents -5..15 (16.0, 3000.5,
// 0.00001) and with an exponent outside that range (1e300, 2.5e-7). NaN and the infinities as in
// format_shortest.
std::string format_as_written(double v);

// A real in a JSON line: "null" for NaN and the infinities; 0.0 and -0.0 as "0.0" / "-0.0";
// otherwise the shortest digits, plain for decimal exponents -5..15 (100.0, 12.5, 0.00001) and
// with a signed exponent outside that range (1e+16, 2.5e-7).
std::string format_json_real(double v);
void append_json_real(std::string& out, double v);

// Appends `text` as a JSON string (with its quotation marks) using the escapes of the progress-event
// lines: \" \\ \b \t \n \f \r, \u00xx for the other control bytes; every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessalume::core
