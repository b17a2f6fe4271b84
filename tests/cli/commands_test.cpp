/*
 * Exercises the command-line subcommands, each called with an output and an error stream whose
 * texts and integer exit code are captured. Covered are the category listings, the ABI report, the
 * path extension helpers, configuration validation, template generation, compatibility checks read
 * from a JSON sidecar, and new plugin projects. Tests that touch files run in a fresh temporary
 * directory that becomes the working directory, so every relative path lands there and is removed
 * afterwards. Solvers are added through the free register_solver function, not through a registry
 * the test owns. The listing test's expected text therefore depends on which solvers have been
 * added when it runs.
 */
#include "registry/cli/commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>

#include "core/config_road.hpp"
#include "core/user_files.hpp"
#include "registry/cli/templates.hpp"
#include "registry/solver_registry.hpp"

namespace tessalume::cli {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary directory.
class InTempDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX and creates the directory, so the template must be a writable
    // array; the old working directory is saved for TearDown.
    void SetUp() override {
        old_ = fs::current_path();
        char tmpl[] = "/tmp/tessalume-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }
    // The working directory is restored before the tree is removed, so the process is not left
    // inside a deleted directory; the error_code overload keeps a cleanup failure from throwing.
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Creates any missing parent directories, then writes the bytes unchanged in binary mode; the
    // temporary stream closes at the end of the statement, so the file is complete before anyone
    // reads it.
    static void write(const fs::path& p, const std::string& text) {
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path old_, dir_;
};

// The exit code and the texts one command call wrote to its two streams.
struct Captured {
    int code;
    std::string out, err;
};

// Runs f with fresh string streams for output and error, and packages its return code with what
// each stream received.
template <class F>
Captured capture(F&& f) {
    std::ostringstream out, err;
    const int code = f(out, err);
    return {code, out.str(), err.str()};
}

// A plugin with a configurable description, for the listings.
class FakePlugin : public AppPlugin {
public:
    // A Solver-category plugin whose name and description are set per instance, so the listings
    // can be checked against known text, an empty description included.
    FakePlugin(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
    std::string_view name() const override { return name_; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override { return description_; }
    // Accepts any configuration and runs without doing anything; only the identity methods matter
    // to the listings.
    Result<> load_config(const ConfigValue&) override { return {}; }
    Result<> run() const override { return {}; }

private:
    std::string name_, description_;
};

TEST(ListCommand, CategorySectionsAndRows) {
    // zz_last is registered before aa_first, yet the listing shows them in name order. mm_broken's
    // factory returns null, which the listing shows differently from aa_first's empty description.
    registry::register_solver("zz_last", [] { return std::make_unique<FakePlugin>("zz_last", "Last one"); }, "reg");
    registry::register_solver("aa_first", [] { return std::make_unique<FakePlugin>("aa_first", ""); }, "reg");
    registry::register_solver("mm_broken", [] { return std::unique_ptr<AppPlugin>(); }, "reg");

    // The solver section alone: a heading, one row per solver, then a usage example for
    // configuring a solver.
    Captured solvers = capture([](std::ostream& o, std::ostream&) { return run_list(ListCommand::Solvers, o); });
    EXPECT_EQ(solvers.code, 0);
    EXPECT_EQ(solvers.out,
              "Solver Plugins\n"
              "  Core simulation and computation engines\n"
              "\n"
              "  aa_first - No description available\n"
              "  mm_broken - (description unavailable)\n"
              "  zz_last - Last one\n"
              "\n"
              "  Usage Example:\n"
              "    [[app_plugin]]\n"
              "    name = \"<solver_name>\"\n"
              "    source = \"builtin\"\n"
              "\n"
              "    [app_plugin.config]\n"
              "    # Solver-specific configuration\n"
              "\n");

    // A category with no plugins prints one notice in place of rows, and no usage example.
    Captured props = capture([](std::ostream& o, std::ostream&) { return run_list(ListCommand::Properties, o); });
    EXPECT_EQ(props.out,
              "Property Plugins\n"
              "  Compute and return values based on inputs\n"
              "\n"
              "  No property plugins available.\n"
              "\n");

    // Built-in utilities are listed in name order, and this section has no usage example.
    Captured utils = capture([](std::ostream& o, std::ostream&) { return run_list(ListCommand::Utilities, o); });
    EXPECT_NE(utils.out.find("  help - Displays help information for available commands\n"
                             "  log_analyzer - Analyzes log files and generates statistics\n"
                             "  version - Displays version information\n\n"),
              std::string::npos);
    EXPECT_EQ(utils.out.find("Usage Example"), std::string::npos);

    // The full listing starts with a title followed directly by the solver section, has no
    // uncategorized section, and ends with general usage lines after the last section.
    Captured all = capture([](std::ostream& o, std::ostream&) { return run_list(ListCommand::All, o); });
    EXPECT_EQ(all.out.rfind("Available Resources\n\nSolver Plugins\n", 0), 0u);
    EXPECT_NE(all.out.find("\n\nProperty Plugins\n"), std::string::npos);
    EXPECT_EQ(all.out.find("Uncategorized"), std::string::npos);
    EXPECT_NE(all.out.find("  version - Displays version information\n\n\nUsage:\n  tessalume --config <config_file>\n"),
              std::string::npos);
    EXPECT_TRUE(all.out.ends_with("  tessalume list utilities\n  tessalume list plugins\n"));

    // The ungrouped listing merges all categories into one name order, so the test solvers
    // aa_first and zz_last sit around the built-in help and version.
    Captured plugins = capture([](std::ostream& o, std::ostream&) { return run_list(ListCommand::Plugins, o); });
    EXPECT_EQ(plugins.out.rfind("Available Built-in Plugins\n\n  All registered built-in plugins (ungrouped)\n\n"
                                "  aa_first - No description available\n  help - ",
                                0),
              0u);
    EXPECT_NE(plugins.out.find("  version - Displays version information\n  zz_last - Last one\n\n"
                               "To use a built-in plugin, add it to your configuration file:\n\n[[app_plugin]]\n"
                               "name = \"<plugin_name>\"\nsource = \"builtin\"\n\nTo list all resources by category:\n"
                               "  tessalume list all\n"),
              std::string::npos);
}

// The report is fixed text, compared in full.
TEST(ListAbiCommand, Report) {
    Captured r = capture([](std::ostream& o, std::ostream& e) { return run_list_abi(o, e); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "Framework ABI Information:\n\nFramework version: 0.1.0\nABI version: 1\nCompatible range: [0.1.0, 0.2.0)\n"
              "Rust version: 1.92.0\n\nCompatibility Requirements:\n  - Framework version: 0.1.0 to 0.2.0\n"
              "  - ABI version: 1\n  - Rust version: 1.92.0\n");
}

// path_extension returns the text after the file name's last dot, which is empty for a trailing
// dot. It returns nothing when the only dot is a leading one or the name is "..". with_extension
// replaces that extension or appends one, leaving "a/.." unchanged.
TEST(PathHelpers, ExtensionAndSidecar) {
    struct Case { const char* path; std::optional<std::string> ext; const char* json; };
    const Case cases[] = {
        {"plugins/heat.dll", "dll", "plugins/heat.json"},
        {"heat", std::nullopt, "heat.json"},
        {".toml", std::nullopt, ".toml.json"},
        {"a/..", std::nullopt, "a/.."},
        {"a.b.TOML", "TOML", "a.b.json"},
        {"a.", "", "a.json"},
        {"dir.x/file", std::nullopt, "dir.x/file.json"},
        {"..toml", "toml", "..json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_extension(c.path), c.ext) << c.path;
        EXPECT_EQ(with_extension(c.path, "json"), fs::path(c.json)) << c.path;
    }
    // An empty extension removes the existing one rather than leaving a trailing dot.
    EXPECT_EQ(with_extension("plugins/heat.dll", ""), fs::path("plugins/heat"));
}

using ValidateConfig = InTempDir;

// The generated template validates with one builtin help plugin. GOOD.TOML and .toml still
// validate but get a warning on the error stream: the extension check is case-sensitive, and a
// name that is only ".toml" has no extension.
TEST_F(ValidateConfig, Outcomes) {
    write("good.toml", std::string(kConfigTemplate));
    write("GOOD.TOML", std::string(kConfigTemplate));
    write(".toml", std::string(kConfigTemplate));
    write("dup.toml", "[[app_plugin]]\nname = \"a\"\n[[app_plugin]]\nname = \"a\"\n");
    write("syntax.toml", "[[app_plugin]\n");

    Captured good = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("good.toml", o, e); });
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(good.out,
              "Validating configuration file: good.toml\n\n✓ Configuration file is valid\n\nConfiguration summary:\n"
              "  Plugins configured: 1\n\n  Plugin details:\n    • help (source: Builtin)\n\n"
              "To run this configuration:\n  tessalume --config good.toml\n");

    const std::string warning_tail =
        "\n\nHint: Configuration files should use TOML format with .toml extension.\n\n";
    Captured upper = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("GOOD.TOML", o, e); });
    EXPECT_EQ(upper.code, 0);
    EXPECT_EQ(upper.err, "⚠ Warning: Configuration file does not have .toml extension: GOOD.TOML" + warning_tail);

    Captured dot = capture([](std::ostream& o, std::ostream& e) { return run_validate_config(".toml", o, e); });
    EXPECT_EQ(dot.code, 0);
    EXPECT_EQ(dot.err, "⚠ Warning: Configuration file does not have .toml extension: .toml" + warning_tail);
    EXPECT_NE(dot.out.find("  Plugins configured: 1\n"), std::string::npos);

    // A missing file fails after only the heading has been printed, with the reason and the hint
    // on the error stream.
    Captured missing = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("nope.toml", o, e); });
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "Validating configuration file: nope.toml\n\n");
    EXPECT_EQ(missing.err,
              "✗ Error: Configuration file does not exist: nope.toml\n\nHint: Check that the file path is correct.\n"
              "      Make sure you're using the correct file extension (.toml).\n");

    // Two entries with the same plugin name parse as TOML but fail validation, reported under
    // 'config'.
    Captured dup = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("dup.toml", o, e); });
    EXPECT_EQ(dup.code, 1);
    EXPECT_EQ(dup.err,
              "✗ Validation error in 'config':\n\nDetails:\n  Duplicate plugin name: a\n\nCommon issues:\n"
              "  • Missing required configuration sections\n  • Invalid plugin names or sources\n"
              "  • Inconsistent or out-of-range parameter values\n\n"
              "Hint: Refer to example configurations in the examples/ directory.\n");

    // For a syntax error only the start and end of the message are fixed; the parser's own detail
    // sits between them.
    Captured syntax = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("syntax.toml", o, e); });
    EXPECT_EQ(syntax.code, 1);
    EXPECT_EQ(syntax.err.rfind("✗ Parse error in 'syntax.toml':\n\nDetails:\n  Failed to parse TOML: ", 0), 0u);
    EXPECT_TRUE(syntax.err.ends_with("  • Missing required fields\n\nHint: Use a TOML linter or validator to check syntax.\n"));
}

