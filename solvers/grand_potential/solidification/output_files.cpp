/*
 * Writes the output files of the two-phase solvers: file names, the output directory, ASCII VTK
 * snapshots and appended CSV rows. Each file is written through OutFile, which keeps the first
 * stdio failure as an error_code. Callers can therefore write without checking each call and read
 * one result from close(). clear_output_directory removes only the names is_own_file recognises as
 * snapshots or the statistics file, then recreates the directory. The time helpers turn
 * steady_clock durations into seconds or whole milliseconds.
 */
#include "solvers/grand_potential/solidification/output_files.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/number_text.hpp"

namespace tessalume::gp_two_phase {

namespace fs = std::filesystem;

namespace {

// A failing stdio call need not set errno, so EIO is used when errno is still zero. This keeps the
// returned code nonzero, and ok() then reports the failure.
std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

// A file written through a large stdio buffer; remembers the first failure.
class OutFile {
public:
    OutFile(const std::string& path, const char* mode) {
        errno = 0;
        f_ = std::fopen(path.c_str(), mode);
        if (!f_) {
            error_ = last_error();
            return;
        }
        // Full buffering of 1 << 16 = 65536 bytes, so the many short snapshot lines reach the
        // system in large blocks.
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    }
    ~OutFile() {
        if (f_) std::fclose(f_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    bool ok() const { return !error_; }
    void write(std::string_view s) {
        // Once an error is kept, every later write is skipped, so the error returned is the first
        // one.
        if (error_ || s.empty()) return;
        errno = 0;
        if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) error_ = last_error();
    }
    // f_ is cleared after fclose, so a second close() and the destructor do nothing more and
    // return the same error. A failed fclose is recorded only when no earlier error is kept.
    std::error_code close() {
        if (f_) {
            errno = 0;
            if (std::fclose(f_) != 0 && !error_) error_ = last_error();
            f_ = nullptr;
        }
        return error_;
    }

private:
    std::FILE* f_ = nullptr;
    std::error_code error_;
};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether `name` is a file these solvers write under `prefix`.
bool is_own_file(std::string_view name, const std::string& prefix) {
    if (name == statistics_name(prefix)) return true;
    const std::string head = prefix + "_";
    constexpr std::string_view tail = ".vti";
    // The step part must have at least six characters, as snapshot_name pads to six. With prefix
    // "run", "run_000012.vti" has 4 + 6 + 4 = 14 characters, while "run_12.vti" fails this test.
    if (name.size() < head.size() + 6 + tail.size()) return false;
    if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
    // Only digits may lie between head and tail, so a name such as "run_00001a.vti" is kept.
    return all_digits(name.substr(head.size(), name.size() - head.size() - tail.size()));
}

}  // namespace

std::string join_output_path(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

std::string snapshot_name(const std::string& prefix, std::uint64_t step) {
    std::string s = std::to_string(step);
    // Step 42 becomes "000042"; steps with seven or more digits keep all their digits.
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return prefix + "_" + s + ".vti";
}

std::string statistics_name(const std::string& prefix) { return prefix + "_statistics.csv"; }

void clear_output_directory(const std::string& directory, const std::string& prefix) {
    const fs::path dir = directory.empty() ? fs::path(".") : fs::path(directory);
    std::error_code ec;
    // Any error here skips the clearing entirely; is_directory follows a link to a directory.
    if (fs::exists(fs::symlink_status(dir, ec)) && fs::is_directory(dir, ec)) {
        fs::directory_iterator it(dir, ec), end;
        // Iteration stops at the first iterator error. Failures on single entries go to ec2 and
        // are ignored, so one undeletable file does not stop the rest.
        while (!ec && it != end) {
            const fs::directory_entry& e = *it;
            std::error_code ec2;
            const std::string name = e.path().filename().string();
            if (is_own_file(name, prefix) && e.is_regular_file(ec2) && !e.is_symlink(ec2)) fs::remove(e.path(), ec2);
            it.increment(ec);
        }
    }
    (void)create_output_directory(directory);
}

std::error_code create_output_directory(const std::string& directory) {
    std::error_code ec;
    if (directory.empty()) return ec;
    fs::create_directories(directory, ec);
    return ec;
}

std::error_code write_snapshot(const std::string& path, std::size_t nx, std::size_t ny, double dx, double dy,
                               std::string_view scalars, std::span<const VtkArray> arrays,
                               std::span<const std::int32_t> phase_indicator) {
    OutFile out(path, "wb");
    if (!out.ok()) return out.close();
    // Extents are inclusive last indices, so nx = 4 gives "0 3" and an empty axis gives "-1".
    const std::string ex = nx == 0 ? "-1" : std::to_string(nx - 1);
    const std::string ey = ny == 0 ? "-1" : std::to_string(ny - 1);
    out.write("<?xml version=\"1.0\"?>\n");
    out.write("<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n");
    out.write("<ImageData WholeExtent=\"0 " + ex + " 0 " + ey + " 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"" +
              core::format_shortest(dx) + " " + core::format_shortest(dy) + " 1.0\">\n");
    out.write("  <Piece Extent=\"0 " + ex + " 0 " + ey + " 0 0\">\n");
    out.write("    <PointData Scalars=\"");
    out.write(scalars);
    out.write("\">\n");
    std::string line;
    for (const VtkArray& a : arrays) {
        out.write("      <DataArray type=\"Float64\" Name=\"");
        out.write(a.name);
        out.write("\" format=\"ascii\">\n");
        // Values are read at i + nx * j, so each line is one row with x running fastest. Rows stop
        // once a write has failed.
        for (std::size_t j = 0; j < ny && out.ok(); ++j) {
            line.clear();
            for (std::size_t i = 0; i < nx; ++i) {
                line += core::format_shortest(a.values[i + nx * j]);
                line.push_back(' ');
            }
            line.push_back('\n');
            out.write(line);
        }
        out.write("      </DataArray>\n");
    }
    out.write("      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n");
    for (std::size_t j = 0; j < ny && out.ok(); ++j) {
        line.clear();
        for (std::size_t i = 0; i < nx; ++i) {
            // Every nonzero indicator is written as 1.
            line.push_back(phase_indicator[i + nx * j] != 0 ? '1' : '0');
            line.push_back(' ');
        }
        line.push_back('\n');
        out.write(line);
    }
    out.write("      </DataArray>\n");
    out.write("    </PointData>\n");
    out.write("    <CellData>\n");
    out.write("    </CellData>\n");
    out.write("  </Piece>\n");
    out.write("</ImageData>\n");
    out.write("</VTKFile>\n");
    return out.close();
}

std::error_code append_csv_row(const std::string& path, std::string_view header, std::string_view row) {
    std::error_code ec;
    // Existence is tested before the append open, which creates the file. An error in the test
    // leaves existed false, so the header is written.
    const bool existed = fs::exists(fs::status(path, ec));
    OutFile out(path, "ab");
    if (!out.ok()) return out.close();
    if (!existed) {
        out.write(header);
        out.write("\n");
    }
    out.write(row);
    out.write("\n");
    return out.close();
}

std::string pad6(std::uint64_t step) {
    std::string s = std::to_string(step);
    if (s.size() < 6) s.insert(0, 6 - s.size(), ' ');
    return s;
}

double seconds_of(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Whole seconds and the nanosecond remainder are converted separately: 1500000001 ns gives 1 +
    // 0.500000001.
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

double whole_milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace tessalume::gp_two_phase
