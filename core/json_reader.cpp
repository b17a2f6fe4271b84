/*
 * Parses JSON text into a ConfigValue by recursive descent and reports the first fault as a
 * description with a line and column. Parser walks the text with one byte index i_; value()
 * dispatches on the first character to ident(), string(), number(), array() or object(), and the
 * last two share items() for brackets, commas and nesting depth. Each reader records a Fault with
 * the byte index where it stopped and returns false, and every caller returns false at once, so
 * the first fault recorded is the one reported; parse_json turns its byte index into a line and
 * column.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace tessalume::core {

std::string JsonParseError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

using tessalume::ConfigValue;

struct Fault {
    const char* text;
    std::size_t at;  // byte index of the offending character; the text's size for the end
};

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    bool document(ConfigValue& out) {
        if (!value(0, out)) return false;
        skip_ws();
        // A complete value followed by anything but whitespace is refused at the first such byte.
        if (i_ < s_.size()) return fail("trailing characters", i_);
        return true;
    }
    const Fault& fault() const { return fault_; }

private:
    bool fail(const char* text, std::size_t at) {
        fault_ = Fault{text, at};
        return false;
    }
    bool eof() const { return i_ >= s_.size(); }
    // Unchecked: each caller tests eof() first.
    char peek() const { return s_[i_]; }
    // Only space, tab, newline and carriage return count as whitespace.
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool value(std::size_t depth, ConfigValue& out) {
        skip_ws();
        if (eof()) return fail("EOF while parsing a value", i_);
        switch (peek()) {
            case 'n':
                // out is set before the word is checked; a failed word makes every caller up to
                // parse_json drop the partial result. "nul" ends in "EOF while parsing a value" at
                // byte 3, "nulx" in "expected ident" there.
                out = ConfigValue();
                return ident("null");
            case 't':
                out = ConfigValue::boolean(true);
                return ident("true");
            case 'f':
                out = ConfigValue::boolean(false);
                return ident("false");
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = ConfigValue(std::move(s));
                return true;
            }
            // Depth grows by one per bracket, so the outermost list or object sits at depth 1.
            case '[': return array(depth + 1, out);
            case '{': return object(depth + 1, out);
            default:
                // A leading '+' or '.' does not start a value.
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
                return fail("expected value", i_);
        }
    }

    bool ident(std::string_view word) {
        for (char c : word) {
            if (eof()) return fail("EOF while parsing a value", i_);
            if (peek() != c) return fail("expected ident", i_);
            ++i_;
        }
        return true;
    }

    // The items of a list or an object up to `close`, each read by item() at its first character
    // (white space skipped); i_ at the opening bracket. `unfinished` is the text of an end inside.
    template <class Item>
    bool items(std::size_t depth, char close, const char* unfinished, const char* expected, Item&& item) {
        // The limit is tested before the bracket is consumed, so the fault points at the bracket
        // that would nest too deep; this bounds the recursion of value().
        if (depth >= kJsonDepthLimit) return fail("recursion limit exceeded", i_);
        ++i_;
        skip_ws();
        if (eof()) return fail(unfinished, i_);
        // An empty list or object closes at once, before any item is read.
        if (peek() == close) {
            ++i_;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            skip_ws();
            if (eof()) return fail(unfinished, i_);
            if (peek() == close) {
                ++i_;
                return true;
            }
            if (peek() != ',') return fail(expected, i_);
            ++i_;
            skip_ws();
            // After a comma the closing bracket is refused as a trailing comma; at the end of the
            // text the next item() reports the EOF.
            if (!eof() && peek() == close) return fail("trailing comma", i_);
        }
    }

    bool array(std::size_t depth, ConfigValue& result) {
        ConfigValue::Array out;
        const bool ok = items(depth, ']', "EOF while parsing a list", "expected `,` or `]`", [&] {
            // The element is placed first and filled in place by value().
            out.emplace_back();
            return value(depth, out.back());
        });
        if (ok) result = ConfigValue(std::move(out));
        return ok;
    }

    bool object(std::size_t depth, ConfigValue& result) {
        ConfigValue::Object out;
        const bool ok = items(depth, '}', "EOF while parsing an object", "expected `,` or `}`", [&] {
            // Reached after a comma at the end of the text, which items() leaves to the next item.
            if (eof()) return fail("EOF while parsing a value", i_);
            if (peek() != '"') return fail("key must be a string", i_);
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (eof()) return fail("EOF while parsing an object", i_);
            if (peek() != ':') return fail("expected `:`", i_);
            ++i_;
            ConfigValue v;
            if (!value(depth, v)) return false;
            // A repeated key keeps the last value given.
            out.insert_or_assign(std::move(key), std::move(v));
            return true;
        });
        if (ok) result = ConfigValue(std::move(out));
        return ok;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u" (i_ at the first digit).
    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail("EOF while parsing a string", i_);
            const int d = hex_digit(peek());
            if (d < 0) return fail("invalid escape", i_);
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++i_;
        }
        return true;
    }

    // Up to 0x7F takes one byte, up to 0x7FF two, up to 0xFFFF three and the rest four; callers
    // pass at most 0x10FFFF.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of a well-formed UTF-8 sequence starting at i_, or 0.
    std::size_t utf8_length() const {
        const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + i_;
        const std::size_t n = s_.size() - i_;
        const unsigned char c = p[0];
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes C0 and C1, F5 to FF and lone continuation bytes are refused outright; C0 and
        // C1 could only start an overlong two-byte form.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return 0;
        // A sequence cut off by the end of the text is not well formed.
        if (n < len) return 0;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Overlong three- and four-byte forms, UTF-16 surrogate values and code points above
        // 0x10FFFF are refused.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
        return len;
    }

    bool string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            if (eof()) return fail("EOF while parsing a string", i_);
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return true;
            }
            // Raw control bytes must appear escaped in a JSON string.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c == '\\') {
                ++i_;
                if (eof()) return fail("EOF while parsing a string", i_);
                const char e = peek();
                ++i_;
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        // start is the escape's backslash, where surrogate faults are reported.
                        const std::size_t start = i_ - 2;
                        std::uint32_t cp = 0;
                        if (!hex4(cp)) return false;
                        // A trailing surrogate cannot open a pair.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point", start);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // A leading surrogate must be followed by an escaped trailing one.
                            if (eof()) return fail("EOF while parsing a string", i_);
                            if (peek() != '\\') return fail("unexpected end of hex escape", i_);
                            ++i_;
                            if (eof()) return fail("EOF while parsing a string", i_);
                            if (peek() != 'u') return fail("unexpected end of hex escape", i_);
                            ++i_;
                            std::uint32_t lo = 0;
                            if (!hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", start);
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    // The fault points at the unknown escape letter, which i_ has already passed.
                    default: return fail("invalid escape", i_ - 1);
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            const std::size_t len = utf8_length();
            if (len == 0) return fail("invalid unicode code point", i_);
            // A well-formed multi-byte sequence is copied as it stands.
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(ConfigValue& out) {
        const std::size_t start = i_;
        const bool negative = peek() == '-';
        if (negative) {
            ++i_;
            if (eof()) return fail("EOF while parsing a value", i_);
            if (!digit(peek())) return fail("invalid number", i_);
        }
        const std::size_t int_start = i_;
        if (peek() == '0') {
            ++i_;
            // A leading zero may not be followed by a digit: "01" fails at the 1.
            if (!eof() && digit(peek())) return fail("invalid number", i_);
        } else {
            while (!eof() && digit(peek())) ++i_;
        }
        const std::size_t int_end = i_;
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (eof()) return fail("EOF while parsing a value", i_);
            if (!digit(peek())) return fail("invalid number", i_);
            while (!eof() && digit(peek())) ++i_;
        }
        std::int64_t exp_value = 0;
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            bool exp_negative = false;
            if (!eof() && (peek() == '+' || peek() == '-')) {
                exp_negative = peek() == '-';
                ++i_;
            }
            if (eof()) return fail("EOF while parsing a value", i_);
            if (!digit(peek())) return fail("invalid number", i_);
            while (!eof() && digit(peek())) {
                // Once past 100000 the exponent stops accumulating, which keeps exp_value from
                // overflowing while staying far beyond any double's decimal exponent.
                if (exp_value < 100000) exp_value = exp_value * 10 + (peek() - '0');
                ++i_;
            }
            if (exp_negative) exp_value = -exp_value;
        }
        const std::string_view text = s_.substr(start, i_ - start);

        // Integers without fraction or exponent stay exact: non-negative ones as unsigned,
        // negative ones as signed, read from the text with its sign.
        if (!is_float) {
            const std::string_view digits = s_.substr(int_start, int_end - int_start);
            if (!negative) {
                std::uint64_t u = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
                if (r.ec == std::errc()) {
                    out = ConfigValue::unsigned_int(u);
                    return true;
                }
            } else {
                std::int64_t v = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc()) {
                    // "-0" keeps its sign as a real -0.0, since a signed integer has no negative
                    // zero.
                    out = v == 0 ? ConfigValue::real(-0.0) : ConfigValue::signed_int(v);
                    return true;
                }
            }
            // Outside 64 bits: read as a double below.
        }
        // "18446744073709551616", one past the unsigned range, arrives here and reads as the
        // double 1.8446744073709552e19.
        double d = 0.0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // Either beyond the largest double or below the smallest: decide by the decimal
            // exponent of the first significant digit.
            std::int64_t first_sig = 0;  // position of the first non-zero digit relative to the point
            bool found = false;
            // pos counts down from the number of integer digits, so a first non-zero digit worth
            // 10^e gets first_sig = e + 1: "123" gives 3.
            std::int64_t pos = static_cast<std::int64_t>(int_end - int_start);
            std::size_t k = int_start;
            for (; k < int_end; ++k, --pos) {
                if (s_[k] != '0') {
                    first_sig = pos;
                    found = true;
                    break;
                }
            }
            if (!found && int_end < s_.size() && s_[int_end] == '.') {
                std::int64_t p = 0;
                for (std::size_t j = int_end + 1; j < s_.size() && digit(s_[j]); ++j) {
                    --p;
                    if (s_[j] != '0') {
                        // In the fraction the first non-zero digit at place -m gets -m + 1:
                        // "0.001" gives -2.
                        first_sig = p + 1;
                        found = true;
                        break;
                    }
                }
            }
                        // "1e400" gives 1 + 400 > 0 and is refused; "1e-400" gives -399 and reads
                        // as a zero carrying the number's sign.
                        if (found && first_sig + exp_value > 0) return fail("number out of range", start);
            out = ConfigValue::real(negative ? -0.0 : 0.0);
            return true;
        }
        // A number that from_chars does not read to its last character is refused at its start.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return fail("invalid number", start);
        // d - d is NaN for an infinity or a NaN, so any result that is not finite is refused.
        if (d - d != 0.0) return fail("number out of range", start);
        out = ConfigValue::real(d);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Fault fault_{"", 0};
};

}  // namespace

std::expected<tessalume::ConfigValue, JsonParseError> parse_json(std::string_view text) {
    Parser p(text);
    tessalume::ConfigValue v;
    if (p.document(v)) return v;
    const Fault f = p.fault();
    // A fault at the end of the text is clamped to its size.
    const std::size_t at = f.at < text.size() ? f.at : text.size();
    JsonParseError e;
    e.description = f.text;
    std::size_t line_start = 0;
    e.line = 1;
    for (std::size_t k = 0; k < at; ++k) {
        if (text[k] == '\n') {
            ++e.line;
            line_start = k + 1;
        }
    }
    // The offending character's 1-based column; at the end of the text the bytes on the last line.
    e.column = at < text.size() ? at - line_start + 1 : at - line_start;
    return std::unexpected(std::move(e));
}

}  // namespace tessalume::core
