// The framework's ABI record and the compatibility check of plugin metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/semver.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"

namespace tessalume::registry {

// The compiler version plugins must declare (a fixed text of the metadata format).
inline constexpr const char* kRequiredCompilerVersion = "1.92.0";

// What a plugin library says about itself.
struct PluginMetadata {
    std::optional<std::string> version;
    std::optional<std::string> framework_requirement;
    std::optional<std::string> abi_version;
    std::optional<std::string> rust_version;
};

// Reads the four keys from a JSON value: a key that is absent or not a string leaves its field
// absent; a value that is not an object leaves all four absent.
PluginMetadata metadata_from_json(const ConfigValue& value);

// Reads the metadata from the JSON text a plugin library returns. A text that is not exactly one
// JSON value leaves all four fields absent (the check then finds them undeclared).
PluginMetadata parse_plugin_metadata(std::string_view json_text);

struct CompatibilityReport {
    bool compatible = true;
    std::vector<std::string> messages;
};

struct FrameworkAbi {
    std::string abi_version;             // "1"
    semver::Version framework_version;   // 0.1.0
    semver::Version min_version;         // 0.1.0, inclusive
    semver::Version max_version;         // 0.2.0, exclusive

    // Builds the framework's record; fails only if its constants do not parse.
    static Result<FrameworkAbi> create();

    // Applies every rule (version, requirement, ABI, compiler) and collects one message per fault.
    CompatibilityReport check_compatibility(const PluginMetadata& metadata) const;

    // "✓ Plugin is compatible with framework 0.1.0", or the "✗" head line and one "  - " line
    // per message; no trailing line break.
    static std::string format_report(const CompatibilityReport& report);
};

}  // namespace tessalume::registry