// A file that cannot be read names itself and why, and the hint fits the cause: only a failure of the
// system's own gets the advice about permissions.
TEST_F(ValidateConfig, FilesThatCannotBeReadGetAHintForTheirCause) {
    // Sets up one path for each kind of unreadable file: no permissions, a FIFO, a directory, a
    // sparse file one byte over the size limit, and bytes that are not UTF-8.
    write("locked.toml", std::string(kConfigTemplate));
    fs::permissions("locked.toml", fs::perms::none);
    const bool locked_reads = static_cast<bool>(std::ifstream("locked.toml"));  // as root it does
    ASSERT_EQ(::mkfifo("fifo.toml", 0600), 0);
    fs::create_directory("dir.toml");
    std::ofstream("big.toml").close();
    fs::resize_file("big.toml", core::kConfigFileMaxBytes + 1);  // sparse: nothing is written
    write("latin1.toml", "# caf\xe9\n");
    struct Case {
        const char* path;
        std::string reason;  // the reader's text after the file's name
        std::string hint;
    };
    const Case cases[] = {
        {"fifo.toml", "Not a regular file", "Configurations are read only from regular files, not from a FIFO"},
        {"dir.toml", "Is a directory", "The path names a directory; give the configuration file itself"},
        {"big.toml", "File too large: 67108865 bytes (at most 67108864 bytes are read)",
         "A configuration is a small text file"},
        {"latin1.toml", "stream did not contain valid UTF-8", "Configuration files are UTF-8 text"},
        {"locked.toml", "Permission denied",
         "Check file permissions and ensure the file is not being used by another process."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // When the process can still read the locked file, that case cannot fail, so it is left
        // out instead of reported.
        if (std::string(c.path) == "locked.toml" && locked_reads) continue;
        Captured r = capture([&](std::ostream& o, std::ostream& e) { return run_validate_config(c.path, o, e); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "Validating configuration file: " + std::string(c.path) + "\n\n");
        // The expected start is built with describe_path, as the reader names the file. The whole
        // message is three lines: the reason, a blank line, and a hint ending in a period.
        const std::string head = "✗ IO error: " + core::describe_path(c.path) + ": " + c.reason + "\n\nHint: " + c.hint;
        EXPECT_EQ(r.err.substr(0, head.size()), head);
        EXPECT_TRUE(r.err.ends_with(".\n"));
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3);
    }
    // A name with nothing behind it never reaches the reader.
    Captured missing = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("gone.toml", o, e); });
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err.rfind("✗ Error: Configuration file does not exist: gone.toml\n", 0), 0u);
}

