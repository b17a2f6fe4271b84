#include "solvers/grain_growth_remapped/output.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/number_text.hpp"

namespace tessalume::grain_growth_remapped {

namespace {

// A file written through a buffer of about 1 MiB; remembers the first failure.
class SnapshotFile {
public:
    explicit SnapshotFile(const std::string& path) {
        errno = 0;
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
        buffer_.reserve(kFlushAt + 4096);
    }
    ~SnapshotFile() {
        if (file_) std::fclose(file_);
    }
    SnapshotFile(const SnapshotFile&) = delete;
    SnapshotFile& operator=(const SnapshotFile&) = delete;

    std::string& buffer() { return buffer_; }
    void maybe_flush() {
        if (buffer_.size() >= kFlushAt) flush();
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
    bool failed() const { return static_cast<bool>(error_); }

private:
    static constexpr std::size_t kFlushAt = 1 << 20;
    void flush() {
        if (!error_ && !buffer_.empty()) {
            errno = 0;
            if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
                error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            }
        }
        buffer_.clear();
    }

    std::FILE* file_ = nullptr;
    std::string buffer_;
    std::error_code error_;
};

std::string last_index(std::size_t n) { return n == 0 ? std::string("-1") : std::to_string(n - 1); }

template <class AppendValue>
core::CoreResult<> write_vtk(std::size_t count, std::uint64_t step, std::size_t nx, std::size_t ny, std::size_t nz,
                             const std::string& directory, const std::string& name, std::string_view type,
                             AppendValue append_value) {
    SnapshotFile file(snapshot_path(directory, name, step));
    if (file.failed()) return std::unexpected(core::CoreError::io(file.close()));
    const std::string extent = "0 " + last_index(nx) + " 0 " + last_index(ny) + " 0 " + last_index(nz);
    std::string& out = file.buffer();
    out += "<?xml version=\"1.0\"?>\n";
    out += "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\">\n";
    out += "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"0 0 0\" Spacing=\"1 1 1\">\n";
    out += "    <Piece Extent=\"" + extent + "\">\n";
    out += "      <PointData Scalars=\"" + name + "\">\n";
    out += "        <DataArray type=\"";
    out += type;
    out += "\" Name=\"" + name + "\" format=\"ascii\">\n";
    std::size_t v = 0;
    for (std::size_t k = 0; k < nz; ++k) {
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i, ++v) {
                if (v < count) append_value(out, v);
                out.push_back(' ');
            }
            out.push_back('\n');
            file.maybe_flush();
            if (file.failed()) return std::unexpected(core::CoreError::io(file.close()));
        }
    }
    out += "        </DataArray>\n";
    out += "      </PointData>\n";
    out += "    </Piece>\n";
    out += "  </ImageData>\n";
    out += "</VTKFile>\n";
    if (std::error_code ec = file.close()) return std::unexpected(core::CoreError::io(ec));
    return {};
}

}  // namespace

std::string snapshot_path(const std::string& directory, const std::string& name, std::uint64_t step) {
    std::string s = std::to_string(step);
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    const std::string file = name + "_step_" + s + ".vti";
    return directory.empty() ? file : directory + "/" + file;
}

core::CoreResult<> write_vtk_int_field(std::span<const std::int32_t> values, std::uint64_t step, std::size_t nx,
                                       std::size_t ny, std::size_t nz, const std::string& directory,
                                       const std::string& name) {
    return write_vtk(values.size(), step, nx, ny, nz, directory, name, "Int32",
                     [&](std::string& out, std::size_t v) { out += std::to_string(values[v]); });
}

core::CoreResult<> write_vtk_float_field(std::span<const double> values, std::uint64_t step, std::size_t nx,
                                         std::size_t ny, std::size_t nz, const std::string& directory,
                                         const std::string& name) {
    return write_vtk(values.size(), step, nx, ny, nz, directory, name, "Float64",
                     [&](std::string& out, std::size_t v) { out += core::format_shortest(values[v]); });
}

}  // namespace tessalume::grain_growth_remapped
