// ASCII VTK ImageData files. The numbers of each data array are formatted in fixed chunks on the
// worker pool and written in order, so the bytes are the same for any number of workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/core_error.hpp"
#include "core/output/files.hpp"

namespace tessalume::core::output {

// "0 {nx-1} 0 {ny-1} 0 {nz-1}"; an axis of no points as "-1".
std::string vtk_extent(std::size_t nx, std::size_t ny, std::size_t nz);

// The two layouts of the opening and closing lines.
//   Flat:   version "0.1"; ImageData at the start of its line, Piece indented by 2, PointData by 4,
//           DataArray by 6; closed with "<CellData>" and "</CellData>" on lines of their own
//           (cell_data_inline: "<CellData></CellData>" on one line).
//   Nested: version "1.0"; every element indented 2 more than its parent (DataArray by 8); no
//           CellData element.
enum class VtkStyle : std::uint8_t { Flat, Nested };

struct VtkHeader {
    VtkStyle style = VtkStyle::Flat;
    std::string extent;                  // WholeExtent and the Piece's Extent (see vtk_extent)
    std::string origin = "0.0 0.0 0.0";  // the Origin attribute
    std::string spacing;                 // the Spacing attribute, e.g. "0.5 0.5 1.0"
    std::string scalars;                 // the PointData Scalars attribute
    bool cell_data_inline = false;       // Flat only
};

// Where the line breaks of a data array fall: every value is followed by a blank; a line feed
// follows every `per_line` values (and a last, shorter line); with `lines_per_block` non-zero an
// empty line follows every block of that many lines (the planes of a 3-D grid).
struct ValueLayout {
    std::size_t per_line = 1;
    std::size_t lines_per_block = 0;

    // One line per grid row of nx values.
    static ValueLayout rows(std::size_t nx) { return ValueLayout{nx == 0 ? 1 : nx, 0}; }
};

namespace detail {
// A growable text buffer written through raw pointers (no zero-filling, as std::string's resize
// would do).
struct TextChunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0, capacity = 0;
    char* room(std::size_t n) {
        if (capacity - size < n) {
            const std::size_t grown = std::max(capacity * 2, size + n);
            auto bigger = std::make_unique_for_overwrite<char[]>(grown);
            if (size > 0) std::memcpy(bigger.get(), data.get(), size);
            data = std::move(bigger);
            capacity = grown;
        }
        return data.get() + size;
    }
    void advance(char* end) { size = static_cast<std::size_t>(end - data.get()); }
};
}  // namespace detail

// Formats value i at `out`, returning the end: at most `max_chars` characters.
using ValueFormatter = char* (*)(const void* context, char* out, std::size_t i);

// A VTK ImageData file written whole-or-absent (see AtomicFile).
// The most values of one array that a snapshot formats and writes in one part; a larger array is
// written in parts, each by a thread of its own while the next part is formatted.
inline constexpr std::size_t kSnapshotValuesPerPart = std::size_t{1} << 16;

class VtkImageWriter {
public:
    // Creates the temporary file and writes the opening lines up to the PointData element.
    static CoreResult<VtkImageWriter> create(const std::string& path, const VtkHeader& header);

    // "<DataArray type="{type}" Name="{name}" format="ascii"{attributes}>" on its own line; the
    // attributes text, when given, begins with a blank.
    void begin_array(std::string_view type, std::string_view name, std::string_view attributes = {});
    void end_array();

    // The values of an array in their shortest plain form, in fixed(digits) form, or as integers.
    void shortest(std::span<const double> values, const ValueLayout& layout);
    void fixed(std::span<const double> values, int digits, const ValueLayout& layout);
    void integers(std::span<const std::int32_t> values, const ValueLayout& layout);
    // `count` values written by format(out, i) -> end, at most `max_chars` characters each; the
    // function is called from the pool's workers, each index once.
    template <class F>
    void values(std::size_t count, const ValueLayout& layout, std::size_t max_chars, const F& format) {
        static_assert(std::is_invocable_r_v<char*, const F&, char*, std::size_t>);
        write_values(count, layout, max_chars,
                     [](const void* ctx, char* out, std::size_t i) { return (*static_cast<const F*>(ctx))(out, i); },
                     &format);
    }

    // Raw text (a line of the caller's own).
    void write(std::string_view text) { file_.write(text); }
    bool ok() const { return file_.ok(); }

    // The closing lines, then the file renamed into place (see AtomicFile::commit).
    CoreResult<> commit();

private:
    explicit VtkImageWriter(AtomicFile file, const VtkHeader& header);
    void write_values(std::size_t count, const ValueLayout& layout, std::size_t max_chars, ValueFormatter format,
                      const void* context);

    AtomicFile file_;
    VtkStyle style_;
    bool cell_data_inline_;
    std::vector<detail::TextChunk> chunks_;  // formatting buffers, reused from array to array
};

}  // namespace tessalume::core::output
