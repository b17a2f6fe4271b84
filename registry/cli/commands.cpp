/*
 * Implements the developer sub-commands that run_developer_command dispatches from the parsed
 * Commands variant. Each run_* function writes its report to `out` and its error text to `err`,
 * then returns 0 or 1. The listing commands ask the registry for names and create each plugin only
 * to read its description. validate-config parses the framework file and then loads every entry
 * through a PluginManager without running anything. generate-config and new-plugin create files
 * only through write_new_file, and check-abi checks a library path together with its JSON sidecar
 * against a fresh FrameworkAbi.
 */
#include "registry/cli/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string_view>
#include <system_error>

#include "core/json_reader.hpp"
#include "core/shown_text.hpp"
#include "core/toml_value.hpp"
#include "core/user_files.hpp"
#include "registry/abi.hpp"
#include "registry/cli/templates.hpp"
#include "registry/framework_config.hpp"
#include "registry/plugin_manager.hpp"
#include "registry/solver_registry.hpp"

namespace tessalume::cli {

namespace fs = std::filesystem;

namespace {

// True when the file system can report on the path (links followed).
bool entry_exists(const fs::path& p) {
    // The error_code overload does not throw. Any failure to stat, whether a missing entry, a
    // dangling link or a parent that cannot be searched, counts as no entry.
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// The parent part of a path; trailing separators end no component ("out/" has none, "a/b/" has "a").
fs::path parent_of(const fs::path& p) {
    // Trailing '/' is stripped first because std::filesystem gives "a/b/" an empty last element,
    // so parent_path would return "a/b" instead of "a". The size > 1 guard keeps a lone "/"
    // intact.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s).parent_path();
}

// Turns an errno value into the system's message text, the same text strerror gives for that
// value.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes `content` to a new file at `path` in one piece. An existing entry, a link included, is
// refused, never written through: the commands write only into files they create (no window in which
// another file could take its place). Returns the system's error text on failure.
std::optional<std::string> write_new_file(const fs::path& path, std::string_view content) {
    // With O_CREAT, O_EXCL makes open fail with EEXIST whenever any entry, a symlink included, is
    // already at the path. O_CLOEXEC keeps the descriptor out of child processes. The mode 0666 is
    // still narrowed by the process umask.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return errno_text(errno);
    // write may accept fewer bytes than asked, so the loop advances `done` until everything is
    // written. An EINTR retries from the same offset.
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return errno_text(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Errors from write-back can first show up at close, so any close failure other than EINTR is
    // reported as a write failure.
    if (::close(fd) != 0 && errno != EINTR) return errno_text(errno);
    return std::nullopt;
}

// Per category: the heading word, the lower-case word for the "No ... plugins available" line, and
// a one-line blurb. Uncategorized has no row.
struct CategoryText {
    PluginCategory category;
    const char* shown;
    const char* lower;
    const char* blurb;
};
constexpr CategoryText kCategoryTexts[] = {
    {PluginCategory::Solver, "Solver", "solver", "Core simulation and computation engines"},
    {PluginCategory::Property, "Property", "property", "Compute and return values based on inputs"},
    {PluginCategory::Utility, "Utility", "utility", "Helper tools and utilities"},
};

// A fresh plugin for a listing, or null when none can be made (a factory that fails counts as none).
std::unique_ptr<AppPlugin> make_for_listing(const std::string& name) {
    // Any exception from the factory is swallowed, so one broken plugin cannot abort a whole
    // listing.
    try {
        return registry::create_plugin(name);
    } catch (...) {
        return nullptr;
    }
}

// An empty description and a description() that throws both give the same fallback text.
std::string description_of(const AppPlugin& plugin) {
    try {
        std::string d = plugin.description();
        return d.empty() ? std::string("No description available") : d;
    } catch (...) {
        return "No description available";
    }
}

// Example row: "  foo - Helper tools". When the plugin cannot be created, the row reads "  foo -
// (description unavailable)".
std::string listing_row(const std::string& name) {
    auto plugin = make_for_listing(name);
    if (!plugin) return "  " + name + " - (description unavailable)";
    return "  " + name + " - " + description_of(*plugin);
}

// err is flushed before the note goes to out, so the error line comes first when both streams
// share a terminal. For "lib/plug.dll" the note names "lib/plug.json", the same path run_check_abi
// reads as the sidecar. Callers return the 1 directly.
int check_failure(const Error& e, const fs::path& library, std::ostream& out, std::ostream& err) {
    err << "Error: Failed to check plugin compatibility: " << e.to_string() << "\n";
    err.flush();
    out << "\n"
        << "Note: Make sure the plugin was built with the same Rust version\n"
        << "and has a valid metadata sidecar file (" << with_extension(library, "").string() << ".json).\n";
    return 1;
}

}  // namespace

// Works on the string form with '/' separators. "dir/x.tar.gz/" gives "gz", and ".hidden" gives
// none. "a." gives an empty extension that is present, so validate_library_path rejects it with
// "got '.'".
std::optional<std::string> path_extension(const fs::path& path) {
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::size_t slash = s.rfind('/');
    const std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return last.substr(dot + 1);
}

// Example: "build/plug.dll" with "json" gives a last component "plug.dll" starting at 6, a dot at
// 4 and a stem ending at 10, so the result is "build/plug.json". An empty `ext` drops the dot as
// well. ".cfg" has its dot first, so it becomes ".cfg.json". Trailing '/' is not kept.
fs::path with_extension(const fs::path& path, const std::string& ext) {
    std::string s = path.string();
    std::size_t end = s.size();
    while (end > 1 && s[end - 1] == '/') --end;
    // The end == 0 guard covers the empty string, which then yields an empty last component and is
    // returned unchanged.
    const std::size_t slash = s.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string last = s.substr(start, end - start);
    if (last.empty() || last == "." || last == "..") return path;
    std::size_t stem_end = end;
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0) stem_end = start + dot;
    std::string r = s.substr(0, stem_end);
    if (!ext.empty()) r += "." + ext;
    return fs::path(r);
}

// Existence is checked first, so a missing file reports that rather than its extension. A path
// with no extension, such as "plug", passes. An extension that is not UTF-8 is shown as "unknown"
// so the message stays valid text.
Result<> validate_library_path(const fs::path& path) {
    if (!entry_exists(path)) return make_error(Error::other("Plugin library file does not exist: " + path.string()));
    if (auto ext = path_extension(path); ext && *ext != "dll") {
        const std::string shown = core::is_valid_utf8(*ext) ? *ext : std::string("unknown");
        return make_error(Error::other("Invalid library extension: expected '.dll', got '." + shown + "'"));
    }
    return {};
}

// The loop keeps the last matching row. A category with no row, such as Uncategorized, prints
// nothing at all.
void print_category_listing(PluginCategory category, std::ostream& out) {
    const CategoryText* text = nullptr;
    for (const CategoryText& t : kCategoryTexts) {
        if (t.category == category) text = &t;
    }
    if (text == nullptr) return;
    out << text->shown << " Plugins\n"
        << "  " << text->blurb << "\n"
        << "\n";
    // Names are printed in the order the registry returns them. The solver usage example appears
    // only when at least one solver is listed.
    const std::vector<std::string> names = registry::list_plugins_in_category(category);
    if (names.empty()) {
        out << "  No " << text->lower << " plugins available.\n";
    } else {
        for (const std::string& n : names) out << listing_row(n) << "\n";
        if (category == PluginCategory::Solver) {
            out << "\n"
                << "  Usage Example:\n"
                << "    [[app_plugin]]\n"
                << "    name = \"<solver_name>\"\n"
                << "    source = \"builtin\"\n"
                << "\n"
                << "    [app_plugin.config]\n"
                << "    # Solver-specific configuration\n";
        }
    }
    out << "\n";
}

// Every branch returns 0. An empty category still prints its heading and a "No ... available"
// line.
int run_list(ListCommand which, std::ostream& out) {
    switch (which) {
        case ListCommand::Solvers: print_category_listing(PluginCategory::Solver, out); break;
        case ListCommand::Properties: print_category_listing(PluginCategory::Property, out); break;
        case ListCommand::Utilities: print_category_listing(PluginCategory::Utility, out); break;
        case ListCommand::All: {
            out << "Available Resources\n";
            // The three category sections are printed in a fixed order, each preceded by a blank
            // line.
            for (PluginCategory c : {PluginCategory::Solver, PluginCategory::Property, PluginCategory::Utility}) {
                out << "\n";
                print_category_listing(c, out);
            }
            out << "\n";
            // The Uncategorized section is printed only when it has entries.
            const std::vector<std::string> names = registry::list_plugins_in_category(PluginCategory::Uncategorized);
            if (!names.empty()) {
                out << "Uncategorized Plugins\n"
                    << "  Plugins that haven't been assigned to a specific category\n"
                    << "\n";
                for (const std::string& n : names) {
                    // Unlike listing_row, a plugin that cannot be created is left out here
                    // entirely instead of being shown as unavailable.
                    auto plugin = make_for_listing(n);
                    if (plugin) out << "  " << n << " - " << description_of(*plugin) << "\n";
                }
                out << "\n";
            }
            out << "Usage:\n"
                << "  tessalume --config <config_file>\n"
                << "\n"
                << "To list specific categories:\n"
                << "  tessalume list solvers\n"
                << "  tessalume list properties\n"
                << "  tessalume list utilities\n"
                << "  tessalume list plugins\n";
            break;
        }
        case ListCommand::Plugins: {
            out << "Available Built-in Plugins\n"
                << "\n"
                << "  All registered built-in plugins (ungrouped)\n"
                << "\n";
            // Lists every built-in plugin without grouping. When there are none, the empty message
            // is followed by the usage footer as usual.
            const std::vector<std::string> names = registry::list_builtin_plugins();
            if (names.empty()) out << "  No built-in plugins available.\n";
            for (const std::string& n : names) out << listing_row(n) << "\n";
            out << "\n"
                << "To use a built-in plugin, add it to your configuration file:\n"
                << "\n"
                << "[[app_plugin]]\n"
                << "name = \"<plugin_name>\"\n"
                << "source = \"builtin\"\n"
                << "\n"
                << "To list all resources by category:\n"
                << "  tessalume list all\n";
            break;
        }
    }
    return 0;
}

// Fails only when FrameworkAbi::create fails. The compatible range is printed half-open, from min
// up to, but not including, max.
int run_list_abi(std::ostream& out, std::ostream& err) {
    auto abi = registry::FrameworkAbi::create();
    if (!abi) {
        err << "Error: Failed to create ABI checker: " << abi.error().to_string() << "\n";
        return 1;
    }
    const std::string min = abi->min_version.to_string(), max = abi->max_version.to_string();
    out << "Framework ABI Information:\n"
        << "\n"
        << "Framework version: " << abi->framework_version.to_string() << "\n"
        << "ABI version: " << abi->abi_version << "\n"
        << "Compatible range: [" << min << ", " << max << ")\n"
        << "Rust version: " << registry::kRequiredCompilerVersion << "\n"
        << "\n"
        << "Compatibility Requirements:\n"
        << "  - Framework version: " << min << " to " << max << "\n"
        << "  - ABI version: " << abi->abi_version << "\n"
        << "  - Rust version: " << registry::kRequiredCompilerVersion << "\n";
    return 0;
}

namespace {

// What to do about a configuration file that could not be read, from the reader's text at the end of
// the error (core::open_user_file, core::read_utf8_file). Only a failure of the system's own (permissions,
// a file in use, a failing disk) gets the advice about permissions.
std::string_view read_failure_hint(std::string_view message) {
    // Hints are chosen by matching the reader's message text, in this order: directory,
    // non-regular file, too large, invalid UTF-8. Any other text falls back to the permissions
    // hint.
    if (message.ends_with(std::strerror(EISDIR)))
        return "The path names a directory; give the configuration file itself (a .toml file).";
    if (message.ends_with(core::kNotRegularFileText))
        return "Configurations are read only from regular files, not from a FIFO, socket or device; save the "
               "configuration to a file and give its path.";
    // The size case needs both the marker text somewhere and the " bytes are read)" ending, so an
    // unrelated message that merely contains the marker is not matched.
    if (message.find(core::kFileTooLargeText) != std::string_view::npos && message.ends_with(" bytes are read)"))
        return "A configuration is a small text file; check that the path names the configuration and not a data "
               "or output file.";
    if (message.ends_with(core::kInvalidUtf8Text))
        return "Configuration files are UTF-8 text; check that the path names the configuration and save it as "
               "UTF-8.";
    return "Check file permissions and ensure the file is not being used by another process.";
}

// Loads every entry as a run does (registry lookup or library search, name rules, the plugin's own
// configuration and its checks) and runs nothing. Each failure is reported as it happens, with the
// run's own line; the result lists the entries that failed, in file order.
Result<std::vector<std::string>> entries_that_fail_to_load(const fs::path& path, std::ostream& err) {
    // Uses a fresh FrameworkAbi that the manager takes ownership of. The callback runs once per
    // entry, and only failures are recorded.
    auto abi = registry::FrameworkAbi::create();
    if (!abi) return make_error(abi.error());
    std::vector<std::string> failed;
    registry::PluginManager manager(std::move(*abi));
    auto loaded = manager.load_plugins(path, [&](const registry::PluginLoadResult& r) {
        if (r.success) return;
        // The name is passed through with_nul_shown, as in the normal run's load warning, so both
        // show the same text.
        const std::string name = core::with_nul_shown(r.config.name);
        failed.push_back("    • " + name + " (source: " + registry::source_name(r.config.source) + ")");
        err << "[WARN] Failed to load plugin '" << name << "': " << r.error.value_or(std::string()) << "\n";
        err.flush();
    });
    // Only a failure of load_plugins as a whole becomes an error here. Failures of single entries
    // come back in the list instead.
    if (!loaded) return make_error(loaded.error());
    return failed;
}

}  // namespace

// The header is flushed to out before anything reaches err, so it appears first. The result is 0
// only when the file exists, parses, validates and every entry loads.
int run_validate_config(const fs::path& path, std::ostream& out, std::ostream& err) {
    const std::string shown = path.string();
    out << "Validating configuration file: " << shown << "\n\n";
    out.flush();
    if (!entry_exists(path)) {
        err << "✗ Error: Configuration file does not exist: " << shown << "\n"
            << "\n"
            << "Hint: Check that the file path is correct.\n"
            << "      Make sure you're using the correct file extension (.toml).\n";
        return 1;
    }
    // None and any other extension both warn, and the comparison is case-sensitive, so "x.TOML"
    // warns. The warning does not stop validation.
    if (path_extension(path) != std::optional<std::string>("toml")) {
        err << "⚠ Warning: Configuration file does not have .toml extension: " << shown << "\n"
            << "\n"
            << "Hint: Configuration files should use TOML format with .toml extension.\n"
            << "\n";
        err.flush();
    }
    auto config = registry::load_framework_config(path);
    if (config) {
        for (const std::string& w : config->warnings) err << "[WARN] " << w << "\n";
        err.flush();
        // A file is valid when a run could load every entry it names.
        auto failed = entries_that_fail_to_load(path, err);
        if (!failed) {
            err << "✗ Unexpected error: " << failed.error().to_string() << "\n";
            return 1;
        }
        // Example message: "✗ The configuration file parses, but 2 of 5 plugin(s) failed to
        // load:", followed by one line per failed entry.
        if (!failed->empty()) {
            err << "\n"
                << "✗ The configuration file parses, but " << failed->size() << " of " << config->app_plugin.size()
                << " plugin(s) failed to load:\n";
            for (const std::string& line : *failed) err << line << "\n";
            return 1;
        }
        out << "✓ Configuration file is valid\n"
            << "\n"
            << "Configuration summary:\n"
            << "  Plugins configured: " << config->app_plugin.size() << "\n"
            << "\n"
            << "  Plugin details:\n";  // the loader refuses a file without entries
        for (const auto& e : config->app_plugin)
            out << "    • " << e.name << " (source: " << registry::source_name(e.source) << ")\n";
        out << "\n"
            << "To run this configuration:\n"
            << "  tessalume --config " << shown << "\n";
        return 0;
    }
    const Error& e = config.error();
    if (auto p = e.get_if<Error::ConfigParse>()) {
        err << "✗ Parse error in '" << p->file << "':\n"
            << "\n"
            << "Details:\n"
            << "  " << p->message << "\n"
            << "\n"
            << "Common issues:\n"
            << "  • Invalid TOML syntax (check for missing quotes, brackets, etc.)\n"
            << "  • Incorrect data types (e.g., string where number expected)\n"
            << "  • Missing required fields\n"
            << "\n"
            << "Hint: Use a TOML linter or validator to check syntax.\n";
    } else if (auto v = e.get_if<Error::ConfigValidation>()) {
        err << "✗ Validation error in '" << v->file << "':\n"
            << "\n"
            << "Details:\n"
            << "  " << v->message << "\n"
            << "\n"
            << "Common issues:\n"
            << "  • Missing required configuration sections\n"
            << "  • Invalid plugin names or sources\n"
            << "  • Inconsistent or out-of-range parameter values\n"
            << "\n"
            << "Hint: Refer to example configurations in the examples/ directory.\n";
    } else if (auto io = e.get_if<Error::Io>()) {
        err << "✗ IO error: " << io->message << "\n"
            << "\n"
            << "Hint: " << read_failure_hint(io->message) << "\n";
    } else {
        err << "✗ Unexpected error: " << e.to_string() << "\n"
            << "\n"
            << "Hint: This may indicate a bug or incompatible configuration format.\n";
    }
    return 1;
}

// The parent is created only when it does not exist. "out/" has no parent, so nothing is created
// for it. If the parent exists but is not a directory, the open in write_new_file fails with the
// system's text.
int run_generate_config(const fs::path& path, std::ostream& out, std::ostream& err) {
    const std::string shown = path.string();
    const fs::path parent = parent_of(path);
    if (!parent.empty() && !entry_exists(parent)) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            err << "Error: Failed to create directory '" << parent.string() << "': " << ec.message() << "\n";
            return 1;
        }
    }
    // This early check exists only for the clearer message. write_new_file's O_EXCL still refuses
    // an entry that appears after it.
    if (entry_exists(path)) {
        err << "Error: Configuration file '" << shown << "' already exists\n"
            << "Please remove it or choose a different output path.\n";
        return 1;
    }
    if (auto failure = write_new_file(path, kConfigTemplate)) {
        err << "Error: Failed to write configuration file '" << shown << "': " << *failure << "\n";
        return 1;
    }
    out << "Configuration template generated at: " << shown << "\n"
        << "\n"
        << "Edit this file to configure your plugins.\n";
    return 0;
}

