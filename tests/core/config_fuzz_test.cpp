// Truncated and corrupted TOML configurations: every read ends in a value or an error, never a crash.
#include <string>

#include <gtest/gtest.h>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"

namespace tc = tessalume::core;

namespace {

// Params has required grid and time, defaulted output and boundary_condition, and an optional
// threshold, so any text that lacks a complete [grid] or [time] table fails to read into it.
struct Params {
    tc::GridParamsSpacing grid;
    tc::TimeParams time;
    tc::SolidificationOutputParams output;
    tc::BoundaryCondition boundary_condition;
    std::optional<double> threshold;
    static const tc::Record<Params>& toml_record() {
        // The record is built once, on the first call, and the same instance is returned on every
        // later call.
        static const tc::Record<Params> r = tc::Record<Params>("Params")
                                                .required("grid", &Params::grid)
                                                .required("time", &Params::time)
                                                .defaulted("output", &Params::output, tc::default_solidification_output())
                                                .defaulted("boundary_condition", &Params::boundary_condition, tc::BoundaryCondition{})
                                                .optional("threshold", &Params::threshold);
        return r;
    }
};

// kGood fills every field, and its [output] and boundary sections come after [time], so a prefix
// can end after all the required tables.
const std::string kGood =
    "# model\nthreshold = 0.5\n"
    "[grid]\nnx = 64\nny = 64\nnz = 1\ndx = 1.0\ndy = 1.0\ndz = 1.0\n"
    "[time]\ndt = 0.01\nnum_steps = 100\n"
    "[output]\ndirectory = \"out \\u00e9\"\ninterval = 10\n"
    "[boundary_condition.Fixed]\nvalue = 2.0\n";

// Returns true when the text read into a record.
bool read(const std::string& text) {
    // A syntax failure must carry a non-empty message.
    auto doc = tc::parse_toml_text(text, "fuzz.toml");
    if (!doc) {
        EXPECT_FALSE(doc.error().message.empty());
        return false;
    }
    auto r = tc::read_document<Params>(*doc);
    if (!r) {
        // A text that parses but does not fit Params must carry a non-empty error string.
        EXPECT_FALSE(r.error().empty());
    }
    return r.has_value();
}

TEST(ConfigFuzz, TruncatedTexts) {
    ASSERT_TRUE(read(kGood));
    std::size_t failures = 0;
    // The prefixes run from the empty text up to one byte short of the whole, and the test counts
    // how many of them fail to read.
    for (std::size_t n = 0; n < kGood.size(); ++n) failures += read(kGood.substr(0, n)) ? 0 : 1;
    // Every cut before the end of [time] loses a required field or breaks the syntax.
    EXPECT_GE(failures, kGood.find("[output]"));
}

TEST(ConfigFuzz, CorruptedBytes) {
    // The bytes 0x80 and 0xff can never start a UTF-8 sequence, so either one put in place of an
    // ASCII byte makes the text invalid.
    const char replacements[] = {'\0', '"', '\'', '[', ']', '{', '=', '\n', '\\', '.', '-', '\x80', '\xff'};
    for (std::size_t i = 0; i < kGood.size(); ++i) {
        for (char c : replacements) {
            std::string bad = kGood;
            bad[i] = c;
            const bool ok = read(bad);
            // Only the invalid UTF-8 bytes must be refused; any other byte may give either
            // outcome, as long as the read returns.
            if (c == '\x80' || c == '\xff') {
                EXPECT_FALSE(ok) << "invalid UTF-8 at " << i << " was accepted";
            }
        }
    }
}

TEST(ConfigFuzz, DeepNestingIsRefused) {
    // Input nested far deeper than any real configuration must come back as an error.
    EXPECT_FALSE(read("x = " + std::string(100000, '[')));
    EXPECT_FALSE(read("x = " + std::string(100000, '{')));
    EXPECT_FALSE(read(std::string(5000, '[') + "a" + std::string(5000, ']')));
}

}  // namespace
