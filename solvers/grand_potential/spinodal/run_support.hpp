// What the spinodal and two-phase grand-potential solvers share: reading the entry's flat keys and
// choosing between them and a configuration file, buffered text files, output paths, standard-error
// lines and the events that open and close a run (the three-phase solver writes its files with the
// same helpers). Header-only, so each solver library stands alone.
#pragma once

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/log.hpp"
#include "core/record_reader.hpp"
#include "core/stability.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_support {

// ---------------------------------------------------------------------------------------------------------
// Configuration

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// A non-empty object, or nothing.
inline const ConfigValue::Object* non_empty_object(const ConfigValue* v) {
    const ConfigValue::Object* o = v ? v->as_object() : nullptr;
    return o && !o->empty() ? o : nullptr;
}

inline std::optional<std::uint64_t> count_at(const ConfigValue& obj, const char* key) {
    const ConfigValue* v = obj.get(key);
    return v ? v->as_u64() : std::nullopt;
}

inline std::optional<double> number_at(const ConfigValue& obj, const char* key) {
    const ConfigValue* v = obj.get(key);
    return v ? v->as_f64() : std::nullopt;
}

inline const std::string* text_at(const ConfigValue& obj, const char* key) {
    const ConfigValue* v = obj.get(key);
    return v ? v->as_str() : nullptr;
}

// "{key} must be finite" when `v` is NaN or infinite.
inline std::optional<std::string> finite_rule(std::string_view key, double v) {
    if (std::isfinite(v)) return std::nullopt;
    return std::string(key) + " must be finite";
}

// A grid spacing or domain length: "{key} must be finite", then "{key} must be positive".
inline std::optional<std::string> length_rule(std::string_view key, double v) {
    if (auto bad = finite_rule(key, v)) return bad;
    if (v <= 0.0) return std::string(key) + " must be positive";
    return std::nullopt;
}

// The finite rule of each (key, value) in turn; the first that fails.
inline std::optional<std::string> finite_rules(std::initializer_list<std::pair<std::string_view, double>> values) {
    for (const auto& [key, v] : values) {
        if (auto bad = finite_rule(key, v)) return bad;
    }
    return std::nullopt;
}

// The `grid` and `time` tables of the entry's flat keys with the point counts along x and y, checked in
// this order: the entry is a non-empty table holding `grid`, it holds `time`, `grid` is a non-empty
// table with `grid.nx`, then `grid.ny`.
struct InlineGridHead {
    const ConfigValue* grid = nullptr;
    const ConfigValue* time = nullptr;
    std::uint64_t nx = 0, ny = 0;
};

inline std::expected<InlineGridHead, std::string> read_inline_grid_head(const ConfigValue& config) {
    if (!non_empty_object(&config) || !config.get("grid")) return fail("Missing 'grid' configuration");
    if (!config.get("time")) return fail("Missing 'time' configuration");
    InlineGridHead h;
    h.grid = config.get("grid");
    h.time = config.get("time");
    if (!non_empty_object(h.grid)) return fail("Missing 'grid.nx'");
    const auto nx = count_at(*h.grid, "nx");
    if (!nx) return fail("Missing 'grid.nx'");
    const auto ny = count_at(*h.grid, "ny");
    if (!ny) return fail("Missing 'grid.ny'");
    h.nx = *nx;
    h.ny = *ny;
    return h;
}

// `time.dt`, then `time.num_steps`, of the entry's `time` table.
inline std::expected<core::TimeParams, std::string> read_inline_time(const ConfigValue& time) {
    if (!non_empty_object(&time)) return fail("Missing 'time.dt'");
    const auto dt = number_at(time, "dt");
    if (!dt) return fail("Missing 'time.dt'");
    const auto num_steps = count_at(time, "num_steps");
    if (!num_steps) return fail("Missing 'time.num_steps'");
    return core::TimeParams{*dt, *num_steps};
}

// The configuration of one entry, validated: a `config_file` string names a TOML file read into P (every
// failure prefixed "Failed to load config file: "); otherwise `read_inline` reads the entry's own keys
// (and validates them itself).
template <class P>
std::expected<P, std::string> read_by_road(const ConfigValue& config,
                                           std::expected<P, std::string> (*read_inline)(const ConfigValue&)) {
    const std::string* file = text_at(config, "config_file");
    if (file) {
        auto read = core::read_toml_file<P>(std::filesystem::path(*file));
        if (!read) return fail("Failed to load config file: " + read.error());
        if (auto ok = read->validate(); !ok) return fail("Failed to load config file: " + ok.error());
        return std::move(*read);
    }
    return read_inline(config);
}

