// The built-in plugin table and the process-wide solver registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessalume/plugin.hpp"

namespace tessalume::registry {

using PluginFactory = std::unique_ptr<AppPlugin> (*)();
using SolverFactory = std::function<std::unique_ptr<AppPlugin>()>;

// One row of the fixed built-in table.
struct BuiltinPluginEntry {
    const char* name;
    PluginFactory factory;
    const char* description;
    PluginCategory category;
};

struct SolverRegistryEntry {
    SolverFactory factory;
    std::string description;
    PluginCategory category = PluginCategory::Solver;
};

// The rows of the built-in table: help, log_analyzer, version.
std::span<const BuiltinPluginEntry> builtin_plugin_table();
// The built-in row of that exact name, or null.
const BuiltinPluginEntry* find_builtin_plugin(std::string_view name);
// A copy of the registry entry of that exact name, if registered.
std::optional<SolverRegistryEntry> find_registered_solver(std::string_view name);
// The category of a creatable name: the built-in table first, then the registry.
std::optional<PluginCategory> plugin_category_of(std::string_view name);

// Inserts or replaces the registry entry for `name` (category Solver).
void register_solver(std::string name, SolverFactory factory, std::string description);

// A new, unconfigured plugin: the built-in table first, then the registry; null when neither
// knows the name (exact, case-sensitive).
std::unique_ptr<AppPlugin> create_plugin(std::string_view name);

// Every creatable name, sorted by bytes.
std::vector<std::string> list_builtin_plugins();
// The creatable names of one category, sorted by bytes.
std::vector<std::string> list_plugins_in_category(PluginCategory category);

}  // namespace tessalume::registry