// Parameters for the probe solver; the record describes only value, defaulting to 0.0, while fail
// is set solely by the loader lambda.
struct ProbeParams {
    double value = 0.0;
    bool fail = false;
    // Reports no problem for any value.
    std::optional<std::string> validate() const { return std::nullopt; }
    // The static local builds the record once, on the first call, and the same reference is
    // returned afterwards.
    static const core::Record<ProbeParams>& toml_record() {
        static const auto r = core::Record<ProbeParams>("ProbeParams").defaulted("value", &ProbeParams::value, 0.0);
        return r;
    }
};

// A solver that reads its entry by the configuration road: `value` (a number) and `fail` (refuses).
class ProbeSolver : public AppPlugin {
public:
    std::string_view name() const override { return "cfg_probe"; }
    // Reads the entry through read_config_road with a lambda that takes value as a number
    // defaulting to 0 and refuses when fail is true. The refusal string is wrapped as an Other
    // error, so load_config fails like any other plugin that cannot load.
    Result<> load_config(const ConfigValue& config) override {
        using P = ProbeParams;
        auto read = core::read_config_road<P>(config, [](const ConfigValue& c) -> std::expected<P, std::string> {
            P p;
            p.value = core::config::number_or(c, "value", 0.0);
            p.fail = core::config::flag_or(c, "fail", false);
            if (p.fail) return std::unexpected("refused on request");
            return p;
        });
        if (!read) return make_error(Error::other(read.error()));
        return {};
    }
    Result<> run() const override { return {}; }
};

