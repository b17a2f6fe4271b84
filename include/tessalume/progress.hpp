// Progress events, the progress sink interface and UTC time stamps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <variant>

namespace tessalume {

// Numeric values are fixed because log passes the level as a plain int through the C hook
// tessalume_log_message.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

struct GridInfo {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    double dx = 0.0, dy = 0.0, dz = 0.0;
};

struct ProgressMetrics {
    double eta_min = 0.0, eta_max = 0.0, eta_mean = 0.0;
    std::uint64_t active_grains = 0, colors_used = 0;
};

namespace event {
struct SimulationStarted {
    std::string timestamp;
    std::string solver;
    GridInfo grid;
    std::uint64_t total_steps = 0;
    double dt = 0.0;
};
struct Progress {
    std::string timestamp;
    std::uint64_t step = 0;
    std::uint64_t total_steps = 0;
    double percent = 0.0;
    double per_step_time_ms = 0.0;
    ProgressMetrics metrics;
};
struct RemappingPerformed {
    std::string timestamp;
    std::uint64_t step = 0;
    std::uint64_t active_grains = 0;
    std::uint64_t colors_used = 0;
};
struct OutputSaved {
    std::string timestamp;
    std::uint64_t step = 0;
    std::string output_dir;
};
struct SimulationCompleted {
    std::string timestamp;
    std::uint64_t total_steps = 0;
    double total_wall_time_s = 0.0;
};
struct SimulationError {
    std::string timestamp;
    std::optional<std::uint64_t> step;
    std::string error;
};
struct Log {
    std::string timestamp;
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string message;
    std::optional<std::uint64_t> step;
};
}  // namespace event

using ProgressEvent = std::variant<event::SimulationStarted, event::Progress, event::RemappingPerformed,
                                   event::OutputSaved, event::SimulationCompleted, event::SimulationError,
                                   event::Log>;

// The progress sink. Implementations must accept calls from any thread.
class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    // The method is const, so a reporter received by const reference, as run_mut takes it, can
    // still emit; state an implementation changes must tolerate concurrent calls.
    virtual void emit(const ProgressEvent& event) const = 0;
};

// UTC time stamp text from a clock reading in units of 100 ns since 1601-01-01T00:00:00Z.
// Readings before 1970 give the epoch; the fraction of a second is dropped.
inline std::string format_timestamp_from_filetime(std::uint64_t t) {
    // The 1970 epoch in this clock's 100 ns units, so u below counts 100 ns ticks since
    // 1970-01-01.
    constexpr std::uint64_t epoch = 116444736000000000ull;
    // Same as t < epoch; it also keeps the subtraction on the next line from wrapping.
    if (t <= epoch - 1) return "1970-01-01T00:00:00Z";
    const std::uint64_t u = t - epoch;
    const std::uint64_t s = u / 10000000ull;
    // 864000000000 is 86400 seconds times 10^7 ticks per second, so d is whole days since 1970 and
    // r the seconds within that day.
    const std::uint64_t d = u / 864000000000ull;
    const std::uint64_t r = s % 86400ull;
    const std::uint64_t hour = r / 3600, minute = (r % 3600) / 60, second = r % 60;
    // Moves day 0 to 0000-03-01 so the leap day falls at the end of each shifted year; era counts
    // 400-year cycles of 146097 days. Example: one day after the epoch, d=1, z=719469, era=4,
    // doe=135081, yoe=369, doy=307, mp=10, day=2, month=1, year=1970, giving
    // "1970-01-02T00:00:00Z".
    const std::uint64_t z = d + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - 146097 * era;
    // Year of era in 0..399; the three divisions correct for the 4-, 100- and 400-year leap rules.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March as 0; each five shifted months span 153 days.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year, since the shifted year starts in
    // March.
    const std::uint64_t year = 400 * era + yoe + (month <= 2 ? 1 : 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(hour),
                  static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second));
    return buf;
}

// The current UTC time, e.g. "2026-12-12T17:52:29Z".
inline std::string current_timestamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return "1970-01-01T00:00:00Z";
    // Converts the timespec into the same 100 ns units, dropping anything below 100 ns, so both
    // functions share one formatter.
    const std::uint64_t t = 116444736000000000ull + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                            static_cast<std::uint64_t>(ts.tv_nsec) / 100ull;
    return format_timestamp_from_filetime(t);
}

}  // namespace tessalume
