/*
 * Tests the plugin manager along two roads: built-in entries, made by a solver registry that the
 * tests fill with fake plugins, and external entries, loaded as shared libraries copied from the
 * test plugin directory into a scratch working directory. Each test writes a TOML file of
 * app_plugin entries and calls load_plugins. It then checks load_results, load_order, captured
 * standard error and an ordered log, and finally runs execute_all with a counting reporter. Fakes
 * append "name:operation" to g_calls. The libraries report through the exported
 * tessalume_test_event hook into g_events, which take_events drains.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "registry/plugin_manager.hpp"
#include "registry/solver_registry.hpp"
#include "test_support.hpp"

// Events reported by the test plugin libraries ("name:event"), in order.
namespace {
// Guards g_events. Both the exported hook and take_events lock it before they touch the log.
std::mutex g_events_mutex;
std::vector<std::string> g_events;
}  // namespace

// C linkage and default visibility keep this symbol unmangled and exported from the test binary,
// where the test plugin libraries report their events. Each call appends one copy of the string,
// so `event` must be a valid C string.
extern "C" __attribute__((visibility("default"))) void tessalume_test_event(const char* event) {
    std::lock_guard lock(g_events_mutex);
    g_events.emplace_back(event);
}

namespace tessalume::registry {
namespace {

using test::ScratchDir;

// Returns every event recorded since the last call and leaves the log empty, so each check sees
// only the events of the step it follows. Tests call it once before loading to throw away events
// from earlier tests.
std::vector<std::string> take_events() {
    std::lock_guard lock(g_events_mutex);
    return std::exchange(g_events, {});
}

// Builds a manager on a freshly created framework ABI. The EXPECT records a test failure when the
// ABI cannot be created.
PluginManager make_manager() {
    auto abi = FrameworkAbi::create();
    EXPECT_TRUE(abi.has_value());
    return PluginManager(std::move(*abi));
}

// ---------------------------------------------------------------------------------------------
// Built-in road, with solvers registered by the test.

enum Flag : unsigned {
    // Each flag is a distinct power of two, so flags combine with | and are tested one by one
    // through Behaviour::has. For example, kWarnTimeStep | kRunAway is 128 + 256 = 384, and has()
    // finds both bits.
    kFailConfig = 1, kThrowConfig = 2, kFailRun = 4, kThrowRun = 8, kUseReporter = 16, kAllocConfig = 32,
    kAllocRun = 64, kWarnTimeStep = 128, kRunAway = 256
};

// Describes what one fake does: the name it reports, which may differ from the name it was
// registered under, and the flags that choose its failures.
struct Behaviour {
    std::string reported_name;
    unsigned flags = 0;
    bool has(Flag f) const { return (flags & f) != 0; }
};

// Cleared by each BuiltinRoad SetUp. The fakes append to it from load_config through run to their
// destructor, so a test can read the whole life of every plugin in order.
std::vector<std::string> g_calls;  // "name:operation", in order

// An app plugin whose every step logs to g_calls before it succeeds, fails or throws as its flags
// say. The destructor logs too, which shows the test when the manager drops a plugin that failed.
class FakePlugin final : public AppPlugin {
public:
    explicit FakePlugin(Behaviour b) : b_(std::move(b)) {}
    // Logs under the reported name, so a fake registered as fake_wrong appears here as
    // "other:destroyed".
    ~FakePlugin() override { g_calls.push_back(b_.reported_name + ":destroyed"); }
    std::string_view name() const override { return b_.reported_name; }
    // The checks run in a fixed order: runtime_error, then bad_alloc, then a returned error. When
    // several flags are set, the first match wins. With kWarnTimeStep the method asks
    // check_time_step about dt 0.2 against a single limit of 0.1. That check writes the warning
    // the run-away test expects; its result is ignored.
    Result<> load_config(const ConfigValue& config) override {
        g_calls.push_back(b_.reported_name + ":load_config");
        if (b_.has(kThrowConfig)) throw std::runtime_error("configuration exploded");
        if (b_.has(kAllocConfig)) throw std::bad_alloc();
        if (b_.has(kFailConfig)) return make_error(Error::MissingConfigKey{b_.reported_name, "dt"});
        // With "value = 7" the later run logs "fake_ok:run 7". A value that is not an unsigned
        // integer, or one that is absent, leaves value_ at 0.
        if (const auto* v = config.get("value")) value_ = v->as_u64().value_or(0);
        if (b_.has(kWarnTimeStep)) {
            // The limit 0.1 lies below the dt of 0.2 passed on the next line, so the check warns.
            // The test expects that warning to suggest "dt <= 0.09".
            const core::StepLimit estimate{0.1, "diffusion of mu, D/chi = 2.5", false};
            (void)core::check_time_step(0.2, {estimate}, b_.reported_name);
        }
        return {};
    }
    // Logs the configured value, then decides the outcome. It throws the int 42, which is no
    // std::exception and which the manager reports as "unknown panic". Otherwise it throws
    // bad_alloc, returns a plain error, or returns an unstable-run error for eta at step 3, cell
    // (1, 0, 0).
    Result<> run() const override {
        g_calls.push_back(b_.reported_name + ":run " + std::to_string(value_));
        if (b_.has(kThrowRun)) throw 42;
        if (b_.has(kAllocRun)) throw std::bad_alloc();
        if (b_.has(kFailRun)) return make_error(Error::other("run failed"));
        if (b_.has(kRunAway)) return make_error(core::CoreError::execution(core::unstable_message(3, "eta", 1, 0, 0)));
        return {};
    }
    // With kUseReporter, emits exactly one OutputSaved event and skips run. Otherwise it defers to
    // the base run_mut, which the first test shows runs `run`.
    Result<> run_mut(const ProgressReporter& reporter) override {
        if (b_.has(kUseReporter)) {
            reporter.emit(event::OutputSaved{"t", 1, "out"});
            g_calls.push_back(b_.reported_name + ":run_mut");
            return {};
        }
        return AppPlugin::run_mut(reporter);
    }

private:
    Behaviour b_;
    std::uint64_t value_ = 0;
};

// Registers `name` with a factory that builds a FakePlugin. The reported name falls back to `name`
// when empty, so among the fixture's fakes only fake_wrong reports a different name. The lambda
// captures b by value, so every plugin it makes gets its own Behaviour.
void register_fake(const std::string& name, unsigned flags = 0, std::string reported = {}) {
    Behaviour b{reported.empty() ? name : std::move(reported), flags};
    register_solver(name, [b] { return std::make_unique<FakePlugin>(b); }, "A fake solver");
}

// Counts the events a plugin emits. count is mutable because emit is const.
class CountingReporter final : public ProgressReporter {
public:
    void emit(const ProgressEvent&) const override { ++count; }
    mutable int count = 0;
};

// SetUp clears the call log and registers every fake these tests name, plus one factory that
// throws before any plugin exists. dir gives each test its own working directory for the config
// files.
class BuiltinRoad : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        register_fake("fake_ok");
        register_fake("fake_ok2");
        register_fake("fake_cfg_err", kFailConfig);
        register_fake("fake_cfg_throw", kThrowConfig);
        register_fake("fake_cfg_alloc", kAllocConfig);
        register_fake("fake_wrong", 0, "other");
        register_fake("fake_run_err", kFailRun);
        register_fake("fake_run_throw", kThrowRun);
        register_fake("fake_run_alloc", kAllocRun);
        register_fake("fake_reporter", kUseReporter);
        register_fake("fake_warned_runs_away", kWarnTimeStep | kRunAway);
        register_fake("fake_warned_fails", kWarnTimeStep | kFailRun);
        register_fake("fake_runs_away", kRunAway);
        // The factory throws before any plugin exists. Its message "x" goes to standard error, and
        // the result reads "Plugin loading panicked".
        register_solver("fake_factory_throws", []() -> std::unique_ptr<AppPlugin> { throw std::runtime_error("x"); },
                        "throws");
    }
    ScratchDir dir;
};

TEST_F(BuiltinRoad, FailedEntriesAreRecordedAndNeverStopTheOthers) {
    // One entry for each kind of load failure, placed between two good entries. "nowhere" was
    // never registered.
    const auto file = dir.write("f.toml", R"(
[[app_plugin]]
name = "fake_ok"
[app_plugin.config]
value = 7
[[app_plugin]]
name = "nowhere"
[[app_plugin]]
name = "fake_cfg_err"
[[app_plugin]]
name = "fake_cfg_throw"
[[app_plugin]]
name = "fake_cfg_alloc"
[[app_plugin]]
name = "fake_wrong"
[[app_plugin]]
name = "fake_factory_throws"
[[app_plugin]]
name = "fake_ok2"
category = "solver"
)");
    PluginManager manager = make_manager();
    // Captures standard error, where caught panics are reported while the entries load.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(manager.load_plugins(file).has_value());
    // A caught panic says why on standard error before its fixed text takes over; memory that runs out
    // is no panic.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARN] Plugin 'fake_cfg_throw' panicked: configuration exploded\n"
              "[WARN] Plugin 'fake_factory_throws' panicked: x\n");

    std::string available;
    // Joins list_builtin_plugins with ", " to rebuild the list that the not-found message quotes,
    // registered fakes included.
    for (const auto& n : list_builtin_plugins()) available += (available.empty() ? "" : ", ") + n;
    struct Expected { const char* name; std::optional<std::string> error; };
    const Expected expected[] = {
        {"fake_ok", std::nullopt},
        {"nowhere", "Plugin load error in nowhere: Built-in plugin 'nowhere' not found. Available built-in plugins: " +
                        available},
        {"fake_cfg_err", "Plugin load error in fake_cfg_err: Failed to apply configuration: Missing required "
                         "configuration key: dt for plugin fake_cfg_err"},
        {"fake_cfg_throw", "Plugin panic in fake_cfg_throw: Plugin configuration panicked"},
        {"fake_cfg_alloc", "Plugin load error in fake_cfg_alloc: Failed to apply configuration: Not enough memory to "
                           "load the configuration (an allocation failed)"},
        {"fake_wrong", "Plugin load error in fake_wrong: Plugin name mismatch: config specifies 'fake_wrong', but "
                       "plugin reports 'other'"},
        {"fake_factory_throws", "Plugin panic in fake_factory_throws: Plugin loading panicked"},
        {"fake_ok2", std::nullopt},
    };
    // Holds one result per file entry in file order, failed entries included.
    const auto results = manager.load_results();
    ASSERT_EQ(results.size(), std::size(expected));
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].config.name, expected[i].name);
        EXPECT_EQ(results[i].success, !expected[i].error.has_value()) << expected[i].name;
        EXPECT_EQ(results[i].error, expected[i].error);
    }
    // Index 7 is fake_ok2, whose optional category key is carried into its result.
    EXPECT_EQ(results[7].config.category, "solver");
    // Only entries that loaded join the load order, and plugin_count matches it: 2 of 8.
    EXPECT_EQ(manager.load_order(), (std::vector<std::string>{"fake_ok", "fake_ok2"}));
    EXPECT_EQ(manager.plugin_count(), 2u);
    // The listing is sorted, so the registered fakes come before the built-in utilities.
    EXPECT_TRUE(available.starts_with("fake_cfg_alloc, fake_cfg_err, fake_cfg_throw, "));
    EXPECT_NE(available.find(", help, log_analyzer, version"), std::string::npos);

    // The built-in road configures before it compares the name; every failed plugin is gone.
    const std::vector<std::string> calls(g_calls.begin(), g_calls.end());
    // nowhere and fake_factory_throws never produce a plugin, so they log nothing. fake_wrong logs
    // as "other" and is configured before its name is compared. Every plugin that fails is
    // destroyed at once.
    const std::vector<std::string> before_run = {
        "fake_ok:load_config", "fake_cfg_err:load_config", "fake_cfg_err:destroyed",
        "fake_cfg_throw:load_config", "fake_cfg_throw:destroyed", "fake_cfg_alloc:load_config",
        "fake_cfg_alloc:destroyed", "other:load_config", "other:destroyed",
        "fake_ok2:load_config"};
    EXPECT_EQ(calls, before_run);

    CountingReporter reporter;
    const auto items = manager.execute_all(reporter);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "fake_ok");
    EXPECT_TRUE(items[0].result.has_value());
    EXPECT_GE(items[0].duration_ms, 0.0);
    // Index 10, the size of before_run, is the first call made by execute_all. The value 7 shows
    // that the config reached the plugin.
    EXPECT_EQ(g_calls[before_run.size()], "fake_ok:run 7");  // the default run_mut runs `run`
    EXPECT_EQ(reporter.count, 0);
}

// Every run failure still leaves an item, and the items keep load order.
TEST_F(BuiltinRoad, ExecutorRunsEveryPluginInLoadOrder) {
    const auto file = dir.write("f.toml", R"(
[[app_plugin]]
name = "fake_run_err"
[[app_plugin]]
name = "fake_run_throw"
[[app_plugin]]
name = "fake_run_alloc"
[[app_plugin]]
name = "fake_reporter"
[[app_plugin]]
name = "fake_ok"
)");
    PluginManager manager = make_manager();
    ASSERT_TRUE(manager.load_plugins(file).has_value());
    CountingReporter reporter;
    testing::internal::CaptureStderr();
    const auto items = manager.execute_all(reporter);
    const std::string said = testing::internal::GetCapturedStderr();
    // The thrown int has no message, so the warning says "unknown panic".
    EXPECT_NE(said.find("[WARN] Plugin 'fake_run_throw' panicked: unknown panic\n"), std::string::npos);
    // An allocation failure is not a panic, so it writes no warning.
    EXPECT_EQ(said.find("fake_run_alloc"), std::string::npos) << said;
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].name, "fake_run_err");
    EXPECT_EQ(items[0].result.error().to_string(), "Other error: run failed");
    EXPECT_EQ(items[1].name, "fake_run_throw");
    EXPECT_EQ(items[1].result.error().to_string(), "Plugin panic in fake_run_throw: Plugin execution panicked");
    EXPECT_EQ(items[2].name, "fake_run_alloc");
    EXPECT_EQ(items[2].result.error().to_string(),
              "Plugin execution error in fake_run_alloc: Not enough memory to finish the run (an allocation failed)");
    EXPECT_TRUE(items[3].result.has_value());
    EXPECT_TRUE(items[4].result.has_value());
    // Only fake_reporter emits, and it emits once.
    EXPECT_EQ(reporter.count, 1);

    // A second run finds the same plugins; a name of the load order without plugin yields nothing.
    PluginMap empty;
    // An executor whose load order names plugins missing from the map yields nothing for them.
    PluginExecutor none({"a", "b"}, empty, reporter);
    EXPECT_FALSE(none.next().has_value());
}

// A run that fails with no cause measured names the time step its own entry's load warned of; an entry
// whose load warned of none, though another's did, and a failure with a cause of its own keep their text.
TEST_F(BuiltinRoad, RunAwayNamesTheTimeStepItsOwnLoadWarnedOf) {
    // The first and third entries warn while they load. Only the first runs away without a
    // measured cause.
    const auto file = dir.write("f.toml", R"(
[[app_plugin]]
name = "fake_warned_runs_away"
[[app_plugin]]
name = "fake_runs_away"
[[app_plugin]]
name = "fake_warned_fails"
)");
    PluginManager manager = make_manager();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(manager.load_plugins(file).has_value());
    const std::string warning = "dt = 0.2 exceeds the estimated stability limit 0.1 of this model (diffusion of mu, "
                                "D/chi = 2.5); use dt <= 0.09";
    // One warning for each plugin loaded with kWarnTimeStep, in file order.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARN] Time step " + warning + "\n[WARN] Time step " + warning + "\n");
    CountingReporter reporter;
    const auto items = manager.execute_all(reporter);
    ASSERT_EQ(items.size(), 3u);
    const std::string away = "Other error: Execution error: Simulation became unstable at step 3: eta is not finite "
                             "(at cell 1, 0, 0)";
    // This entry's own load warning is appended to its run-away error.
    EXPECT_EQ(items[0].result.error().to_string(), away + "; the load warned that " + warning);
    // This entry's load gave no warning, even though another entry's did, so the text says the
    // effect of a smaller dt is unknown.
    EXPECT_EQ(items[1].result.error().to_string(), away + "; whether a smaller dt holds it is not known");
    // A failure with its own cause keeps its message unchanged.
    EXPECT_EQ(items[2].result.error().to_string(), "Other error: run failed");
}

TEST_F(BuiltinRoad, NothingLoadedAndFileErrors) {
    PluginManager manager = make_manager();
    // "Fake_Ok" differs in case from the registered fake_ok, so it fails.
    const auto file = dir.write("f.toml", "[[app_plugin]]\nname = \"nowhere\"\n[[app_plugin]]\nname = \"Fake_Ok\"\n");
    // Each result reaches the observer as soon as its entry is handled, in file order.
    std::vector<std::string> seen;
    // The observer reads load_results while it runs. That shows 0, then 1, so each result reaches
    // the observer before it is stored.
    ASSERT_TRUE(manager.load_plugins(file, [&](const PluginLoadResult& r) {
        seen.push_back(r.config.name + (r.success ? ":ok" : ":failed") + ":" +
                       std::to_string(manager.load_results().size()));
    }).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"nowhere:failed:0", "Fake_Ok:failed:1"}));
    const auto results = manager.load_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].success);
    EXPECT_FALSE(results[1].success);  // names are compared exactly
    CountingReporter reporter;
    ::testing::internal::CaptureStderr();
    // With nothing loaded, execute_all returns no items and prints one notice.
    EXPECT_TRUE(manager.execute_all(reporter).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "No plugins loaded.\n");

    // The loader's error is returned unchanged and nothing is handled.
    auto bad = manager.load_plugins(dir.write("bad.toml", "[[app_plugin]]\nname = \"a\"\n[[app_plugin]]\nname = \"a\"\n"));
    // The duplicate name fails before any entry is handled.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "Configuration validation error in config: Duplicate plugin name: a");
    // The results of the earlier load stay as they were: 2.
    EXPECT_EQ(manager.load_results().size(), 2u);
}

// Covers the registry on its own: replacing an entry, exact-case lookup, built-in precedence,
// sorted listings and the built-in table.
TEST(SolverRegistryTable, LookupListingsAndReplacement) {
    register_solver("reg_twice", [] { return std::make_unique<FakePlugin>(Behaviour{"first"}); }, "first");
    // Registering the same name again replaces the first factory and its description.
    register_solver("reg_twice", [] { return std::make_unique<FakePlugin>(Behaviour{"second"}); }, "second");
    auto entry = find_registered_solver("reg_twice");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->description, "second");
    EXPECT_EQ(entry->category, PluginCategory::Solver);
    EXPECT_EQ(create_plugin("reg_twice")->name(), "second");
    // Lookup is case-sensitive, and an unknown name gives nullptr.
    EXPECT_EQ(create_plugin("Reg_Twice"), nullptr);
    EXPECT_EQ(create_plugin("no_such_plugin"), nullptr);

    // A built-in name wins over a registered solver of the same name.
    register_solver("help", [] { return std::make_unique<FakePlugin>(Behaviour{"impostor"}); }, "impostor");
    // The built-in help is created, not the impostor registered under the same name.
    auto help = create_plugin("help");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->name(), "help");
    EXPECT_EQ(plugin_category_of("help"), PluginCategory::Utility);
    EXPECT_EQ(plugin_category_of("reg_twice"), PluginCategory::Solver);
    EXPECT_EQ(plugin_category_of("nope"), std::nullopt);

    const auto all = list_builtin_plugins();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(std::count(all.begin(), all.end(), "help"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "reg_twice"), 1);
    EXPECT_EQ(list_plugins_in_category(PluginCategory::Utility),
              (std::vector<std::string>{"help", "log_analyzer", "version"}));
    EXPECT_TRUE(list_plugins_in_category(PluginCategory::Property).empty());
    EXPECT_TRUE(list_plugins_in_category(PluginCategory::Uncategorized).empty());
    const auto solvers = list_plugins_in_category(PluginCategory::Solver);
    EXPECT_TRUE(std::is_sorted(solvers.begin(), solvers.end()));
    EXPECT_EQ(std::count(solvers.begin(), solvers.end(), "reg_twice"), 1);
    // help is also counted among the solvers, because its registry entry lists it there.
    EXPECT_EQ(std::count(solvers.begin(), solvers.end(), "help"), 1);  // listed by its registry entry

    // The built-in table matches the plugins it creates.
    for (const BuiltinPluginEntry& row : builtin_plugin_table()) {
        // Each row's factory must build a plugin whose name and description match the row and
        // whose category is Utility.
        auto plugin = row.factory();
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->name(), row.name);
        EXPECT_EQ(plugin->description(), row.description);
        EXPECT_EQ(plugin->category(), PluginCategory::Utility);
    }
}

// ---------------------------------------------------------------------------------------------
// External road, with the real libraries of tests/plugins.

const std::filesystem::path kPluginDir = TESSALUME_TEST_PLUGIN_DIR;

// Copies `library` from the plugin build directory to `where`, creating its parent directory (or
// ".") and overwriting an existing file.
void install(const std::string& library, const std::filesystem::path& where) {
    std::filesystem::create_directories(where.has_parent_path() ? where.parent_path() : ".");
    std::filesystem::copy_file(kPluginDir / (library + ".dll"), where, std::filesystem::copy_options::overwrite_existing);
}

// With RTLD_NOLOAD, dlopen returns a handle only when the file is already loaded. The dlclose
// releases the reference this check just took, so asking never keeps a library loaded.
bool still_loaded(const std::filesystem::path& file) {
    void* h = ::dlopen(std::filesystem::absolute(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

// One library for each external outcome. Entries that load are interleaved with entries that fail
// at symbol lookup, at creation, at the name check, at the ABI check or at configuration.
TEST(ExternalRoad, EveryEntryLeavesItsResultAndFailedLibrariesAreReleased) {
    ScratchDir dir;
    const char* libraries[] = {"tp_good",       "tp_no_metadata", "tp_no_factory", "tp_null_factory",
                               "tp_factory_throws", "tp_wrong_name", "tp_bad_name", "tp_bad_abi",
                               "tp_config_throws", "tp_run_throws"};
    // Each library is installed in the scratch working directory, the first place the search
    // looks.
    for (const char* lib : libraries) install(lib, std::string(lib) + ".dll");
    const auto out = dir.path() / "good.txt";
    std::string toml;
    for (const char* lib : libraries) {
        toml += std::string("[[app_plugin]]\nname = \"") + lib + "\"\nsource = \"external\"\n";
        if (std::string(lib) == "tp_good")
            toml += "[app_plugin.config]\noutput = \"" + out.string() + "\"\nmessage = \"hello\"\n";
    }
    const auto file = dir.write("f.toml", toml);
    // Discards events left over from earlier tests.
    take_events();

    // Held in an optional so that reset() can destroy the manager partway through the test and the
    // unloading can be checked.
    std::optional<PluginManager> manager;
    manager.emplace(*FrameworkAbi::create());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(manager->load_plugins(file).has_value());
    // tp_no_metadata warns of its missing metadata but still loads.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kMissingMetadataWarning) +
                                                            "[WARN] Plugin 'tp_factory_throws' panicked: factory exploded\n"
                                                            "[WARN] Plugin 'tp_config_throws' panicked: configuration exploded\n");

    struct Expected { const char* name; const char* error; };
    const Expected expected[] = {
        {"tp_good", nullptr},
        {"tp_no_metadata", nullptr},
        {"tp_no_factory", "Symbol resolution error in tp_no_factory.dll: create_app_plugin"},
        {"tp_null_factory", "Plugin load error in tp_null_factory.dll: Plugin creation function returned null pointer"},
        {"tp_factory_throws", "Plugin panic in tp_factory_throws: External plugin loading panicked"},
        {"tp_wrong_name", "Plugin load error in tp_wrong_name: Plugin name mismatch: config specifies "
                          "'tp_wrong_name', but plugin reports 'someone_else'"},
        {"tp_bad_name", "Plugin load error in bad name: Plugin name 'bad name' contains invalid characters. Only "
                        "alphanumeric characters, underscores, and hyphens are allowed."},
        {"tp_bad_abi", "Plugin ABI mismatch for external: Plugin ABI compatibility check failed:\n"
                       "\xE2\x9C\x97 Plugin is NOT compatible:\n"
                       "  - Plugin version 0.2.0 is outside compatible range [0.1.0, 0.2.0)\n"
                       "  - Plugin requires framework version '^0.2', but current version is 0.1.0\n"
                       "  - Plugin ABI version '2' does not match framework ABI version '1'\n"
                       "  - Plugin was built with Rust version 1.91.0, but framework requires 1.92.0"},
        {"tp_config_throws", "Plugin panic in tp_config_throws: Plugin configuration panicked"},
        {"tp_run_throws", nullptr},
    };
    // Results keep file order, and a missing error compares as "".
    const auto results = manager->load_results();
    ASSERT_EQ(results.size(), std::size(expected));
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].config.name, expected[i].name);
        EXPECT_EQ(results[i].success, expected[i].error == nullptr) << expected[i].name;
        EXPECT_EQ(results[i].error.value_or(""), expected[i].error ? expected[i].error : "") << expected[i].name;
    }
    // tp_run_throws loads; its exception comes only when it runs.
    EXPECT_EQ(manager->load_order(), (std::vector<std::string>{"tp_good", "tp_no_metadata", "tp_run_throws"}));

    // Failed libraries are released at once; loaded ones stay until the manager goes.
    for (std::size_t i = 0; i < std::size(libraries); ++i)
        EXPECT_EQ(still_loaded(std::string(libraries[i]) + ".dll"), expected[i].error == nullptr) << libraries[i];

    // The events show which libraries created, configured and destroyed a plugin while loading.
    const std::vector<std::string> load_events = take_events();
    const std::vector<std::string> expected_events = {
        "tp_good:created", "tp_good:configured",
        "tp_no_metadata:created", "tp_no_metadata:configured",
        // null factory: nothing created; the bad ABI record stops the library before its factory
        "tp_factory_throws:exception destroyed",
        "someone_else:created", "someone_else:destroyed unconfigured",
        "bad name:created", "bad name:destroyed unconfigured",
        "tp_config_throws:created", "tp_config_throws:exception destroyed",
        "tp_config_throws:destroyed unconfigured",
        "tp_run_throws:created", "tp_run_throws:configured",
    };
    EXPECT_EQ(load_events, expected_events);

    CountingReporter reporter;
    const auto items = manager->execute_all(reporter);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].result.has_value());
    EXPECT_TRUE(items[1].result.has_value());
    // The run's exception becomes a panic error, and the other two plugins still succeed.
    EXPECT_EQ(items[2].result.error().to_string(), "Plugin panic in tp_run_throws: Plugin execution panicked");
    // tp_good wrote its configured message to the configured output path.
    std::ifstream in(out);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "hello");

    // Destroying the manager unloads every library and destroys each configured plugin.
    manager.reset();
    for (const char* lib : libraries) EXPECT_FALSE(still_loaded(std::string(lib) + ".dll")) << lib;
    const auto end_events = take_events();
    EXPECT_NE(std::find(end_events.begin(), end_events.end(), "tp_good:destroyed configured"), end_events.end());
    EXPECT_NE(std::find(end_events.begin(), end_events.end(), "tp_run_throws:destroyed configured"), end_events.end());
}

// Covers the library search order: the working directory first, then plugins/, plus the file
// checks made on each candidate.
TEST(ExternalRoad, LibrarySearch) {
    ScratchDir dir;
    PluginManager manager = make_manager();
    auto load = [&](const std::string& name) { return manager.load_external(AppPluginConfig{name, PluginSource::External, {}, {}}); };

    // With neither candidate present, the error lists both paths searched.
    auto missing = load("foo");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "Plugin load error in foo: Cannot find external plugin library for 'foo'. Searched in: foo.dll and "
              "plugins/foo.dll");

    // Found in plugins/ when the current directory has none.
    install("tp_good", "plugins/tp_good.dll");
    {
        auto from_plugins = load("tp_good");
        ASSERT_TRUE(from_plugins.has_value()) << from_plugins.error().to_string();
        EXPECT_EQ(from_plugins->library->path(), std::filesystem::path("plugins/tp_good.dll"));
    }

    // The current directory comes first: an unloadable file in plugins/ is never tried.
    install("tp_good", "tp_good.dll");
    // A file that cannot be loaded now sits in plugins/, behind the good copy in the working
    // directory.
    dir.write("plugins/tp_good.dll", "not a library");
    {
        auto from_cwd = load("tp_good");
        ASSERT_TRUE(from_cwd.has_value()) << from_cwd.error().to_string();
        EXPECT_EQ(from_cwd->library->path(), std::filesystem::path("tp_good.dll"));
    }
    // With the working-directory copy removed, the search reaches the bad file, and dlopen fails
    // on it.
    std::filesystem::remove("tp_good.dll");
    auto garbage = load("tp_good");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().to_string().starts_with(
        "Library loading error for plugins/tp_good.dll: dlopen failed: "))
        << garbage.error().to_string();

    // A directory with the library's name stops the search.
    std::filesystem::create_directory("foo.dll");
    // plugins/foo.dll is valid, but the directory foo.dll in the working directory ends the search
    // first.
    install("tp_good", "plugins/foo.dll");
    auto directory = load("foo");
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().to_string(), "Plugin load error in foo.dll: Path is not a file: foo.dll");

    EXPECT_EQ(check_library_file("plugins").error().to_string(), "Plugin load error in plugins: Path is not a file: plugins");
    dir.write("noext", "x");
    EXPECT_EQ(check_library_file("noext").error().to_string(),
              "Plugin load error in noext: Library file has no extension: noext");
    // A name that is only ".dll" counts as having no extension.
    dir.write(".dll", "x");
    EXPECT_EQ(check_library_file(".dll").error().to_string(), "Plugin load error in .dll: Library file has no extension: .dll");
    EXPECT_EQ(check_library_file("gone.dll").error().to_string(),
              "Plugin load error in gone.dll: Plugin library file does not exist: gone.dll");
}

TEST(ExternalRoad, EntryNamesThatAreNoPluginNamesNeverReachTheFileSystem) {
    ScratchDir dir;
    install("tp_good", "tp_good.dll");
    // A second copy sits one level down, so "../tp_good" from sub would find a real library if the
    // name reached the file system.
    install("tp_good", "sub/tp_good.dll");
    std::filesystem::current_path("sub");
    PluginManager manager = make_manager();
    take_events();
    // The absolute path of a library that exists is still refused.
    const std::string absolute = (dir.path() / "tp_good").string();
    // Each refused name, and how the refusal shows it: a NUL byte as "\0", never the raw byte.
    struct Case { std::string name, shown; };
    const Case cases[] = {
        {"../tp_good", "../tp_good"},
        {absolute, absolute},
        {"tp_good.x", "tp_good.x"},
        {"a b", "a b"},
        {std::string("tp_good\0x", 9), "tp_good\\0x"},
    };
    for (const Case& c : cases) {
        auto r = manager.load_external(AppPluginConfig{c.name, PluginSource::External, {}, {}});
        ASSERT_FALSE(r.has_value()) << c.shown;
        EXPECT_EQ(r.error().to_string(), "Plugin load error in " + c.shown + ": Plugin name '" + c.shown +
                                             "' contains invalid characters. Only alphanumeric characters, "
                                             "underscores, and hyphens are allowed.");
    }
    // No events means no library was loaded for any refused name.
    EXPECT_TRUE(take_events().empty());
}

TEST(PluginNameRule, LettersDigitsUnderscoresAndHyphens) {
    struct Case { const char* name; bool ok; };
    const Case cases[] = {
        {"heat_flux-2", true},
        {"w\xC3\xA4rme_1", true},             // ä
        {"\xC3\xA9t\xC3\xA9_\xD9\xA3", true},  // été_ and ARABIC-INDIC DIGIT THREE
        {"\xE2\x85\xA0x", true},             // ROMAN NUMERAL ONE (Nl)
        {"\xC2\xBD", true},                  // VULGAR FRACTION ONE HALF (No)
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {"a\xC3", false},                    // truncated UTF-8
        {"\xE2\x80\x94", false},             // EM DASH
    };
    // Letters, digits and number characters outside ASCII pass. Spaces, dots, slashes, truncated
    // UTF-8 and dash punctuation fail.
    for (const Case& c : cases) EXPECT_EQ(validate_plugin_name(c.name).has_value(), c.ok) << c.name;
    // The empty name is refused with its own message.
    EXPECT_EQ(validate_plugin_name("").error().to_string(), "Plugin load error in external: Plugin name is empty");
}

}  // namespace
}  // namespace tessalume::registry
