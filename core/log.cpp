/*
 * Serializes console output across threads and keeps one self-updating status line on standard
 * error out of the way of other text. Every writer takes stderr_lock() and clears the status line
 * before writing, and put flushes each piece so that it appears at once. log_message writes a
 * tagged line and then, through the thread-local reporter slot, forwards it as a progress event.
 * The atomic flag decides whether human-readable text goes to standard output or to standard
 * error.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdio>

#include "core/parallel.hpp"
#include "core/reporters.hpp"

namespace tessalume::core {
namespace {
// One slot per thread, so a reporter set on one thread never receives log lines written on
// another.
thread_local const ProgressReporter* reporter_slot = nullptr;

// Relaxed order suffices because the flag only chooses a stream and publishes no other data.
std::atomic<bool> events_on_stdout{false};
bool status_shown = false;  // guarded by stderr_lock()

void put(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
}  // namespace

std::string_view console_tag(LogLevel level) { return level == LogLevel::Info ? "INFO" : "WARN"; }

std::string_view level_json_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "error";
        case LogLevel::Warn: return "warn";
        case LogLevel::Info: return "info";
        case LogLevel::Debug: break;
    }
    return "debug";
}

std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}

void clear_status_line_locked() {
    if (!status_shown) return;
    status_shown = false;
    put(stderr, "\r\x1b[K");
}

void show_status_line(std::string_view text) {
    std::string line;
    // Leaves room for the leading carriage return and the three-character erase-to-line-end
    // escape.
    line.reserve(text.size() + 4);
    line.push_back('\r');
    line += text;
    line += "\x1b[K";
    std::lock_guard<std::mutex> lock(stderr_lock());
    put(stderr, line);
    status_shown = true;
}

void clear_status_line() {
    std::lock_guard<std::mutex> lock(stderr_lock());
    clear_status_line_locked();
}

bool status_line_shown() {
    std::lock_guard<std::mutex> lock(stderr_lock());
    return status_shown;
}

void write_stderr(std::string_view text) {
    std::lock_guard<std::mutex> lock(stderr_lock());
    clear_status_line_locked();
    put(stderr, text);
}

void write_stdout(std::string_view text) {
    std::lock_guard<std::mutex> out_lock(stdout_lock());
    // stdout_lock() is held while clear_status_line() takes stderr_lock(), so the status line is
    // erased before this text reaches the terminal.
    clear_status_line();
    put(stdout, text);
}

void write_console(std::string_view text) {
    if (stdout_carries_events()) {
        write_stderr(text);
    } else {
        write_stdout(text);
    }
}

void set_stdout_carries_events(bool on) { events_on_stdout.store(on, std::memory_order_relaxed); }

bool stdout_carries_events() { return events_on_stdout.load(std::memory_order_relaxed); }

std::string run_title(std::string_view title, std::string_view details) {
    std::string out(title);
    std::string inner(details);
    if (stdout_carries_events()) inner += inner.empty() ? "JSONL mode" : ", JSONL mode";
    if (!inner.empty()) out += " (" + inner + ")";
    return out;
}

void log_message(LogLevel level, std::string_view target, std::optional<std::uint64_t> step,
                 std::string message) {
    std::string line;
    // The 8 covers '[', the four-character tag, "] " and the line feed.
    line.reserve(message.size() + 8);
    line.push_back('[');
    line += console_tag(level);
    line += "] ";
    line += message;
    line.push_back('\n');
    {
        // The lock is released before the emit below, so a reporter that writes through
        // write_stderr or log_message does not take it a second time.
        std::lock_guard<std::mutex> lock(stderr_lock());
        clear_status_line_locked();
        put(stderr, line);
    }
    // Copy the reference out first: an emit that logs or changes the slot is then harmless.
    const ProgressReporter* reporter = reporter_slot;
    if (reporter == nullptr || in_pool_work()) return;
    event::Log ev;
    ev.timestamp = current_timestamp();
    ev.level = level;
    ev.target = std::string(target);
    ev.message = std::move(message);
    ev.step = step;
    const ProgressEvent event(std::move(ev));
    reporter->emit(event);
}

void set_progress_reporter(const ProgressReporter& reporter) { reporter_slot = &reporter; }

void clear_progress_reporter() { reporter_slot = nullptr; }

const ProgressReporter* current_progress_reporter() { return reporter_slot; }

}  // namespace tessalume::core
