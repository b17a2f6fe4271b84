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

// Console text. Every writer to standard output or standard error goes through these, so that the
// progress line on a terminal (show_status_line) is cleared before other text reaches the terminal.
// Each call writes its text whole under the stream's lock and flushes.
void write_stderr(std::string_view text);
// Takes stdout_lock() (core/reporters.hpp) itself.
void write_stdout(std::string_view text);
// Human-readable text of a run: standard output, or standard error while standard output carries
// JSON lines (the jsonl output mode), so that standard output then holds JSON lines only.
void write_console(std::string_view text);
void set_stdout_carries_events(bool on);
bool stdout_carries_events();

// The line of "=" that frames a console's banner and its closing lines.
inline constexpr const char* kRule = "========================================";

// The title of a solver's opening log line with the output mode named in it: "{title} ({details},
// JSONL mode)" while standard output carries JSON lines, else "{title} ({details})", or the bare
// title when there are no details.
std::string run_title(std::string_view title, std::string_view details = {});

// The one self-updating line on standard error: replaces the line shown (or shows it) with `text`,
// without a line feed. clear_status_line() removes it; other console text clears it first. Callers
// show it only when standard error is a terminal.
void show_status_line(std::string_view text);
void clear_status_line();
bool status_line_shown();
// Clears the status line when shown; the caller holds stderr_lock().
void clear_status_line_locked();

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