// Validation loads each entry the way a run would. Warnings about unknown or mistyped keys leave
// the file valid, while any entry that fails to load makes the exit code 1.
TEST_F(ValidateConfig, LoadsEveryEntryAsARunWouldAndFailsWhenOneCannotLoad) {
    // Registered before any file is validated, so the name cfg_probe resolves to ProbeSolver in
    // every case.
    registry::register_solver("cfg_probe", [] { return std::make_unique<ProbeSolver>(); }, "probe");
    const std::string entry = "[[app_plugin]]\nname = \"cfg_probe\"\n";
    struct Case {
        const char* what;
        std::string toml;
        int code;
        std::vector<std::string> err_lines;  // each must appear on standard error (ours or the plugin's)
    };
    // A misspelled key gets a suggestion of the nearest known key; a framework-level warning names
    // the file and the key's line, while an entry warning names the plugin.
    const Case cases[] = {
        {"clean", entry + "[app_plugin.config]\nvalue = 1.5\n", 0, {}},
        {"typo in the entry", entry + "[app_plugin.config]\nvaleu = 1.5\n", 0,
         {"[WARN] cfg_probe: unknown key 'valeu' (did you mean 'value'?)\n"}},
        {"wrong kind", entry + "[app_plugin.config]\nvalue = \"1.5\"\n", 0,
         {"[WARN] cfg_probe: 'value' is a string, not a number; using the default 0\n"}},
        {"typo in the framework file", "[[app_plugin]]\nname = \"cfg_probe\"\nsorce = \"builtin\"\n", 0,
         {"[WARN] f.toml: unknown key 'app_plugin.sorce', line 3 (did you mean 'source'?)\n"}},
        {"entry refuses", entry + "[app_plugin.config]\nfail = true\n", 1,
         {"[WARN] Failed to load plugin 'cfg_probe': ", "refused on request\n",
          "\n✗ The configuration file parses, but 1 of 1 plugin(s) failed to load:\n    • cfg_probe (source: Builtin)\n"}},
        {"unknown solver beside a good entry", "[[app_plugin]]\nname = \"help\"\n[[app_plugin]]\nname = \"cfg_prboe\"\n", 1,
         {"[WARN] Failed to load plugin 'cfg_prboe': ", "Built-in plugin 'cfg_prboe' not found",
          "\n✗ The configuration file parses, but 1 of 2 plugin(s) failed to load:\n    • cfg_prboe (source: Builtin)\n"}},
        {"external name outside the rule", "[[app_plugin]]\nname = \"../x\"\nsource = \"external\"\n", 1,
         {"[WARN] Failed to load plugin '../x': ", "contains invalid characters", "    • ../x (source: External)\n"}},
        // A NUL byte of the name is shown as "\0" on every line, never written raw.
        {"external name holding a NUL", "[[app_plugin]]\nname = \"a\\u0000x\"\nsource = \"external\"\n", 1,
         {"[WARN] Failed to load plugin 'a\\0x': Plugin load error in a\\0x: Plugin name 'a\\0x' contains invalid",
          "    • a\\0x (source: External)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("f.toml", c.toml);
        // Plugins and loaders may write to the process's standard error instead of the stream
        // passed in, so that is captured too and appended before searching.
        testing::internal::CaptureStderr();
        Captured r = capture([](std::ostream& o, std::ostream& e) { return run_validate_config("f.toml", o, e); });
        const std::string err = r.err + testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.code, c.code);
        // The file is called valid only when every entry loads.
        EXPECT_EQ(r.out.find("✓ Configuration file is valid\n") != std::string::npos, c.code == 0) << r.out;
        for (const std::string& line : c.err_lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        // A case with no expected lines requires both error sources to be empty.
        if (c.err_lines.empty()) {
            EXPECT_EQ(err, "");
        }
    }
    // Nothing is left behind but the file itself.
    std::vector<std::string> names;
    // f.toml was rewritten by every case, so any other name here would have been created by
    // validation.
    for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.toml"});
}

using GenerateConfig = InTempDir;

// The first run creates out/sub and writes the template; a second run to the same path must refuse
// and keep what is there.
TEST_F(GenerateConfig, WritesTemplateOnceAndCreatesParents) {
    Captured first = capture([](std::ostream& o, std::ostream& e) { return run_generate_config("out/sub/config.toml", o, e); });
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out,
              "Configuration template generated at: out/sub/config.toml\n\nEdit this file to configure your plugins.\n");
    EXPECT_EQ(read("out/sub/config.toml"), kConfigTemplate);

    write("out/sub/config.toml", "mine");
    Captured second = capture([](std::ostream& o, std::ostream& e) { return run_generate_config("out/sub/config.toml", o, e); });
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "Error: Configuration file 'out/sub/config.toml' already exists\n"
              "Please remove it or choose a different output path.\n");
    EXPECT_EQ(read("out/sub/config.toml"), "mine");

    // A dangling link is never followed to create its target.
    fs::create_symlink("target.toml", "link.toml");
    Captured link = capture([](std::ostream& o, std::ostream& e) { return run_generate_config("link.toml", o, e); });
    EXPECT_EQ(link.code, 1);
    EXPECT_EQ(link.err.rfind("Error: Failed to write configuration file 'link.toml': ", 0), 0u);
    EXPECT_FALSE(fs::exists("target.toml"));

    // A trailing separator names no file inside a directory: nothing is created for it.
    Captured slash = capture([](std::ostream& o, std::ostream& e) { return run_generate_config("gdir/", o, e); });
    EXPECT_EQ(slash.code, 1);
    EXPECT_EQ(slash.err.rfind("Error: Failed to write configuration file 'gdir/': ", 0), 0u);
    EXPECT_FALSE(fs::exists("gdir"));

    // A regular file where a parent directory should be makes directory creation fail, reported
    // with the parent path.
    write("file", "x");
    Captured parent = capture([](std::ostream& o, std::ostream& e) { return run_generate_config("file/sub/c.toml", o, e); });
    EXPECT_EQ(parent.code, 1);
    EXPECT_EQ(parent.err.rfind("Error: Failed to create directory 'file/sub': ", 0), 0u);
}

