/*
 * Writes ASCII VTK ImageData files whole-or-absent through an AtomicFile. create() writes the
 * opening lines up to PointData, begin_array and end_array frame each DataArray, and every value
 * writer (shortest, fixed, integers, values) goes through write_values. write_values formats
 * numbers in chunks on the worker pool and appends them in index order. commit() writes the
 * closing lines for the chosen style and renames the file into place. A failed write is kept by
 * AtomicFile, later writes do nothing, and commit() reports the failure.
 */
#include "core/output/vtk.hpp"

#include <charconv>
#include <future>
#include <system_error>

#include "core/number_text.hpp"
#include "core/parallel.hpp"

namespace tessalume::core::output {

namespace {

// Values per formatting chunk, and chunks formatted together before they are written in order.
constexpr std::size_t kChunkValues = std::size_t{1} << 12;
// One wave is one part of a snapshot array: 4096 values × 16 chunks = 65536.
constexpr std::size_t kChunksPerWave = 16;
static_assert(kChunkValues * kChunksPerWave == kSnapshotValuesPerPart);
// Room a chunk takes at first: enough for most numbers of a field in shortest form.
constexpr std::size_t kTypicalChars = 24;

// For n points the indices run from 0 to n-1, so an empty axis gives "-1": vtk_extent(0, 1, 1) is
// "0 -1 0 0 0 0".
std::string last_index(std::size_t n) { return n == 0 ? std::string("-1") : std::to_string(n - 1); }

// The formatter is a plain function pointer with no captures, so the values and the clamped digit
// count travel together behind one context pointer.
struct FixedContext {
    const double* values;
    int digits;
};

}  // namespace

std::string vtk_extent(std::size_t nx, std::size_t ny, std::size_t nz) {
    return "0 " + last_index(nx) + " 0 " + last_index(ny) + " 0 " + last_index(nz);
}

VtkImageWriter::VtkImageWriter(AtomicFile file, const VtkHeader& header)
    : file_(std::move(file)), style_(header.style), cell_data_inline_(header.cell_data_inline) {}

CoreResult<VtkImageWriter> VtkImageWriter::create(const std::string& path, const VtkHeader& h) {
    auto file = AtomicFile::create(path);
    if (!file) return std::unexpected(file.error());
    VtkImageWriter w(std::move(*file), h);
    const bool nested = h.style == VtkStyle::Nested;
    std::string text = "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"";
    text += nested ? "1.0" : "0.1";
    text += "\" byte_order=\"LittleEndian\">\n";
    text += nested ? "  <ImageData" : "<ImageData";
    text += " WholeExtent=\"" + h.extent + "\" Origin=\"" + h.origin + "\" Spacing=\"" + h.spacing + "\">\n";
    text += nested ? "    <Piece" : "  <Piece";
    text += " Extent=\"" + h.extent + "\">\n";
    text += nested ? "      <PointData" : "    <PointData";
    text += " Scalars=\"" + h.scalars + "\">\n";
    // The opening lines go out in one write. create() itself fails only when the temporary file
    // cannot be made; a failed write here shows up at commit().
    w.file_.write(text);
    return w;
}

void VtkImageWriter::begin_array(std::string_view type, std::string_view name, std::string_view attributes) {
    std::string text = style_ == VtkStyle::Nested ? "        <DataArray type=\"" : "      <DataArray type=\"";
    text += type;
    text += "\" Name=\"";
    text += name;
    text += "\" format=\"ascii\"";
    text += attributes;
    text += ">\n";
    file_.write(text);
}

void VtkImageWriter::end_array() {
    file_.write(style_ == VtkStyle::Nested ? "        </DataArray>\n" : "      </DataArray>\n");
}

void VtkImageWriter::shortest(std::span<const double> values, const ValueLayout& layout) {
    write_values(
        values.size(), layout, kShortestTextMax,
        [](const void* ctx, char* out, std::size_t i) { return write_shortest(out, static_cast<const double*>(ctx)[i]); },
        values.data());
}

void VtkImageWriter::fixed(std::span<const double> values, int digits, const ValueLayout& layout) {
    // Negative digit counts are clamped to 0. Each value's room then grows with the precision
    // asked for.
    const FixedContext ctx{values.data(), digits < 0 ? 0 : digits};
    write_values(
        values.size(), layout, static_cast<std::size_t>(ctx.digits) + kFixedTextExtra,
        [](const void* c, char* out, std::size_t i) {
            const auto& f = *static_cast<const FixedContext*>(c);
            return write_fixed(out, f.values[i], f.digits);
        },
        &ctx);
}

void VtkImageWriter::integers(std::span<const std::int32_t> values, const ValueLayout& layout) {
    write_values(
        values.size(), layout, 12,
        [](const void* ctx, char* out, std::size_t i) {
            // An int32 takes at most 11 characters, as in "-2147483648", which fits in the 12
            // given as max_chars.
            return std::to_chars(out, out + 12, static_cast<const std::int32_t*>(ctx)[i]).ptr;
        },
        values.data());
}

void VtkImageWriter::write_values(std::size_t count, const ValueLayout& layout, std::size_t max_chars,
                                  ValueFormatter format, const void* context) {
    // A per_line of 0 would divide by zero in lo % per_line below, so it is treated as 1.
    const std::size_t per_line = layout.per_line == 0 ? 1 : layout.per_line;
    const std::size_t per_block = layout.lines_per_block;
    // Room per value is its maximum length plus the blank, the line feed and the empty line that
    // may follow it.
    const std::size_t room = max_chars + 3;  // the value, its blank, a line feed and an empty line
    // Rounds up: 10000 values give 3 chunks of 4096, 4096 and 1808. A count of 0 gives no chunks,
    // so nothing is formatted.
    const std::size_t chunks = (count + kChunkValues - 1) / kChunkValues;
    // Two sets of kChunksPerWave buffers are kept and reused from array to array.
    if (chunks_.size() < 2 * kChunksPerWave) chunks_.resize(2 * kChunksPerWave);
    // Waves of chunks take turns in two sets of buffers: while one wave is written out (in order, on
    // a thread of its own), the next is formatted.
    std::future<void> writing;
    for (std::size_t first = 0, wave_index = 0; first < chunks; first += kChunksPerWave, ++wave_index) {
        const std::size_t wave = std::min(kChunksPerWave, chunks - first);
        // Wave 0 uses buffers 0–15 and wave 1 uses 16–31. Wave 2 reuses 0–15 only after the wait
        // below has ended wave 0's write.
        detail::TextChunk* set = chunks_.data() + (wave_index % 2) * kChunksPerWave;
        // Each chunk's text depends on its own indices only, so any split over the workers gives the
        // same bytes.
        parallel_for(0, wave, kChunkValues, [&](std::size_t c) {
            detail::TextChunk& buf = set[c];
            buf.size = 0;
            buf.room(kChunkValues * kTypicalChars);
            const std::size_t lo = (first + c) * kChunkValues;
            const std::size_t hi = std::min(lo + kChunkValues, count);
            std::size_t col = lo % per_line;
            std::size_t line = lo / per_line;
            for (std::size_t i = lo; i < hi; ++i) {
                char* p = format(context, buf.room(room), i);
                *p++ = ' ';
                if (++col == per_line) {
                    col = 0;
                    *p++ = '\n';
                    ++line;
                    if (per_block != 0 && line % per_block == 0) *p++ = '\n';
                }
                buf.advance(p);
            }
        });
        // Waits for the previous wave's write. This keeps the file in order and frees the other
        // buffer set for the next wave.
        if (writing.valid()) writing.get();
        // After a failed write, the remaining waves are neither formatted nor written.
        if (!file_.ok()) break;
        auto write_wave = [this, set, wave] {
            for (std::size_t c = 0; c < wave; ++c) file_.write(std::string_view(set[c].data.get(), set[c].size));
        };
        // The last wave is written on the calling thread, with no further formatting to overlap.
        if (first + wave >= chunks) {
            write_wave();
            break;
        }
        try {
            writing = std::async(std::launch::async, write_wave);
        } catch (const std::system_error&) {
            // std::async throws system_error when it cannot start a thread.
            write_wave();  // no thread to spare: write it here
        }
    }
    // No wave's write may outlive this call, because it reads this object's buffers.
    if (writing.valid()) writing.get();
    // Closes a last, shorter line: 10 values at 4 per line leave 2, so a line feed follows them.
    if (count % per_line != 0) file_.write('\n');
}

CoreResult<> VtkImageWriter::commit() {
    // The closing lines match the style of the opening ones; only the Flat style has a CellData
    // element.
    if (style_ == VtkStyle::Nested) {
        file_.write("      </PointData>\n    </Piece>\n  </ImageData>\n</VTKFile>\n");
    } else if (cell_data_inline_) {
        file_.write("    </PointData>\n    <CellData></CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");
    } else {
        file_.write("    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");
    }
    return file_.commit();
}

}  // namespace tessalume::core::output
