/*
 * Tests of the log analyzer plugin: its configuration keys and their defaults, and the report it
 * prints for a log. Each test runs in its own temporary directory. `write` puts a log file there,
 * and `analyze` configures a fresh plugin, runs it and captures everything it printed. The tests
 * cover batch counting, matching of ERROR lines and UTF-8 checking. They also cover the statistics
 * section and the failures for an unopenable file, a stop request, and a second run of the same
 * plugin.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_control.hpp"
#include "registry/builtin/builtin.hpp"
#include "registry/builtin/log_analyzer.hpp"

namespace tessalume::builtin {
namespace {

namespace fs = std::filesystem;
using CV = ConfigValue;

// Builds an object-valued ConfigValue from key/value pairs, so each configuration below reads as a
// literal.
CV obj(std::initializer_list<std::pair<const std::string, CV>> kv) { return CV(CV::Object(kv)); }

// The fixture gives each test a fresh directory from mkdtemp and removes it with everything inside
// in TearDown, so tests never see each other's files.
class LogAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tessalume-log-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the writable buffer of
        // `tmpl` is passed; on failure it returns nullptr and the test stops here.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the path is returned and read.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    // Configures a fresh analyzer and runs it, returning the result and everything it printed.
    struct Outcome {
        Result<> result;
        std::string out;
    };
    // Output goes to an open_memstream buffer through set_output; `data` and `size` are only final
    // after fclose, so the copy into `out` comes after it and the buffer is then released with
    // free.
    static Outcome analyze(const std::string& path, std::uint64_t batch, bool statistics) {
        LogAnalyzerPlugin plugin;
        auto loaded = plugin.load_config(obj({{"log_path", CV(path)},
                                              {"batch_size", CV::unsigned_int(batch)},
                                              {"enable_statistics", CV::boolean(statistics)}}));
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(loaded.has_value());
        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* mem = ::open_memstream(&data, &size);
        plugin.set_output(mem);
        Outcome o{plugin.run(), ""};
        std::fclose(mem);
        o.out.assign(data, size);
        std::free(data);
        return o;
    }

    // Builds `n` log lines, where every line whose index is a multiple of `every_error` is an
    // ERROR line; 0 means none. For example, lines(2500, 100) has ERROR at indices 0, 100, ...,
    // 2400, which is 25 errors.
    static std::string lines(std::size_t n, std::size_t every_error = 0) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += (every_error && i % every_error == 0) ? "2024 ERROR disk full\n" : "2024 INFO step done\n";
        }
        return s;
    }

    fs::path dir_;
};

// Table of configurations, each with the expected error text (empty when the load succeeds), the
// resulting batch_size and enable_statistics, and the exact text written to standard error.
TEST_F(LogAnalyzerTest, ConfigurationKeysAndDefaults) {
    struct Case {
        CV config;
        std::string error;  // empty: succeeds
        std::uint64_t batch;
        bool statistics;
        std::string warning = "";  // what standard error receives
    };
    const std::string missing = "Other error: Missing required configuration field: 'log_path'";
    const std::string warn = "[WARN] configuration: ";
    // Wrongly typed batch_size or enable_statistics values only warn and fall back to 1000 or
    // false. Misspelled keys warn with a suggestion. A null or zero batch_size fails. A missing or
    // non-string log_path and a non-object configuration fail with `missing`.
    const std::vector<Case> cases = {
        {obj({{"log_path", CV("a.log")}}), "", 1000, false},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV::integer(7)}, {"enable_statistics", CV::boolean(true)}}),
         "", 7, true},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV::integer(-5)}}), "", 1000, false,
         warn + "'batch_size' is the integer -5, not an integer of at least 0; using the default 1000\n"},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV::real(2.5)}}), "", 1000, false,
         warn + "'batch_size' is the number 2.5, not an integer of at least 0; using the default 1000\n"},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV("10")}}), "", 1000, false,
         warn + "'batch_size' is a string, not a number; using the default 1000\n"},
        {obj({{"log_path", CV("a.log")}, {"enable_statistics", CV("true")}}), "", 1000, false,
         warn + "'enable_statistics' is a string, not a boolean (true or false); using the default false\n"},
        {obj({{"log_path", CV("a.log")}, {"batch_sise", CV::integer(7)}, {"enable_statistcs", CV::boolean(true)}}), "",
         1000, false,
         warn + "unknown key 'batch_sise' (did you mean 'batch_size'?)\n" + warn +
             "unknown key 'enable_statistcs' (did you mean 'enable_statistics'?)\n"},
        {obj({{"log_pth", CV("a.log")}}), missing, 0, false, warn + "unknown key 'log_pth' (did you mean 'log_path'?)\n"},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV()}}), "Other error: batch_size must be finite", 0, false},
        {obj({{"log_path", CV("a.log")}, {"batch_size", CV::integer(0)}}),
         "Other error: batch_size must be greater than 0", 0, false},
        {obj({}), missing, 0, false},
        {obj({{"log_path", CV::integer(5)}}), missing, 0, false, warn + "'log_path' is the integer 5, not a string\n"},
        {CV(CV::Array{CV("a.log")}), missing, 0, false},
        {CV(), missing, 0, false},
    };
    // Each case starts from the configuration old.log/3/true, so a failed load can be checked to
    // have changed nothing.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        LogAnalyzerPlugin plugin;
        // A previous configuration that a failed call must leave in place.
        ASSERT_TRUE(plugin.load_config(obj({{"log_path", CV("old.log")}, {"batch_size", CV::integer(3)},
                                            {"enable_statistics", CV::boolean(true)}}))
                        .has_value());
        testing::internal::CaptureStderr();
        auto r = plugin.load_config(cases[i].config);
        // Warnings are compared as the whole captured text, so their order (two unknown keys in
        // the order given) matters.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), cases[i].warning);
        if (cases[i].error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(plugin.log_path(), "a.log");
            EXPECT_EQ(plugin.batch_size(), cases[i].batch);
            EXPECT_EQ(plugin.enable_statistics(), cases[i].statistics);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), cases[i].error);
            EXPECT_EQ(plugin.log_path(), "old.log");
            EXPECT_EQ(plugin.batch_size(), 3u);
            EXPECT_TRUE(plugin.enable_statistics());
        }
    }
}

// A plugin made by the factory, before any configuration, has the name, category, description and
// default values checked here.
TEST_F(LogAnalyzerTest, IdentityAndDefaults) {
    auto plugin = create_log_analyzer_plugin();
    EXPECT_EQ(plugin->name(), "log_analyzer");
    EXPECT_EQ(plugin->category(), PluginCategory::Utility);
    EXPECT_EQ(plugin->description(), "Analyzes log files and generates statistics");
    auto& la = dynamic_cast<LogAnalyzerPlugin&>(*plugin);
    EXPECT_EQ(la.log_path(), "app.log");
    EXPECT_EQ(la.batch_size(), 1000u);
    EXPECT_FALSE(la.enable_statistics());
    ASSERT_NE(la.properties(), nullptr);
    // The properties collection exists but is empty until a run with statistics fills it.
    EXPECT_EQ(la.properties()->size(), 0u);
}

// Batch lines report running totals, not per-batch counts. With 2500 lines, batch size 1000 and an
// error every 100th line, the batches read 1000/10, 2000/20 and then 2500/25, so the partial last
// batch still counts as a batch.
TEST_F(LogAnalyzerTest, FullReportWithPartialLastBatch) {
    const std::string path = write("app.log", lines(2500, 100));
    auto o = analyze(path, 1000, false);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().to_string();
    EXPECT_EQ(o.out,
              "Analyzing log file: " + path + "\n"
              "Batch size: 1000\n"
              "\n"
              "Processed batch 1: 1000 lines, 10 errors found\n"
              "Processed batch 2: 2000 lines, 20 errors found\n"
              "Processed batch 3: 2500 lines, 25 errors found\n"
              "\n"
              "=== Log Analysis Results ===\n"
              "\n"
              "Log file: " + path + "\n"
              "Total lines processed: 2500\n"
              "ERROR lines found: 25\n"
              "Batches processed: 3\n"
              "\n"
              "Statistical analysis: disabled\n"
              "Enable with 'enable_statistics: true' in configuration\n"
              "\n"
              "=== Analysis Complete ===\n");
}

// 2000 lines at batch size 1000 end exactly on a batch boundary, so only 2 batches are reported.
TEST_F(LogAnalyzerTest, ExactMultipleOfBatchAddsNoExtraBatch) {
    auto o = analyze(write("a.log", lines(2000)), 1000, false);
    ASSERT_TRUE(o.result.has_value());
    EXPECT_NE(o.out.find("Processed batch 2: 2000 lines, 0 errors found\n"), std::string::npos);
    EXPECT_EQ(o.out.find("Processed batch 3"), std::string::npos);
    EXPECT_NE(o.out.find("Batches processed: 2\n"), std::string::npos);
}

TEST_F(LogAnalyzerTest, LineSplittingAndErrorMatching) {
    // Counted: a longer word, twice on one line, CRLF endings, a last line without a newline.
    // Not counted: lower case, split by a line break.
    const std::string log =
        "plain error in lower case\r\n"
        "xERRORx inside a word\r\n"
        "ERROR and ERROR again\n"
        "ERR\nOR split\n"
        "\n"
        "\r\n"
        "Error mixed case\n"
        "last ERROR without newline";
    auto o = analyze(write("a.log", log), 3, false);
    ASSERT_TRUE(o.result.has_value());
    EXPECT_NE(o.out.find("Processed batch 1: 3 lines, 2 errors found\n"
                         "Processed batch 2: 6 lines, 2 errors found\n"
                         "Processed batch 3: 9 lines, 3 errors found\n"
                         "\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("Total lines processed: 9\nERROR lines found: 3\nBatches processed: 3\n"), std::string::npos);
}

TEST_F(LogAnalyzerTest, LinesAcrossReadBoundaries) {
    // Lines longer than the read buffer, with "ERROR" and a multi-byte character straddling
    // the 8192-byte boundaries.
    std::string log(8190, 'a');
    log += "ERROR";                   // bytes 8190..8194
    log += std::string(8000, 'b');
    log += "\n";
    // 16384 - 16196 - 1 = 187 'c' characters put the euro sign's first byte at offset 16383, so
    // its three bytes straddle offset 16384.
    log += std::string(16384 - log.size() - 1, 'c');
    log += "\xE2\x82\xAC";            // euro sign across offset 16384
    log += "\n";
    log += std::string(30000, 'd') + "ERR";
    log += "OR\n";
    auto o = analyze(write("a.log", log), 1000, false);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().to_string();
    EXPECT_NE(o.out.find("Total lines processed: 3\nERROR lines found: 2\n"), std::string::npos) << o.out;
}

// One batch of 1000 lines with an error every 4th line gives 250 errors, so an error frequency of
// 0.25 and 250 errors per batch.
TEST_F(LogAnalyzerTest, StatisticsReport) {
    auto o = analyze(write("a.log", lines(1000, 4)), 1000, true);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().to_string();
    const std::string expected_tail =
        "Processed batch 1: 1000 lines, 250 errors found\n"
        "\n"
        "Computing statistical metrics...\n"
        "  - Normalized 8 numeric field values using prop_normalize\n"
        "\n"
        "=== Log Analysis Results ===\n"
        "\n"
        "Log file: " + (dir_ / "a.log").string() + "\n"
        "Total lines processed: 1000\n"
        "ERROR lines found: 250\n"
        "Batches processed: 1\n"
        "\n"
        "=== Statistical Analysis ===\n"
        "\n"
        "Error frequency: 0.2500 (errors per line)\n"
        "Normalized error count: 0.2500 (range [0, 1])\n"
        "Numeric field values (normalized to [0, 1]):\n"
        "  [Number(0.20000000298023224), Number(0.800000011920929), Number(0.0), Number(1.0), "
        "Number(0.4000000059604645), Number(0.10000000149011612), Number(0.6000000238418579), "
        "Number(0.30000001192092896)]\n"
        "Errors per batch: 250.00\n"
        "\n"
        "=== Analysis Complete ===\n";
    ASSERT_GE(o.out.size(), expected_tail.size());
    // Only the tail is compared, because the output before it holds the header with the temporary
    // path.
    EXPECT_EQ(o.out.substr(o.out.size() - expected_tail.size()), expected_tail);
}

// 3 lines at batch size 2 make 2 batches. The ratios are printed to four decimals for per-line
// frequency (1/3 as 0.3333) and two decimals for errors per batch (1/2 as 0.50).
TEST_F(LogAnalyzerTest, StatisticsRoundingOfRatios) {
    // 3 lines, 1 error, batch 2: frequency 1/3, errors per batch 1/2.
    auto o = analyze(write("a.log", "ERROR\nok\nok\n"), 2, true);
    ASSERT_TRUE(o.result.has_value());
    EXPECT_NE(o.out.find("Error frequency: 0.3333 (errors per line)\n"
                         "Normalized error count: 0.3333 (range [0, 1])\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("Errors per batch: 0.50\n"), std::string::npos);
}

// An empty file still reports one batch of 0 lines. With statistics on, the run fails right after
// "Computing statistical metrics..." with the min/max error, and no results section follows.
TEST_F(LogAnalyzerTest, EmptyFile) {
    const std::string path = write("empty.log", "");
    auto off = analyze(path, 1000, false);
    ASSERT_TRUE(off.result.has_value());
    EXPECT_NE(off.out.find("\n\nProcessed batch 1: 0 lines, 0 errors found\n"), std::string::npos);
    EXPECT_NE(off.out.find("Total lines processed: 0\nERROR lines found: 0\nBatches processed: 1\n"),
              std::string::npos);

    auto on = analyze(path, 1000, true);
    ASSERT_FALSE(on.result.has_value());
    EXPECT_EQ(on.result.error().to_string(), "Other error: max must be greater than min");
    const std::string tail = "Processed batch 1: 0 lines, 0 errors found\n\nComputing statistical metrics...\n";
    ASSERT_GE(on.out.size(), tail.size());
    EXPECT_EQ(on.out.substr(on.out.size() - tail.size()), tail);
}

// A missing path, a directory and a path containing a NUL byte all fail before anything is
// printed; the error text carries the path and, for the directory, the system's reason.
TEST_F(LogAnalyzerTest, FileThatCannotBeAnalyzed) {
    const std::string missing = (dir_ / "missing.log").string();
    auto o = analyze(missing, 10, false);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().to_string(), "Other error: Log file not found: '" + missing + "'");
    EXPECT_EQ(o.out, "");

    const std::string d = (dir_ / "logs").string();
    fs::create_directory(d);
    o = analyze(d, 10, false);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().to_string(), "Other error: Failed to open log file '" + d + "': Is a directory");
    EXPECT_EQ(o.out, "");

    // A path with a NUL byte cannot name a file.
    o = analyze(std::string("a.log\0b", 7), 10, false);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_NE(o.result.error().to_string().find("Log file not found"), std::string::npos);
}

TEST_F(LogAnalyzerTest, OpenFailureCarriesTheSystemText) {
    // A socket has metadata but cannot be opened as a file (also not by root): it is named as what it is
    // not, like a FIFO or a device, rather than by the open call's "No such device or address".
    const std::string path = (dir_ / "log.sock").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence the strict comparison and the
    // copy of size() + 1 bytes.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file at `path`, giving the analyzer an existing entry that is not a
    // regular file.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto o = analyze(path, 10, false);
    ::close(sock);
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().to_string(),
              "Other error: Failed to open log file '" + path + "': Not a regular file");
    EXPECT_EQ(o.out, "");
}

// The stop request is set before the run and cleared right after, so the stop state does not carry
// into later tests. The run must fail with the signal named and print no results section.
TEST_F(LogAnalyzerTest, AStopSignalEndsTheReading) {
    // A long log is read a buffer at a time; a stop request ends the reading at the next buffer, as it
    // ends a solver's run at its next step.
    const fs::path path = dir_ / "long.log";
    {
        std::ofstream f(path);
        // 20000 lines are enough to need many reads of the buffer, so the stop check is reached
        // before the end of the file.
        for (int i = 0; i < 20000; ++i) f << "line " << i << " ERROR\n";
    }
    tessalume::core::request_stop(SIGTERM);
    auto o = analyze(path.string(), 10, false);
    tessalume::core::reset_stop_request();
    ASSERT_FALSE(o.result.has_value());
    EXPECT_NE(o.result.error().to_string().find("Interrupted by SIGTERM"), std::string::npos)
        << o.result.error().to_string();
    EXPECT_EQ(o.out.find("=== Log Analysis Results ==="), std::string::npos);
}

// The table lists well-formed multi-byte characters, the highest code point, and malformed
// sequences. The malformed ones are a stray continuation byte, overlong forms, a surrogate, a code
// point above U+10FFFF, a sequence cut by the newline and a Latin-1 byte.
TEST_F(LogAnalyzerTest, InvalidUtf8StopsTheRun) {
    struct Case {
        const char* what;
        std::string line;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"two, three and four byte characters", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"sequence cut by the line end", "ok \xE2\x82", false},
        {"Latin-1 byte", "caf\xE9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Batch size 1: the first two lines print their batch lines before the third fails.
        auto o = analyze(write("u.log", "one\ntwo\n" + c.line + "\nfour\n"), 1, false);
        if (c.valid) {
            EXPECT_TRUE(o.result.has_value());
            continue;
        }
        ASSERT_FALSE(o.result.has_value());
        EXPECT_EQ(o.result.error().to_string(), "Other error: Failed to read line: stream did not contain valid UTF-8");
        const std::string tail = "Processed batch 1: 1 lines, 0 errors found\nProcessed batch 2: 2 lines, 0 errors found\n";
        ASSERT_GE(o.out.size(), tail.size());
        EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    }
}

// Two runs of one configured plugin must both succeed. The properties collection keeps 2 entries,
// and the "normalize" entry is the same object after the second run as after the first.
TEST_F(LogAnalyzerTest, RunningTwiceReadsAgainAndReusesModels) {
    LogAnalyzerPlugin plugin;
    ASSERT_TRUE(plugin.load_config(obj({{"log_path", CV(write("a.log", "ERROR\n"))},
                                        {"enable_statistics", CV::boolean(true)}}))
                    .has_value());
    // The report text is not checked here, so it is written to /dev/null.
    std::FILE* sink = std::fopen("/dev/null", "w");
    plugin.set_output(sink);
    ASSERT_TRUE(plugin.run().has_value());
    const auto normalize = plugin.properties()->get("normalize");
    EXPECT_EQ(plugin.properties()->size(), 2u);
    ASSERT_TRUE(plugin.run().has_value());
    EXPECT_EQ(plugin.properties()->get("normalize").get(), normalize.get());
    EXPECT_EQ(plugin.properties()->size(), 2u);
    std::fclose(sink);
}

}  // namespace
}  // namespace tessalume::builtin