// ---------------------------------------------------------------------------------------------------------
// Grids

// The arrays of an nx x ny x nz grid, built by make(): a cell count that no array can hold, or memory
// that runs out, is the configuration error "Not enough memory for a grid of {nx} x {ny} x {nz} points".
template <class F>
auto allocate_grids(std::size_t nx, std::size_t ny, std::size_t nz, F&& make) {
    return core::allocate_grid(nx, ny, nz, [&] {
        const auto n = core::checked_grid_size(nx, ny, nz);
        if (!n || *n > std::vector<double>().max_size()) throw std::length_error("grid too large");
        return make();
    });
}

// The run's failure at `step` when one of `fields` ((name in the files, values) of an nx x ny x nz grid,
// in this order) holds a value that is not finite: the first such field, at its first such cell.
inline std::optional<core::CoreError> check_fields(
    std::uint64_t step, std::size_t nx, std::size_t ny,
    std::initializer_list<std::pair<std::string_view, const std::vector<double>*>> fields) {
    for (const auto& [name, values] : fields) {
        if (auto bad = core::check_finite(step, name, *values, nx, ny)) return bad;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Files and texts

// A file written through one buffer; remembers the first failure.
class TextFile {
public:
    TextFile(const std::string& path, const char* mode) {
        errno = 0;
        file_ = std::fopen(path.c_str(), mode);
        if (!file_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    ~TextFile() {
        if (file_) std::fclose(file_);
    }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    bool ok() const { return !error_; }
    // The first failure so far.
    std::error_code error() const { return error_; }
    std::string& buffer() { return buf_; }
    // Writes the buffer out once it is large.
    void maybe_flush() {
        if (buf_.size() >= (1u << 16)) flush();
    }
    // Appends `s` to the buffer, written out once it is large.
    void write(std::string_view s) {
        buf_ += s;
        maybe_flush();
    }
    // Flushes and closes; the first failure of the whole file.
    std::error_code close() {
        if (file_) {
            flush();
            errno = 0;
            if (std::fclose(file_) != 0 && !error_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            file_ = nullptr;
        }
        return error_;
    }

private:
    void flush() {
        if (!error_ && !buf_.empty()) {
            errno = 0;
            if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
                error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            }
        }
        buf_.clear();
    }

    std::FILE* file_ = nullptr;
    std::string buf_;
    std::error_code error_;
};

// An empty directory text is the current directory.
inline std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

inline core::CoreResult<> create_directory(const std::string& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(core::CoreError::io(ec));
    return {};
}

inline std::string zero_padded(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

inline std::string space_padded(std::uint64_t v, std::size_t width) {
    std::string s = std::to_string(v);
    if (s.size() < width) s.insert(0, width - s.size(), ' ');
    return s;
}

inline void stderr_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(core::stderr_lock());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------------
// Runs

inline constexpr const char* kRule = "========================================";

inline Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

inline std::unexpected<Error> wrap(const core::CoreError& e) { return std::unexpected(e.to_error()); }

inline double seconds_of(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

inline double whole_milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

inline void emit_started(const ProgressReporter& reporter, std::string_view solver, const GridInfo& grid,
                         std::uint64_t total_steps, double dt) {
    event::SimulationStarted e;
    e.timestamp = current_timestamp();
    e.solver = std::string(solver);
    e.grid = grid;
    e.total_steps = total_steps;
    e.dt = dt;
    reporter.emit(ProgressEvent(std::move(e)));
}

inline void emit_saved(const ProgressReporter& reporter, std::uint64_t step, const std::string& dir) {
    event::OutputSaved e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.output_dir = dir;
    reporter.emit(ProgressEvent(std::move(e)));
}

// The closing event of a run that started at `t0`.
inline void emit_completed(const ProgressReporter& reporter, std::uint64_t total_steps,
                           std::chrono::steady_clock::time_point t0) {
    event::SimulationCompleted e;
    e.timestamp = current_timestamp();
    e.total_steps = total_steps;
    e.total_wall_time_s = seconds_of(std::chrono::steady_clock::now() - t0);
    reporter.emit(ProgressEvent(std::move(e)));
}

}  // namespace tessalume::gp_support
