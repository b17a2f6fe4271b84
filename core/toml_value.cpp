#include "core/toml_value.hpp"

#include <sstream>

#include "core/user_files.hpp"

#include <utility>
#include <vector>

namespace tessalume::core {

namespace {

template <class T>
std::string stream_text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

tessalume::ConfigValue datetime_object(std::string text) {
    tessalume::ConfigValue::Object o;
    o.emplace(std::string(kTomlDatetimeKey), tessalume::ConfigValue(std::move(text)));
    return tessalume::ConfigValue(std::move(o));
}

// How deep a document may nest its tables and arrays. The parser and every reader after it walk a
// document recursively, one call per level, so a dotted key of tens of thousands of parts runs the
// stack out; real configurations nest a handful of levels.
constexpr std::size_t kMaxNestingDepth = 512;

// Finds the first key, table header or value that lies deeper than kMaxNestingDepth, counting each
// part of a dotted key or header, and each array, as a level. A lexical scan with an explicit stack
// (no recursion), run before the parser: it skips strings and comments as TOML does and leaves every
// syntax error to the parser.
class NestingScan {
public:
    explicit NestingScan(std::string_view text) : s_(text) {}

    // The offset of the first construct too deep, with its depth.
    std::optional<std::pair<std::size_t, std::size_t>> too_deep() {
        while (i_ < s_.size() && !found_) step();
        if (!found_) return std::nullopt;
        return std::pair{found_at_, found_depth_};
    }

private:
    enum class Expect : std::uint8_t { KeyOrHeader, Key, Value, Other };
    struct Frame {
        bool table;          // an inline table (its keys follow) or an array (its elements follow)
        std::size_t depth;   // the depth of the table, or of the array's elements
    };

    static bool is_blank(char c) { return c == ' ' || c == '\t'; }
    static bool ends_bare(char c) {
        return is_blank(c) || c == '\r' || c == '\n' || c == '.' || c == '=' || c == '#' || c == '[' || c == ']' ||
               c == '{' || c == '}' || c == ',' || c == '"' || c == '\'';
    }
    bool at(std::string_view token) const { return s_.substr(i_, token.size()) == token; }

    std::size_t context_depth() const { return stack_.empty() ? base_ : stack_.back().depth; }

    void note(std::size_t depth, std::size_t where) {
        if (depth > kMaxNestingDepth && !found_) {
            found_ = true;
            found_at_ = where;
            found_depth_ = depth;
        }
    }

    void skip_blanks() {
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    }

    // A string of any of the four kinds, from its opening quote. An unterminated one ends at the
    // line's end (single-line) or the text's end (multi-line).
    void skip_string() {
        const char q = s_[i_];
        const bool escapes = q == '"';
        const std::string_view triple = escapes ? std::string_view("\"\"\"") : std::string_view("'''");
        if (at(triple)) {
            i_ += 3;
            while (i_ < s_.size()) {
                if (escapes && s_[i_] == '\\') {
                    i_ += 2;
                    continue;
                }
                if (at(triple)) {
                    // Up to two quotes of the content may stand right before the closing three.
                    std::size_t run = 0;
                    while (i_ + run < s_.size() && s_[i_ + run] == q && run < 5) ++run;
                    i_ += run;
                    return;
                }
                ++i_;
            }
            return;
        }
        ++i_;
        while (i_ < s_.size() && s_[i_] != '\n') {
            if (escapes && s_[i_] == '\\') {
                i_ += 2;
                continue;
            }
            if (s_[i_++] == q) return;
        }
    }

    // A key, dotted or not: the number of its parts (0 when none starts here).
    std::size_t key_parts() {
        std::size_t parts = 0;
        for (;;) {
            skip_blanks();
            if (i_ >= s_.size()) break;
            if (s_[i_] == '"' || s_[i_] == '\'') {
                skip_string();
            } else if (!ends_bare(s_[i_])) {
                while (i_ < s_.size() && !ends_bare(s_[i_])) ++i_;
            } else {
                break;
            }
            ++parts;
            skip_blanks();
            if (i_ >= s_.size() || s_[i_] != '.') break;
            ++i_;
        }
        return parts;
    }

