#include "registry/framework_config.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

#include "core/config_road.hpp"
#include "core/record_reader.hpp"
#include "core/toml_value.hpp"

namespace tessalume::core {

template <>
struct TomlRead<registry::PluginSource> {
    static ReadResult<registry::PluginSource> read(const toml::node& n) {
        static const auto form = EnumForm<registry::PluginSource>("PluginSource")
                                     .unit("builtin", registry::PluginSource::Builtin)
                                     .unit("external", registry::PluginSource::External);
        return form.read(n);
    }
};

template <>
struct TomlRead<registry::AppPluginConfig> {
    static ReadResult<registry::AppPluginConfig> read(const toml::node& n) {
        using registry::AppPluginConfig;
        static const auto record = Record<AppPluginConfig>("AppPluginConfig")
                                       .required("name", &AppPluginConfig::name)
                                       .defaulted("source", &AppPluginConfig::source, registry::PluginSource::Builtin)
                                       .defaulted("category", &AppPluginConfig::category, std::nullopt)
                                       .defaulted("config", &AppPluginConfig::config, ConfigValue());
        return record.read(n);
    }
};

template <>
struct TomlRead<registry::FrameworkConfig> {
    static ReadResult<registry::FrameworkConfig> read(const toml::node& n) {
        using registry::FrameworkConfig;
        static const auto record = Record<FrameworkConfig>("FrameworkConfig")
                                       .defaulted("app_plugin", &FrameworkConfig::app_plugin,
                                                  std::vector<registry::AppPluginConfig>{});
        return record.read(n);
    }
};

}  // namespace tessalume::core

namespace tessalume::registry {
namespace {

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
    std::unordered_set<std::string_view> seen;
    for (const AppPluginConfig& entry : config.app_plugin) {
        if (!seen.insert(entry.name).second) return "Duplicate plugin name: " + entry.name;
        if (is_blank(entry.name)) return "Plugin name cannot be empty";
        if (entry.category && !parse_plugin_category(*entry.category))
            return "Invalid category '" + *entry.category + "' for plugin '" + entry.name +
                   "'. Must be one of: solver, property, utility, uncategorized";
    }
    return std::nullopt;
}

// Whether an entry's `config_file` names this very file, which then holds that solver's keys beside
// the entries.
bool names_itself(const FrameworkConfig& config, const std::filesystem::path& path) {
    for (const AppPluginConfig& entry : config.app_plugin) {
        const ConfigValue* file = entry.config.get("config_file");
        const std::string* name = file ? file->as_str() : nullptr;
        std::error_code ec;
        if (name && std::filesystem::equivalent(*name, path, ec)) return true;
    }
    return false;
}

// Whether an entry's `config_file` names a file that cannot be found, or is no text at all. Its solver
// then fails to load (naming `config_file`), and the keys of this file that no entry knows may be that
// solver's: they are its road's to report once the file is found.
bool names_missing_file(const FrameworkConfig& config) {
    for (const AppPluginConfig& entry : config.app_plugin) {
        const ConfigValue* file = entry.config.get("config_file");
        const std::string* name = file ? file->as_str() : nullptr;
        if (file && !name) return true;
        std::error_code ec;
        if (name && !std::filesystem::exists(*name, ec)) return true;
    }
    return false;
}

// Says that the file has no entry, then names each top-level key that looks like a misspelt
// `app_plugin`, where the entries most likely are.
std::string no_entry_message(const std::vector<core::UnknownKey>& unknown) {
    std::string message = "No [[app_plugin]] entry, so nothing is run";
    for (const core::UnknownKey& k : unknown) {
        if (k.nearest && k.path.find('.') == std::string::npos) message += "; " + core::describe_unknown_key(k);
    }
    return message;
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
        if (doc.error().kind == core::TomlLoadError::Kind::Io)
            return make_error(Error::Io{core::describe_path(path) + ": " + doc.error().message});
        return make_error(Error::ConfigParse{path.string(), "Failed to parse TOML: " + doc.error().message});
    }
    core::UnknownKeyLog unknown;
    auto config = core::read_document<FrameworkConfig>(*doc);
    if (!config) return make_error(Error::ConfigParse{path.string(), "Failed to parse TOML: " + config.error()});
    if (auto message = validate(*config)) return make_error(Error::ConfigValidation{"config", std::move(*message)});
    if (config->app_plugin.empty()) {
        // A run of such a file would do nothing and still end in success, so a job script that names
        // the wrong file, or misspells the entries' key, would go green having run nothing.
        return make_error(Error::ConfigValidation{path.string(), no_entry_message(unknown.keys())});
    }
    const bool holds_solver_keys = names_itself(*config, path) || names_missing_file(*config);
    for (const core::UnknownKey& k : unknown.keys()) {
        if (holds_solver_keys && k.path.find('.') == std::string::npos) continue;  // the solver's own keys
        config->warnings.push_back(path.string() + ": " + core::describe_unknown_key(k));
    }
    return std::move(*config);
}

}  // namespace tessalume::registry