int run_check_abi(const fs::path& library, std::ostream& out, std::ostream& err) {
    out << "Checking ABI compatibility for: " << library.string() << "\n\n";
    out.flush();
    auto checker = registry::FrameworkAbi::create();
    if (!checker) {
        err << "Error: Failed to create ABI checker: " << checker.error().to_string() << "\n";
        return 1;
    }
    if (auto ok = validate_library_path(library); !ok) {
        err << "Error: " << ok.error().to_string() << "\n";
        return 1;
    }
    auto abi = registry::FrameworkAbi::create();
    if (!abi) {
        err << "Error: Failed to create ABI check command: " << abi.error().to_string() << "\n";
        return 1;
    }

    // For "lib/plug.dll" the sidecar read below is "lib/plug.json".
    if (auto ok = validate_library_path(library); !ok) return check_failure(ok.error(), library, out, err);
    registry::PluginMetadata metadata;
    const fs::path sidecar = with_extension(library, "json");
    // Without a sidecar, `metadata` stays default-constructed and the compatibility check still
    // runs on it.
    const bool has_sidecar = entry_exists(sidecar);
    if (has_sidecar) {
        // The error names the file, as every failed read of a file the user named does.
        auto text = core::read_utf8_file(sidecar);
        if (!text) return check_failure(Error(Error::Io{sidecar.string() + ": " + text.error()}), library, out, err);
        auto value = core::parse_json(*text);
        if (!value) return check_failure(Error::other("Invalid JSON: " + value.error().to_string()), library, out, err);
        metadata = registry::metadata_from_json(*value);
    }
    // The report is printed whether or not the library is compatible. Incompatibility gives exit
    // code 1.
    const registry::CompatibilityReport report = abi->check_compatibility(metadata);
    out << registry::FrameworkAbi::format_report(report) << "\n\n";
    if (!report.compatible) {
        // Without its metadata file a library declares nothing, which usually means that only the
        // library was copied: name the file that is missing.
        if (!has_sidecar) {
            err << "Metadata file '" << sidecar.string() << "' not found: the plugin's build writes "
                << sidecar.filename().string() << " beside " << library.filename().string()
                << "; copy both files.\n";
        }
        return 1;
    }
    out << "Plugin is compatible with this framework version.\n";
    return 0;
}

