// Reading configuration records and enums from TOML texts: values, messages, key paths, positions.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/record_reader.hpp"

namespace tc = tessalume::core;

namespace {

// A top-level record holding one field of every shared kind.
struct Cfg {
    // Every field is optional except output, which is defaulted, so an empty text reads
    // successfully with no values set.
    std::optional<tc::TimeParams> time;
    std::optional<tc::GridParamsSpacing> grid;
    std::optional<tc::GridParamsExtent> extent_grid;
    std::optional<tc::SolidificationGridParams> grid2d;
    tc::SolidificationOutputParams output;
    std::optional<tc::BoundaryCondition> boundary_condition;
    std::optional<tc::OutputFormat> format;
    std::optional<tc::BoundaryKind> boundary;
    std::optional<tc::EnergyModel> energy_model;
    std::optional<double> threshold;

    static const tc::Record<Cfg>& toml_record() {
        static const tc::Record<Cfg> r = tc::Record<Cfg>("Cfg")
                                             .optional("time", &Cfg::time)
                                             .optional("grid", &Cfg::grid)
                                             .optional("extent_grid", &Cfg::extent_grid)
                                             .optional("grid2d", &Cfg::grid2d)
                                             .defaulted("output", &Cfg::output, tc::default_solidification_output())
                                             .optional("boundary_condition", &Cfg::boundary_condition)
                                             .optional("format", &Cfg::format)
                                             .optional("boundary", &Cfg::boundary)
                                             .optional("energy_model", &Cfg::energy_model)
                                             .optional("threshold", &Cfg::threshold);
        return r;
    }
};

// A text that does not parse is recorded as a test failure and turned into an error with key path
// "<syntax>", so the caller's has_value checks still fail.
tc::ReadResult<Cfg> read_cfg(const std::string& text) {
    auto doc = tc::parse_toml_text(text, "test.toml");
    if (!doc) {
        ADD_FAILURE() << "not valid TOML: " << doc.error().message;
        return std::unexpected(tc::ReadError{"<syntax>", {}, {}});
    }
    return tc::read_value<Cfg>(doc->root);
}

// Each row holds an input, the exact expected message, the dotted key path, and the 1-based line
// and column where the error span begins.
struct ErrorRow {
    const char* toml;
    const char* message;
    const char* key_path;
    unsigned line, column;
};

class RecordErrors : public ::testing::TestWithParam<ErrorRow> {};

// Every row must fail, and it must carry a span, so that the line and column can be compared.
TEST_P(RecordErrors, MessageKeyPathAndPosition) {
    const ErrorRow& row = GetParam();
    auto r = read_cfg(row.toml);
    ASSERT_FALSE(r.has_value()) << row.toml;
    EXPECT_EQ(r.error().message, row.message) << row.toml;
    EXPECT_EQ(r.error().key_path_text(), row.key_path) << row.toml;
    ASSERT_TRUE(r.error().span.has_value()) << row.toml;
    EXPECT_EQ(r.error().span->begin.line, row.line) << row.toml;
    EXPECT_EQ(r.error().span->begin.column, row.column) << row.toml;
}

// These macros rely on adjacent string literals being joined, so a row reads "expected " U64 as a
// single message.
#define U64 "an unsigned 64-bit integer"
#define F64 "a floating-point number"
#define BC_LIST "one of `ZeroFlux`, `Periodic`, `Fixed`"

// Columns point at the first character of the offending value. For example, in "time = { dt = 0.1,
// num_steps = 100.0 }" the prefix up to "num_steps = " is 31 characters, so the value starts at
// column 32. For the array form, the rows expect the reported length to be the index of the first
// missing element that has no default. For example, extent_grid [64, 64] reports 3 because index 2
// (nz) takes its default, while grid2d [128, 64] reports 2. A datetime in a record's place is read
// like an empty table, so it reports the first missing field.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordErrors,
    ::testing::Values(
        // array form: lengths, positions fixed, array position
        ErrorRow{"time = [0.01]", "invalid length 1, expected struct TimeParams with 2 elements", "time", 1, 8},
        ErrorRow{"time = []", "invalid length 0, expected struct TimeParams with 2 elements", "time", 1, 8},
        ErrorRow{"extent_grid = [64, 32, 10.0, 5.0]", "invalid type: floating point `10.0`, expected " U64, "extent_grid", 1, 15},
        ErrorRow{"extent_grid = [64, 64]", "invalid length 3, expected struct GridParams with 6 elements", "extent_grid", 1, 15},
        ErrorRow{"grid2d = [128, 64]", "invalid length 2, expected struct GridParams with 4 elements", "grid2d", 1, 10},
        // numbers
        ErrorRow{"time = { dt = 0.1, num_steps = 100.0 }", "invalid type: floating point `100.0`, expected " U64, "time.num_steps", 1, 32},
        ErrorRow{"time = { dt = 0.1, num_steps = -1 }", "invalid value: integer `-1`, expected " U64, "time.num_steps", 1, 32},
        ErrorRow{"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = true\ndy = 1\ndz = 1", "invalid type: boolean `true`, expected " F64, "grid.dx", 5, 6},
        ErrorRow{"[grid]\ndx = \"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected " F64, "grid.dx", 2, 6},
        ErrorRow{"threshold = [1]", "invalid type: sequence, expected " F64, "threshold", 1, 13},
        ErrorRow{"[output]\nstats_interval = -5", "invalid value: integer `-5`, expected " U64, "output.stats_interval", 2, 18},
        ErrorRow{"output = { prefix = 3 }", "invalid type: integer `3`, expected a string", "output.prefix", 1, 21},
        ErrorRow{"grid2d = { nx = 128.0, ny = 64, Lx = 1 }", "invalid type: floating point `128.0`, expected " U64, "grid2d.nx", 1, 17},
        ErrorRow{"threshold = 1e300\ntime = { dt = 1, num_steps = 1e20 }", "invalid type: floating point `1e20`, expected " U64, "time.num_steps", 2, 30},
        // whole records of the wrong kind
        ErrorRow{"time = 5", "invalid type: integer `5`, expected struct TimeParams", "time", 1, 8},
        ErrorRow{"grid = \"x\"", "invalid type: string \"x\", expected struct GridParams", "grid", 1, 8},
        ErrorRow{"output = true", "invalid type: boolean `true`, expected struct OutputParams", "output", 1, 10},
        // missing fields: first in declaration order, at the table's position
        ErrorRow{"[time]\nnum_steps = 5", "missing field `dt`", "time", 1, 1},
        ErrorRow{"time = {}", "missing field `dt`", "time", 1, 8},
        ErrorRow{"time = 1979-05-27T07:32:00Z", "missing field `dt`", "time", 1, 8},
        ErrorRow{"grid2d = 1979-05-27", "missing field `nx`", "grid2d", 1, 10},
        ErrorRow{"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1\ndy = 1", "missing field `dz`", "grid", 1, 1},
        ErrorRow{"[grid]\nnx = 1\nny = 1\nnz = 1\ndx = 1", "missing field `dy`", "grid", 1, 1},
        ErrorRow{"[grid2d]\nny = 1\nLy = 2.0", "missing field `nx`", "grid2d", 1, 1},
        ErrorRow{"[grid2d]\nnx = 1\nny = 1", "missing field `Lx`", "grid2d", 1, 1},
        // the first failure in document order wins, not the first in key order
        ErrorRow{"[time]\nnum_steps = -1\ndt = \"x\"", "invalid value: integer `-1`, expected " U64, "time.num_steps", 2, 13},
        ErrorRow{"[time]\ndt = true\nnum_steps = 1\n[extent_grid]\nnx = -1", "invalid type: boolean `true`, expected " F64, "time.dt", 2, 6},
        ErrorRow{"boundary = 1\nenergy_model = 2", "wanted string or table", "boundary", 1, 12}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

// A variant may be given as a string for a unit variant, or as a table with exactly one key. The
// element count is checked before the name, which is why lowercase names with two keys still
// report "more than 1 element". In the row with unexpected keys, the prefix up to "value = 1.0, "
// is 46 characters, so column 47 points at w, the first unexpected key. The unexpected keys are
// listed in the order they were written.
INSTANTIATE_TEST_SUITE_P(
    Enums, RecordErrors,
    ::testing::Values(
        ErrorRow{"boundary_condition = \"zeroflux\"", "unknown variant `zeroflux`, expected " BC_LIST, "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = \"Fixed\"", "invalid type: unit variant, expected struct variant", "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = { Nope = {} }", "unknown variant `Nope`, expected " BC_LIST, "boundary_condition", 1, 24},
        ErrorRow{"boundary_condition = { Fixed = {} }", "missing field `value`", "boundary_condition", 1, 32},
        ErrorRow{"boundary_condition = { Fixed = { value = 1.0, w = 3, v = 2 } }",
                 "unexpected keys in table: w, v, available keys: value", "boundary_condition", 1, 47},
        ErrorRow{"boundary_condition = { Fixed = 0.5 }",
                 "invalid type: floating point `0.5`, expected struct variant BoundaryCondition::Fixed", "boundary_condition", 1, 32},
        ErrorRow{"boundary_condition = { Fixed = [] }",
                 "invalid length 0, expected struct variant BoundaryCondition::Fixed with 1 element", "boundary_condition", 1, 32},
        ErrorRow{"boundary_condition = { Fixed = { value = \"x\" } }", "invalid type: string \"x\", expected " F64,
                 "boundary_condition.value", 1, 42},
        ErrorRow{"boundary_condition = { Periodic = 1 }", "expected table, found integer", "boundary_condition", 1, 35},
        ErrorRow{"boundary_condition = { Periodic = \"\" }", "expected table, found string", "boundary_condition", 1, 35},
        ErrorRow{"boundary_condition = { Periodic = 1979-05-27 }", "expected table, found datetime", "boundary_condition", 1, 35},
        ErrorRow{"boundary_condition = { Periodic = [1] }", "expected empty table", "boundary_condition", 1, 35},
        ErrorRow{"boundary_condition = { Periodic = { a = 1 } }", "expected empty table", "boundary_condition", 1, 35},
        ErrorRow{"[[boundary_condition.Periodic]]\na = 1", "expected empty array", "boundary_condition", 1, 1},
        ErrorRow{"boundary_condition = {}", "wanted exactly 1 element, found 0 elements", "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = { ZeroFlux = {}, Periodic = {} }", "wanted exactly 1 element, more than 1 element",
                 "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = { zeroflux = {}, periodic = {} }", "wanted exactly 1 element, more than 1 element",
                 "boundary_condition", 1, 22},
        ErrorRow{"[boundary_condition]\nZeroFlux = {}\nPeriodic = {}", "wanted exactly 1 element, more than 1 element",
                 "boundary_condition", 1, 1},
        ErrorRow{"boundary_condition = 3", "wanted string or table", "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = [\"ZeroFlux\"]", "wanted string or table", "boundary_condition", 1, 22},
        ErrorRow{"boundary_condition = 07:32:00", "wanted string or table", "boundary_condition", 1, 22},
        ErrorRow{"boundary = \"periodic\"", "unknown variant `periodic`, expected `Periodic` or `ZeroFlux`", "boundary", 1, 12},
        ErrorRow{"energy_model = \"Ideal\"", "unknown variant `Ideal`, expected `Parabolic` or `IdealSolution`", "energy_model", 1, 16},
        ErrorRow{"format = \"CSV\"", "unknown variant `CSV`, expected one of `Csv`, `Vtk`, `Both`", "format", 1, 10}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(RecordReader, TableAndArrayFormsGiveValues) {
    auto r = read_cfg("time = { dt = 1, num_steps = 100 }");
    ASSERT_TRUE(r) << r.error().message;
    // The integer 1 is accepted by the double field dt.
    EXPECT_EQ(r->time->dt, 1.0);
    EXPECT_EQ(r->time->num_steps, 100u);

    // Elements after the last field are ignored unread, whatever they hold.
    r = read_cfg("time = [0.01, 500, 7, \"x\", [true]]");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->time->dt, 0.01);
    EXPECT_EQ(r->time->num_steps, 500u);

    // inf and nan are taken unchanged by a double field.
    r = read_cfg("time = { dt = inf, num_steps = 0 }\nthreshold = nan");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(std::isinf(r->time->dt));
    EXPECT_TRUE(std::isnan(*r->threshold));
    // An absent optional field reads as nullopt. The result is dereferenced without a check
    // because an empty text always reads into Cfg.
    EXPECT_EQ(read_cfg("")->threshold, std::nullopt);

    r = read_cfg("extent_grid = { nx = 10, ny = 20, Lx = 1, Ly = 2.5 }");
    ASSERT_TRUE(r) << r.error().message;
    // For extent_grid, nz and Lz fall back to 1, and the integer Lx is widened to a double.
    EXPECT_EQ(r->extent_grid->nz, 1u);
    EXPECT_EQ(r->extent_grid->Lx, 1.0);
    EXPECT_EQ(r->extent_grid->Lz, 1.0);

    r = read_cfg("[grid]\nnx = 4\nny = 5\nnz = 6\ndx = 1\ndy = 0.5\ndz = 2");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->grid->nz, 6u);
    EXPECT_EQ(r->grid->dy, 0.5);
}

TEST(RecordReader, UnknownKeysAreSkippedUnreadAtEveryDepth) {
    // The extra keys hold values that would fail if they were read as any field.
    auto r = read_cfg(
        "comment = -1\n"
        "[time]\ndt = 0.5\nnum_steps = 3\ncomment = \"extra\"\n"
        "[time.nested]\nanything = [1, \"x\", { a = true }]\n"
        "[[unknown]]\nx = 1979-05-27\n"
        "[output]\nnote = nan\n");
    // The test passes only if none of the extra keys, or the [[unknown]] array of tables, was read
    // as a field.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->time->num_steps, 3u);
    // Key names are matched exactly: NX is not nx.
    auto bad = read_cfg("grid2d = { NX = 1, nx = 2, ny = 3, lx = 4 }");
    ASSERT_FALSE(bad);
    // NX and lx are ignored as unknown keys and nx is read from 2, so the first missing field in
    // declaration order is Lx.
    EXPECT_EQ(bad.error().message, "missing field `Lx`");
}

TEST(RecordReader, SolidificationRecords) {
    // An absent Ly reads as NaN, which is its default.
    auto r = read_cfg("grid2d = { nx = 128, ny = 64, Lx = 64.0 }");
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::isnan(r->grid2d->Ly));
    r = read_cfg("grid2d = [128, 64, 64.0]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->grid2d->Lx, 64.0);
    EXPECT_TRUE(std::isnan(r->grid2d->Ly));
    r = read_cfg("grid2d = { nx = 128, ny = 64, Lx = 64, Ly = 32 }");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->grid2d->Ly, 32.0);

    // The record's own value-initialised defaults differ from default_solidification_output, which
    // is used only when the output key is absent.
    const tc::SolidificationOutputParams table_defaults{};
    // No output key: the solver default, with stats_interval 10000.
    r = read_cfg("");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, tc::default_solidification_output());
    EXPECT_EQ(r->output.stats_interval, 10000u);
    EXPECT_EQ(r->output.interval, 10000u);
    // Given output: the record's own defaults, stats_interval 0.
    for (const char* text : {"output = []", "output = {}", "output = 1979-05-27T00:00:00", "[output]"}) {
        r = read_cfg(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->output, table_defaults) << text;
    }
    // A partial table takes the record's own defaults for the fields it omits, so stats_interval
    // here is 0 and not the solver's 10000.
    r = read_cfg("[output]\ninterval = 500");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.directory, ".cases/grand_potential_solidification/output");
    EXPECT_EQ(r->output.prefix, "output");
    EXPECT_EQ(r->output.interval, 500u);
    EXPECT_EQ(r->output.stats_interval, 0u);
    // The array form fills fields by position, so its first element is the directory.
    r = read_cfg("output = [\"out\"]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.directory, "out");
    EXPECT_EQ(r->output.prefix, "output");
    EXPECT_EQ(r->output.interval, 10000u);
}

