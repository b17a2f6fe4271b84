/*
 * Helpers for the 1-D runs' text output and timing: CSV numbers with six fixed decimals,
 * zero-padded step names, output paths and directories, whole-text writes through C stdio that
 * turn errno into I/O errors, statistics rows that get a header only in a new file, and elapsed
 * wall time in seconds.
 */
#include "solvers/grand_potential/common/one_d_run.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tessalume::gp_one_d {

void append_csv_number(std::string& out, double v) { out += core::format_fixed(v, 6); }

std::string padded_step(std::uint64_t step) {
    std::string s = std::to_string(step);
    // For example, step 42 becomes "000042", and step 1234567 keeps all seven digits.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

std::string output_path(const std::string& directory, const std::string& name) {
    // An empty directory leaves the name as it is, so the path is relative to the current
    // directory.
    return directory.empty() ? name : directory + "/" + name;
}

core::CoreResult<> create_output_directory(const std::string& directory) {
    // An empty directory stands for the current one, so there is nothing to create.
    if (directory.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(core::CoreError::io(ec));
    return {};
}

core::CoreError errno_error() { return core::CoreError::io(std::error_code(errno, std::generic_category())); }

core::CoreResult<> write_text(const std::string& path, const std::string& text, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return std::unexpected(errno_error());
    // The file is still opened, so empty text leaves it created (or truncated, in a writing mode).
    const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    if (written != text.size()) {
        // errno is read before fclose, because fclose could change it.
        const core::CoreError e = errno_error();
        std::fclose(f);
        return std::unexpected(e);
    }
    if (std::fclose(f) != 0) return std::unexpected(errno_error());
    return {};
}

core::CoreResult<> append_statistics_row(const std::string& path, std::string_view header, const std::string& row) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // A failed status counts as a new file too, so the header is written whenever existence cannot
    // be shown.
    const bool fresh = ec || !std::filesystem::exists(st);
    std::string text;
    if (fresh) {
        text += header;
        text += '\n';
    }
    text += row;
    return write_text(path, text, "ab");
}

Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // Whole seconds and the nanosecond remainder are converted apart to keep precision; for
    // example, ns = 2500000000 gives 2 + 0.5.
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace tessalume::gp_one_d
