/*
 * Implements the non-template half of the TOML record reader: the error texts and their positions,
 * the scalar readers, the content checks for enum variants, and the log of keys no record reads.
 * Each error helper returns a ReadError with only a message. with_key_context and with_position
 * then add the key path and the span as the error passes back out through the enclosing tables. An
 * UnknownKeyLog puts itself in a thread-local pointer for its lifetime. While one is open,
 * enter_key and leave_key keep a thread-local path of the value being read, and note_unknown_key
 * records each skipped key once, with a suggestion from suggest_key.
 */
#include "core/record_reader.hpp"

#include <algorithm>
#include <cstdio>

#include "core/number_text.hpp"
#include "core/shown_text.hpp"

namespace tessalume::core {

// Puts a '.' before every part but the first, so {"grid", "dx"} gives "grid.dx" and an empty path
// gives an empty string.
std::string ReadError::key_path_text() const {
    std::string out;
    for (const std::string& k : key_path) {
        if (!out.empty()) out += '.';
        out += k;
    }
    return out;
}

std::string ReadError::to_string() const {
    // With a span the report shows the position instead, so the path is left out; an empty path
    // would add nothing.
    if (span || key_path.empty()) return message;
    return message + " (key `" + key_path_text() + "`)";
}

std::string float_found_text(double v) { return format_as_written(v); }

namespace {

// A string as it appears in a found text: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quote_for_found(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += kShownNul; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string found_text(const toml::node& node) {
    // Arrays and arrays of tables both read as "sequence"; tables, inline tables and every date or
    // time kind fall to "map".
    switch (node.type()) {
        case toml::node_type::boolean: return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::integer: return "integer `" + std::to_string(node.as_integer()->get()) + "`";
        case toml::node_type::floating_point: return "floating point `" + float_found_text(node.as_floating_point()->get()) + "`";
        case toml::node_type::string: return "string " + quote_for_found(node.as_string()->get());
        case toml::node_type::array: return "sequence";
        default: return "map";  // table, inline table, date-time
    }
}

ReadError invalid_type(std::string found, std::string_view expected) {
    return ReadError{"invalid type: " + found + ", expected " + std::string(expected), {}, {}};
}
ReadError invalid_value(std::string found, std::string_view expected) {
    return ReadError{"invalid value: " + found + ", expected " + std::string(expected), {}, {}};
}
ReadError missing_field(std::string_view key) { return ReadError{"missing field `" + std::string(key) + "`", {}, {}}; }
ReadError duplicate_field(std::string_view key) { return ReadError{"duplicate field `" + std::string(key) + "`", {}, {}}; }
ReadError invalid_length(std::size_t position, std::string_view expected) {
    return ReadError{"invalid length " + std::to_string(position) + ", expected " + std::string(expected), {}, {}};
}

// The key goes in front because errors are built innermost first and wrapped on the way out. If
// grid.dx fails, the grid record adds "dx" and the root record adds "grid", giving {"grid", "dx"}.
// A span that is already set is kept, so the innermost position wins.
ReadError with_key_context(ReadError e, const toml::key& key, const toml::node& value) {
    e.key_path.insert(e.key_path.begin(), std::string(key.str()));
    if (!e.span) e.span = span_of(value.source());
    if (!e.span) e.span = span_of(key.source());
    return e;
}

ReadError with_position(ReadError e, const toml::node& node) {
    if (!e.span) e.span = span_of(node.source());
    return e;
}

// The pointers point into `t` and are valid only while `t` lives unchanged.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    out.reserve(t.size());
    for (auto&& [k, v] : t) out.emplace_back(&k, &v);
    auto order = [](const toml::key* k) {
        const auto& b = k->source().begin;
        return b.line == 0 ? std::pair<std::uint64_t, std::uint64_t>{UINT64_MAX, UINT64_MAX}
                           : std::pair<std::uint64_t, std::uint64_t>{b.line, b.column};
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
    return out;
}

bool is_array_of_tables(const toml::array& a) {
    // An empty array is not an array of tables, since it has no element to show how it was
    // written.
    if (a.empty()) return false;
    for (const toml::node& e : a) {
        const toml::table* t = e.as_table();
        if (!t || t->is_inline()) return false;
    }
    return true;
}

ReadResult<double> TomlRead<double>::read(const toml::node& n) {
    if (const auto* f = n.as_floating_point()) return f->get();
    // An integer is accepted for a double field by static_cast, so 3 reads as 3.0.
    if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
    return std::unexpected(invalid_type(found_text(n), kExpectF64));
}

ReadResult<std::uint64_t> TomlRead<std::uint64_t>::read(const toml::node& n) {
    if (const auto* i = n.as_integer()) {
        const std::int64_t v = i->get();
        // A negative integer is the right type but the wrong value, so it gets invalid_value; a
        // float or any other type gets invalid_type below.
        if (v < 0) return std::unexpected(invalid_value(found_text(n), kExpectU64));
        return static_cast<std::uint64_t>(v);
    }
    return std::unexpected(invalid_type(found_text(n), kExpectU64));
}

ReadResult<std::int64_t> TomlRead<std::int64_t>::read(const toml::node& n) {
    if (const auto* i = n.as_integer()) return i->get();
    return std::unexpected(invalid_type(found_text(n), kExpectI64));
}

ReadResult<bool> TomlRead<bool>::read(const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    return std::unexpected(invalid_type(found_text(n), kExpectBool));
}

ReadResult<std::string> TomlRead<std::string>::read(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return std::unexpected(invalid_type(found_text(n), kExpectString));
}

namespace enum_detail {

// An empty table or array passes. A non-empty array is reported as an array only when it is
// written as [[...]] sections. Scalars are named by their kind, and anything left (dates and
// times) falls back to "datetime".
std::optional<ReadError> check_empty_content(const toml::node& content) {
    if (const toml::table* t = content.as_table()) {
        if (t->empty()) return std::nullopt;
        return ReadError{"expected empty table", {}, {}};
    }
    if (const toml::array* a = content.as_array()) {
        if (a->empty()) return std::nullopt;
        return ReadError{is_array_of_tables(*a) ? "expected empty array" : "expected empty table", {}, {}};
    }
    const char* kind = "datetime";
    switch (content.type()) {
        case toml::node_type::string: kind = "string"; break;
        case toml::node_type::integer: kind = "integer"; break;
        case toml::node_type::floating_point: kind = "float"; break;
        case toml::node_type::boolean: kind = "boolean"; break;
        default: break;
    }
    return ReadError{std::string("expected table, found ") + kind, {}, {}};
}

ReadError unit_variant_for_struct() { return invalid_type("unit variant", "struct variant"); }
ReadError wanted_string_or_table() { return ReadError{"wanted string or table", {}, {}}; }
ReadError wanted_one_found_zero() { return ReadError{"wanted exactly 1 element, found 0 elements", {}, {}}; }
ReadError wanted_one_found_more() { return ReadError{"wanted exactly 1 element, more than 1 element", {}, {}}; }

}  // namespace enum_detail

std::string format_read_error(const TomlDocument& doc, const ReadError& e) {
    // Without a span there is no line to excerpt, so the key path stands in for the position.
    if (!e.span) return e.to_string();
    return format_text_report(doc.text, e.message, e.span);
}

// ---------------------------------------------------------------------------------------------
// Keys no record reads

namespace {

// The innermost open log on this thread, and the key path of the value being read, outermost key
// first.
thread_local UnknownKeyLog* t_unknown_log = nullptr;
thread_local std::vector<std::string> t_key_path;

// Edits between a and b: insertions, deletions, substitutions and swaps of two neighbours.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Fills an (n+1)×(m+1) table. The extra swap case makes "nx" against "xn" cost 1 rather than
    // 2: at i = j = 2 the crossed letters match, giving d[0][0] + 1.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

// Lets the free functions below reach the log's private members through the friend declaration.
struct UnknownKeyLogAccess {
    static std::vector<UnknownKey>& keys(UnknownKeyLog& log) { return log.keys_; }
    static auto& noted(UnknownKeyLog& log) { return log.noted_; }
};

UnknownKeyLog::UnknownKeyLog() : previous_(t_unknown_log) {
    t_unknown_log = this;
    // Only the outermost log clears the path; a nested log keeps the path of the read that is
    // already under way.
    if (!previous_) t_key_path.clear();
}

// Restores the enclosing log, so logs on one thread must end in reverse order of creation.
UnknownKeyLog::~UnknownKeyLog() { t_unknown_log = previous_; }

std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string>& candidates) {
    // Up to 4 characters allow 1 edit, 5 to 8 allow 2, and longer keys allow 3. Starting
    // best_distance at limit + 1 rejects anything further away.
    const std::size_t limit = key.size() <= 4 ? 1 : key.size() <= 8 ? 2 : 3;
    std::optional<std::string> best;
    std::size_t best_distance = limit + 1;
    for (const std::string& c : candidates) {
        if (c == key) continue;
        // Each edit changes the length by one at most: no need to compare far longer or shorter texts.
        if ((c.size() > key.size() ? c.size() - key.size() : key.size() - c.size()) > limit) continue;
        const std::size_t d = edit_distance(key, c);
        // The edits must leave at least twice as many characters as they change: one letter of a
        // two-letter key is half of it ("Ly" and "ny" name a length and a point count).
        if (3 * d > std::max(key.size(), c.size())) continue;
        // The strict < keeps the earlier candidate on a tie. "kapa" against "kappa" gives d = 1,
        // and 3 ≤ 5 passes the ratio check.
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

std::optional<std::string> suggest_key(std::string_view key, const std::vector<std::string>& own,
                                       const std::vector<std::string>& nested) {
    for (const std::string& path : nested) {
        // For a path without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // is compared.
        const std::size_t dot = path.rfind('.');
        std::string joined = path;
        std::replace(joined.begin(), joined.end(), '.', '_');
        // Nested matches are tried before close spellings: "output_directory" joins to match
        // "output.directory" and returns at once.
        if (path.substr(dot + 1) == key || joined == key) return path;
    }
    if (auto near = nearest_key(key, own)) return near;
    // Keys under 4 characters get no prefix suggestion. Otherwise the shortest own key that is
    // strictly longer and starts with `key` is chosen.
    if (key.size() < 4) return std::nullopt;
    std::optional<std::string> best;
    for (const std::string& c : own) {
        if (c.size() > key.size() && c.starts_with(key) && (!best || c.size() < best->size())) best = c;
    }
    return best;
}

std::string quoted_text(std::string_view text) {
    std::string out = "'";
    if (text.size() <= kQuotedTextMax) {
        out.append(text);
    } else {
        std::size_t cut = kQuotedTextMax;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
        out.append(text.substr(0, cut));
        out += "...";
    }
    out += '\'';
    return out;
}

std::string describe_unknown_key(const UnknownKey& key) {
    std::string line = "unknown key " + quoted_text(key.path);
    if (key.span) line += ", line " + std::to_string(key.span->begin.line);
    if (key.nearest) line += " (did you mean '" + *key.nearest + "'?)";
    return line;
}

namespace record_detail {

void enter_key(std::string_view key) {
    // With no log open, the path is not kept at all; leave_key below also ignores an empty path,
    // so a stray call cannot underflow.
    if (t_unknown_log) t_key_path.emplace_back(key);
}

void leave_key() {
    if (t_unknown_log && !t_key_path.empty()) t_key_path.pop_back();
}

bool collecting_unknown_keys() { return t_unknown_log != nullptr; }

void note_unknown_key(const toml::key& key, const std::vector<std::string>& fields,
                      const std::vector<std::string>& nested) {
    if (!t_unknown_log) return;
    UnknownKey u;
    // Inside "grid", the key "nxx" gives the path "grid.nxx".
    for (const std::string& k : t_key_path) u.path += k + ".";
    u.path += key.str();
    u.span = span_of(key.source());
    // A key without a span is deduplicated with a default-constructed position.
    const TextPosition at = u.span ? u.span->begin : TextPosition{};
    // A repeat of the same path and position returns here, before suggest_key runs, so a table
    // read twice records its keys once and pays for the suggestion only the first time.
    if (!UnknownKeyLogAccess::noted(*t_unknown_log).emplace(u.path, at.line, at.column).second) return;
    u.nearest = suggest_key(key.str(), fields, nested);
    std::vector<UnknownKey>& keys = UnknownKeyLogAccess::keys(*t_unknown_log);
    keys.push_back(std::move(u));
}

}  // namespace record_detail

}  // namespace tessalume::core