// Struct variants also accept the array form, where elements after value are ignored. An integer
// is widened to the double value. A dotted key or a table header builds the same single-key table.
// Periodic accepts either an empty table or an empty array.
TEST(EnumReader, AcceptedForms) {
    using BC = tc::BoundaryCondition;
    struct Row {
        const char* toml;
        BC expected;
    };
    const Row rows[] = {
        {"boundary_condition = \"ZeroFlux\"", BC::zero_flux()},
        {"boundary_condition = \"Periodic\"", BC::periodic()},
        {"boundary_condition = { Fixed = { value = 0.5 } }", BC::fixed(0.5)},
        {"boundary_condition = { Fixed = [0.5, \"ignored\"] }", BC::fixed(0.5)},
        {"boundary_condition = { Fixed = { value = 1 } }", BC::fixed(1.0)},
        {"[boundary_condition.Fixed]\nvalue = 2.0", BC::fixed(2.0)},
        {"boundary_condition.Fixed.value = -3.0", BC::fixed(-3.0)},
        {"boundary_condition = { Periodic = {} }", BC::periodic()},
        {"boundary_condition = { Periodic = [] }", BC::periodic()},
        {"[boundary_condition.ZeroFlux]", BC::zero_flux()},
    };
    for (const Row& row : rows) {
        auto r = read_cfg(row.toml);
        ASSERT_TRUE(r) << row.toml << ": " << r.error().message;
        EXPECT_EQ(*r->boundary_condition, row.expected) << row.toml;
    }
    // energy_model, a plain enum, accepts the single-key table form as well as a string.
    auto r = read_cfg("boundary = \"ZeroFlux\"\nenergy_model = { IdealSolution = {} }\nformat = \"Both\"");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->boundary, tc::BoundaryKind::ZeroFlux);
    EXPECT_EQ(*r->energy_model, tc::EnergyModel::IdealSolution);
    EXPECT_EQ(*r->format, tc::OutputFormat::Both);
    // The formatting helpers must spell each name exactly as the reader accepts it.
    EXPECT_EQ(tc::fmt_boundary_kind(tc::BoundaryKind::ZeroFlux), "ZeroFlux");
    EXPECT_EQ(tc::fmt_boundary_kind(tc::BoundaryKind::Periodic), "Periodic");
    EXPECT_EQ(tc::fmt_energy_model(tc::EnergyModel::IdealSolution), "IdealSolution");
    EXPECT_EQ(tc::to_text(tc::OutputFormat::Vtk), "Vtk");
}

