// The program's command line: its definition and the parsed record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessalume/error.hpp"

namespace tessalume::cli {

// Value of --output-format.
enum class OutputMode : std::uint8_t { Text = 0, Jsonl = 1 };

// Sub-command of `list`.
enum class ListCommand : std::uint8_t { All = 0, Solvers = 1, Properties = 2, Utilities = 3, Plugins = 4 };

namespace command {
struct List {
    ListCommand command = ListCommand::All;
};
struct ValidateConfig {
    std::filesystem::path config;
};
struct GenerateConfig {
    std::filesystem::path output;
};
struct CheckAbi {
    std::filesystem::path plugin;
};
struct ListAbi {};
struct NewPlugin {
    std::string name;
    std::optional<std::filesystem::path> output;
};
}  // namespace command

// The developer sub-commands, in their fixed order.
using Commands = std::variant<command::List, command::ValidateConfig, command::GenerateConfig,
                              command::CheckAbi, command::ListAbi, command::NewPlugin>;

// The parsed command line.
struct Args {
    std::optional<Commands> command;
    std::optional<std::filesystem::path> config;
    bool verbose = false;
    OutputMode output_format = OutputMode::Text;
    std::optional<std::filesystem::path> progress_file;
};

// Help or version text was printed on the output stream; the process ends with code 0.
struct ExitRequest {
    int code = 0;
};

using ParseOutcome = std::variant<Args, ExitRequest, Error>;

// The message of the MissingConfig error (three lines, no final line feed).
inline constexpr const char* kMissingConfigMessage =
    "Configuration file path is required for normal execution mode.\n"
    "Use --config <path> or -c <path>\n"
    "Or use --help to see available commands.";

// The text of the error a malformed command line ends with.
inline constexpr const char* kParseFailedMessage = "Failed to parse command-line arguments";

// Parses `argv` (argv[0] is the program's own path). Help and version texts go to `out` and give an
// ExitRequest; every other parse failure writes the parser's message to `err` and gives
// Error::Other("Failed to parse command-line arguments"). Without sub-command and without --config the
// result is Error::MissingConfig with kMissingConfigMessage.
ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace tessalume::cli
