// The VTK ImageData writer: the same bytes as a plain serial formatter, for any number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/parallel.hpp"
#include "tests/support/solver_test_support.hpp"

namespace fs = std::filesystem;
namespace out = tessalume::core::output;
using tessalume::core::format_fixed;
using tessalume::core::format_shortest;

namespace {

using tessalume::solver_test::read_file;

// Values of every kind a field can hold: ordinary, tiny, huge, signed zeros, non-finite.
std::vector<double> sample(std::size_t n, unsigned seed) {
    // The fixed seed makes the sample reproducible, so the expected serial text and the writer's
    // output are built from identical values for every worker count.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The index modulo 13 picks the kind, so each kind recurs every 13 values. For example,
        // i=3 is tiny, i=5 is huge, i=7 is odd and gives -0.0, and i=20 (20 % 13 = 7, even) gives
        // +0.0.
        switch (i % 13) {
            case 3: v[i] = u(rng) * 1e-300; break;
            case 5: v[i] = u(rng) * 1e200; break;
            case 7: v[i] = (i % 2) ? -0.0 : 0.0; break;
            // Among the slots where i % 13 is 11, i % 3 chooses the value: i=24 gives NaN, i=37
            // gives -inf and i=11 gives +inf.
            case 11: v[i] = (i % 3 == 0) ? std::numeric_limits<double>::quiet_NaN()
                                         : ((i % 3 == 1) ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
                break;
            default: v[i] = u(rng);
        }
    }
    return v;
}

// The straightforward serial form: each value, a blank, a line feed after every `per_line` values
// and after a last shorter line, an empty line after every block of lines.
template <class Format>
std::string serial(std::size_t n, std::size_t per_line, std::size_t per_block, Format format) {
    // Every value is followed by a blank, the last one on a line too, as in the "0.5 -1 \n" the
    // writer test expects.
    std::string s;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s += format(i);
        s += ' ';
        if ((i + 1) % per_line == 0) {
            s += '\n';
            // A per_block of 0 means no empty lines, and it is checked first so the modulo never
            // divides by zero. The line count rises only on full lines.
            if (per_block != 0 && ++lines % per_block == 0) s += '\n';
        }
    }
    // A shorter last line gets its own feed: n=3 with per_line=5 gives "a b c \n". When n divides
    // evenly, the last full line has already ended at the feed above.
    if (n % per_line != 0) s += '\n';
    return s;
}

class OutputVtk : public tessalume::solver_test::TempDirTest {
protected:
    OutputVtk() : TempDirTest("vtk-") {}
};

}  // namespace

// The three cases show how the styles differ. Flat writes version 0.1 and unindented ImageData,
// with an empty CellData on two lines, or on one line when cell_data_inline is set. Nested writes
// version 1.0, indents deeper and has no CellData.
TEST_F(OutputVtk, HeaderAndClosingLinesOfEachStyle) {
    const std::vector<double> v = {0.5, -1.0, 2.0, 0.25};
    const std::vector<std::int32_t> k = {1, -20, 300, 0};
    out::VtkHeader h;
    // Each count n becomes the range 0 to n-1, so counts of 2, 2 and 1 give "0 1 0 1 0 0".
    h.extent = out::vtk_extent(2, 2, 1);
    h.spacing = "0.5 0.5 1.0";
    h.scalars = "eta, phase";
    struct Case {
        out::VtkStyle style;
        bool inline_cells;
        std::string expected;
    };
    const Case cases[] = {
        {out::VtkStyle::Flat, false,
         "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
         "<ImageData WholeExtent=\"0 1 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1.0\">\n"
         "  <Piece Extent=\"0 1 0 1 0 0\">\n    <PointData Scalars=\"eta, phase\">\n"
         "      <DataArray type=\"Float64\" Name=\"eta\" format=\"ascii\" RangeMin=\"-1\">\n0.5 -1 \n2 0.25 \n"
         "      </DataArray>\n      <DataArray type=\"Int32\" Name=\"phase\" format=\"ascii\">\n1 -20 \n300 0 \n"
         "      </DataArray>\n    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n"},
        {out::VtkStyle::Flat, true,
         "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
         "<ImageData WholeExtent=\"0 1 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1.0\">\n"
         "  <Piece Extent=\"0 1 0 1 0 0\">\n    <PointData Scalars=\"eta, phase\">\n"
         "      <DataArray type=\"Float64\" Name=\"eta\" format=\"ascii\" RangeMin=\"-1\">\n0.5 -1 \n2 0.25 \n"
         "      </DataArray>\n      <DataArray type=\"Int32\" Name=\"phase\" format=\"ascii\">\n1 -20 \n300 0 \n"
         "      </DataArray>\n    </PointData>\n    <CellData></CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n"},
        {out::VtkStyle::Nested, false,
         "<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\">\n"
         "  <ImageData WholeExtent=\"0 1 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1.0\">\n"
         "    <Piece Extent=\"0 1 0 1 0 0\">\n      <PointData Scalars=\"eta, phase\">\n"
         "        <DataArray type=\"Float64\" Name=\"eta\" format=\"ascii\" RangeMin=\"-1\">\n0.5 -1 \n2 0.25 \n"
         "        </DataArray>\n        <DataArray type=\"Int32\" Name=\"phase\" format=\"ascii\">\n1 -20 \n300 0 \n"
         "        </DataArray>\n      </PointData>\n    </Piece>\n  </ImageData>\n</VTKFile>\n"},
    };
    for (const Case& c : cases) {
        h.style = c.style;
        h.cell_data_inline = c.inline_cells;
        const fs::path path = dir_ / "s.vti";
        // The file left by the previous case is removed, so the exists check below tests only this
        // writer.
        fs::remove(path);
        auto w = out::VtkImageWriter::create(path.string(), h);
        ASSERT_TRUE(w);
        // The third argument appears verbatim after format="ascii", as the RangeMin in each
        // expected text shows.
        w->begin_array("Float64", "eta", " RangeMin=\"-1\"");
        // rows(2) puts two values on each line. Shortest form prints -1.0 as "-1" and 2.0 as "2".
        w->shortest(v, out::ValueLayout::rows(2));
        w->end_array();
        w->begin_array("Int32", "phase");
        w->integers(k, out::ValueLayout::rows(2));
        w->end_array();
        // Until commit the bytes are not under the final name.
        EXPECT_FALSE(fs::exists(path));  // nothing under the name before the commit
        ASSERT_TRUE(w->commit());
        EXPECT_EQ(read_file(path), c.expected);
    }
    // A count of 0 gives the upper bound -1.
    EXPECT_EQ(out::vtk_extent(0, 3, 1), "0 -1 0 2 0 0");
}