using CheckAbi = InTempDir;

// Each case runs in a fresh work subdirectory. The library is plain text, so outcomes depend only
// on whether it exists, its extension and its sidecar.
TEST_F(CheckAbi, LibraryAndSidecarCases) {
    const std::string header = "Checking ABI compatibility for: ";
    const std::string not_declared =
        "✗ Plugin is NOT compatible:\n  - Plugin does not declare an ABI version\n"
        "  - Plugin does not declare its Rust version\n\n";
    const std::string template_json =
        R"({"version":"0.1.0","framework_requirement":"^0.1.0","abi_version":"1","rust_version":"1.92.0"})";
    struct Case {
        const char* library;
        const char* sidecar;  // null: none
        int code;
        std::string out_tail;  // after the two header lines
        std::string err;
    };
    const std::string note = "\nNote: Make sure the plugin was built with the same Rust version\n"
                             "and has a valid metadata sidecar file (";
    // A sidecar that is not an object, or lacks string abi_version and rust_version fields,
    // declares neither. An empty sidecar, trailing text or non-UTF-8 bytes is an error that adds a
    // note naming the sidecar. A library with no extension is accepted, while a missing library or
    // any extension other than exactly .dll prints only the header.
    const Case cases[] = {
        {"heat.dll", nullptr, 1, not_declared,
         "Metadata file 'heat.json' not found: the plugin's build writes heat.json beside heat.dll; copy both files.\n"},
        {"heat.dll", "{}", 1, not_declared, ""},
        {"heat.dll", "[1, 2]", 1, not_declared, ""},
        {"heat.dll", R"({"abi_version": 1, "rust_version": 2})", 1, not_declared, ""},
        {"heat.dll", template_json.c_str(), 0,
         "✓ Plugin is compatible with framework 0.1.0\n\nPlugin is compatible with this framework version.\n", ""},
        {"sub/heat", template_json.c_str(), 0,
         "✓ Plugin is compatible with framework 0.1.0\n\nPlugin is compatible with this framework version.\n", ""},
        {"heat.dll", R"({"abi_version":"2","rust_version":"1.92.0"})", 1,
         "✗ Plugin is NOT compatible:\n  - Plugin ABI version '2' does not match framework ABI version '1'\n\n", ""},
        {"heat.dll", "", 1, note + "heat.json).\n",
         "Error: Failed to check plugin compatibility: Other error: Invalid JSON: EOF while parsing a value at line 1 column 0\n"},
        {"heat.dll", "{} x", 1, note + "heat.json).\n",
         "Error: Failed to check plugin compatibility: Other error: Invalid JSON: trailing characters at line 1 column 4\n"},
        {"heat.dll", "\xff", 1, note + "heat.json).\n",
         "Error: Failed to check plugin compatibility: IO error: heat.json: stream did not contain valid UTF-8\n"},
        {"missing.dll", nullptr, 1, "",
         "Error: Other error: Plugin library file does not exist: missing.dll\n"},
        {"heat.so", nullptr, 1, "", "Error: Other error: Invalid library extension: expected '.dll', got '.so'\n"},
        {"heat.DLL", nullptr, 1, "", "Error: Other error: Invalid library extension: expected '.dll', got '.DLL'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.library) + " / " + (c.sidecar ? c.sidecar : "(none)"));
        std::error_code ec;
        fs::remove_all("work", ec);
        fs::create_directory("work");
        fs::current_path("work");
        // missing.dll is the one case whose library file is not created.
        if (std::string(c.library) != "missing.dll") write(c.library, "not a library");
        // The sidecar path comes from with_extension, so sub/heat gets sub/heat.json.
        if (c.sidecar) write(with_extension(c.library, "json"), c.sidecar);
        Captured r = capture([&](std::ostream& o, std::ostream& e) { return run_check_abi(c.library, o, e); });
        // Leaves work before any expectation runs, so the next case and TearDown start from the
        // temporary directory.
        fs::current_path("..");
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, header + c.library + "\n\n" + c.out_tail);
        EXPECT_EQ(r.err, c.err);
    }
}

