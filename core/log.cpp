#include "core/log.hpp"

#include <cstdio>

#include "core/parallel.hpp"

namespace tessalume::core {
namespace {
thread_local const ProgressReporter* reporter_slot = nullptr;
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

void log_message(LogLevel level, std::string_view target, std::optional<std::uint64_t> step,
                 std::string message) {
    std::string line;
    line.reserve(message.size() + 8);
    line.push_back('[');
    line += console_tag(level);
    line += "] ";
    line += message;
    line.push_back('\n');
    {
        std::lock_guard<std::mutex> lock(stderr_lock());
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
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
