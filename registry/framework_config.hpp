// The framework configuration file: the [[app_plugin]] entries of a run, read and validated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::registry {

// Where an entry's plugin comes from; written "builtin" and "external" in the file.
enum class PluginSource : std::uint8_t { Builtin = 0, External = 1 };

// Display text: "Builtin" or "External".
const char* source_name(PluginSource s);

// One [[app_plugin]] entry.
struct AppPluginConfig {
    std::string name;                     // exactly as written, not trimmed
    PluginSource source = PluginSource::Builtin;
    std::optional<std::string> category;  // exactly as written; tested by the validation
    ConfigValue config;                   // null when absent

    friend bool operator==(const AppPluginConfig&, const AppPluginConfig&) = default;
};

struct FrameworkConfig {
    std::vector<AppPluginConfig> app_plugin;  // file order
    // One text per key of the file that nothing reads ("{path}: unknown key 'app_plugin.sorce', line 4
    // (did you mean 'source'?)"), for the caller to print as warning lines.
    std::vector<std::string> warnings;
};

// Lower-cases the whole text (full Unicode lower-casing) and compares it with "solver",
// "property", "utility" and "uncategorized"; anything else gives no category.
std::optional<PluginCategory> parse_plugin_category(std::string_view text);

// Reads, parses and validates a framework file. Errors: Io (unreadable, not UTF-8; the message names
// the path, see core::describe_path), ConfigParse (file = the path as given), ConfigValidation
// (file = "config" for a faulty entry; file = the path as given for a file without any entry, which
// would run nothing).
Result<FrameworkConfig> load_framework_config(const std::filesystem::path& path);

}  // namespace tessalume::registry