// Optional fields: absent from a table they have no value; in the array form they count as
// required unless they have a default.
struct Opt {
    double a = 0.0;
    std::optional<double> b;
    std::optional<double> c;
    static const tc::Record<Opt>& toml_record() {
        static const tc::Record<Opt> r =
            tc::Record<Opt>("Opt").required("a", &Opt::a).optional("b", &Opt::b).defaulted("c", &Opt::c, std::nullopt);
        return r;
    }
};

TEST(RecordReader, OptionalFields) {
    // This lambda reads the value stored under key v. get("v") is dereferenced because every input
    // in this test defines v.
    auto read = [](const char* text) {
        auto doc = tc::parse_toml_text(text);
        EXPECT_TRUE(doc);
        return tc::read_value<Opt>(*doc->root.get("v"));
    };
    auto r = read("v = { a = 1 }");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->b, std::nullopt);
    r = read("v = { a = 1, b = 2 }");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->b, 2.0);
    // [1] fails at index 1 because b has no default, so the length reported is 1.
    r = read("v = [1]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 1, expected struct Opt with 3 elements");
    // With two elements, c is left at its default of nullopt.
    r = read("v = [1, 2]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->b, 2.0);
    EXPECT_EQ(r->c, std::nullopt);
    r = read("v = [1, 2, 3]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->c, 3.0);
}

// A file report gives the message, then the 1-based line and column, then the quoted source line
// with one caret under each character of the value. Here "num_steps = " is 12 characters, so the
// value starts at column 13, and "100.0" gets five carets.
TEST(RecordReader, FileReportsQuoteTheOffendingLine) {
    const std::string path = ::testing::TempDir() + "record_reader_report.toml";
    {
        std::ofstream f(path);
        f << "[time]\ndt = 0.1\nnum_steps = 100.0\n";
    }
    auto r = tc::read_toml_file<Cfg>(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "invalid type: floating point `100.0`, expected " U64 "\n"
              " --> line 3, column 13\n"
              "  |\n"
              "3 | num_steps = 100.0\n"
              "  |             ^^^^^");

    {
        std::ofstream f(path);
        f << "[time]\ndt = 0.1\ndt = 0.2\n";
    }
    r = tc::read_toml_file<Cfg>(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("3 | dt = 0.2"), std::string::npos) << r.error();

    {
        // The file is written in binary mode so the bytes reach it unchanged. The byte 0x28 cannot
        // follow the lead byte 0xC3 in UTF-8, and this error is reported with no position.
        std::ofstream f(path, std::ios::binary);
        f << "a = \"\xC3\x28\"\n";
    }
    r = tc::read_toml_file<Cfg>(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");

    // An unopenable file yields the system's error text alone, without the path.
    r = tc::read_toml_file<Cfg>(path + ".missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    // The temporary file is removed so that later runs start without it.
    std::remove(path.c_str());

    // A byte-order mark is skipped; positions count from after it.
    auto doc = tc::parse_toml_text("\xEF\xBB\xBFtime = 5");
    ASSERT_TRUE(doc);
    auto e = tc::read_value<Cfg>(doc->root);
    ASSERT_FALSE(e);
    // The column is 8, the same as for "time = 5" with no byte-order mark, which shows that
    // positions count from after the skipped mark.
    EXPECT_EQ(e.error().span->begin.column, 8u);
}

TEST(RecordReader, ErrorWithoutPositionShowsKeyPath) {
    // A table built in memory has no source positions.
    toml::table t{{"time", toml::table{{"dt", 0.5}}}};
    // read_value also accepts a toml::table built directly in memory, without any parsing.
    auto r = tc::read_value<Cfg>(t);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().span);
    // With no span, to_string appends the key path in parentheses. num_steps is reported because
    // dt is present and num_steps is the next field in declaration order.
    EXPECT_EQ(r.error().to_string(), "missing field `num_steps` (key `time`)");
}

}  // namespace
