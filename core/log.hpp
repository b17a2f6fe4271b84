// Log lines on standard error, and the per-thread reporter slot through which they also become
// progress events.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tessalume/progress.hpp>

namespace tessalume::core {

// "INFO" for LogLevel::Info, "WARN" for every other level.
std::string_view console_tag(LogLevel level);
// "error", "warn", "info" or "debug".
std::string_view level_json_name(LogLevel level);

// The process-wide standard-error lock shared by everything that writes to standard error.
std::mutex& stderr_lock();

// Writes "[TAG] message" and a line feed to standard error; then, when this thread's reporter slot
// holds a reporter (and the thread is not running part of a parallel loop), emits the line as a
// Log event stamped now.
void log_message(LogLevel level, std::string_view target, std::optional<std::uint64_t> step,
                 std::string message);

// Stores a non-owning reference to `reporter` in the calling thread's slot. The reporter must stay
// alive until the slot is cleared.
void set_progress_reporter(const ProgressReporter& reporter);
// Empties the calling thread's slot; the reporter itself is untouched.
void clear_progress_reporter();
// The reporter in the calling thread's slot, or null.
const ProgressReporter* current_progress_reporter();

}  // namespace tessalume::core