    void header() {
        const std::size_t start = i_;
        ++i_;
        const bool array = i_ < s_.size() && s_[i_] == '[';
        if (array) ++i_;
        // An array of tables is one level more: the array, then its element.
        base_ = key_parts() + (array ? 1 : 0);
        note(base_, start);
        expect_ = Expect::Other;
    }

    void key() {
        const std::size_t start = i_;
        pending_ = context_depth() + key_parts();
        note(pending_, start);
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == '=') {
            ++i_;
            expect_ = Expect::Value;
        } else {
            expect_ = Expect::Other;
        }
    }

    // An inline table lies where its key puts it; an array's elements one level below.
    void open(bool table) {
        const std::size_t depth = table ? pending_ : pending_ + 1;
        note(depth, i_);
        stack_.push_back(Frame{table, depth});
        ++i_;
        expect_ = table ? Expect::Key : Expect::Value;
        pending_ = depth;
    }

    void close(bool table) {
        if (!stack_.empty() && stack_.back().table == table) stack_.pop_back();
        ++i_;
        expect_ = Expect::Other;
    }

    void separator() {
        ++i_;
        if (stack_.empty()) return;
        expect_ = stack_.back().table ? Expect::Key : Expect::Value;
        pending_ = stack_.back().depth;
    }

    void step() {
        const char c = s_[i_];
        if (is_blank(c) || c == '\r') {
            ++i_;
            return;
        }
        if (c == '\n') {
            ++i_;
            if (stack_.empty()) expect_ = Expect::KeyOrHeader;
            return;
        }
        if (c == '#') {
            while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            return;
        }
        if (expect_ == Expect::KeyOrHeader && c == '[') return header();
        const bool structural = c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '=';
        if ((expect_ == Expect::KeyOrHeader || expect_ == Expect::Key) && !structural) return key();
        switch (c) {
            case '{': return open(true);
            case '[': return open(false);
            case '}': return close(true);
            case ']': return close(false);
            case ',': return separator();
            case '"':
            case '\'':
                skip_string();
                expect_ = Expect::Other;
                return;
            default: break;
        }
        // A bare value (number, boolean, date) or a stray character.
        ++i_;
        while (i_ < s_.size() && !ends_bare(s_[i_])) ++i_;
        expect_ = Expect::Other;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<Frame> stack_;
    std::size_t base_ = 0;     // the depth of the table the last header opened
    std::size_t pending_ = 0;  // the depth of the value about to be read
    Expect expect_ = Expect::KeyOrHeader;
    bool found_ = false;
    std::size_t found_at_ = 0;
    std::size_t found_depth_ = 0;
};

// The 1-based line and column (in characters) of a byte offset.
TextPosition position_of(std::string_view text, std::size_t offset) {
    TextPosition p{1, 1};
    for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c == '\n') {
            ++p.line;
            p.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++p.column;
        }
    }
    return p;
}

}  // namespace

tessalume::ConfigValue toml_to_config_value(const toml::node& node) {
    using tessalume::ConfigValue;
    switch (node.type()) {
        case toml::node_type::string: return ConfigValue(std::string(*node.as_string()));
        case toml::node_type::integer: return ConfigValue::integer(node.as_integer()->get());
        case toml::node_type::floating_point: return ConfigValue::real(node.as_floating_point()->get());
        case toml::node_type::boolean: return ConfigValue::boolean(node.as_boolean()->get());
        case toml::node_type::date: return datetime_object(stream_text(node.as_date()->get()));
        case toml::node_type::time: return datetime_object(stream_text(node.as_time()->get()));
        case toml::node_type::date_time: return datetime_object(stream_text(node.as_date_time()->get()));
        case toml::node_type::array: {
            ConfigValue::Array a;
            const toml::array& arr = *node.as_array();
            a.reserve(arr.size());
            for (const toml::node& e : arr) a.push_back(toml_to_config_value(e));
            return ConfigValue(std::move(a));
        }
        case toml::node_type::table: {
            ConfigValue::Object o;
            for (auto&& [k, v] : *node.as_table()) o.emplace(std::string(k.str()), toml_to_config_value(v));
            return ConfigValue(std::move(o));
        }
        case toml::node_type::none: break;
    }
    return ConfigValue();
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
    auto data = read_user_file(path, kConfigFileMaxBytes);
    if (!data) return data;
    if (!is_valid_utf8(*data)) return std::unexpected(std::string(kInvalidUtf8Text));
    return data;
}

