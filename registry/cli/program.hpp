// The program after its solver registrations: the command line, a developer command or the normal
// run, and the outcome lines with the exit code.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "registry/cli/args.hpp"
#include "tessalume/error.hpp"

namespace tessalume::cli {

// The usage block printed after a missing configuration path (starts with an empty line).
extern const char* const kUsageBlock;

// What a run ended with: success or an error, and how many framework-file entries failed to load.
struct RunOutcome {
    Result<> result;
    std::size_t failed_loads = 0;
    // The signal (SIGINT or SIGTERM) that stopped the run, or 0; its line is already written.
    int interrupted_by = 0;
};

// The normal mode with a parsed command line whose `config` is set.
RunOutcome run_normal_mode(const Args& args);

// Prints the outcome's closing lines on standard error and returns the process exit code:
// 0 success, 2 framework-file errors or entries that failed to load, 3 failed plugins or a
// malformed command line, 128 + the signal's number for a run stopped by SIGINT or SIGTERM, 1
// everything else.
int report_outcome(const RunOutcome& outcome, std::ostream& err);

// The whole program: parse `argv`, run, report. Returns the process exit code.
int run_program(const std::vector<std::string>& argv);

}  // namespace tessalume::cli
