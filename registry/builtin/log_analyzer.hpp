// The log analyzer: counts the lines of a log file that contain "ERROR", batch by batch, and can add
// a few statistics computed with the property models.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "registry/builtin/property.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::builtin {

class LogAnalyzerPlugin final : public AppPlugin {
public:
    LogAnalyzerPlugin();

    std::string_view name() const override { return "log_analyzer"; }
    PluginCategory category() const override { return PluginCategory::Utility; }
    std::string description() const override { return "Analyzes log files and generates statistics"; }

    // Keys: "log_path" (text, required), "batch_size" (unsigned, default 1000, 0 refused),
    // "enable_statistics" (boolean, default false). A failed call changes nothing.
    Result<> load_config(const ConfigValue& config) override;
    // Streams through the file and prints the batch lines and the report.
    Result<> run() const override;

    // Where `run` writes its text: standard output unless set otherwise (the stream is not owned).
    void set_output(std::FILE* out) { out_ = out; }

    const std::string& log_path() const { return log_path_; }
    std::uint64_t batch_size() const { return batch_size_; }
    bool enable_statistics() const { return enable_statistics_; }
    const std::shared_ptr<PropertyRegistry>& properties() const { return properties_; }

private:
    std::string log_path_ = "app.log";
    std::uint64_t batch_size_ = 1000;
    bool enable_statistics_ = false;
    std::shared_ptr<PropertyRegistry> properties_;
    std::FILE* out_ = stdout;
};

}  // namespace tessalume::builtin
