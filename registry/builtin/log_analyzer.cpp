#include "registry/builtin/log_analyzer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/config_road.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "core/run_control.hpp"
#include "core/user_files.hpp"
#include "registry/builtin/builtin.hpp"

namespace tessalume::builtin {
namespace {

constexpr std::size_t kReadBuffer = 8192;
// The sample field values that the statistics normalise.
constexpr std::uint64_t kSampleValues[] = {100, 250, 50, 300, 150, 75, 200, 125};

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return ::strerror_r(err, buf, sizeof buf);
}

// Closes the descriptor on every path out of `run`.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether [p, end) is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[gnu::always_inline]] inline bool valid_utf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Skip plain ASCII eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += len;
    }
    return true;
}

// The shortest decimal that reads back as `v`, in plain notation; a whole value keeps ".0".
std::string shortest_with_point(double v) {
    std::string text = core::format_shortest(v);
    if (v - v == 0.0 && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Debug rendering of a JSON array: [Number(0.5), Null, ...].
std::string debug_array(const ConfigValue::Array& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        const ConfigValue& v = items[i];
        switch (v.kind()) {
            case ConfigValue::Kind::Null: out += "Null"; break;
            case ConfigValue::Kind::Boolean: out += *v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
            case ConfigValue::Kind::Number:
                out += "Number(";
                if (v.number_kind() == ConfigValue::NumberKind::Unsigned) {
                    out += std::to_string(*v.as_u64());
                } else if (v.number_kind() == ConfigValue::NumberKind::Signed) {
                    out += std::to_string(*v.as_i64());
                } else {
                    out += shortest_with_point(*v.as_f64());
                }
                out += ")";
                break;
            case ConfigValue::Kind::String: out += "String(\"" + *v.as_str() + "\")"; break;
            case ConfigValue::Kind::Array: out += "Array " + debug_array(*v.as_array()); break;
            case ConfigValue::Kind::Object: out += "Object {..}"; break;
        }
    }
    return out + "]";
}

// Where the sequence that ends [p, end) starts when it lacks bytes that a later read may bring (a lead
// byte followed by fewer continuation bytes than it announces); `end` when the text ends whole.
const unsigned char* incomplete_tail(const unsigned char* p, const unsigned char* end) {
    for (const unsigned char* q = end; q > p && end - q < 3;) {
        const unsigned char c = *--q;
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
        const std::ptrdiff_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > end - q ? q : end;
    }
    return end;
}

// The line being read, in the pieces that the reads cut it into. Only the few bytes a check needs
// across a cut are kept (an unfinished UTF-8 sequence, the last four bytes for an "ERROR" that spans
// the cut), so a log of one line of any length is read in the memory of the read buffer.
class LineScan {
public:
    // Takes the next piece of the line; false when the line is no longer valid UTF-8.
    bool add(const char* begin, const char* end, bool line_ends) {
        open_ = open_ || begin != end;
        find_error(begin, end);
        // A sequence cut by the previous read is checked whole, with the bytes of this piece.
        std::string joined;
        if (!unfinished_.empty()) {
            joined = unfinished_ + std::string(begin, end);
            begin = joined.data();
            end = begin + joined.size();
        }
        const auto* b = reinterpret_cast<const unsigned char*>(begin);
        const auto* e = reinterpret_cast<const unsigned char*>(end);
        const unsigned char* whole = line_ends ? e : incomplete_tail(b, e);
        if (!valid_utf8(b, whole)) return false;
        unfinished_.assign(reinterpret_cast<const char*>(whole), reinterpret_cast<const char*>(e));
        return true;
    }
    bool open() const { return open_; }
    bool has_error() const { return error_; }
    void reset() {
        open_ = error_ = false;
        unfinished_.clear();
        last_.clear();
    }

private:
    void find_error(const char* begin, const char* end) {
        const std::string_view piece(begin, static_cast<std::size_t>(end - begin));
        if (!error_ && !last_.empty()) {
            const std::string joined = last_ + std::string(piece.substr(0, 4));
            error_ = joined.find("ERROR") != std::string::npos;
        }
        error_ = error_ || piece.find("ERROR") != std::string_view::npos;
        last_ = piece.size() >= 4 ? std::string(piece.substr(piece.size() - 4)) : (last_ + std::string(piece));
        if (last_.size() > 4) last_.erase(0, last_.size() - 4);
    }

    bool open_ = false;
    bool error_ = false;
    std::string unfinished_;  // a sequence cut by the end of the previous piece
    std::string last_;        // the last four bytes of the line so far
};

struct Counts {
    std::uint64_t total = 0;
    std::uint64_t errors = 0;
    std::uint64_t batches = 0;
};

struct Statistics {
    std::optional<double> error_frequency;
    std::optional<double> error_count_normalized;
    std::optional<ConfigValue::Array> field_values_normalized;
    std::optional<double> errors_per_batch;
};

class Writer {
public:
    explicit Writer(std::FILE* out) : out_(out) {}
    ~Writer() { std::fflush(out_); }
    void line(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), out_);
        std::fputc('\n', out_);
    }
    void batch(const Counts& c) {
        std::fprintf(out_, "Processed batch %llu: %llu lines, %llu errors found\n",
                     static_cast<unsigned long long>(c.batches), static_cast<unsigned long long>(c.total),
                     static_cast<unsigned long long>(c.errors));
    }

