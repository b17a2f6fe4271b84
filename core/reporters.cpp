/*
 * Turns progress events into one-line JSON objects and writes them to standard output and, when
 * one was opened, appends them to a progress file. append_event_json writes the type name, then
 * the event's timestamp, then its fields; each event alternative has its own append_data overload
 * built on the Members helper. JsonlReporter opens the file in its constructor and passes the
 * file's device and inode numbers to output::set_progress_file. It clears them again before
 * closing the file. emit builds each line before locking, then writes standard output and the file
 * under the standard-output lock.
 */
#include "core/reporters.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "core/log.hpp"
#include "core/output/files.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {
namespace {

// Small builder for the members of one flat JSON object.
class Members {
public:
    // Holds the caller's string by reference and appends straight into it, so the builder must not
    // outlive that string.
    explicit Members(std::string& out) : out_(out) {}
    // Writes the separating comma before every key but the first, as tracked by first_, so two
    // members give "a":1,"b":2 with no leading or trailing comma; returns itself so the value can
    // follow.
    Members& key(const char* k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        append_json_string(out_, k);
        out_.push_back(':');
        return *this;
    }
    void text(const char* k, std::string_view v) { key(k); append_json_string(out_, v); }
    void integer(const char* k, std::uint64_t v) { key(k); out_ += std::to_string(v); }
    void real(const char* k, double v) { key(k); append_json_real(out_, v); }
    void optional_integer(const char* k, const std::optional<std::uint64_t>& v) {
        key(k);
        // An empty optional becomes the JSON literal null instead of a number.
        out_ += v ? std::to_string(*v) : std::string("null");
    }
    // A nested object whose members fill(members) writes.
    template <class Fill>
    void object(const char* k, Fill&& fill) {
        key(k);
        out_.push_back('{');
        {
            // The nested builder starts with its own first_, so its first member gets no comma
            // however many members the outer object already has.
            Members members(out_);
            fill(members);
        }
        out_.push_back('}');
    }

private:
    std::string& out_;
    bool first_ = true;
};

// The name is picked by the variant's alternative index, so these seven names must stay in the
// order of ProgressEvent's alternatives; index 1 gives "progress".
const char* type_name(const ProgressEvent& e) {
    static constexpr const char* names[] = {"simulation_started", "progress", "remapping_performed",
                                            "output_saved", "simulation_completed", "simulation_error",
                                            "log"};
    return names[e.index()];
}

void append_data(std::string& out, const event::SimulationStarted& e) {
    Members m(out);
    m.text("solver", e.solver);
    m.object("grid", [&](Members& g) {
        g.integer("nx", e.grid.nx);
        g.integer("ny", e.grid.ny);
        g.integer("nz", e.grid.nz);
        g.real("dx", e.grid.dx);
        g.real("dy", e.grid.dy);
        g.real("dz", e.grid.dz);
    });
    m.integer("total_steps", e.total_steps);
    m.real("dt", e.dt);
}

void append_data(std::string& out, const event::Progress& e) {
    Members m(out);
    m.integer("step", e.step);
    m.integer("total_steps", e.total_steps);
    m.real("percent", e.percent);
    m.real("per_step_time_ms", e.per_step_time_ms);
    m.object("metrics", [&](Members& g) {
        g.real("eta_min", e.metrics.eta_min);
        g.real("eta_max", e.metrics.eta_max);
        g.real("eta_mean", e.metrics.eta_mean);
        g.integer("active_grains", e.metrics.active_grains);
        g.integer("colors_used", e.metrics.colors_used);
    });
}

void append_data(std::string& out, const event::RemappingPerformed& e) {
    Members m(out);
    m.integer("step", e.step);
    m.integer("active_grains", e.active_grains);
    m.integer("colors_used", e.colors_used);
}

void append_data(std::string& out, const event::OutputSaved& e) {
    Members m(out);
    m.integer("step", e.step);
    m.text("output_dir", e.output_dir);
}

void append_data(std::string& out, const event::SimulationCompleted& e) {
    Members m(out);
    m.integer("total_steps", e.total_steps);
    m.real("total_wall_time_s", e.total_wall_time_s);
}

void append_data(std::string& out, const event::SimulationError& e) {
    Members m(out);
    m.optional_integer("step", e.step);
    m.text("error", e.error);
}

void append_data(std::string& out, const event::Log& e) {
    Members m(out);
    m.text("level", level_json_name(e.level));
    m.text("target", e.target);
    m.text("message", e.message);
    m.optional_integer("step", e.step);
}

// Loops because write may take only part of the buffer: with 100 bytes and a first write of 60,
// the next call gets the remaining 40 starting at data + 60. A call interrupted by a signal is
// retried.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost for the file; the run goes on
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// A function-local static is built on the first call, and the language runs that initialisation
// once even when threads race to it.
std::mutex& stdout_lock() {
    static std::mutex m;
    return m;
}

void append_event_json(std::string& out, const ProgressEvent& event) {
    out += "{\"type\":";
    append_json_string(out, type_name(event));
    out += ",\"timestamp\":";
    // Every alternative carries a timestamp member, so one generic lambda serves all of them; the
    // second visit picks the matching append_data overload, whose members land inside the data
    // braces already opened.
    std::visit([&](const auto& e) { append_json_string(out, e.timestamp); }, event);
    out += ",\"data\":{";
    std::visit([&](const auto& e) { append_data(out, e); }, event);
    out += "}}";
}

std::string event_to_json(const ProgressEvent& event) {
    std::string out;
    // Reserving 128 bytes lets short event lines be built without regrowing; longer ones grow the
    // string as usual.
    out.reserve(128);
    append_event_json(out, event);
    return out;
}

JsonlReporter::JsonlReporter(const std::optional<std::filesystem::path>& progress_file) {
    // An empty path is treated like no path, so no open is attempted and open_error_ stays empty.
    if (progress_file && !progress_file->empty()) {
        auto opened = output::open_for_append_in_place(progress_file->string());
        if (opened) {
            fd_ = *opened;
            struct stat st {};
            // When fstat fails, the file stays open and is still written, but no identity is
            // passed on.
            if (::fstat(fd_, &st) == 0) {
                output::set_progress_file(output::FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                                               static_cast<std::uint64_t>(st.st_ino)});
            }
        } else {
            open_error_ = std::move(opened.error());
        }
    }
}

JsonlReporter::~JsonlReporter() {
    if (fd_ >= 0) {
        // The identity is withdrawn first and the descriptor closed after it.
        output::set_progress_file(std::nullopt);
        ::close(fd_);
    }
}

void JsonlReporter::emit(const ProgressEvent& event) const {
    // The line is built before any lock is taken, so serialisation does not hold up other writers.
    std::string line;
    line.reserve(128);
    append_event_json(line, event);
    line.push_back('\n');

    // The standard-output lock stays held through the file write, so lines reach the file in the
    // same order as on standard output; file_mutex_ is only ever taken after it.
    std::lock_guard<std::mutex> out_lock(stdout_lock());
    clear_status_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    if (fd_ >= 0) write_all(fd_, line.data(), line.size());
}

}  // namespace tessalume::core
