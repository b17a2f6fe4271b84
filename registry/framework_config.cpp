#include "registry/framework_config.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "core/number_text.hpp"
#include "core/toml_value.hpp"

namespace tessalume::registry {
namespace {

// A failed read of the file's records: the message, where it happened and the keys leading there.
struct ReadError {
    std::string message;
    std::optional<core::TextSpan> span;
    std::vector<std::string> path;
};

using ReadResult = std::expected<void, ReadError>;

ReadError fail(std::string message, const toml::source_region& where) {
    return ReadError{std::move(message), core::span_of(where), {}};
}

std::string escape_debug(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// How a found value is named in "invalid type" messages.
std::string found_text(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::boolean: return std::string("boolean `") + (node.as_boolean()->get() ? "true" : "false") + "`";
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point: {
            const double v = node.as_floating_point()->get();
            std::string t = core::format_shortest(v);
            if (v - v == 0.0 && t.find('.') == std::string::npos) t += ".0";
            return "floating point `" + t + "`";
        }
        case toml::node_type::string: return "string " + escape_debug(node.as_string()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";
    }
}

bool is_datetime(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

// The entries of a table in document order (the parser keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    auto pos = [](const toml::key* k) {
        const auto& b = k->source().begin;
        return std::pair<std::uint32_t, std::uint32_t>(b.line, b.column);
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return pos(a.first) < pos(b.first); });
    return entries;
}

std::expected<std::string, ReadError> read_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(fail("invalid type: " + found_text(node) + ", expected a string", node.source()));
}

std::expected<PluginSource, ReadError> source_from_name(std::string_view name, const toml::source_region& where) {
    if (name == "builtin") return PluginSource::Builtin;
    if (name == "external") return PluginSource::External;
    return std::unexpected(
        fail("unknown variant `" + std::string(name) + "`, expected `builtin` or `external`", where));
}

// "builtin" / "external", or a one-key table naming the variant with empty content.
std::expected<PluginSource, ReadError> read_source(const toml::node& node) {
    if (const auto* s = node.as_string()) return source_from_name(s->get(), node.source());
    const auto* table = node.as_table();
    if (!table) return std::unexpected(fail("wanted string or table", node.source()));
    if (table->empty()) return std::unexpected(fail("wanted exactly 1 element, found 0 elements", node.source()));
    if (table->size() > 1)
        return std::unexpected(fail("wanted exactly 1 element, more than 1 element", node.source()));
    const toml::key* key_ptr = nullptr;
    const toml::node* content_ptr = nullptr;
    for (const auto& [k, v] : *table) {
        key_ptr = &k;
        content_ptr = &v;
    }
    const toml::key& key = *key_ptr;
    const toml::node& content = *content_ptr;
    auto source = source_from_name(key.str(), key.source());
    if (!source) return source;
    if (const auto* t = content.as_table()) {
        if (!t->empty()) return std::unexpected(fail("expected empty table", content.source()));
    } else if (const auto* a = content.as_array()) {
        if (!a->empty()) {
            const bool of_tables = std::all_of(a->begin(), a->end(), [](const toml::node& n) {
                return n.is_table() && !n.as_table()->is_inline();
            });
            return std::unexpected(fail(of_tables ? "expected empty array" : "expected empty table", content.source()));
        }
    } else {
        const char* kind = content.is_string()           ? "string"
                           : content.is_integer()        ? "integer"
                           : content.is_floating_point() ? "float"
                           : content.is_boolean()        ? "boolean"
                                                         : "datetime";
        return std::unexpected(fail(std::string("expected table, found ") + kind, content.source()));
    }
    return *source;
}

// Reads the value of one field into the entry; `field` is 0..3 in declaration order.
ReadResult read_field(AppPluginConfig& entry, int field, const toml::node& node, bool& has_name) {
    switch (field) {
        case 0: {
            auto s = read_string(node);
            if (!s) return std::unexpected(s.error());
            entry.name = std::move(*s);
            has_name = true;
            return {};
        }
        case 1: {
            auto s = read_source(node);
            if (!s) return std::unexpected(s.error());
            entry.source = *s;
            return {};
        }
        case 2: {
            auto s = read_string(node);
            if (!s) return std::unexpected(s.error());
            entry.category = std::move(*s);
            return {};
        }
        default:
            entry.config = core::toml_to_config_value(node);
            return {};
    }
}

constexpr const char* kFieldNames[] = {"name", "source", "category", "config"};

