// The built-in utility plugins: help, version and log_analyzer.
#pragma once

#include <memory>

#include "tessalume/plugin.hpp"

namespace tessalume::builtin {

// Each factory returns a new, unconfigured plugin; none of them can fail.
std::unique_ptr<tessalume::AppPlugin> create_help_plugin();
std::unique_ptr<tessalume::AppPlugin> create_version_plugin();
std::unique_ptr<tessalume::AppPlugin> create_log_analyzer_plugin();

}  // namespace tessalume::builtin