TEST_F(OutputVtk, ParallelChunksGiveTheSerialBytesForAnyWorkerCount) {
    // Sizes across chunk and wave boundaries: several rows per chunk, planes with empty lines,
    // six values per line with a shorter last line, and more values than one wave formats at once.
    const std::size_t big = (std::size_t{1} << 20) + 4099;
    const std::vector<double> v = sample(big, 7);
    std::vector<std::int32_t> ints(big);
    // The conversion to int32 keeps the low 32 bits of the product, so the integers take both
    // signs and many digit counts.
    for (std::size_t i = 0; i < big; ++i) ints[i] = static_cast<std::int32_t>(i * 2654435761u);
    struct Layout {
        std::size_t n, per_line, per_block;
    };
    // The layouts are: 262144 values at 512 per line; 18241 values at 37 per line, with an empty
    // line after each 29 lines; 24011 values at 6 per line, ending in a line of 5; big at 1031 per
    // line; and 3 values that never fill a line.
    const Layout layouts[] = {{512 * 512, 512, 0}, {37 * 29 * 17, 37, 29}, {6 * 4001 + 5, 6, 0}, {big, 1031, 0}, {3, 5, 0}};
    for (const Layout& l : layouts) {
        const std::span<const double> values(v.data(), l.n);
        const std::string want_shortest = serial(l.n, l.per_line, l.per_block, [&](std::size_t i) { return format_shortest(v[i]); });
        const std::string want_fixed = serial(l.n, l.per_line, l.per_block, [&](std::size_t i) { return format_fixed(v[i], 10); });
        const std::string want_int = serial(l.n, l.per_line, l.per_block, [&](std::size_t i) { return std::to_string(ints[i]); });
        const std::string want_custom = serial(l.n, l.per_line, l.per_block, [&](std::size_t i) { return std::string(v[i] > 0.0 ? "1" : "0"); });
        for (std::size_t workers : {1, 3, 8}) {
            tessalume::core::ScopedWorkerCount scoped(workers);
            const fs::path path = dir_ / "a.vti";
            out::VtkHeader h;
            auto w = out::VtkImageWriter::create(path.string(), h);
            ASSERT_TRUE(w);
            const out::ValueLayout layout{l.per_line, l.per_block};
            // Markers between the arrays make any misplaced line end or empty line at an array
            // boundary show up in the comparison.
            w->write("|S|\n");
            w->shortest(values, layout);
            w->write("|F|\n");
            w->fixed(values, 10, layout);
            w->write("|I|\n");
            w->integers(std::span<const std::int32_t>(ints.data(), l.n), layout);
            w->write("|C|\n");
            // The 1 matches the single character the callback stores at o, and the callback
            // returns the position just after it.
            w->values(l.n, layout, 1, [&](char* o, std::size_t i) {
                *o++ = v[i] > 0.0 ? '1' : '0';
                return o;
            });
            ASSERT_TRUE(w->commit());
            const std::string text = read_file(path);
            const std::string body = "|S|\n" + want_shortest + "|F|\n" + want_fixed + "|I|\n" + want_int + "|C|\n" + want_custom;
            // The header comes before the first marker, so the body is compared byte for byte from
            // the position found here.
            const std::size_t at = text.find("|S|\n");
            ASSERT_NE(at, std::string::npos);
            EXPECT_TRUE(text.compare(at, body.size(), body) == 0)
                << "n=" << l.n << " per_line=" << l.per_line << " workers=" << workers;
        }
    }
}
