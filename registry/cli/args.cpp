// The command-line definition on top of CLI11, with what CLI11 lacks: a `help` sub-command, the version
// on every sub-command, `list` requiring a sub-command (showing its help otherwise), each option at most
// once, empty paths refused, and a short and a long form of the output-format help.
#include "registry/cli/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

namespace tessalume::cli {

namespace {

// Appended to each command's name to form its -V text, for example "list 0.1.0".
constexpr const char* kVersion = "0.1.0";
constexpr const char* kAbout = "A plugin-based field simulation framework";
// Set only on the top command. add_version clears the footer on every sub-command.
constexpr const char* kAfterHelp =
    "EXECUTION MODES:\n"
    "1. Direct plugin execution:\n"
    "tessalume --config <file>\n"
    "\n"
    "2. Developer commands:\n"
    "tessalume list all\n"
    "tessalume validate-config --config <file>\n"
    "\n"
    "For more information, use: tessalume --help";

// Shown for -h. kOutputFormatLong replaces it only when the exact token "--help" appears after the
// program path.
constexpr const char* kOutputFormatShort =
    "Output format: text (default) or jsonl (structured progress events) [possible values: text, jsonl]";
constexpr const char* kOutputFormatLong =
    "Output format: text (default) or jsonl (structured progress events)\n"
    "Possible values:\n"
    "  - text:  Human-readable text output (default)\n"
    "  - jsonl: Structured JSONL progress events on stdout";
constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// A CLI11 validator returns an empty string on success and the message on failure. "--config="
// therefore fails with the message below. The static instance is built once and reused by every
// path option.
const CLI::Validator& non_empty_path() {
    static const CLI::Validator v(
        [](std::string& s) { return s.empty() ? std::string("a value is required but none was supplied") : std::string(); },
        "", "NONEMPTY");
    return v;
}

// Rejects values that are not well-formed UTF-8 by calling is_valid_utf8.
const CLI::Validator& valid_text() {
    static const CLI::Validator v(
        [](std::string& s) { return is_valid_utf8(s) ? std::string() : std::string("invalid UTF-8 was detected"); },
        "", "UTF8");
    return v;
}

// Every option may be given once; values must be non-empty paths.
CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }
// Every path option gets the same three rules: a placeholder name in the help (FILE or DIR), the
// non-empty check, and a single occurrence.
CLI::Option* path_option(CLI::App* app, const std::string& names, std::string& target, const char* value_name,
                         const char* help) {
    return once(app->add_option(names, target, help)->type_name(value_name)->check(non_empty_path()));
}

// Every sub-command answers -V/--version; the after-help text belongs to the top command only.
void add_version(CLI::App* app, const std::string& text) {
    app->set_version_flag("-V,--version", text, "Print version");
    // The top command has no parent, so it keeps the footer set in parse_args.
    if (app->get_parent() != nullptr) app->footer("");
}

// Any words after `help` are collected into `words` and resolved after parsing by answer_help. The
// help command answers -V with "help 0.1.0".
CLI::App* add_help_subcommand(CLI::App* parent, std::vector<std::string>& words) {
    CLI::App* h = parent->add_subcommand("help", kHelpSubcommandAbout);
    h->add_option("subcommand", words, "The subcommand whose help message to display")->type_name("SUBCOMMAND");
    add_version(h, std::string("help ") + kVersion);
    return h;
}

// Normal mode formats the full help, with `name` shown as the command path in the usage line.
std::string help_text(const CLI::App* app, const std::string& name) {
    return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

}  // namespace

// Accepts well-formed UTF-8 only. It refuses truncated sequences, overlong forms, surrogates and
// code points above U+10FFFF. Example: C3 A9 gives len 2 and cp = (0x03 << 6) | 0x29 = 0xE9.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        // Lead bytes C0 and C1 could only start overlong two-byte forms, so the range begins at
        // C2. Continuation bytes, and F5 to FF, fall through to the refusal.
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1Fu; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0Fu; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07u; }
        else return false;
        // Checked before the continuation loop, so a sequence cut off at the end is refused
        // without reading past the string.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Three-byte forms below 0x800 are overlong (E0 80 80 decodes to 0), as are four-byte
        // forms below 0x10000. ED A0 80 decodes to 0xD800, a surrogate.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// Builds the whole command tree on each call and then parses. It returns Args, or ExitRequest{0}