std::expected<AppPluginConfig, ReadError> read_entry(const toml::node& node) {
    AppPluginConfig entry;
    bool has_name = false;
    if (const auto* array = node.as_array()) {
        if (array->empty())
            return std::unexpected(fail("invalid length 0, expected struct AppPluginConfig with 4 elements", node.source()));
        for (std::size_t i = 0; i < array->size() && i < 4; ++i) {
            if (auto r = read_field(entry, static_cast<int>(i), *array->get(i), has_name); !r)
                return std::unexpected(r.error());
        }
        return entry;
    }
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : in_document_order(*table)) {
            const auto it = std::find(std::begin(kFieldNames), std::end(kFieldNames), key->str());
            if (it == std::end(kFieldNames)) continue;
            if (auto r = read_field(entry, static_cast<int>(it - std::begin(kFieldNames)), *value, has_name); !r) {
                ReadError e = r.error();
                if (!e.span) e.span = core::span_of(key->source());
                e.path.insert(e.path.begin(), std::string(key->str()));
                return std::unexpected(std::move(e));
            }
        }
    } else if (!is_datetime(node)) {
        return std::unexpected(
            fail("invalid type: " + found_text(node) + ", expected struct AppPluginConfig", node.source()));
    }
    // A date-time reads as a table holding none of the keys.
    if (!has_name) return std::unexpected(fail("missing field `name`", node.source()));
    return entry;
}

std::expected<FrameworkConfig, ReadError> read_framework_config(const toml::table& root) {
    FrameworkConfig config;
    const toml::node* plugins = root.get("app_plugin");
    if (!plugins) return config;
    auto with_key = [&](ReadError e) {
        if (!e.span) e.span = core::span_of(plugins->source());
        e.path.insert(e.path.begin(), "app_plugin");
        return std::unexpected(std::move(e));
    };
    const auto* array = plugins->as_array();
    if (!array) return with_key(fail("invalid type: " + found_text(*plugins) + ", expected a sequence", plugins->source()));
    for (const toml::node& element : *array) {
        auto entry = read_entry(element);
        if (!entry) return with_key(std::move(entry.error()));
        config.app_plugin.push_back(std::move(*entry));
    }
    return config;
}

std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& k : path) {
        if (!out.empty()) out += '.';
        out += k;
    }
    return out;
}

// True when the text is empty or holds only Unicode white space (invalid bytes are not).
bool is_blank(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::optional<std::string> validate(const FrameworkConfig& config) {
    for (std::size_t i = 0; i < config.app_plugin.size(); ++i) {
        const AppPluginConfig& entry = config.app_plugin[i];
        for (std::size_t j = 0; j < i; ++j)
            if (config.app_plugin[j].name == entry.name) return "Duplicate plugin name: " + entry.name;
        if (is_blank(entry.name)) return "Plugin name cannot be empty";
        if (entry.category && !parse_plugin_category(*entry.category))
            return "Invalid category '" + *entry.category + "' for plugin '" + entry.name +
                   "'. Must be one of: solver, property, utility, uncategorized";
    }
    return std::nullopt;
}

}  // namespace

const char* source_name(PluginSource s) { return s == PluginSource::External ? "External" : "Builtin"; }

std::optional<PluginCategory> parse_plugin_category(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string lower;
    u.toUTF8String(lower);
    if (lower == "solver") return PluginCategory::Solver;
    if (lower == "property") return PluginCategory::Property;
    if (lower == "utility") return PluginCategory::Utility;
    if (lower == "uncategorized") return PluginCategory::Uncategorized;
    return std::nullopt;
}

Result<FrameworkConfig> load_framework_config(const std::filesystem::path& path) {
    auto doc = core::load_toml_file(path);
    if (!doc) {
        if (doc.error().kind == core::TomlLoadError::Kind::Io) return make_error(Error::Io{doc.error().message});
        return make_error(Error::ConfigParse{path.string(), "Failed to parse TOML: " + doc.error().message});
    }
    auto config = read_framework_config(doc->root);
    if (!config) {
        const ReadError& e = config.error();
        std::string report = core::format_text_report(doc->text, e.message, e.span);
        if (!e.span && !e.path.empty()) report += " for key `" + join_path(e.path) + "`";
        return make_error(Error::ConfigParse{path.string(), "Failed to parse TOML: " + report});
    }
    if (auto message = validate(*config)) return make_error(Error::ConfigValidation{"config", std::move(*message)});
    return std::move(*config);
}

}  // namespace tessalume::registry
