// Texts written by generate-config and new-plugin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalume::cli {

// The framework configuration template of generate-config (29 lines, 728 bytes).
extern const std::string_view kConfigTemplate;

// The type stem of a plugin name: the name split at every "_", the first character of each segment
// upper-cased (full Unicode mapping), the segments joined. heat_flux -> HeatFlux, ß_x -> SSX.
std::string to_camel_case(std::string_view name);

// True when every character of `name` is "_" or has the Unicode Alphabetic or Numeric property.
// Text that is not UTF-8 fails.
bool is_plugin_project_name(std::string_view name);

// True when `type_stem` can begin a C++ identifier: it is empty or its first character has the
// Unicode XID_Start property (a letter, not a digit or a mark). The project's type is the stem
// followed by "Plugin".
bool begins_an_identifier(std::string_view type_stem);

// The character of `name` that begins its type stem: the first one after any leading underscores, as
// the name writes it (empty when the name holds underscores only).
std::string_view first_stem_character(std::string_view name);

// The install or build prefix of this program's own CMake package (where the running executable's
// directory lies: <prefix>/bin or <build>/app), or nothing when no package config lies there.
std::optional<std::filesystem::path> sdk_prefix_of_program();

// The files of a new plugin project, for a plugin name and its type stem. The project finds the
// package under `sdk_prefix` first, when one is given.
std::string plugin_cmake_lists(std::string_view name, std::string_view type_stem,
                               const std::optional<std::filesystem::path>& sdk_prefix);
std::string plugin_source(std::string_view name, std::string_view type_stem);
std::string plugin_gitignore();
std::string plugin_readme(std::string_view name, std::string_view type_stem);

}  // namespace tessalume::cli
