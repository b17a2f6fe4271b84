// Strict JSON reader yielding ConfigValue.
//
// The text must hold exactly one JSON value, with only spaces, tabs, line feeds and carriage
// returns around it. Arrays and objects may nest at most 127 deep. Integers become unsigned
// (>= 0) or signed (< 0) numbers, falling back to a double outside 64 bits; other numbers become
// doubles ("number out of range" beyond the double range). A repeated object key keeps its last
// value.
//
// A fault is described as in "EOF while parsing a value at line 1 column 0": one of the texts
// below, the line (from 1) and the column (the byte of the offending character on its line, from
// 1; at the end of the text, the number of bytes on the last line, so an empty text gives 0).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tessalume/config_value.hpp"

namespace tessalume::core {

// Arrays and objects nested this deep (or deeper) are refused with "recursion limit exceeded".
inline constexpr std::size_t kJsonDepthLimit = 128;

struct JsonParseError {
    // "EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
    // "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
    // "expected ident", "expected value", "invalid escape", "invalid number", "number out of range",
    // "invalid unicode code point", "control character (\u0000-\u001F) found while parsing a string",
    // "key must be a string", "lone leading surrogate in hex escape", "trailing comma",
    // "trailing characters", "unexpected end of hex escape", "recursion limit exceeded".
    std::string description;
    std::size_t line = 1;
    std::size_t column = 0;

    // "<description> at line <line> column <column>"
    std::string to_string() const;
};

std::expected<tessalume::ConfigValue, JsonParseError> parse_json(std::string_view text);

}  // namespace tessalume::core