// after printing help or version to `out`, or an Error after writing the reason to `err`.
ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    std::string program = "tessalume";
    if (!argv.empty()) {
        // Only the base name is shown in help, so "/usr/bin/tessalume" displays as "tessalume". An
        // empty argv, or a path with no file name, keeps the default.
        std::string base = std::filesystem::path(argv[0]).filename().string();
        if (!base.empty()) program = base;
    }
    // Matches only the exact token "--help" after argv[0]; "-h" still gets the short text. With an
    // empty argv, the search range is empty.
    const bool long_help = std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), std::string("--help")) != argv.end();

    CLI::App app(kAbout, program);
    app.footer(kAfterHelp);
    app.set_help_flag("-h,--help", "Print help");
    add_version(&app, std::string("tessalume ") + kVersion);
    // At most one sub-command. None is also allowed, because the top command can run from --config
    // alone.
    app.require_subcommand(0, 1);

    std::string config, output_format = "text", progress_file;
    bool verbose = false;
    CLI::Option* config_opt = path_option(&app, "-c,--config", config, "FILE",
                                          "Path to the configuration file (for normal execution mode)");
    // A switch: "--verbose=false" must not turn it off.
    once(app.add_flag("-v,--verbose", verbose, "Enable verbose output")->disable_flag_override());
    // valid_text is checked before membership, so a value that is not valid UTF-8 is reported as
    // such and not as an unknown choice.
    once(app.add_option("--output-format", output_format, long_help ? kOutputFormatLong : kOutputFormatShort)
                 ->type_name("OUTPUT_FORMAT")
                 ->check(valid_text())
                 ->check(CLI::IsMember({"text", "jsonl"}))
                 ->default_str("text"));
    CLI::Option* progress_opt = path_option(&app, "--progress-file", progress_file, "FILE",
                                            "Also write JSONL progress events to this file (requires --output-format jsonl)");

    // Sub-commands, in help order.
    CLI::App* list = app.add_subcommand("list", "List various types of plugins and resources");
    add_version(list, std::string("list ") + kVersion);
    // Zero is allowed at parse time, so a bare `list` reaches the check after parsing, which
    // prints the list help.
    list->require_subcommand(0, 1);
    struct ListRow { const char* name; const char* about; ListCommand cmd; };
    // The row order is the help order, and it matches list_subs by index; the lookup after parsing
    // relies on this.
    static constexpr ListRow list_rows[] = {
        {"all", "List all available items (solvers, properties, utilities, and plugins)", ListCommand::All},
        {"solvers", "List all available solvers", ListCommand::Solvers},
        {"properties", "List all available property models", ListCommand::Properties},
        {"utilities", "List all available utilities", ListCommand::Utilities},
        {"plugins", "List all available built-in plugins", ListCommand::Plugins},
    };
    std::vector<CLI::App*> list_subs;
    for (const ListRow& r : list_rows) {
        CLI::App* s = list->add_subcommand(r.name, r.about);
        add_version(s, std::string(r.name) + " " + kVersion);
        list_subs.push_back(s);
    }
    std::vector<std::string> list_help_words;
    CLI::App* list_help = add_help_subcommand(list, list_help_words);

    std::string validate_path;
    CLI::App* validate = app.add_subcommand("validate-config", "Validate a solver configuration file");
    add_version(validate, std::string("validate-config ") + kVersion);
    // A validate-config run without -c fails during parsing. The path goes to validate_path, not
    // to args.config.
    path_option(validate, "-c,--config", validate_path, "FILE", "Path to the configuration file to validate")->required();

    // Starts with the default, so generate-config without -o writes config.toml.
    std::string generate_path = "config.toml";
    CLI::App* generate = app.add_subcommand("generate-config", "Generate a framework configuration file template");
    add_version(generate, std::string("generate-config ") + kVersion);
    path_option(generate, "-o,--output", generate_path, "FILE", "Output file path (default: config.toml)")
        ->default_str("config.toml");

    std::string abi_path;
    CLI::App* check_abi = app.add_subcommand("check-abi", "Check plugin ABI compatibility");
    add_version(check_abi, std::string("check-abi ") + kVersion);
    path_option(check_abi, "-p,--plugin", abi_path, "FILE", "Path to the plugin library file (.so, .dylib, or .dll)")
        ->required();

    CLI::App* list_abi = app.add_subcommand("list-abi", "List supported ABI versions");
    add_version(list_abi, std::string("list-abi ") + kVersion);

    std::string plugin_name, plugin_dir;
    CLI::App* new_plugin = app.add_subcommand("new-plugin", "Create a new plugin project from template");
    add_version(new_plugin, std::string("new-plugin ") + kVersion);
    once(new_plugin->add_option("-n,--name", plugin_name, "Name of the plugin to create")
             ->type_name("NAME")
             ->check(valid_text())
             ->required());
    // The option is kept so that a given directory can be told apart from an absent one after
    // parsing.
    CLI::Option* new_plugin_out =
        path_option(new_plugin, "-o,--output", plugin_dir, "DIR", "Output directory (default: ./<plugin-name>)");

    std::vector<std::string> top_help_words;
    CLI::App* top_help = add_help_subcommand(&app, top_help_words);

    // CLI11 takes its arguments in reverse order, without the program path.
    std::vector<std::string> rest;
    // With zero or one element, `rest` stays empty and only the defaults apply.
    if (argv.size() > 1) rest.assign(argv.rbegin(), argv.rend() - 1);
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help of whichever command was asked, including -h on a sub-command,
        // and the run ends with status 0.
        app.exit(e, out, err);
        return ExitRequest{0};
    } catch (const CLI::CallForVersion& e) {
        app.exit(e, out, err);
        return ExitRequest{0};
    } catch (const CLI::ParseError& e) {
        app.exit(e, out, err);
        // Any other parse error, such as a repeated option, a value not in the allowed set or an
        // empty path, is printed to `err`.
        return Error::other(kParseFailedMessage);
    }

    // `help [SUBCOMMAND...]` on the top command or on `list`.
    auto answer_help = [&](CLI::App* owner, const std::string& owner_name,
                           const std::vector<std::string>& words) -> ParseOutcome {
        // Each word moves one level down the tree. "help list all" goes from the top command to
        // `list` and then to `all`, and prints that help under the name "tessalume list all".
        CLI::App* target = owner;
        std::string name = owner_name;
        for (const std::string& w : words) {
            CLI::App* found = nullptr;
            for (CLI::App* s : target->get_subcommands({})) {
                if (s->get_name() == w) { found = s; break; }
            }
            // An unknown word stops the walk and is reported before any help is printed.
            if (found == nullptr) {
                err << "error: unrecognized subcommand '" << w << "'\n";
                return Error::other(kParseFailedMessage);
            }
            target = found;
            name += " " + w;
        }
        out << help_text(target, name);
        return ExitRequest{0};
    };
    // Help requests are answered before Args is built, so any other options given alongside them
    // are ignored.
    if (top_help->parsed()) return answer_help(&app, program, top_help_words);
    if (list_help->parsed()) return answer_help(list, program + " list", list_help_words);

    Args args;
    args.verbose = verbose;
    args.output_format = output_format == "jsonl" ? OutputMode::Jsonl : OutputMode::Text;
    // count() tells a given option apart from an absent one, so args.config stays empty unless -c
    // was given on the top command.
    if (config_opt->count() > 0) args.config = std::filesystem::path(config);
    if (progress_opt->count() > 0) args.progress_file = std::filesystem::path(progress_file);

    if (list->parsed()) {
        std::optional<ListCommand> chosen;
        // Since each command allows at most one sub-command, at most one row matches.
        for (std::size_t i = 0; i < list_subs.size(); ++i) {
            if (list_subs[i]->parsed()) chosen = list_rows[i].cmd;
        }
        // A bare "tessalume list" prints the list help to `err` and fails.
        if (!chosen) {
            err << help_text(list, program + " list");
            return Error::other(kParseFailedMessage);
        }
        args.command = command::List{*chosen};
    } else if (validate->parsed()) {
        args.command = command::ValidateConfig{std::filesystem::path(validate_path)};
    } else if (generate->parsed()) {
        args.command = command::GenerateConfig{std::filesystem::path(generate_path)};
    } else if (check_abi->parsed()) {
        args.command = command::CheckAbi{std::filesystem::path(abi_path)};
    } else if (list_abi->parsed()) {
        args.command = command::ListAbi{};
    } else if (new_plugin->parsed()) {
        command::NewPlugin np{plugin_name, std::nullopt};
        if (new_plugin_out->count() > 0) np.output = std::filesystem::path(plugin_dir);
        args.command = std::move(np);
    }

    // A run with neither a config nor a command fails, for example "tessalume -v". Any sub-command
    // is enough on its own.
    if (!args.config && !args.command) return Error(Error::MissingConfig{kMissingConfigMessage});
    return args;
}

}  // namespace tessalume::cli
