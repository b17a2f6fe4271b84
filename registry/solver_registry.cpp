/*
 * Resolves plugin names to factories from two sources: a fixed built-in table and a process-wide
 * map of solver factories guarded by a shared mutex. Creation and category lookup consult the
 * built-in table first, so a registered name equal to a built-in one is shadowed there, and
 * listings show it once. Registry reads take a shared lock and copy out what they need;
 * registration takes an exclusive lock and replaces any entry of the same name.
 */
#include "registry/solver_registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "registry/builtin/builtin.hpp"

namespace tessalume::registry {
namespace {

// Sorted by name, so the table reads in the order the listings print it.
constexpr BuiltinPluginEntry kBuiltinPlugins[] = {
    {"help", &builtin::create_help_plugin, "Displays help information for available commands",
     PluginCategory::Utility},
    {"log_analyzer", &builtin::create_log_analyzer_plugin, "Analyzes log files and generates statistics",
     PluginCategory::Utility},
    {"version", &builtin::create_version_plugin, "Displays version information", PluginCategory::Utility},
};

// std::less<> lets find take a string_view without building a std::string.
struct SolverRegistry {
    std::shared_mutex mutex;
    std::map<std::string, SolverRegistryEntry, std::less<>> entries;
};

// A function-local static, built on first use, so calls made during other static initialisation
// still find it constructed.
SolverRegistry& solver_registry() {
    static SolverRegistry registry;
    return registry;
}

void sort_and_return(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

}  // namespace

std::span<const BuiltinPluginEntry> builtin_plugin_table() { return kBuiltinPlugins; }

const BuiltinPluginEntry* find_builtin_plugin(std::string_view name) {
    for (const BuiltinPluginEntry& row : kBuiltinPlugins)
        if (name == row.name) return &row;
    return nullptr;
}

std::optional<SolverRegistryEntry> find_registered_solver(std::string_view name) {
    SolverRegistry& reg = solver_registry();
    std::shared_lock lock(reg.mutex);
    auto it = reg.entries.find(name);
    if (it == reg.entries.end()) return std::nullopt;
    // A copy is returned, so the caller holds nothing that a later register_solver could replace.
    return it->second;
}

std::optional<PluginCategory> plugin_category_of(std::string_view name) {
    // A built-in name reports its built-in category even when also registered.
    if (const BuiltinPluginEntry* row = find_builtin_plugin(name)) return row->category;
    if (auto entry = find_registered_solver(name)) return entry->category;
    return std::nullopt;
}

void register_solver(std::string name, SolverFactory factory, std::string description) {
    SolverRegistry& reg = solver_registry();
    std::unique_lock lock(reg.mutex);
    // Any earlier entry of that name is replaced, and its category is always Solver.
    reg.entries.insert_or_assign(std::move(name),
                                 SolverRegistryEntry{std::move(factory), std::move(description), PluginCategory::Solver});
}

std::unique_ptr<AppPlugin> create_plugin(std::string_view name) {
    if (const BuiltinPluginEntry* row = find_builtin_plugin(name)) return row->factory();
    // The factory is copied out so that plugin code never runs under the registry lock.
    SolverFactory factory;
    {
        SolverRegistry& reg = solver_registry();
        std::shared_lock lock(reg.mutex);
        auto it = reg.entries.find(name);
        if (it == reg.entries.end()) return nullptr;
        factory = it->second.factory;
    }
    // An empty std::function gives null, just like an unknown name.
    return factory ? factory() : nullptr;
}

std::vector<std::string> list_builtin_plugins() {
    std::vector<std::string> names;
    for (const BuiltinPluginEntry& row : kBuiltinPlugins) names.emplace_back(row.name);
    {
        SolverRegistry& reg = solver_registry();
        std::shared_lock lock(reg.mutex);
        for (const auto& [name, entry] : reg.entries)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // std::string orders by bytes, so uppercase names sort before lowercase ones.
    sort_and_return(names);
    return names;
}

std::vector<std::string> list_plugins_in_category(PluginCategory category) {
    std::vector<std::string> names;
    for (const BuiltinPluginEntry& row : kBuiltinPlugins)
        if (row.category == category) names.emplace_back(row.name);
    {
        SolverRegistry& reg = solver_registry();
        std::shared_lock lock(reg.mutex);
        for (const auto& [name, entry] : reg.entries)
            if (entry.category == category && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    sort_and_return(names);
    return names;
}

}  // namespace tessalume::registry