private:
    std::FILE* out_;
};

Result<Statistics> compute_statistics(const Counts& c, PropertyRegistry& models, Writer& w) {
    w.line("");
    w.line("Computing statistical metrics...");
    Statistics s;
    s.error_frequency = c.total == 0 ? 0.0 : static_cast<double>(c.errors) / static_cast<double>(c.total);

    if (auto normalize = models.get("normalize")) {
        ConfigValue::Object p;
        p.emplace("value", ConfigValue::unsigned_int(c.errors));
        p.emplace("min", ConfigValue::unsigned_int(0));
        p.emplace("max", ConfigValue::unsigned_int(c.total));
        auto r = normalize->evaluate(ConfigValue(std::move(p)));
        if (!r) return std::unexpected(r.error());
        s.error_count_normalized = r->value.as_f64();
    }

    if (auto prop_normalize = models.get("prop_normalize")) {
        ConfigValue::Array samples;
        for (std::uint64_t v : kSampleValues) samples.push_back(ConfigValue::unsigned_int(v));
        const std::size_t count = samples.size();
        ConfigValue::Object p;
        p.emplace("values", ConfigValue(std::move(samples)));
        auto r = prop_normalize->evaluate(ConfigValue(std::move(p)));
        if (!r) return std::unexpected(r.error());
        if (const ConfigValue::Array* a = r->value.as_array()) s.field_values_normalized = *a;
        if (r->metadata) {
            w.line("  - Normalized " + std::to_string(count) + " numeric field values using prop_normalize");
        }
    }

    s.errors_per_batch = c.batches == 0 ? 0.0 : static_cast<double>(c.errors) / static_cast<double>(c.batches);
    return s;
}

}  // namespace

LogAnalyzerPlugin::LogAnalyzerPlugin() : properties_(std::make_shared<PropertyRegistry>()) {}

Result<> LogAnalyzerPlugin::load_config(const ConfigValue& config) {
    namespace cfg = core::config;
    // Every key is read before any is judged, so that a misspelt key is named even when the entry fails.
    core::ConfigRoad road(config);
    const std::string* path_text = cfg::text_at(config, "log_path");
    const std::uint64_t batch = cfg::count_or(config, "batch_size", 1000);
    const bool statistics = cfg::flag_or(config, "enable_statistics", false);
    road.note_unread_inline_keys();
    if (road.failure()) return make_error(Error::other(*road.failure()));
    if (!path_text) return make_error(Error::other("Missing required configuration field: 'log_path'"));
    if (batch == 0) return make_error(Error::other("batch_size must be greater than 0"));

    log_path_ = *path_text;
    batch_size_ = batch;
    enable_statistics_ = statistics;
    return {};
}

