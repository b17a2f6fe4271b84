#include "core/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tessalume::core {
namespace {

// Shortest round-trip digits of a finite, non-zero |v|: digits d1..dn (no trailing zeros) and the
// decimal exponent E of d1.
struct Decimal {
    char digits[48];  // room beyond the digits, so that they can be copied in fixed-size blocks
    int count = 0;
    int exponent = 0;
};

Decimal shortest_decimal(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    const char* end = res.ptr;
    // The form is d[.ddd]e(+|-)XX.
    Decimal d;
    const char* p = buf;
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int exp = 0;
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    d.exponent = negative ? -exp : exp;
    return d;
}

char* put(char* out, const char* s, std::size_t n) {
    std::memcpy(out, s, n);
    return out + n;
}

// Copies `n` (at most kBlock) digits as one fixed-size block: no library call for a few bytes. The
// block may run past the digits on both sides; what lies past `n` is written over or left unused.
constexpr std::size_t kBlock = 24;
char* put_digits(char* out, const char* digits, int n) {
    std::memcpy(out, digits, kBlock);
    return out + n;
}

char* put_zeros(char* out, int n) {
    for (int i = 0; i < n; ++i) *out++ = '0';
    return out;
}

// Lays out digits d1..dn with exponent E in plain notation. `force_point` writes ".0" after an
// integral value. Writes up to kBlock characters past the text's end (kShortestTextMax covers it).
char* write_plain(char* out, const Decimal& d, bool force_point) {
    const int n = d.count;
    const int e = d.exponent;
    if (e >= n - 1) {
        out = put_digits(out, d.digits, n);
        out = put_zeros(out, e - n + 1);
        if (force_point) out = put(out, ".0", 2);
    } else if (e >= 0) {
        put_digits(out, d.digits, e + 1);
        out[e + 1] = '.';
        out = put_digits(out + e + 2, d.digits + e + 1, n - e - 1);
    } else {
        out = put(out, "0.", 2);
        out = put_zeros(out, -e - 1);
        out = put_digits(out, d.digits, n);
    }
    return out;
}

void append_plain(std::string& out, const Decimal& d, bool force_point) {
    char buf[kShortestTextMax];
    out.append(buf, static_cast<std::size_t>(write_plain(buf, d, force_point) - buf));
}

// "NaN", "inf" or "-inf" for a non-finite value; nullptr for a finite one.
const char* non_finite_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return nullptr;
}

bool append_non_finite(std::string& out, double v) {
    const char* text = non_finite_text(v);
    if (text) out += text;
    return text != nullptr;
}

// |v| (finite, non-zero) to `significant` digits (1 to 17): correctly rounded, or when `down` the
// nearest such decimal that is not above v (its magnitude rounded toward zero for positive v and away
// from zero for negative v). Trailing zeros are dropped.
Decimal rounded_decimal(double v, int significant, bool down) {
    const double magnitude = std::fabs(v);
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf - 1, magnitude, std::chars_format::scientific, significant - 1);
    *res.ptr = '\0';
    Decimal d;
    const char* p = buf;
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    d.exponent = std::atoi(p + 1);
    if (down) {
        const double read_back = std::strtod(buf, nullptr);
        if (v > 0.0 && read_back > magnitude) {
            // One unit less in the last digit: 1.000 becomes 9.999 of the decade below.
            int i = d.count - 1;
            while (d.digits[i] == '0') d.digits[i--] = '9';
            --d.digits[i];
            if (d.digits[0] == '0') {
                for (int k = 0; k < d.count; ++k) d.digits[k] = '9';
                --d.exponent;
            }
        } else if (v < 0.0 && read_back < magnitude) {
            // One unit more in the last digit: 9.999 becomes 1.000 of the decade above.
            int i = d.count - 1;
            while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
            if (i >= 0) {
                ++d.digits[i];
            } else {
                d.digits[0] = '1';
                ++d.exponent;
            }
        }
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    return d;
}

std::string readable_text(double v, int significant, bool down) {
    std::string out;
    if (append_non_finite(out, v)) return out;
    if (v == 0.0) return "0";
    if (significant < 1) significant = 1;
    if (significant > 17) significant = 17;
    const Decimal d = rounded_decimal(v, significant, down);
    if (v < 0.0) out.push_back('-');
    if (d.exponent >= -4 && d.exponent < std::max(significant, 4)) {
        append_plain(out, d, false);
        return out;
    }
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
}

}  // namespace

