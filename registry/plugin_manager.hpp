// The plugin manager: loads the entries of a framework file into configured plugins and runs them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_road.hpp"
#include "registry/abi.hpp"
#include "registry/dynamic_library.hpp"
#include "registry/framework_config.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::registry {

// A plugin its entry configured, with the time step its load warned of (the run's failure names it).
struct ConfiguredPlugin {
    std::unique_ptr<AppPlugin> plugin;
    std::optional<core::WarnedTimeStep> warned_time_step;
};

// A configured plugin and, for an external one, the library it came from. The plugin is always
// destroyed before its library is released.
struct LoadedPlugin {
    std::unique_ptr<AppPlugin> plugin;
    std::optional<LoadedLibrary> library;
    // What the entry's load warned of its time step, for a failure of its run whose cause the plugin
    // has not measured.
    std::optional<core::WarnedTimeStep> warned_time_step;

    LoadedPlugin(std::unique_ptr<AppPlugin> p, std::optional<LoadedLibrary> lib = std::nullopt)
        : plugin(std::move(p)), library(std::move(lib)) {}
    LoadedPlugin(ConfiguredPlugin p, std::optional<LoadedLibrary> lib = std::nullopt)
        : plugin(std::move(p.plugin)), library(std::move(lib)), warned_time_step(std::move(p.warned_time_step)) {}
    LoadedPlugin(LoadedPlugin&&) = default;
    LoadedPlugin& operator=(LoadedPlugin&& other) noexcept {
        if (this != &other) {
            plugin.reset();
            library.reset();
            plugin = std::move(other.plugin);
            library = std::move(other.library);
            warned_time_step = std::move(other.warned_time_step);
        }
        return *this;
    }
    ~LoadedPlugin() { plugin.reset(); }
};

// The outcome of loading one entry.
struct PluginLoadResult {
    AppPluginConfig config;            // a copy of the entry
    bool success = false;
    std::optional<std::string> error;  // the display text of the error that stopped the entry
};

// One step of a run: the plugin's name, the result of its run and the step's wall-clock time.
struct ExecutionItem {
    std::string name;
    Result<> result;
    double duration_ms = 0.0;
};

using PluginMap = std::map<std::string, LoadedPlugin, std::less<>>;

// The text written when an external library lacks the metadata function.
inline constexpr const char* kMissingMetadataWarning =
    "Warning: Plugin does not export 'get_plugin_abi_metadata' function, skipping ABI compatibility "
    "check. This is not recommended for production.\n";

// Searches "{name}.dll" in the current directory, then in "plugins".
Result<std::filesystem::path> find_plugin_library(std::string_view name);
// The found path must still exist, be a regular file and have an extension.
Result<> check_library_file(const std::filesystem::path& path);
// The plugin-name rule: not empty; letters, digits, '_' and '-' only.
Result<> validate_plugin_name(std::string_view name);

// Runs the loaded plugins one after another, in load order.
class PluginExecutor {
public:
    PluginExecutor(std::vector<std::string> names, const PluginMap& plugins, const ProgressReporter& reporter)
        : names_(std::move(names)), plugins_(plugins), reporter_(reporter) {}

    // Runs the next plugin and yields its name with the result of its run; nothing once every
    // name was handled. Names without a plugin are skipped.
    std::optional<std::pair<std::string, Result<>>> next();

private:
    std::vector<std::string> names_;
    std::size_t cursor_ = 0;
    const PluginMap& plugins_;
    const ProgressReporter& reporter_;
};

class PluginManager {
public:
    explicit PluginManager(FrameworkAbi abi) : abi_(std::move(abi)) {}
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Called with each entry's result as soon as that entry has been handled, before the next one.
    using LoadObserver = std::function<void(const PluginLoadResult&)>;

    // Loads every entry of the framework file in file order. Fails only when the file cannot be
    // read or validated; per-entry failures are kept in the load results.
    Result<> load_plugins(const std::filesystem::path& config_path, const LoadObserver& on_result = {});

    // Calls load_config with the entry's config; hands the plugin back on success, with the time step
    // its load warned of.
    Result<ConfiguredPlugin> apply_config(std::unique_ptr<AppPlugin> plugin, const AppPluginConfig& entry) const;
    Result<LoadedPlugin> load_builtin(const AppPluginConfig& entry) const;
    Result<LoadedPlugin> load_external(const AppPluginConfig& entry) const;

    // Runs every loaded plugin in load order with the reporter; one item per plugin that ran.
    std::vector<ExecutionItem> execute_all(const ProgressReporter& reporter);

    const FrameworkAbi& abi() const { return abi_; }
    std::vector<std::string> load_order() const;
    std::vector<PluginLoadResult> load_results() const;
    bool has_plugin(std::string_view name) const;
    std::size_t plugin_count() const;

private:
    FrameworkAbi abi_;
    mutable std::shared_mutex plugins_mutex_;
    PluginMap plugins_;
    mutable std::shared_mutex load_order_mutex_;
    std::vector<std::string> load_order_;
    mutable std::shared_mutex load_results_mutex_;
    std::vector<PluginLoadResult> load_results_;
};

}  // namespace tessalume::registry
