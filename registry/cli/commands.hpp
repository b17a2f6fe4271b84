// The developer commands: list, validate-config, generate-config, check-abi, list-abi, new-plugin.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "registry/cli/args.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::cli {

// Runs one developer command to its end: reports go to `out`, error texts to `err`. Returns the
// process exit code: 0 on success (main then prints its success lines), 1 after a failure whose
// lines were already printed.
int run_developer_command(const Commands& command, std::ostream& out, std::ostream& err);

int run_list(ListCommand which, std::ostream& out);
int run_list_abi(std::ostream& out, std::ostream& err);
int run_validate_config(const std::filesystem::path& path, std::ostream& out, std::ostream& err);
int run_generate_config(const std::filesystem::path& path, std::ostream& out, std::ostream& err);
int run_check_abi(const std::filesystem::path& library, std::ostream& out, std::ostream& err);
int run_new_plugin(const std::string& name, const std::optional<std::filesystem::path>& output,
                   std::ostream& out, std::ostream& err);

// One category's section of the listings (Solver, Property or Utility).
void print_category_listing(PluginCategory category, std::ostream& out);

// The extension of a path's last component: the text after its last ".", none when the component
// is missing, "." or "..", has no ".", or has its only "." first.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The library path with its extension replaced by `ext` (appended when it has none); the path
// unchanged when it has no last component.
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& ext);

// The check-abi validation of a library path: it must exist; an extension, when present, must be
// exactly "dll".
Result<> validate_library_path(const std::filesystem::path& path);

}  // namespace tessalume::cli
