/*
 * Checks that report_outcome turns each run outcome into one exit code and the exact text on the
 * error stream, and that the usage block keeps its layout. Each row pairs a result with a count of
 * plugins that failed to load. Success gives 0, or 2 when that count is nonzero. Config and
 * plugin-load errors give 2, and a missing config gives 1 plus the usage block. Error::other
 * values differ only by message, yet map to 3 or 1.
 */
#include "registry/cli/program.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessalume::cli {
namespace {

TEST(ReportOutcome, LinesAndExitCodes) {
    struct Case {
        RunOutcome outcome;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{Result<>{}, 0}, 0, "\nFramework completed successfully\n"},
        {{Result<>{}, 3}, 2, "\n3 plugin(s) failed to load\n"},
        {{make_error(Error::ConfigParse{"a.toml", "Failed to parse TOML: x"}), 0}, 2,
         "Configuration parse error in 'a.toml': Failed to parse TOML: x\n"},
        {{make_error(Error::ConfigValidation{"config", "Plugin name cannot be empty"}), 0}, 2,
         "Configuration validation error in 'config': Plugin name cannot be empty\n"},
        {{make_error(Error::PluginLoad{"p", "m"}), 0}, 2, "Plugin load error in 'p': m\n"},
        {{make_error(Error::MissingConfig{"why"}), 0}, 1, std::string("Error: why\n") + kUsageBlock},
        {{make_error(Error::other("One or more plugins failed to execute")), 2}, 3,
         "\nPlugin execution error: Other error: One or more plugins failed to execute\n"},
        {{make_error(Error::other("Failed to parse command-line arguments")), 0}, 3,
         "\nPlugin execution error: Other error: Failed to parse command-line arguments\n"},
        {{make_error(Error::PluginPanic{"p", "PANIC here"}), 0}, 3, "\nPlugin execution error: Plugin panic in p: PANIC here\n"},
        {{make_error(Error::other("failed quietly")), 0}, 1, "Error: Other error: failed quietly\n"},
        {{make_error(Error::Io{"No such file or directory"}), 0}, 1, "Error: IO error: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream err;
        // The expected text is streamed as the failure message, so a wrong exit code shows which
        // row broke.
        EXPECT_EQ(report_outcome(c.outcome, err), c.code) << c.err;
        EXPECT_EQ(err.str(), c.err);
    }
}

TEST(ReportOutcome, UsageBlockShape) {
    const std::string usage = kUsageBlock;
    // rfind at position 0 matches only a prefix, so the block must open with a blank line and both
    // usage forms.
    EXPECT_EQ(usage.rfind("\nUsage: tessalume --config <path>\n   or: tessalume -c <path>\n\n", 0), 0u);
    EXPECT_NE(usage.find("\n  tessalume validate-config --config <FILE> Validate configuration file\n"), std::string::npos);
    EXPECT_TRUE(usage.ends_with("\n\nUse 'tessalume --help' for more information.\n"));
    int lines = 0;
    for (char ch : usage) lines += ch == '\n';
    // Counting newlines pins the block's line count, so adding or dropping a line fails here.
    EXPECT_EQ(lines, 21);
}

}  // namespace
}  // namespace tessalume::cli
