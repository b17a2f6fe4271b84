/*
 * Builds the framework's version record and checks the metadata a plugin library declares about
 * itself against it. Metadata text goes through parse_plugin_metadata into metadata_from_json,
 * which keeps a field only when its key holds a string. check_compatibility then applies four
 * rules in a fixed order: version range, framework requirement, ABI version and compiler version.
 * Each failing rule adds one message, so a report lists every fault rather than just the first. A
 * FrameworkAbi has to come from create before it can check anything, and format_report turns the
 * finished report into text.
 */
#include "registry/abi.hpp"

#include "core/json_reader.hpp"

namespace tessalume::registry {
namespace {

// The framework's own version sits inside the plugin range below, which includes the minimum and
// excludes the maximum.
constexpr const char* kFrameworkVersion = "0.1.0";
constexpr const char* kMinVersion = "0.1.0";
constexpr const char* kMaxVersion = "0.2.0";
constexpr const char* kAbiVersion = "1";

// A present key with a non-string value counts as absent, so a number written as a version reads
// the same as no version.
std::optional<std::string> string_member(const ConfigValue& object, const char* key) {
    const ConfigValue* v = object.get(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->as_str()) return *s;
    return std::nullopt;
}

}  // namespace

PluginMetadata metadata_from_json(const ConfigValue& value) {
    PluginMetadata m;
    m.version = string_member(value, "version");
    m.framework_requirement = string_member(value, "framework_requirement");
    m.abi_version = string_member(value, "abi_version");
    m.rust_version = string_member(value, "rust_version");
    return m;
}

PluginMetadata parse_plugin_metadata(std::string_view json_text) {
    auto value = core::parse_json(json_text);
    // An unparsable text yields four absent fields; the check then reports the missing ABI and
    // compiler versions, but not the version or requirement, which are only checked when declared.
    if (!value) return {};
    return metadata_from_json(*value);
}

Result<FrameworkAbi> FrameworkAbi::create() {
    auto framework = semver::parse_version(kFrameworkVersion);
    // These constants are fixed, so in practice create fails only if the constant texts are edited
    // into something semver cannot parse.
    if (!framework) return make_error(Error::other("Invalid framework version: " + framework.error()));
    auto min = semver::parse_version(kMinVersion);
    if (!min) return make_error(Error::other("Invalid min version: " + min.error()));
    auto max = semver::parse_version(kMaxVersion);
    if (!max) return make_error(Error::other("Invalid max version: " + max.error()));
    return FrameworkAbi{std::string(kAbiVersion), std::move(*framework), std::move(*min), std::move(*max)};
}

CompatibilityReport FrameworkAbi::check_compatibility(const PluginMetadata& metadata) const {
    CompatibilityReport report;
    // Every rule reports through this lambda, so compatible can only go from true to false and
    // messages keeps the order in which the rules ran.
    auto fault = [&](std::string message) {
        report.compatible = false;
        report.messages.push_back(std::move(message));
    };

    if (metadata.version) {
        auto v = semver::parse_version(*metadata.version);
        if (!v) {
            fault("Invalid plugin version: " + v.error());
        } else if (semver::compare_full(*v, min_version) < 0 || semver::compare_full(*v, max_version) >= 0) {
            fault("Plugin version " + *metadata.version + " is outside compatible range [" +
                  min_version.to_string() + ", " + max_version.to_string() + ")");
        }
    }

    if (metadata.framework_requirement) {
        auto req = semver::parse_requirement(*metadata.framework_requirement);
        if (!req) {
            fault("Invalid framework requirement: " + req.error());
        } else if (!req->matches(framework_version)) {
            fault("Plugin requires framework version '" + *metadata.framework_requirement +
                  "', but current version is " + framework_version.to_string());
        }
    }

    // Unlike version and requirement, the ABI and compiler versions are mandatory, so leaving them
    // out is itself a fault.
    if (!metadata.abi_version) {
        fault("Plugin does not declare an ABI version");
    } else if (*metadata.abi_version != abi_version) {
        fault("Plugin ABI version '" + *metadata.abi_version + "' does not match framework ABI version '" +
              abi_version + "'");
    }

    if (!metadata.rust_version) {
        fault("Plugin does not declare its Rust version");
    } else if (*metadata.rust_version != kRequiredCompilerVersion) {
        fault("Plugin was built with Rust version " + *metadata.rust_version + ", but framework requires " +
              kRequiredCompilerVersion);
    }
    return report;
}

std::string FrameworkAbi::format_report(const CompatibilityReport& report) {
    // An incompatible report with an empty message list still gets the cross head line, with no
    // lines below it.
    if (report.compatible) return std::string("\xE2\x9C\x93 Plugin is compatible with framework ") + kFrameworkVersion;
    std::string out = "\xE2\x9C\x97 Plugin is NOT compatible:";
    for (const std::string& m : report.messages) out += "\n  - " + m;
    return out;
}

}  // namespace tessalume::registry