Result<> LogAnalyzerPlugin::run() const {
    // A path with a NUL byte names no file the system can report on.
    struct stat info {};
    if (log_path_.find('\0') != std::string::npos || ::stat(log_path_.c_str(), &info) != 0) {
        return make_error(Error::other("Log file not found: '" + log_path_ + "'"));
    }

    // Only a regular file is read: a FIFO that nobody writes would hold the run before its first line,
    // and a device such as /dev/zero would feed it without end. A log is read a buffer at a time, so its
    // size needs no bound.
    auto opened = core::open_user_file(log_path_, std::nullopt);
    if (!opened) return make_error(Error::other("Failed to open log file '" + log_path_ + "': " + opened.error()));
    FileDescriptor file;
    file.fd = opened->release();
    if (batch_size_ == 0) core::panic("attempt to calculate the remainder with a divisor of zero");

    // Standard output carries JSON lines only in the jsonl output mode: the report goes to standard error there.
    Writer w(out_ == stdout && core::stdout_carries_events() ? stderr : out_);
    w.line("Analyzing log file: " + log_path_);
    w.line("Batch size: " + std::to_string(batch_size_));
    w.line("");

    Counts c;
    const auto count_line = [&](bool error) {
        ++c.total;
        if (error) ++c.errors;
        if (c.total % batch_size_ == 0) {
            ++c.batches;
            w.batch(c);
        }
    };
    const auto invalid_utf8 = [] {
        return make_error(Error::other("Failed to read line: stream did not contain valid UTF-8"));
    };

    std::vector<char> buffer(kReadBuffer);
    LineScan line;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            return make_error(Error::other("Failed to read line: " + errno_text(err)));
        }
        if (n == 0) break;
        // A stop signal ends the reading of a long log as it ends a solver's run.
        if (const int sig = core::stop_signal(); sig != 0) {
            return make_error(Error::other(core::interrupted_line(sig, 0, std::nullopt)));
        }
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (nl && !line.open()) {
                // A whole line within one read, as nearly every line is: checked in place, nothing kept.
                const auto* b = reinterpret_cast<const unsigned char*>(p);
                if (!valid_utf8(b, b + (nl - p))) return invalid_utf8();
                count_line(std::string_view(p, static_cast<std::size_t>(nl - p)).find("ERROR") !=
                           std::string_view::npos);
            } else {
                if (!line.add(p, nl ? nl : end, nl != nullptr)) return invalid_utf8();
                if (!nl) break;
                count_line(line.has_error());
                line.reset();
            }
            p = nl + 1;
        }
    }
    // A last line without a newline counts when it holds anything.
    if (line.open()) {
        if (!line.add(nullptr, nullptr, true)) return invalid_utf8();
        count_line(line.has_error());
    }
    ::close(file.fd);
    file.fd = -1;

    if (c.total == 0 || c.total % batch_size_ != 0) {
        ++c.batches;
        w.batch(c);
    }

    std::optional<Statistics> stats;
    if (enable_statistics_) {
        auto s = compute_statistics(c, *properties_, w);
        if (!s) return std::unexpected(s.error());
        stats = std::move(*s);
    }

    w.line("");
    w.line("=== Log Analysis Results ===");
    w.line("");
    w.line("Log file: " + log_path_);
    w.line("Total lines processed: " + std::to_string(c.total));
    w.line("ERROR lines found: " + std::to_string(c.errors));
    w.line("Batches processed: " + std::to_string(c.batches));
    w.line("");

    if (stats) {
        w.line("=== Statistical Analysis ===");
        w.line("");
        if (stats->error_frequency) {
            w.line("Error frequency: " + core::format_fixed(*stats->error_frequency, 4) + " (errors per line)");
        }
        if (stats->error_count_normalized) {
            w.line("Normalized error count: " + core::format_fixed(*stats->error_count_normalized, 4) + " (range [0, 1])");
        }
        if (stats->field_values_normalized) {
            w.line("Numeric field values (normalized to [0, 1]):");
            w.line("  " + debug_array(*stats->field_values_normalized));
        }
        if (stats->errors_per_batch) {
            w.line("Errors per batch: " + core::format_fixed(*stats->errors_per_batch, 2));
        }
        w.line("");
    } else {
        w.line("Statistical analysis: disabled");
        w.line("Enable with 'enable_statistics: true' in configuration");
        w.line("");
    }
    w.line("=== Analysis Complete ===");
    return {};
}

std::unique_ptr<AppPlugin> create_log_analyzer_plugin() { return std::make_unique<LogAnalyzerPlugin>(); }

}  // namespace tessalume::builtin
