// Progress reporters: JSON lines on standard output (and a progress file), or nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <tessalume/progress.hpp>

namespace tessalume::core {

// The process-wide standard-output lock: every writer to standard output takes it for the duration
// of what it writes, so a JSON line is never interleaved with other text.
std::mutex& stdout_lock();

// The event as one compact JSON object {"type":...,"timestamp":...,"data":{...}} without a line feed.
std::string event_to_json(const ProgressEvent& event);
void append_event_json(std::string& out, const ProgressEvent& event);

// Writes every event as one JSON line to standard output (flushed) and appends the same line to
// the progress file, when one is open.
class JsonlReporter final : public ProgressReporter {
public:
    // No path, or a path that cannot be opened for appending (created when missing), that names a
    // symbolic link or a file with another name (a hard link), leaves the reporter without a file;
    // events still reach standard output.
    explicit JsonlReporter(const std::optional<std::filesystem::path>& progress_file = std::nullopt);
    ~JsonlReporter() override;
    JsonlReporter(const JsonlReporter&) = delete;
    JsonlReporter& operator=(const JsonlReporter&) = delete;

    // Whether the progress file is open.
    bool has_progress_file() const { return fd_ >= 0; }
    // Why the progress file could not be opened ("" when it is open or none was asked for): a link at
    // the name is named as such.
    const std::string& progress_file_error() const { return open_error_; }

    void emit(const ProgressEvent& event) const override;

private:
    int fd_ = -1;
    std::string open_error_;
    mutable std::mutex file_mutex_;
};

// The reporter of the text output mode: events leave no trace.
class TextReporter final : public ProgressReporter {
public:
    void emit(const ProgressEvent&) const override {}
};

}  // namespace tessalume::core