// The header goes out first and is flushed, so it precedes any error line on err.
int run_new_plugin(const std::string& name, const std::optional<fs::path>& output, std::ostream& out,
                   std::ostream& err) {
    out << "Creating new plugin: " << name << "\n\n";
    out.flush();
    // An empty name is refused too: the project would have no directory of its own.
    if (name.empty() || !is_plugin_project_name(name)) {
        err << "Error: Plugin name must contain only alphanumeric characters and underscores\n";
        return 1;
    }
    // The project's C++ type is named after the name, so the name must give one that a compiler takes.
    const std::string type_stem = to_camel_case(name);
    if (!begins_an_identifier(type_stem)) {
        err << "Error: Plugin name '" << name << "' must begin with a letter (after any leading underscores), not '"
            << first_stem_character(name) << "': the project's C++ type is named after it\n";
        return 1;
    }
    // With no --output, the project directory is the name itself, relative to the current
    // directory.
    const fs::path dir = output ? *output : fs::path(name);
    const std::string shown = dir.string();
    auto refuse = [&] {
        err << "Error: Directory '" << shown << "' already exists\n"
            << "Please remove it or choose a different location.\n";
        return 1;
    };
    // This early check gives the "already exists" message without creating anything.
    if (entry_exists(dir)) return refuse();

    // The project directory itself is made with one mkdir, so a directory that appeared since the
    // test above is refused too, never written into.
    std::error_code ec;
    const fs::path parent = parent_of(dir);
    if (!parent.empty()) fs::create_directories(parent, ec);
    bool created = false;
    // create_directory returns false without setting an error when the directory already exists,
    // which leads to the same refusal as above.
    if (!ec) created = fs::create_directory(dir, ec);
    if (!ec && !created) return refuse();
    // src must exist before lib.cpp is written into it.
    if (!ec) fs::create_directory(dir / "src", ec);
    if (ec) {
        err << "Error: Failed to create directory '" << shown << "': " << ec.message() << "\n";
        return 1;
    }

    // Files are written in array order. The first failure stops the command and leaves the
    // directory and any files already written in place.
    struct File { fs::path path; std::string content; const char* label; };
    const File files[] = {
        {dir / "CMakeLists.txt", plugin_cmake_lists(name, type_stem, sdk_prefix_of_program()), "CMakeLists.txt"},
        {dir / "src" / "lib.cpp", plugin_source(name, type_stem), "lib.cpp"},
        {dir / ".gitignore", plugin_gitignore(), ".gitignore"},
        {dir / "README.md", plugin_readme(name, type_stem), "README.md"},
    };
    for (const File& f : files) {
        if (auto failure = write_new_file(f.path, f.content)) {
            err << "Error: Failed to write " << f.label << ": " << *failure << "\n";
            return 1;
        }
    }
    out << "Plugin project created successfully at: " << shown << "\n"
        << "\n"
        << "Next steps:\n"
        << "  1. cd " << shown << "\n"
        << "  2. Edit src/lib.cpp to implement your plugin functionality\n"
        << "  3. cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build\n"
        << "  4. Add the compiled plugin to your framework configuration\n";
    return 0;
}

// Each alternative of Commands maps to one run_* function. std::visit needs an overload for every
// alternative, so a new alternative without a handler does not compile. Both streams are flushed
// before the code is returned.
int run_developer_command(const Commands& command, std::ostream& out, std::ostream& err) {
    struct Visitor {
        std::ostream& out;
        std::ostream& err;
        int operator()(const command::List& c) const { return run_list(c.command, out); }
        int operator()(const command::ValidateConfig& c) const { return run_validate_config(c.config, out, err); }
        int operator()(const command::GenerateConfig& c) const { return run_generate_config(c.output, out, err); }
        int operator()(const command::CheckAbi& c) const { return run_check_abi(c.plugin, out, err); }
        int operator()(const command::ListAbi&) const { return run_list_abi(out, err); }
        int operator()(const command::NewPlugin& c) const { return run_new_plugin(c.name, c.output, out, err); }
    };
    const int code = std::visit(Visitor{out, err}, command);
    out.flush();
    err.flush();
    return code;
}

}  // namespace tessalume::cli
