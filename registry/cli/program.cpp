/*
 * Holds the program's top level. run_program parses the command line; help and version end at
 * once, parse errors go to report_outcome, and a sub-command goes to run_developer_command.
 * Otherwise run_normal_mode loads the framework file, loads its plugins through a PluginManager,
 * picks a text or jsonl reporter and runs every plugin. report_outcome then turns the run's
 * RunOutcome into final lines on standard error and the process exit code. Process-wide state is
 * set along the way: the stdout-events flag, a progress reporter installed only around execution,
 * and the stop signal read after it.
 */
#include "registry/cli/program.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/reporters.hpp"
#include "core/run_control.hpp"
#include "core/shown_text.hpp"
#include "registry/abi.hpp"
#include "registry/cli/commands.hpp"
#include "registry/framework_config.hpp"
#include "registry/plugin_manager.hpp"
#include "registry/solver_registry.hpp"

namespace tessalume::cli {

// report_outcome prints this after the MissingConfig message.
const char* const kUsageBlock =
    "\n"
    "Usage: tessalume --config <path>\n"
    "   or: tessalume -c <path>\n"
    "\n"
    "Execute plugins directly using a configuration file.\n"
    "\n"
    "Commands:\n"
    "  tessalume list all                       List all available resources\n"
    "  tessalume list solvers                   List available solvers\n"
    "  tessalume list properties                List available property models\n"
    "  tessalume list utilities                 List available utilities\n"
    "  tessalume list plugins                   List available built-in plugins\n"
    "\n"
    "Developer commands:\n"
    "  tessalume validate-config --config <FILE> Validate configuration file\n"
    "  tessalume generate-config [--output <FILE>]\n"
    "  tessalume check-abi --plugin <FILE>\n"
    "  tessalume list-abi\n"
    "  tessalume new-plugin --name <NAME>\n"
    "\n"
    "Use 'tessalume --help' for more information.\n";

namespace {

// A name the registry gives no category is shown as Uncategorized.
const char* category_text_for(const std::string& name) {
    if (auto c = registry::plugin_category_of(name)) return category_name(*c);
    return category_name(PluginCategory::Uncategorized);
}

// Every warning of a normal run goes through the core log at Warn level, tagged "tessalume".
void warn(std::string message) { core::log_message(LogLevel::Warn, "tessalume", std::nullopt, std::move(message)); }

// The configuration file of the run (the framework file or an entry's config_file) that `file` names
// too, if any: progress events appended to it would leave it no longer a TOML file.
std::optional<std::filesystem::path> configuration_file_at(const std::filesystem::path& file,
                                                           const std::filesystem::path& framework_file,
                                                           const registry::FrameworkConfig& config) {
    // The framework file plus each entry's config_file when that is a non-empty string; other
    // values are ignored. Relative config_file texts are resolved against the current directory.
    std::vector<std::filesystem::path> read{framework_file};
    for (const registry::AppPluginConfig& e : config.app_plugin) {
        if (const ConfigValue* named = e.config.get("config_file")) {
            if (const std::string* text = named->as_str(); text && !text->empty()) read.emplace_back(*text);
        }
    }
    for (const std::filesystem::path& p : read) {
        std::error_code ec;
        // With the error_code overload, equivalent returns false when either path cannot be
        // examined, so a progress file that does not exist yet never matches.
        if (std::filesystem::equivalent(file, p, ec)) return p;
    }
    return std::nullopt;
}

}  // namespace

// Dereferences args.config unconditionally, so it must be called only when a configuration path is
// set. Setup failures return at once with zero failed loads.
RunOutcome run_normal_mode(const Args& args) {
    const std::filesystem::path& path = *args.config;
    if (args.verbose) std::cout << "Loading configuration from: " << path.string() << "\n" << std::flush;

    auto config = registry::load_framework_config(path);
    if (!config) return {make_error(config.error()), 0};
    for (const std::string& w : config->warnings) warn(w);
    if (args.verbose) {
        std::cout << "Found " << config->app_plugin.size() << " app plugin(s) to load\n";
        for (const auto& e : config->app_plugin) {
            std::cout << "  - " << e.name << " (category: " << category_text_for(e.name)
                      << ", source: " << registry::source_name(e.source) << ")\n";
        }
        std::cout << std::flush;
    }

    auto abi = registry::FrameworkAbi::create();
    if (!abi) return {make_error(abi.error()), 0};

    // The result starts as success and changes only when executions fail. Load failures are
    // counted separately.
    RunOutcome outcome{Result<>{}, 0};
    {
        registry::PluginManager manager(std::move(*abi));
        if (args.verbose) std::cerr << "Loading plugins...\n";
        // Entries that fail to load are reported as they fail, never dropped in silence.
        auto report_failed_load = [&](const registry::PluginLoadResult& r) {
            if (r.success) return;
            ++outcome.failed_loads;
            warn("Failed to load plugin '" + core::with_nul_shown(r.config.name) + "': " + r.error.value_or(std::string()));
        };
        if (auto loaded = manager.load_plugins(path, report_failed_load); !loaded) {
            // The error is rewrapped as Error::other, so report_outcome picks its exit code from
            // its text rather than from its kind.
            return {make_error(Error::other(loaded.error().to_string())), 0};
        }
        if (args.verbose) std::cerr << "Starting framework...\n";

        std::unique_ptr<ProgressReporter> reporter;
        // A progress file given in text mode only draws this warning; nothing is written to it.
        if (args.progress_file && args.output_format != OutputMode::Jsonl) {
            warn("--progress-file '" + args.progress_file->string() +
                 "' is ignored: progress events are written only with --output-format jsonl");
        }
        if (args.output_format == OutputMode::Jsonl) {
            std::optional<std::filesystem::path> progress_file = args.progress_file;
            if (progress_file) {
                // The progress file is dropped before JsonlReporter receives it, so a
                // configuration file is never opened for writing.
                if (auto read = configuration_file_at(*progress_file, path, *config)) {
                    warn("Could not open progress file '" + progress_file->string() + "' (it is the configuration file '" +
                         read->string() + "' of this run); progress events go to standard output only");
                    progress_file.reset();
                }
            }
            auto jsonl = std::make_unique<core::JsonlReporter>(progress_file);
            // The reporter itself says whether the file opened. If it did not, events go to
            // standard output only.
            if (progress_file && !jsonl->has_progress_file()) {
                warn("Could not open progress file '" + args.progress_file->string() + "' (" +
                     jsonl->progress_file_error() + "); progress events go to standard output only");
            }
            reporter = std::move(jsonl);
        } else {
            reporter = std::make_unique<core::TextReporter>();
        }
        // Notes which steps an interrupted run completed and saved.
        const core::MarkingReporter marking(*reporter);
        // The marking wrapper becomes the process-wide reporter until it is cleared below. That
        // clear comes before reporter.reset(), so no global reference outlives the reporter.
        core::set_progress_reporter(marking);

        std::vector<registry::ExecutionItem> items;
        {
            // The stop window lives only for the duration of execute_all.
            const core::StopWindow stop_at_step_boundaries;
            items = manager.execute_all(marking);
        }
        // A run stopped by a signal: its own item gives way to the one line saying where it stopped.
        outcome.interrupted_by = core::stop_signal();
        // Only the last item is dropped, and only when it failed with an error containing
        // "Interrupted by ".
        if (outcome.interrupted_by != 0 && !items.empty() && !items.back().result &&
            items.back().result.error().to_string().find("Interrupted by ") != std::string::npos) {
            items.pop_back();
        }
        struct Failure { std::string name, error; };
        std::vector<Failure> failures;
        for (const registry::ExecutionItem& item : items) {
            if (item.result) {
                std::cerr << "OK " << item.name << ": Completed successfully (" << core::format_fixed(item.duration_ms, 2)
                          << "ms)\n";
            } else {
                const std::string text = item.result.error().to_string();
                std::cerr << "FAIL " << item.name << ": " << text << "\n";
                failures.push_back({item.name, text});
            }
        }
        core::clear_progress_reporter();
        if (outcome.interrupted_by != 0) {
            const core::RunMarks marks = core::run_marks();
            // With no recorded step, the step shown is 0.
            std::cerr << core::interrupted_line(outcome.interrupted_by, marks.step.value_or(0), marks.saved) << "\n";
            std::cerr.flush();
        } else if (!failures.empty()) {
            std::cerr << "\n" << failures.size() << " plugin(s) failed:\n";
            for (const Failure& f : failures) std::cerr << "  - " << f.name << ": " << f.error << "\n";
            // This text contains "failed to execute", so report_outcome turns it into exit code 3.
            outcome.result = make_error(Error::other("One or more plugins failed to execute"));
        }
        reporter.reset();  // closes the progress file; the manager (plugins, then libraries) goes next
    }
    return outcome;
}

// The interrupt check comes first, so an interrupted run returns 128 plus the signal even when it
// also failed. Success returns 0, or 2 when any entry failed to load.
int report_outcome(const RunOutcome& outcome, std::ostream& err) {
    if (outcome.interrupted_by != 0) return 128 + outcome.interrupted_by;
    if (outcome.result) {
        if (outcome.failed_loads > 0) {
            err << "\n" << outcome.failed_loads << " plugin(s) failed to load\n";
            err.flush();
            return 2;
        }
        err << "\nFramework completed successfully\n";
        err.flush();
        return 0;
    }
    const Error& e = outcome.result.error();
    int code = 1;
    if (auto p = e.get_if<Error::ConfigParse>()) {
        err << "Configuration parse error in '" << p->file << "': " << p->message << "\n";
        code = 2;
    } else if (auto v = e.get_if<Error::ConfigValidation>()) {
        err << "Configuration validation error in '" << v->file << "': " << v->message << "\n";
        code = 2;
    } else if (auto l = e.get_if<Error::PluginLoad>()) {
        err << "Plugin load error in '" << l->plugin << "': " << l->message << "\n";
        code = 2;
    } else if (auto m = e.get_if<Error::MissingConfig>()) {
        // The MissingConfig branch prints its path field, then the usage block.
        err << "Error: " << m->path << "\n" << kUsageBlock;
        code = 1;
    } else {
        const std::string text = e.to_string();
        // Errors without a specific kind are classified by text: any of the three markers gives 3,
        // anything else gives 1.
        if (text.find("failed to execute") != std::string::npos || text.find("PANIC") != std::string::npos ||
            text.find("Failed") != std::string::npos) {
            err << "\nPlugin execution error: " << text << "\n";
            code = 3;
        } else {
            err << "Error: " << text << "\n";
            code = 1;
        }
    }
    err.flush();
    return code;
}

// All output goes to the process's standard streams, and each path returns the exit code for main.
int run_program(const std::vector<std::string>& argv) {
    ParseOutcome parsed = parse_args(argv, std::cout, std::cerr);
    if (auto exit = std::get_if<ExitRequest>(&parsed)) {
        std::cout.flush();
        return exit->code;
    }
    // A parse failure takes the same reporting path as a run error, with zero failed loads.
    if (auto e = std::get_if<Error>(&parsed)) return report_outcome(RunOutcome{make_error(*e), 0}, std::cerr);

    const Args& args = std::get<Args>(parsed);
    // In the jsonl mode standard output carries JSON lines only; human-readable text goes to standard error.
    core::set_stdout_carries_events(!args.command && args.output_format == OutputMode::Jsonl);
    if (args.command) {
        const int code = run_developer_command(*args.command, std::cout, std::cerr);
        std::cout.flush();
        if (code != 0) return code;
        // A developer command that succeeds still goes through report_outcome, which prints
        // "Framework completed successfully" and returns 0.
        return report_outcome(RunOutcome{Result<>{}, 0}, std::cerr);
    }
    const RunOutcome outcome = run_normal_mode(args);
    std::cout.flush();
    return report_outcome(outcome, std::cerr);
}

}  // namespace tessalume::cli
