// The help and version plugins: each prints a fixed text on standard output (on standard error in the
// jsonl output mode, where standard output carries JSON lines only).
#include "core/log.hpp"
#include "registry/builtin/builtin.hpp"

namespace tessalume::builtin {
namespace {

constexpr const char* kHelpText =
    "Tessalume Plugin Framework - Help\n"
    "\n"
    "Available built-in plugins:\n"
    "  help         - Display this help message\n"
    "  version      - Show version information\n"
    "  log_analyzer - Analyze log files for ERROR lines\n"
    "\n"
    "Usage:\n"
    "  Plugins are configured in your TOML config file under [plugins]\n"
    "  Built-in plugins can be referenced by name\n";

constexpr const char* kVersionText =
    "Tessalume Plugin Framework v0.1.0\n"
    "Plugin Schema Version: 1.0\n"
    "Built-in plugins: help, version\n";

// Accepts any configuration and keeps a copy that nothing reads.
class TextPlugin : public AppPlugin {
public:
    PluginCategory category() const override { return PluginCategory::Utility; }
    Result<> load_config(const ConfigValue& config) override {
        config_ = config;
        return {};
    }
    Result<> run() const override {
        core::write_console(text());
        return {};
    }

protected:
    virtual const char* text() const = 0;

private:
    ConfigValue config_;
};

class HelpPlugin final : public TextPlugin {
public:
    std::string_view name() const override { return "help"; }
    std::string description() const override { return "Displays help information for available commands"; }

private:
    const char* text() const override { return kHelpText; }
};

class VersionPlugin final : public TextPlugin {
public:
    std::string_view name() const override { return "version"; }
    std::string description() const override { return "Displays version information"; }

private:
    const char* text() const override { return kVersionText; }
};

}  // namespace

std::unique_ptr<AppPlugin> create_help_plugin() { return std::make_unique<HelpPlugin>(); }
std::unique_ptr<AppPlugin> create_version_plugin() { return std::make_unique<VersionPlugin>(); }

}  // namespace tessalume::builtin