std::optional<TextSpan> span_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    TextSpan s;
    s.begin = {region.begin.line, region.begin.column};
    s.end = region.end.line == 0 ? s.begin : TextPosition{region.end.line, region.end.column};
    return s;
}

std::string format_text_report(std::string_view text, std::string_view message, std::optional<TextSpan> span) {
    std::string out(message);
    if (!span) return out;
    const std::uint32_t line_no = span->begin.line;
    const std::uint32_t col = span->begin.column == 0 ? 1 : span->begin.column;
    out += "\n --> line " + std::to_string(line_no) + ", column " + std::to_string(col);

    // Find the line (1-based) in the text.
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line_no; ++l) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return out;
        start = nl + 1;
    }
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view line = text.substr(start, stop - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string num = std::to_string(line_no);
    const std::string pad(num.size(), ' ');
    out += "\n" + pad + " |\n" + num + " | " + std::string(line) + "\n" + pad + " | ";

    // Marker: walk the line by characters, copying tabs so that the caret lines up.
    std::uint32_t ch = 1;
    std::size_t i = 0;
    while (i < line.size() && ch < col) {
        out += line[i] == '\t' ? '\t' : ' ';
        const auto c = static_cast<unsigned char>(line[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++ch;
    }
    std::uint32_t width = 1;
    if (span->end.line == line_no && span->end.column > col) width = span->end.column - col;
    // Keep the marker within the line.
    std::uint32_t remaining = 0;
    for (std::size_t j = i; j < line.size(); ++remaining) {
        const auto c = static_cast<unsigned char>(line[j]);
        j += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    if (remaining > 0 && width > remaining) width = remaining;
    out += std::string(width, '^');
    return out;
}

std::expected<TomlDocument, TomlLoadError> parse_toml_text(std::string text, std::string source_name) {
    if (!is_valid_utf8(text)) return std::unexpected(TomlLoadError{TomlLoadError::Kind::Io, std::string(kInvalidUtf8Text)});
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);
    if (auto deep = NestingScan(text).too_deep()) {
        // Said without the line's excerpt: such a line often runs to thousands of characters.
        const TextPosition p = position_of(text, deep->first);
        return std::unexpected(TomlLoadError{
            TomlLoadError::Kind::Syntax,
            "keys nested " + std::to_string(deep->second) + " levels deep, more than the " +
                std::to_string(kMaxNestingDepth) + " a configuration may hold\n --> line " + std::to_string(p.line) +
                ", column " + std::to_string(p.column)});
    }
    TomlDocument doc;
    doc.text = std::move(text);
    doc.source_name = std::move(source_name);
#if TOML_EXCEPTIONS
    try {
        doc.root = toml::parse(std::string_view(doc.text), std::string_view(doc.source_name));
    } catch (const toml::parse_error& e) {
        return std::unexpected(TomlLoadError{TomlLoadError::Kind::Syntax,
                                             format_text_report(doc.text, e.description(), span_of(e.source()))});
    }
#else
    toml::parse_result r = toml::parse(std::string_view(doc.text), std::string_view(doc.source_name));
    if (!r) {
        return std::unexpected(TomlLoadError{TomlLoadError::Kind::Syntax,
                                             format_text_report(doc.text, r.error().description(), span_of(r.error().source()))});
    }
    doc.root = std::move(r).table();
#endif
    return doc;
}

std::expected<TomlDocument, TomlLoadError> load_toml_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(TomlLoadError{TomlLoadError::Kind::Io, std::move(text.error())});
    return parse_toml_text(std::move(*text), path.string());
}

}  // namespace tessalume::core