char* write_shortest(char* out, double v) {
    if (const char* text = non_finite_text(v)) return put(out, text, std::strlen(text));
    if (std::signbit(v)) *out++ = '-';
    if (v == 0.0) {
        *out++ = '0';
        return out;
    }
    const double magnitude = std::fabs(v);
    if (magnitude < 9007199254740992.0) {
        // Below 2^53 the library's shortest form, when it comes out plain, is the same text: the
        // same shortest digits in plain notation (integers there have all their digits). Most field
        // values take this road; the others (exponent forms) are laid out from the digits below.
        const auto res = std::to_chars(out, out + kShortestTextMax - 1, magnitude);
        if (std::memchr(out, 'e', static_cast<std::size_t>(res.ptr - out)) == nullptr) return res.ptr;
    }
    return write_plain(out, shortest_decimal(magnitude), false);
}

std::string format_shortest(double v) {
    char buf[kShortestTextMax];
    return std::string(buf, static_cast<std::size_t>(write_shortest(buf, v) - buf));
}

char* write_fixed(char* out, double v, int digits) {
    if (const char* text = non_finite_text(v)) return put(out, text, std::strlen(text));
    if (digits < 0) digits = 0;
    // A double has at most 1074 significant fraction digits and 309 integer digits.
    auto res = std::to_chars(out, out + static_cast<std::size_t>(digits) + kFixedTextExtra, v, std::chars_format::fixed,
                             digits);
    return res.ec == std::errc() ? res.ptr : out;  // cannot fail with that room
}

std::string format_fixed(double v, int digits) {
    if (digits < 0) digits = 0;
    std::string buf(static_cast<std::size_t>(digits) + kFixedTextExtra, '\0');
    buf.resize(static_cast<std::size_t>(write_fixed(buf.data(), v, digits) - buf.data()));
    return buf;
}

std::string format_readable(double v, int significant) { return readable_text(v, significant, false); }

std::string format_outside(double value, double lo, double hi) {
    std::string text;
    for (int digits = 4; digits <= 17; ++digits) {
        text = format_readable(value, digits);
        const double read_back = std::strtod(text.c_str(), nullptr);
        if (!(read_back >= lo && read_back <= hi)) break;
    }
    return text;
}

std::string format_readable_down(double v) { return readable_text(v, 4, true); }

std::string format_exponent(double v, int digits) {
    std::string out;
    if (append_non_finite(out, v)) return out;
    if (digits < 0) digits = 0;
    std::string buf(static_cast<std::size_t>(digits) + 32, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, digits);
    if (res.ec != std::errc()) return out;
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    // Rewrite the exponent "e+05" / "e-05" as "e5" / "e-5".
    const std::size_t e = buf.find('e');
    out.assign(buf, 0, e + 1);
    std::size_t i = e + 1;
    if (buf[i] == '-') out.push_back('-');
    if (buf[i] == '+' || buf[i] == '-') ++i;
    while (i + 1 < buf.size() && buf[i] == '0') ++i;
    out.append(buf, i);
    return out;
}

namespace {

// A finite v as shortest digits: plain with ".0" after an integral value for decimal exponents
// -5..15, else one digit before the point and an exponent, "e+16" with `plus_sign`, "e16" without.
void append_written_real(std::string& out, double v, bool plus_sign) {
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    const Decimal d = shortest_decimal(std::fabs(v));
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_plain(out, d, true);
        return;
    }
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    if (d.exponent < 0) out.push_back('-');
    else if (plus_sign) out.push_back('+');
    out += std::to_string(std::abs(d.exponent));
}

}  // namespace

void append_json_real(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_written_real(out, v, true);
}

std::string format_as_written(double v) {
    std::string out;
    if (!append_non_finite(out, v)) append_written_real(out, v, false);
    return out;
}

std::string format_json_real(double v) {
    std::string out;
    append_json_real(out, v);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 12: out += "\\f"; break;
            case 13: out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[b >> 4]);
                    out.push_back(hex[b & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace tessalume::core
