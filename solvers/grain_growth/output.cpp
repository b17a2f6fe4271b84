#include "solvers/grain_growth/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/number_text.hpp"

namespace tessalume::grain_growth {

namespace {

// A file written through an 8192-byte buffer; remembers the first failure.
class BufferedFile {
public:
    explicit BufferedFile(const std::string& path) {
        errno = 0;
        file_ = std::fopen(path.c_str(), "wb");
        if (!file_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
        else std::setvbuf(file_, nullptr, _IONBF, 0);  // this class is the one buffer
    }
    ~BufferedFile() {
        if (file_) std::fclose(file_);
    }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    bool ok() const { return !error_; }

    void write(std::string_view s) {
        if (error_) return;
        if (len_ + s.size() > sizeof buf_) {
            flush_buffer();
            if (s.size() > sizeof buf_) {
                put(s.data(), s.size());
                return;
            }
        }
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void write(char c) { write(std::string_view(&c, 1)); }

    // Flushes and closes; the first failure of the whole file.
    std::error_code close() {
        if (file_) {
            flush_buffer();
            errno = 0;
            if (std::fclose(file_) != 0 && !error_) error_ = std::error_code(errno ? errno : EIO, std::generic_category());
            file_ = nullptr;
        }
        return error_;
    }

private:
    void flush_buffer() {
        if (len_ > 0) put(buf_, len_);
        len_ = 0;
    }
    void put(const char* p, std::size_t n) {
        if (error_) return;
        errno = 0;
        if (std::fwrite(p, 1, n, file_) != n) {
            error_ = std::error_code(errno ? errno : EIO, std::generic_category());
        }
    }

    std::FILE* file_ = nullptr;
    char buf_[8192];
    std::size_t len_ = 0;
    std::error_code error_;
};

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// Largest index on an axis (0 for an empty axis is never written: grids have at least one point).
std::string last_index(std::size_t n) { return n == 0 ? std::string("-1") : decimal(n - 1); }

}  // namespace

std::string padded(std::uint64_t value, int width) {
    std::string s = decimal(value);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

std::error_code write_field_csv(const FieldView& field, std::string_view column, const std::string& path) {
    BufferedFile out(path);
    if (!out.ok()) return out.close();
    out.write("x,y,z,");
    out.write(column);
    out.write('\n');
    std::string line;
    for (std::size_t k = 0; k < field.nz && out.ok(); ++k) {
        for (std::size_t j = 0; j < field.ny; ++j) {
            for (std::size_t i = 0; i < field.nx; ++i) {
                line.clear();
                line += decimal(i);
                line.push_back(',');
                line += decimal(j);
                line.push_back(',');
                line += decimal(k);
                line.push_back(',');
                line += core::format_shortest(field.data[i + field.nx * (j + field.ny * k)]);
                line.push_back('\n');
                out.write(line);
            }
        }
    }
    return out.close();
}

std::error_code write_vtk_scalar_field(const FieldView& field, std::string_view name, const std::string& path) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double v : field.data) {
        if (v != v) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const std::string ex = last_index(field.nx), ey = last_index(field.ny), ez = last_index(field.nz);
    const std::string n(name);

    BufferedFile out(path);
    if (!out.ok()) return out.close();
    out.write("<?xml version=\"1.0\"?>\n");
    out.write("<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n");
    out.write("<ImageData WholeExtent=\"0 " + ex + " 0 " + ey + " 0 " + ez +
              "\" Origin=\"0.0 0.0 0.0\" Spacing=\"" + core::format_shortest(field.dx) + " " +
              core::format_shortest(field.dy) + " " + core::format_shortest(field.dz) + "\">\n");
    out.write("  <Piece Extent=\"0 " + ex + " 0 " + ey + " 0 " + ez + "\">\n");
    out.write("    <PointData Scalars=\"" + n + "\">\n");
    out.write("      <DataArray type=\"Float64\" Name=\"" + n +
              "\" format=\"ascii\" NumberOfComponents=\"1\" RangeMin=\"" + core::format_shortest(lo) +
              "\" RangeMax=\"" + core::format_shortest(hi) + "\">\n");
    std::size_t count = 0;
    for (double v : field.data) {
        out.write(core::format_fixed(v, 10));
        out.write(' ');
        if (++count % 6 == 0) out.write('\n');
        if (!out.ok()) break;
    }
    if (field.data.size() % 6 != 0) out.write('\n');
    out.write("      </DataArray>\n");
    out.write("    </PointData>\n");
    out.write("    <CellData>\n");
    out.write("    </CellData>\n");
    out.write("  </Piece>\n");
    out.write("</ImageData>\n");
    out.write("</VTKFile>\n");
    return out.close();
}

}  // namespace tessalume::grain_growth
