// TOML documents: reading a file as checked UTF-8, parsing it, and turning TOML values into ConfigValue.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tessalume/config_value.hpp"

namespace tessalume::core {

// Converts one TOML value, recursively:
//   string -> string; integer >= 0 -> unsigned; negative integer -> signed;
//   finite float -> double; nan / inf (any sign) -> null; boolean -> boolean;
//   date-time, date, time -> {"$__toml_private_datetime": "<the value in TOML notation>"};
//   array / array of tables -> array, in order; table / inline table -> object.
tessalume::ConfigValue toml_to_config_value(const toml::node& node);

// The key under which a converted date-time keeps its text.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text when reading a file whose bytes are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// Reads a whole file, a regular one of at most kConfigFileMaxBytes (read_user_file), and checks that it
// is UTF-8. On failure the error is the platform's text ("No such file or directory", "Is a directory",
// ...), "Not a regular file", the size refusal, or kInvalidUtf8Text.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// A position in a TOML text: 1-based line and column (columns count characters).
struct TextPosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// A span of a TOML text; `end` may equal `begin`.
struct TextSpan {
    TextPosition begin;
    TextPosition end;
};

// The span of a parsed node or key, or nothing when the parser recorded none.
std::optional<TextSpan> span_of(const toml::source_region& region);

// A parsed TOML document together with the text it came from, so that errors can quote the
// offending line.
struct TomlDocument {
    std::string text;          // the text as parsed (a leading byte-order mark removed)
    std::string source_name;   // the path or name used in reports
    toml::table root;
};

// A failed load: an I/O failure (message is the platform's text or kInvalidUtf8Text) or a TOML
// syntax error (message is the full report, see format_text_report).
struct TomlLoadError {
    enum class Kind : std::uint8_t { Io, Syntax };
    Kind kind = Kind::Syntax;
    std::string message;
};

// Parses a TOML text. The text must already be UTF-8 (it is checked again here; invalid bytes give
// an Io error with kInvalidUtf8Text). A leading UTF-8 byte-order mark is skipped. Never throws for
// bad input.
std::expected<TomlDocument, TomlLoadError> parse_toml_text(std::string text, std::string source_name = {});

// Reads a file (read_utf8_file) and parses it (parse_toml_text).
std::expected<TomlDocument, TomlLoadError> load_toml_file(const std::filesystem::path& path);

// The report layout shared by syntax and reading errors:
//   <message>
//    --> line L, column C
//     |
//   L | <the offending line>
//     |     ^^^^
// Without a position it is "<message>" alone (callers add the key path).
std::string format_text_report(std::string_view text, std::string_view message, std::optional<TextSpan> span);

}  // namespace tessalume::core
