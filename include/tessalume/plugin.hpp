// AppPlugin: the one interface every plugin implements, and the exports of a plugin library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume {

enum class PluginCategory : std::uint8_t { Solver = 0, Property = 1, Utility = 2, Uncategorized = 3 };

// Display text of a category ("Solver", "Property", "Utility", "Uncategorized").
inline const char* category_name(PluginCategory c) {
    switch (c) {
        case PluginCategory::Solver: return "Solver";
        case PluginCategory::Property: return "Property";
        case PluginCategory::Utility: return "Utility";
        case PluginCategory::Uncategorized: break;
    }
    return "Uncategorized";
}

class AppPlugin {
public:
    virtual ~AppPlugin() = default;

    // The plugin's unique name.
    virtual std::string_view name() const = 0;
    virtual PluginCategory category() const { return PluginCategory::Uncategorized; }
    // A one-line description.
    virtual std::string description() const { return std::string(); }
    virtual Result<> load_config(const ConfigValue& config) = 0;
    virtual Result<> run() const = 0;
    // By default runs `run` and leaves the reporter unused.
    virtual Result<> run_mut(const ProgressReporter& reporter) {
        (void)reporter;
        return run();
    }
};

}  // namespace tessalume

// A plugin library exports these two C functions:
//   tessalume::AppPlugin* create_app_plugin();       a new plugin (ownership to the caller) or null
//   const char* get_plugin_abi_metadata();           NUL-terminated JSON text of the ABI metadata
#define TESSALUME_EXPORT extern "C" __attribute__((visibility("default")))

// Exports both functions for plugin type TYPE with the metadata JSON text METADATA_JSON.
#define TESSALUME_EXPORT_PLUGIN(TYPE, METADATA_JSON)                                       \
    TESSALUME_EXPORT ::tessalume::AppPlugin* create_app_plugin() { return new TYPE(); }   \
    TESSALUME_EXPORT const char* get_plugin_abi_metadata() { return METADATA_JSON; }
