// Log lines of a plugin, written through the log of the program that loads it: "[INFO] {message}"
// on standard error, and a Log event where the run reports events (`--output-format jsonl`,
// `--progress-file`), as the built-in plugins log. Standard output stays free for the program's
// JSON lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "tessalume/progress.hpp"

// Defined by the program that loads plugins; absent (null) in a program without it, such as a
// plugin's own test program.
extern "C" __attribute__((weak, visibility("default"))) void tessalume_log_message(int level, const char* target,
                                                                                  std::size_t target_size,
                                                                                  const char* message,
                                                                                  std::size_t message_size);

namespace tessalume {

// One log line of `level`; `target` names what speaks (the plugin's name).
inline void log(LogLevel level, std::string_view target, std::string_view message) {
    if (tessalume_log_message) {
        tessalume_log_message(static_cast<int>(level), target.data(), target.size(), message.data(), message.size());
        return;
    }
    // Outside the program the same line goes to standard error.
    std::fprintf(stderr, "[%s] %.*s\n", level == LogLevel::Info ? "INFO" : "WARN", static_cast<int>(message.size()),
                 message.data());
}

inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::Info, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }

}  // namespace tessalume