// A sidecar that is there but is no file to read fails the check naming it.
TEST_F(CheckAbi, SidecarThatIsNoRegularFileIsNamed) {
    // Only the library exists at first; each case then puts a FIFO or a directory at heat.json.
    write("heat.dll", "not a library");
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer type.
        void (*make)();
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO", [] { ASSERT_EQ(::mkfifo("heat.json", 0600), 0); }, "Not a regular file"},
        {"directory", [] { fs::create_directory("heat.json"); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Removes whatever the previous case left at heat.json, so make can create its own.
        fs::remove_all("heat.json", ec);
        c.make();
        Captured r = capture([](std::ostream& o, std::ostream& e) { return run_check_abi("heat.dll", o, e); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "Error: Failed to check plugin compatibility: IO error: heat.json: " + std::string(c.reason) + "\n");
        EXPECT_TRUE(r.out.ends_with("and has a valid metadata sidecar file (heat.json).\n"));
    }
}

using NewPlugin = InTempDir;

// With no output directory, the project goes into a directory named after the plugin. Each file
// must equal its template function's output, with the type name made from the plugin name:
// heat_flux gives HeatFlux.
TEST_F(NewPlugin, CreatesProject) {
    Captured r = capture([](std::ostream& o, std::ostream& e) { return run_new_plugin("heat_flux", std::nullopt, o, e); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Creating new plugin: heat_flux\n\nPlugin project created successfully at: heat_flux\n\nNext steps:\n"
              "  1. cd heat_flux\n  2. Edit src/lib.cpp to implement your plugin functionality\n"
              "  3. cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build\n"
              "  4. Add the compiled plugin to your framework configuration\n");
    EXPECT_EQ(read("heat_flux/CMakeLists.txt"), plugin_cmake_lists("heat_flux", "HeatFlux", sdk_prefix_of_program()));
    EXPECT_EQ(read("heat_flux/src/lib.cpp"), plugin_source("heat_flux", "HeatFlux"));
    EXPECT_EQ(read("heat_flux/README.md"), plugin_readme("heat_flux", "HeatFlux"));
    EXPECT_EQ(read("heat_flux/.gitignore"), plugin_gitignore());

    // A second run is refused and leaves the first project as it was.
    write("heat_flux/src/lib.cpp", "edited");
    Captured again = capture([](std::ostream& o, std::ostream& e) { return run_new_plugin("heat_flux", std::nullopt, o, e); });
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "Creating new plugin: heat_flux\n\n");
    EXPECT_EQ(again.err, "Error: Directory 'heat_flux' already exists\nPlease remove it or choose a different location.\n");
    EXPECT_EQ(read("heat_flux/src/lib.cpp"), "edited");

    // An explicit output path is created with its parents, and a non-ASCII name keeps its letters
    // in the type name: wärme_1 gives Wärme1Plugin.
    Captured out = capture([](std::ostream& o, std::ostream& e) { return run_new_plugin("wärme_1", fs::path("deep/proj"), o, e); });
    EXPECT_EQ(out.code, 0);
    EXPECT_NE(out.out.find("created successfully at: deep/proj\n"), std::string::npos);
    EXPECT_NE(out.out.find("  1. cd deep/proj\n"), std::string::npos);
    EXPECT_NE(read("deep/proj/src/lib.cpp").find("class Wärme1Plugin"), std::string::npos);
    EXPECT_NE(read("deep/proj/src/lib.cpp").find("return \"wärme_1\";"), std::string::npos);

    // An output directory written with a trailing separator is a new directory like any other.
    Captured slash = capture([](std::ostream& o, std::ostream& e) { return run_new_plugin("x", fs::path("newdir/"), o, e); });
    EXPECT_EQ(slash.code, 0) << slash.err;
    EXPECT_NE(slash.out.find("  1. cd newdir/\n"), std::string::npos);
    EXPECT_EQ(read("newdir/src/lib.cpp"), plugin_source("x", "X"));
}

// A hyphen, space, dot or path separator, or an empty name, is refused with one message before
// anything is written.
TEST_F(NewPlugin, RefusesBadNames) {
    for (const char* name : {"heat-flux", "heat flux", "a.b", "../x", ""}) {
        SCOPED_TRACE(name);
        Captured r = capture([&](std::ostream& o, std::ostream& e) { return run_new_plugin(name, std::nullopt, o, e); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, std::string("Creating new plugin: ") + name + "\n\n");
        EXPECT_EQ(r.err, "Error: Plugin name must contain only alphanumeric characters and underscores\n");
    }
    // Letters and digits all, but the type named after them would begin with a digit or a mark. The
    // refusal quotes the name as written and the character that cannot begin the type.
    struct Case { const char* name; const char* first; };
    const Case cases[] = {
        {"9lives", "9"}, {"_9lives", "9"}, {"__7_a", "7"},
        {"\xD9\xA3" "a", "\xD9\xA3"} /* Arabic-Indic three */, {"_\xE0\xA4\x81" "a", "\xE0\xA4\x81"} /* a mark */,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Captured r = capture([&](std::ostream& o, std::ostream& e) { return run_new_plugin(c.name, std::nullopt, o, e); });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, std::string("Creating new plugin: ") + c.name + "\n\n");
        EXPECT_EQ(r.err, std::string("Error: Plugin name '") + c.name + "' must begin with a letter (after any leading "
                         "underscores), not '" + c.first + "': the project's C++ type is named after it\n");
    }
    // No refused name may leave anything behind in the temporary directory.
    EXPECT_TRUE(fs::is_empty("."));
}

}  // namespace
}  // namespace tessalume::cli
