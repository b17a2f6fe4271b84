#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tessalume::core {
namespace {

// Shortest round-trip digits of a finite, non-zero |v|: digits d1..dn (no trailing zeros) and the
// decimal exponent E of d1.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

Decimal shortest_decimal(double magnitude) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // The form is d[.ddd]e(+|-)XX.
    const std::size_t e = text.find('e');
    Decimal d;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.') d.digits.push_back(text[i]);
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    int exp = 0;
    std::string_view exp_text = text.substr(e + 1);
    const bool negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    d.exponent = negative ? -exp : exp;
    return d;
}

// Lays out digits d1..dn with exponent E in plain notation. `force_point` writes ".0" after an
// integral value.
void append_plain(std::string& out, const Decimal& d, bool force_point) {
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    if (e >= n - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e - n + 1), '0');
        if (force_point) out += ".0";
    } else if (e >= 0) {
        out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += d.digits;
    }
}

bool append_non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

std::string format_shortest(double v) {
    std::string out;
    if (append_non_finite(out, v)) return out;
    if (std::signbit(v)) out.push_back('-');
    if (v == 0.0) {
        out.push_back('0');
        return out;
    }
    append_plain(out, shortest_decimal(std::fabs(v)), false);
    return out;
}

std::string format_fixed(double v, int digits) {
    std::string out;
    if (append_non_finite(out, v)) return out;
    if (digits < 0) digits = 0;
    // A double has at most 1074 significant fraction digits and 309 integer digits.
    std::string buf(static_cast<std::size_t>(digits) + 330, '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, digits);
    if (res.ec != std::errc()) return out;  // cannot happen with the buffer above
    buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
    return buf;
}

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

void append_json_real(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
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
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(d.exponent));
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
