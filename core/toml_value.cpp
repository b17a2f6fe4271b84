#include "core/toml_value.hpp"

#include <sstream>

#include "core/user_files.hpp"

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
