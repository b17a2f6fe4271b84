/*
 * Loads the entries of a framework file into configured plugins and runs them one after another.
 * load_plugins reads the file, sends each entry to load_builtin or load_external (both finish
 * through apply_config), stores each success in plugins_ and load_order_, and records every
 * entry's outcome in load_results_. execute_all holds shared locks on the map and the order while
 * a PluginExecutor runs one plugin per next() call, turning exceptions into PluginPanic or
 * out-of-memory errors. An external plugin's library is opened before any of its code runs and
 * released only after the plugin object is destroyed. The file also exports tessalume_log_message,
 * the C entry through which plugins write to the program's log.
 */
#include "registry/plugin_manager.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/config_road.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/run_control.hpp"
#include "core/shown_text.hpp"
#include "core/stability.hpp"
#include "registry/solver_registry.hpp"

namespace tessalume::registry {
namespace {

using CreateFn = AppPlugin* (*)();
using MetadataFn = const char* (*)();

void write_stderr(std::string_view text) { core::write_stderr(text); }

// What a caught exception says: its own text, or a fixed one when it carries none.
std::string panic_message(const std::exception_ptr& error) {
    // An exception_ptr is opaque, so rethrowing it is the only way to reach the exception's type.
    // A null pointer skips the rethrow, and a thrown value not derived from std::exception is
    // swallowed by catch(...); both end in the fixed text.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown panic";
}

// One line on standard error for a panic caught at a plugin boundary, before the fixed text of the
// failure takes over.
void warn_panic(std::string_view name, const std::exception_ptr& error) {
    std::string line = "[WARN] Plugin '";
    line.append(name);
    line += "' panicked: ";
    std::string message = panic_message(error);
    // Line breaks become spaces so that the warning stays one line: a message "bad\nvalue" is
    // printed as "bad value".
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line += message;
    line += "\n";
    write_stderr(line);
}

// What a plugin boundary says when an allocation fails: memory running out is a limit of the machine or
// of the process, which the user can act on (a smaller grid, fewer workers), not a fault of the plugin.
constexpr const char* kConfigOutOfMemory = "Not enough memory to load the configuration (an allocation failed)";
constexpr const char* kRunOutOfMemory = "Not enough memory to finish the run (an allocation failed)";

// U8_NEXT yields a negative code point for an ill-formed byte sequence, so invalid UTF-8 is
// refused at once. ASCII letters, digits, '_' and '-' pass directly. Beyond that, any Unicode
// alphabetic character or any character in the decimal, letter or other number categories passes:
// 'é' and '²' are allowed, while '.', '/' and ' ' are refused.
bool name_char_allowed(UChar32 c) {
    if (c < 0) return false;
    if (c == '_' || c == '-') return true;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Error load_error(std::string plugin, std::string message) {
    return Error::PluginLoad{std::move(plugin), std::move(message)};
}

Error name_mismatch(const std::string& expected, std::string_view reported) {
    return load_error(expected, "Plugin name mismatch: config specifies '" + expected + "', but plugin reports '" +
                                    std::string(reported) + "'");
}

// A run's failure whose cause the plugin has not measured (its text ends with kSmallerStepUnknown), after
// a load that warned that dt lies beyond an estimated limit: that warning and its advice take the place of
// the close. Other failures pass as they are.
Error naming_warning(Error e, const core::WarnedTimeStep& warned) {
    // Only Other and PluginExecution errors have their message passed through
    // core::replace_unknown_close; an Other keeps its causes. Every other error kind is returned
    // untouched.
    if (const auto* o = e.get_if<Error::Other>()) {
        return Error::other(core::replace_unknown_close(o->message, warned.close), o->causes);
    }
    if (const auto* x = e.get_if<Error::PluginExecution>()) {
        return Error::PluginExecution{x->plugin, core::replace_unknown_close(x->message, warned.close)};
    }
    return e;
}

}  // namespace

// Both candidates are relative to the current working directory. The first one for which stat
// succeeds wins, whatever kind of file it is; check_library_file then tests the kind.
Result<std::filesystem::path> find_plugin_library(std::string_view name) {
    const std::string file = std::string(name) + ".dll";
    const std::filesystem::path candidates[] = {std::filesystem::path(file), std::filesystem::path("plugins") / file};
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return make_error(load_error(std::string(name), "Cannot find external plugin library for '" + std::string(name) +
                                                        "'. Searched in: " + candidates[0].string() + " and " +
                                                        candidates[1].string()));
}

// The file is stat'ed again rather than trusted from the search. S_ISREG refuses directories and
// other non-regular files. A path from find_plugin_library always ends in ".dll", so the extension
// test only matters for other callers.
Result<> check_library_file(const std::filesystem::path& path) {
    struct stat st {};
    const std::string shown = path.string();
    if (::stat(path.c_str(), &st) != 0)
        return make_error(load_error(shown, "Plugin library file does not exist: " + shown));
    if (!S_ISREG(st.st_mode)) return make_error(load_error(shown, "Path is not a file: " + shown));
    if (!path.has_extension()) return make_error(load_error(shown, "Library file has no extension: " + shown));
    return {};
}

// An empty name has nothing to show, so its error is filed under "external".
Result<> validate_plugin_name(std::string_view name) {
    if (name.empty()) return make_error(load_error("external", "Plugin name is empty"));
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    // ICU indexes with int32, so the scan is clamped to INT32_MAX bytes. A longer name starts with
    // ok false, so the loop never runs and the name is refused.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    bool ok = name.size() <= static_cast<std::size_t>(INT32_MAX);
    for (std::int32_t i = 0; ok && i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        ok = name_char_allowed(c);
    }
    if (!ok) {
        const std::string shown = core::with_nul_shown(name);
        return make_error(load_error(shown, "Plugin name '" + shown +
                                                "' contains invalid characters. Only alphanumeric "
                                                "characters, underscores, and hyphens are allowed."));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Loading

Result<ConfiguredPlugin> PluginManager::apply_config(std::unique_ptr<AppPlugin> plugin,
                                                    const AppPluginConfig& entry) const {
    bool panicked = false;
    std::optional<Error> failure;
    std::optional<core::WarnedTimeStep> warned;
    try {
        // The scope is named after the entry for the whole of load_config. The warned time step is
        // read while the scope still exists, before it is destroyed at the end of the try block.
        core::ConfigEntryScope scope(entry.name);
        Result<> r = plugin->load_config(entry.config);
        if (!r) failure = load_error(entry.name, "Failed to apply configuration: " + r.error().to_string());
        warned = scope.warned_time_step();
    } catch (const std::bad_alloc&) {
        failure = load_error(entry.name, std::string("Failed to apply configuration: ") + kConfigOutOfMemory);
    } catch (...) {
        panicked = true;
        warn_panic(entry.name, std::current_exception());
    }
    // On either failure the plugin is destroyed here, so the caller never receives a
    // half-configured plugin.
    if (panicked) {
        plugin.reset();
        return make_error(Error::PluginPanic{entry.name, "Plugin configuration panicked"});
    }
    if (failure) {
        plugin.reset();
        return make_error(std::move(*failure));
    }
    return ConfiguredPlugin{std::move(plugin), std::move(warned)};
}

Result<LoadedPlugin> PluginManager::load_builtin(const AppPluginConfig& entry) const {
    std::unique_ptr<AppPlugin> plugin = create_plugin(entry.name);
    // create_plugin gives null for a name it does not know. The error then lists the known names
    // joined by ", ", for example "alpha, beta".
    if (!plugin) {
        std::string available;
        for (const std::string& name : list_builtin_plugins()) {
            if (!available.empty()) available += ", ";
            available += name;
        }
        return make_error(load_error(entry.name, "Built-in plugin '" + entry.name +
                                                     "' not found. Available built-in plugins: " + available));
    }
    auto configured = apply_config(std::move(plugin), entry);
    if (!configured) return make_error(std::move(configured.error()));
    // The reported name is checked only after configuration succeeded. On a mismatch the
    // configured plugin is destroyed before the error is returned.
    const std::string reported(configured->plugin->name());
    if (reported != entry.name) {
        configured->plugin.reset();
        return make_error(name_mismatch(entry.name, reported));
    }
    return LoadedPlugin(std::move(*configured));
}

Result<LoadedPlugin> PluginManager::load_external(const AppPluginConfig& entry) const {
    // The entry's own name becomes a file name: it must pass the name rule before anything is
    // searched, so that no entry can point outside the two search places.
    if (auto ok = validate_plugin_name(entry.name); !ok) return make_error(std::move(ok.error()));

    auto path = find_plugin_library(entry.name);
    if (!path) return make_error(std::move(path.error()));
    if (auto ok = check_library_file(*path); !ok) return make_error(std::move(ok.error()));
    auto opened = LoadedLibrary::open(*path);
    if (!opened) return make_error(std::move(opened.error()));
    LoadedLibrary library = std::move(*opened);
    const std::string shown = path->string();

    // Everything that runs library code is caught here, while the library is still loaded: an
    // exception object thrown by the library must be gone before its code is released.
    std::unique_ptr<AppPlugin> plugin;
    std::optional<core::WarnedTimeStep> warned;
    std::optional<Error> failure;
    try {
        // The lambda lets each check stop with a plain return after recording failure, while every
        // call into library code stays inside the one try block.
        [&] {
            // The metadata function is optional: without it only a warning is written and the ABI
            // check is skipped. A null text is parsed as an empty string.
            if (auto* metadata_fn = reinterpret_cast<MetadataFn>(library.symbol("get_plugin_abi_metadata"))) {
                const char* text = metadata_fn();
                PluginMetadata metadata = parse_plugin_metadata(text ? std::string_view(text) : std::string_view());
                CompatibilityReport report = abi_.check_compatibility(metadata);
                if (!report.compatible) {
                    // This error is filed under "external", not under the entry's name.
                    failure = Error::AbiMismatch{"external", "Plugin ABI compatibility check failed:\n" +
                                                                 FrameworkAbi::format_report(report)};
                    return;
                }
            } else {
                write_stderr(kMissingMetadataWarning);
            }

            auto* create_fn = reinterpret_cast<CreateFn>(library.symbol("create_app_plugin"));
            if (!create_fn) {
                failure = Error::SymbolNotFound{shown, "create_app_plugin"};
                return;
            }
            plugin.reset(create_fn());
            if (!plugin) {
                failure = load_error(shown, "Plugin creation function returned null pointer");
                return;
            }

            const std::string reported(plugin->name());
            // The name the library reports must pass the same character rule as the entry's name
            // and must also equal it exactly.
            if (auto ok = validate_plugin_name(reported); !ok) {
                failure = std::move(ok.error());
                return;
            }
            if (reported != entry.name) {
                failure = name_mismatch(entry.name, reported);
                return;
            }
            // apply_config catches its own exceptions and keeps the plugin only on success, so the
            // plugin is moved back out of the result here.
            auto configured = apply_config(std::move(plugin), entry);
            if (!configured) {
                failure = std::move(configured.error());
                return;
            }
            plugin = std::move(configured->plugin);
            warned = std::move(configured->warned_time_step);
        }();
    } catch (...) {
        warn_panic(entry.name, std::current_exception());
        failure = Error::PluginPanic{entry.name, "External plugin loading panicked"};
    }
    // The plugin's destructor is code of the library, so the plugin must be destroyed while that
    // code is still loaded.
    if (failure) {
        plugin.reset();   // the plugin first,
        library.close();  // then its code
        return make_error(std::move(*failure));
    }
    return LoadedPlugin(ConfiguredPlugin{std::move(plugin), std::move(warned)}, std::move(library));
}

Result<> PluginManager::load_plugins(const std::filesystem::path& config_path,
                                     const LoadObserver& on_result) {
    // Only a failure to read or validate the file ends the whole load; each entry's failure is
    // recorded and the loop goes on.
    auto config = load_framework_config(config_path);
    if (!config) return make_error(std::move(config.error()));
    {
        // Only the results are cleared. plugins_ and load_order_ keep what earlier calls loaded,
        // so a later call adds to them.
        std::unique_lock lock(load_results_mutex_);
        load_results_.clear();
    }
    for (const AppPluginConfig& entry : config->app_plugin) {
        const bool builtin = entry.source == PluginSource::Builtin;
        std::optional<Result<LoadedPlugin>> loaded;
        // A last net for exceptions that escape load_builtin or load_external; any one of them
        // becomes a PluginPanic whose text says whether the entry was built-in or external.
        try {
            loaded.emplace(builtin ? load_builtin(entry) : load_external(entry));
        } catch (...) {
            warn_panic(entry.name, std::current_exception());
            loaded.reset();
        }
        if (!loaded) {
            loaded.emplace(make_error(Error::PluginPanic{
                entry.name, builtin ? "Plugin loading panicked" : "External plugin loading panicked"}));
        }

        PluginLoadResult result{entry, loaded->has_value(), std::nullopt};
        if (*loaded) {
            std::unique_lock plugins_lock(plugins_mutex_);
            // plugins_mutex_ is taken before load_order_mutex_, the same order that execute_all
            // uses for its shared locks.
            std::unique_lock order_lock(load_order_mutex_);
            auto [it, inserted] = plugins_.try_emplace(entry.name, std::move(**loaded));
            // A name already loaded by an earlier call is replaced in place. The move assignment
            // destroys the old plugin before its library, and the name keeps its first place in
            // load_order_.
            if (!inserted) it->second = std::move(**loaded);
            else load_order_.push_back(entry.name);
        } else {
            result.error = loaded->error().to_string();
        }
        // The observer runs before the result is stored and outside every lock.
        if (on_result) on_result(result);
        std::unique_lock lock(load_results_mutex_);
        load_results_.push_back(std::move(result));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Running

std::optional<std::pair<std::string, Result<>>> PluginExecutor::next() {
    // With an empty map the cursor is moved to the end, so this call and every later one yield
    // nothing.
    if (plugins_.empty()) {
        cursor_ = names_.size();
        return std::nullopt;
    }
    while (cursor_ < names_.size()) {
        const std::string& name = names_[cursor_++];
        auto it = plugins_.find(name);
        // A name with no loaded plugin, such as an entry whose load failed, is skipped without
        // producing an item.
        if (it == plugins_.end()) continue;
        std::optional<Result<>> result;
        try {
            result.emplace(it->second.plugin->run_mut(reporter_));
        } catch (const std::bad_alloc&) {
            result.emplace(make_error(Error::PluginExecution{name, kRunOutOfMemory}));
        } catch (...) {
            warn_panic(name, std::current_exception());
            result.reset();
        }
        if (!result) result.emplace(make_error(Error::PluginPanic{name, "Plugin execution panicked"}));
        // Only a failing run is rewritten, and only when that plugin's load warned of its time
        // step.
        if (!*result && it->second.warned_time_step) {
            result.emplace(make_error(naming_warning(std::move(result->error()), *it->second.warned_time_step)));
        }
        return std::pair<std::string, Result<>>(name, std::move(*result));
    }
    return std::nullopt;
}

std::vector<ExecutionItem> PluginManager::execute_all(const ProgressReporter& reporter) {
    // The names are copied under their own lock before the two shared locks below are taken.
    std::vector<std::string> names = load_order();
    if (names.empty()) {
        write_stderr("No plugins loaded.\n");
        return {};
    }
    std::vector<ExecutionItem> items;
    // The shared locks are held for the whole run, so a load_plugins call that needs unique locks
    // waits until every plugin has run.
    std::shared_lock plugins_lock(plugins_mutex_);
    std::shared_lock order_lock(load_order_mutex_);
    PluginExecutor executor(std::move(names), plugins_, reporter);
    for (;;) {
        // A run stopped by a signal ends the plugin runs: the plugins after it do not start.
        if (core::stop_signal() != 0) break;
        core::clear_run_marks();
        // The measured time covers all of next(): the plugin's run together with any wrapping of
        // its result.
        const auto start = std::chrono::steady_clock::now();
        auto item = executor.next();
        const auto stop = std::chrono::steady_clock::now();
        if (!item) break;
        const double ms = std::chrono::duration<double, std::milli>(stop - start).count();
        items.push_back(ExecutionItem{std::move(item->first), std::move(item->second), ms});
    }
    return items;
}

std::vector<std::string> PluginManager::load_order() const {
    std::shared_lock lock(load_order_mutex_);
    return load_order_;
}

std::vector<PluginLoadResult> PluginManager::load_results() const {
    std::shared_lock lock(load_results_mutex_);
    return load_results_;
}

bool PluginManager::has_plugin(std::string_view name) const {
    std::shared_lock lock(plugins_mutex_);
    return plugins_.find(name) != plugins_.end();
}

std::size_t PluginManager::plugin_count() const {
    std::shared_lock lock(plugins_mutex_);
    return plugins_.size();
}

}  // namespace tessalume::registry

// The program's side of the plugin SDK's log (tessalume/log.hpp): a plugin's line goes through the
// program's log as a built-in plugin's does. Nothing may leave it as an exception: it is called
// from code that knows only C.
extern "C" __attribute__((visibility("default"))) void tessalume_log_message(int level, const char* target,
                                                                           std::size_t target_size,
                                                                           const char* message,
                                                                           std::size_t message_size) {
    try {
        using tessalume::LogLevel;
        // A level outside 0 up to Debug's value, for example -1, is logged as Info.
        const LogLevel known = level >= 0 && level <= static_cast<int>(LogLevel::Debug) ? static_cast<LogLevel>(level)
                                                                                        : LogLevel::Info;
        // A null pointer gives empty text, whatever size is passed with it.
        const std::string_view who = target ? std::string_view(target, target_size) : std::string_view();
        std::string text = message ? std::string(message, message_size) : std::string();
        tessalume::core::log_message(known, who, std::nullopt, std::move(text));
    } catch (...) {
        // A line that cannot be written (no memory) is dropped.
    }
}
