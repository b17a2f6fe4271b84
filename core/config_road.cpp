/*
 * Follows the reading of one configuration entry through thread-local state, so the getters and
 * the road can report keys and values that would otherwise pass unnoticed. A ConfigEntryScope
 * names the entry. A ConfigRoad maps each table to its dotted path, records every key the getters
 * look up through value_at, and gathers warning lines, the first non-finite failure and wrong-kind
 * notes. When the road is flushed, these lines are written. Both classes stack: each constructor
 * saves the previous thread-local pointer and its destructor restores it, so they must be
 * destroyed in reverse order on the thread that made them.
 */
#include "core/config_road.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/shown_text.hpp"

namespace tessalume::core {

namespace {

// An empty name means no scope is open, and current_config_entry then falls back to
// "configuration".
thread_local std::string t_entry_name;
// The innermost open scope, or null; each scope links to the one it hides through outer_.
thread_local ConfigEntryScope* t_entry_scope = nullptr;

}  // namespace

// Friend accessor that lets the free functions in namespace config reach the scope's private lists
// without making them public.
struct EntryScopeAccess {
    static std::vector<std::string>& written_once(ConfigEntryScope& s) { return s.written_once_; }
    static std::optional<WarnedTimeStep>& warned_time_step(ConfigEntryScope& s) { return s.warned_time_step_; }
};

// Saves the enclosing name and scope before installing this one, which pushes it onto the thread's
// stack.
ConfigEntryScope::ConfigEntryScope(std::string entry_name) : previous_(std::move(t_entry_name)), outer_(t_entry_scope) {
    t_entry_name = std::move(entry_name);
    t_entry_scope = this;
}

// Pops the scope; if scopes were destroyed out of order, t_entry_scope would be left pointing at a
// destroyed scope.
ConfigEntryScope::~ConfigEntryScope() {
    t_entry_name = std::move(previous_);
    t_entry_scope = outer_;
}

// Compares with a linear, exact-text search over the messages already written in this scope, so
// two messages that differ only in a number are both written.
void config::warn_once_per_entry(std::string_view target, std::string message) {
    if (t_entry_scope) {
        std::vector<std::string>& written = EntryScopeAccess::written_once(*t_entry_scope);
        if (std::find(written.begin(), written.end(), message) != written.end()) return;
        written.push_back(message);
    }
    log_message(LogLevel::Warn, target, std::nullopt, std::move(message));
}

// Keeps only the largest excess, and a tie keeps the earlier one: with 1.5 kept, a new 1.5 is
// dropped and a new 2.0 replaces it.
void config::note_warned_time_step(WarnedTimeStep warned) {
    if (!t_entry_scope) return;
    std::optional<WarnedTimeStep>& kept = EntryScopeAccess::warned_time_step(*t_entry_scope);
    if (!kept || warned.excess > kept->excess) kept = std::move(warned);
}

std::string current_config_entry() { return t_entry_name.empty() ? std::string("configuration") : t_entry_name; }

// An empty or absolute path is shown as given; if std::filesystem::absolute fails, the bracketed
// form is silently left out.
std::string describe_path(const std::filesystem::path& path) {
    std::string out = path.string();
    if (!path.is_absolute() && !path.empty()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (!ec) out += " (" + absolute.lexically_normal().string() + ")";
    }
    return with_nul_shown(out);
}

// ---------------------------------------------------------------------------------------------
// What a road notes while it reads

struct ConfigRoad::State {
    const ConfigValue* root = nullptr;
    // Only tables get entries, arrays do not; a table inside an array gets a path such as
    // "layers[0]".
    std::map<const ConfigValue*, std::string> paths;                // table -> its key path ("" at the root)
    // A key is appended on every lookup, so a key asked for twice appears twice.
    std::map<const ConfigValue*, std::vector<std::string>> asked;  // table -> the keys looked up in it
    std::vector<std::string> lines;                                 // warning texts, in order
    // Holds only the first non-finite number, so the reported failure names the earliest key read.
    std::optional<std::string> failure;
    // Set by config_file() and read by config_file_of_another_kind.
    std::optional<std::string> config_file_kind;  // the line of a config_file that is no text
    // Keys read without a default whose value was of the wrong kind: the key path and its line.
    std::vector<std::pair<std::string, std::string>> wrong_kind;
};

namespace {

// Null when no road is open: the getters still work but record nothing, and note_line drops its
// line.
thread_local ConfigRoad::State* t_road = nullptr;

// For example, the root gets "", its key grid gets "grid", and key x of the first table in array
// layers gets "layers[0].x".
void map_paths(ConfigRoad::State& s, const ConfigValue& v, const std::string& path) {
    if (const ConfigValue::Object* o = v.as_object()) {
        s.paths.emplace(&v, path);
        for (const auto& [k, child] : *o) map_paths(s, child, path.empty() ? k : path + "." + k);
    } else if (const ConfigValue::Array* a = v.as_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) map_paths(s, (*a)[i], path + "[" + std::to_string(i) + "]");
    }
}

// Prefixes the table's path when there is one: key nx in the table at "grid" gives "grid.nx",
// while the root, a null obj or an unmapped table gives the bare key.
std::string key_path(const ConfigValue* obj, std::string_view key) {
    std::string out;
    if (t_road) {
        auto it = t_road->paths.find(obj);
        if (it != t_road->paths.end() && !it->second.empty()) out = it->second + ".";
    }
    out.append(key);
    return out;
}

// "a string", "a table", ... as a value of the wrong kind is named in its warning.
std::string kind_text(const ConfigValue& v) {
    // Null stands for nan or inf, which reach this code as null, hence "not a finite number".
    switch (v.kind()) {
        case ConfigValue::Kind::Null: return "not a finite number";
        case ConfigValue::Kind::Boolean: return "a boolean";
        case ConfigValue::Kind::String: return "a string";
        case ConfigValue::Kind::Array: return "an array";
        case ConfigValue::Kind::Object: return "a table";
        case ConfigValue::Kind::Number: break;
    }
    // Unsigned is tried first so that non-negative integers print as such; a negative one such as
    // -3 falls through to the signed branch.
    if (auto u = v.as_u64()) return "the integer " + std::to_string(*u);
    if (auto i = v.as_i64()) return "the integer " + std::to_string(*i);
    // As written, so that 3000.5 does not read as the integer it is not.
    return "the number " + format_as_written(*v.as_f64());
}

// Unlike note_warning, this drops the line when no road is open.
void note_line(std::string line) {
    if (t_road) t_road->lines.push_back(std::move(line));
}

}  // namespace

// With a road open, the line is gathered and written when the road flushes; without one it is
// logged at once, prefixed with the entry name.
void config::note_warning(std::string line) {
    if (t_road) {
        t_road->lines.push_back(std::move(line));
        return;
    }
    const std::string entry = current_config_entry();
    log_message(LogLevel::Warn, entry, std::nullopt, entry + ": " + line);
}

namespace {

// A value of the wrong kind: "'{key}' is a string, not a number", with "; using the default {d}"
// when a default stands in.
void note_wrong_kind(const ConfigValue* obj, std::string_view key, const ConfigValue& v, std::string_view wanted,
                     const std::optional<std::string>& fallback) {
    // With a fallback the read continues with the default, so the line is only a warning. Without
    // one, the key is required, and the pair is also stored so wrong_kind_behind can put this line
    // in place of a later "Missing" failure.
    std::string line = "'";
    line += key_path(obj, key);
    line += "' is ";
    line += kind_text(v);
    line += ", not ";
    line += wanted;
    if (fallback) {
        line += "; using the default " + *fallback;
    } else if (t_road) {
        t_road->wrong_kind.emplace_back(key_path(obj, key), line);
    }
    note_line(std::move(line));
}

// A null where a number is wanted is a non-finite number of the file it came from.
bool refuse_non_finite(const ConfigValue* obj, std::string_view key, const ConfigValue& v) {
    // Returns true for null so the caller skips the wrong-kind warning; only the first failure on
    // the road is kept.
    if (!v.is_null()) return false;
    if (t_road && !t_road->failure) t_road->failure = key_path(obj, key) + " must be finite";
    return true;
}

// Text defaults appear quoted in warnings: the fallback output is shown as "output".
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

}  // namespace

namespace config {

const ConfigValue* value_at(const ConfigValue* obj, std::string_view key) {
    // A non-table obj gives null without recording anything.
    if (!obj || !obj->as_object()) return nullptr;
    // The lookup is recorded even when the key is absent; note_slips_of_missing_keys relies on
    // this to find required keys that are missing.
    if (t_road) t_road->asked[obj].emplace_back(key);
    return obj->get(key);
}

const ConfigValue* value_at(const ConfigValue& obj, std::string_view key) { return value_at(&obj, key); }

namespace {

// `wanted` names the integers the key takes ("an integer of at least 0").
std::optional<std::uint64_t> count_with(const ConfigValue* obj, std::string_view key,
                                        const std::optional<std::string>& fallback,
                                        std::string_view wanted = "an integer of at least 0") {
    const ConfigValue* v = value_at(obj, key);
    if (!v) return std::nullopt;
    if (auto u = v->as_u64()) return u;
    // wanted names only numbers of the wrong range or form: -3 gives "'grid.nx' is the integer -3,
    // not an integer of at least 0", while a string is "not a number".
    if (!refuse_non_finite(obj, key, *v)) note_wrong_kind(obj, key, *v, v->is_number() ? wanted : "a number", fallback);
    return std::nullopt;
}

std::optional<std::int64_t> integer_with(const ConfigValue* obj, std::string_view key,
                                         const std::optional<std::string>& fallback) {
    const ConfigValue* v = value_at(obj, key);
    if (!v) return std::nullopt;
    if (auto i = v->as_i64()) return i;
    // A fraction such as 1.5 does not convert and is reported as not a 64-bit integer.
    if (!refuse_non_finite(obj, key, *v)) note_wrong_kind(obj, key, *v, v->is_number() ? "a 64-bit integer" : "a number", fallback);
    return std::nullopt;
}

std::optional<double> number_with(const ConfigValue* obj, std::string_view key, const std::optional<std::string>& fallback) {
    const ConfigValue* v = value_at(obj, key);
    if (!v) return std::nullopt;
    // Every number converts, so only null and other kinds reach the checks below.
    if (auto d = v->as_f64()) return d;
    if (!refuse_non_finite(obj, key, *v)) note_wrong_kind(obj, key, *v, "a number", fallback);
    return std::nullopt;
}

const std::string* text_with(const ConfigValue* obj, std::string_view key, const std::optional<std::string>& fallback) {
    const ConfigValue* v = value_at(obj, key);
    if (!v) return nullptr;
    if (const std::string* s = v->as_str()) return s;
    // Null gets no finiteness check here: it is reported as "is not a finite number, not a
    // string".
    note_wrong_kind(obj, key, *v, "a string", fallback);
    return nullptr;
}

std::optional<bool> flag_with(const ConfigValue* obj, std::string_view key, const std::optional<std::string>& fallback) {
    const ConfigValue* v = value_at(obj, key);
    if (!v) return std::nullopt;
    if (auto b = v->as_bool()) return b;
    note_wrong_kind(obj, key, *v, "a boolean (true or false)", fallback);
    return std::nullopt;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// These getters pass no fallback, so a value of the wrong kind is also kept for wrong_kind_behind.
std::optional<std::uint64_t> count_at(const ConfigValue* obj, std::string_view key) { return count_with(obj, key, std::nullopt); }
std::optional<std::uint64_t> size_at(const ConfigValue* obj, std::string_view key) {
    // Differs from count_at only in the words of its warning; a value of 0 is still returned.
    return count_with(obj, key, std::nullopt, "an integer of at least 1");
}
std::optional<std::int64_t> integer_at(const ConfigValue* obj, std::string_view key) { return integer_with(obj, key, std::nullopt); }
std::optional<double> number_at(const ConfigValue* obj, std::string_view key) { return number_with(obj, key, std::nullopt); }
const std::string* text_at(const ConfigValue* obj, std::string_view key) { return text_with(obj, key, std::nullopt); }
std::optional<bool> flag_at(const ConfigValue* obj, std::string_view key) { return flag_with(obj, key, std::nullopt); }

std::uint64_t count_or(const ConfigValue* obj, std::string_view key, std::uint64_t fallback) {
    // The fallback is shown in decimal, so the warning reads "; using the default 10000".
    return count_with(obj, key, std::to_string(fallback)).value_or(fallback);
}
std::int64_t integer_or(const ConfigValue* obj, std::string_view key, std::int64_t fallback) {
    return integer_with(obj, key, std::to_string(fallback)).value_or(fallback);
}
double number_or(const ConfigValue* obj, std::string_view key, double fallback) {
    // The fallback is shown through format_readable, which suits ordinary finite defaults.
    return number_with(obj, key, format_readable(fallback)).value_or(fallback);
}
double number_or(const ConfigValue* obj, std::string_view key, double fallback, std::string_view fallback_text) {
    // fallback_text is used only in the warning; the returned value is still fallback, for example
    // NaN.
    return number_with(obj, key, std::string(fallback_text)).value_or(fallback);
}
std::string text_or(const ConfigValue* obj, std::string_view key, std::string fallback) {
    // quote_text is evaluated before fallback may be moved out, so the warning still sees the
    // text.
    const std::string* s = text_with(obj, key, quote_text(fallback));
    return s ? *s : std::move(fallback);
}
bool flag_or(const ConfigValue* obj, std::string_view key, bool fallback) {
    return flag_with(obj, key, std::string(bool_text(fallback))).value_or(fallback);
}

// The current value of target acts as the default, so a struct's member initialisers become the
// inline defaults.
void assign(const ConfigValue& obj, std::string_view key, double& target) { target = number_or(&obj, key, target); }
void assign(const ConfigValue& obj, std::string_view key, std::uint64_t& target) { target = count_or(&obj, key, target); }
void assign(const ConfigValue& obj, std::string_view key, std::int64_t& target) { target = integer_or(&obj, key, target); }
void assign(const ConfigValue& obj, std::string_view key, bool& target) { target = flag_or(&obj, key, target); }
void assign(const ConfigValue& obj, std::string_view key, std::string& target) {
    // target is written only when a string is found; otherwise it keeps its value.
    if (const std::string* s = text_with(&obj, key, quote_text(target))) target = *s;
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z are folded, and other bytes pass through unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The name `value` most likely meant, letter case aside: one that differs from it in case only, else
// the nearest by the rules of nearest_key.
std::optional<std::string_view> nearest_choice(std::string_view value, std::span<const std::string_view> names) {
    const std::string lowered = ascii_lower(value);
    std::vector<std::string> lowered_names;
    for (std::string_view n : names) {
        lowered_names.push_back(ascii_lower(n));
        // A match that ignores case returns the caller's spelling; an exact match would already
        // have been accepted by the callers.
        if (lowered_names.back() == lowered) return n;
    }
    // For example, 'Parabolc' lowers to 'parabolc'; nearest_key finds 'parabolic', and the loop
    // below maps it back to 'Parabolic'.
    const std::optional<std::string> near = nearest_key(lowered, lowered_names);
    if (!near) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // If two names differ only in case, the first one wins.
        if (lowered_names[i] == *near) return names[i];
    }
    return std::nullopt;
}

}  // namespace

void note_unknown_choice(const ConfigValue* obj, std::string_view key, std::string_view value,
                         std::span<const std::string_view> names, std::string_view fallback) {
    std::string line = quoted_text(value) + " is not a known " + key_path(obj, key) + " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) line += ", ";
        line += names[i];
    }
    line += "); using ";
    line += fallback;
    if (auto near = nearest_choice(value, names)) {
        line += "; did you mean '";
        line += *near;
        line += "'?";
    }
    // Goes through note_warning, so without an open road the line is logged at once.
    note_warning(std::move(line));
}

std::optional<std::string> refuse_zero_interval(const ConfigValue& config, std::uint64_t num_steps,
                                                std::initializer_list<IntervalKey> keys) {
    // A run of zero steps never counts an interval, so every interval is accepted.
    if (num_steps == 0) return std::nullopt;
    for (const IntervalKey& k : keys) {
        // Skips intervals the run does not use and those that are not 0, so only the first used 0
        // is refused.
        if (!k.used || k.value != 0) continue;
        const std::string_view key = spelled_key(config, k.file_key, k.inline_key);
        std::string text = std::string(key) + " must be at least 1, got 0";
        // Absence can be seen only among inline keys. The value_at call here also records the key
        // as asked, so it will not be reported as unknown.
        if (!k.absent.empty() && key == k.inline_key && !value_at(config, key)) text += " (" + k.absent + ")";
        return text + ": it counts the steps from one " + std::string(k.between) + " to the next";
    }
    return std::nullopt;
}

std::string_view spelled_key(const ConfigValue& config, std::string_view file_key, std::string_view inline_key) {
    // Reads config_file directly, not through value_at, so the lookup is not recorded; a
    // config_file that is not a string counts as the inline road.
    const ConfigValue* file = config.get("config_file");
    return file && file->as_str() ? file_key : inline_key;
}

bool check_choice(std::string_view key, std::string_view value, std::initializer_list<std::string_view> names,
                  std::string_view fallback) {
    if (std::find(names.begin(), names.end(), value) != names.end()) return true;
    // A null obj leaves key exactly as given in the message.
    note_unknown_choice(nullptr, key, value, std::span(names.begin(), names.size()), fallback);
    return false;
}

std::size_t choice_at(const ConfigValue* obj, std::string_view key, std::initializer_list<std::string_view> names,
                      std::size_t fallback) {
    // Precondition: fallback must be a valid index into names. For example, with names {"a","b"}
    // and fallback 1, an absent key returns 1, and the text "c" warns "using b" and returns 1.
    const std::string* s = text_with(obj, key, std::string(names.begin()[fallback]));
    if (!s) return fallback;
    const auto found = std::find(names.begin(), names.end(), *s);
    if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
    note_unknown_choice(obj, key, *s, std::span(names.begin(), names.size()), names.begin()[fallback]);
    return fallback;
}

bool non_empty_table(const ConfigValue* v) {
    // Reads v directly, so this check does not count as asking for any key.
    const ConfigValue::Object* o = v ? v->as_object() : nullptr;
    return o && !o->empty();
}

}  // namespace config

// ---------------------------------------------------------------------------------------------
// The road

ConfigRoad::ConfigRoad(const ConfigValue& config) : state_(new State), previous_(t_road) {
    // Paths are mapped before the road is installed, so every lookup made under it can find its
    // table's path.
    state_->root = &config;
    map_paths(*state_, config, "");
    t_road = state_;
}

ConfigRoad::~ConfigRoad() {
    // Flushes before restoring, while the entry scope that names the lines is presumably still
    // open; state_ is owned here, and copying is deleted.
    flush();
    t_road = previous_;
    delete state_;
}

const std::string* ConfigRoad::config_file() const {
    // Looked up through value_at, so config_file always counts as read. The method is const but
    // still records a wrong kind through state_.
    const ConfigValue* v = config::value_at(state_->root, "config_file");
    if (!v) return nullptr;
    if (const std::string* s = v->as_str()) return s;
    // The entry's own keys are read instead: said, so that what follows does not leave config_file unnamed.
    state_->config_file_kind = "'config_file' is " + kind_text(*v) + ", not a string (the path of a TOML file)";
    return nullptr;
}

std::optional<std::string> ConfigRoad::config_file_of_another_kind(std::string_view failure) {
    if (!state_->config_file_kind) return std::nullopt;
    std::string text = *state_->config_file_kind + ", so the entry's own keys are read";
    if (failure.empty()) {
        // With no failure, the note becomes the first warning line, so it comes before the
        // unknown-key lines that follow from it.
        state_->lines.insert(state_->lines.begin(), std::move(text));
        return std::nullopt;
    }
    text += ": ";
    text.append(failure);
    return text;
}

void ConfigRoad::note_file_keys(const std::filesystem::path& path, const std::vector<UnknownKey>& keys) {
    for (const UnknownKey& k : keys) {
        // A file may hold the framework's entries too, the entry naming the file it sits in.
        if (k.path == "app_plugin") continue;
        state_->lines.push_back(path.string() + ": " + describe_unknown_key(k));
    }
    // Keys beside config_file in the entry itself are read by nobody either.
    note_unread_inline_keys();
}

namespace {

// The keys looked up in the tables below `table`, as dotted paths from it ("grid.Ly").
std::vector<std::string> asked_below(const ConfigRoad::State& s, const ConfigValue& table) {
    // For example, from the table "physics", keys asked in "physics.grid" come back as "grid.Ly";
    // from the root, with an empty prefix, every other mapped table is included.
    std::vector<std::string> paths;
    const auto own = s.paths.find(&table);
    if (own == s.paths.end()) return paths;
    const std::string prefix = own->second.empty() ? std::string() : own->second + ".";
    for (const auto& [sub, keys] : s.asked) {
        const auto path = s.paths.find(sub);
        if (sub == &table || path == s.paths.end() || !path->second.starts_with(prefix)) continue;
        for (const std::string& k : keys) paths.push_back(path->second.substr(prefix.size()) + "." + k);
    }
    return paths;
}

// Where `key` is read outside `table` and the tables below it, as an unknown key's suggestion says it:
// "at the top level", "in table 'time'"; the first such table in the order of their paths.
std::optional<std::string> read_elsewhere(const ConfigRoad::State& s, const ConfigValue& table, std::string_view key) {
    const auto own = s.paths.find(&table);
    // For the root, every path starts with the empty prefix, so this always gives nothing.
    if (own == s.paths.end()) return std::nullopt;
    const std::string below = own->second.empty() ? std::string() : own->second + ".";
    std::optional<std::string> best;
    for (const auto& [other, keys] : s.asked) {
        const auto path = s.paths.find(other);
        if (other == &table || path == s.paths.end() || path->second.starts_with(below)) continue;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        // Keeps the path that sorts first, so the top level, whose path is "", beats any named
        // table.
        if (!best || path->second < *best) best = path->second;
    }
    if (!best) return std::nullopt;
    return best->empty() ? std::string("at the top level") : "in table " + quoted_text(*best);
}

// Whether `typed` is `key` with a letter repeated or dropped at its end, or two of its letters swapped
// ("dtt", "d" and "td" for "dt"). Looser slips are left out: a reader that failed has not asked for the
// keys after the missing one, and "dx" or "ny" one edit from "nx" may well be such keys.
bool typed_for(std::string_view typed, std::string_view key) {
    // For example, "dtt" and "d" each match "dt" by the length rule, and "td" matches through the
    // swap check.
    if (typed == key) return false;
    const auto [shorter, longer] = typed.size() < key.size() ? std::pair{typed, key} : std::pair{key, typed};
    if (!shorter.empty() && longer.starts_with(shorter) && longer.size() - shorter.size() == 1) return true;
    if (typed.size() != key.size()) return false;
    std::size_t first = 0;
    while (typed[first] == key[first]) ++first;
    return first + 1 < key.size() && typed[first] == key[first + 1] && typed[first + 1] == key[first] &&
           typed.substr(first + 2) == key.substr(first + 2);
}

}  // namespace

void ConfigRoad::note_unread_inline_keys() {
    auto asked_below = [&](const ConfigValue& table) { return core::asked_below(*state_, table); };
    // Recurses only into tables whose key was asked for, so an unread table is reported as one key
    // and not key by key. Tables inside arrays are never walked.
    auto walk = [&](auto&& self, const ConfigValue& table) -> void {
        const ConfigValue::Object* o = table.as_object();
        if (!o) return;
        auto asked_it = state_->asked.find(&table);
        static const std::vector<std::string> kNone;
        const std::vector<std::string>& asked = asked_it == state_->asked.end() ? kNone : asked_it->second;
        for (const auto& [k, child] : *o) {
            if (std::find(asked.begin(), asked.end(), k) != asked.end()) {
                self(self, child);  // a table that was read: its own keys in turn
                continue;
            }
            std::string line = "unknown key " + quoted_text(key_path(&table, k));
            // A key read as written in another table is most likely in the wrong one.
            if (auto where = read_elsewhere(*state_, table, k)) {
                line += " (did you mean '" + k + "' " + *where + "?)";
            } else if (auto near = suggest_key(k, asked, asked_below(table))) {
                line += " (did you mean '" + *near + "'?)";
            }
            state_->lines.push_back(std::move(line));
        }
    };
    walk(walk, *state_->root);
}

void ConfigRoad::note_slips_of_missing_keys() {
    // In the order of the tables' paths, not of where they lie in memory.
    std::map<std::string, const ConfigValue*> tables;
    for (const auto& [table, asked] : state_->asked) {
        if (auto path = state_->paths.find(table); path != state_->paths.end()) tables.emplace(path->second, table);
    }
    for (const auto& [path, table] : tables) {
        const std::vector<std::string>& asked = state_->asked.at(table);
        const ConfigValue::Object* o = table->as_object();
        if (!o) continue;
        std::vector<std::string> missing;
        for (const std::string& k : asked) {
            // Keys that were asked for but are not present: the reads that most likely failed.
            if (!table->get(k)) missing.push_back(k);
        }
        if (missing.empty()) continue;
        for (const auto& [k, child] : *o) {
            if (std::find(asked.begin(), asked.end(), k) != asked.end()) continue;
            for (const std::string& m : missing) {
                // The road asks for config_file before any other key, so a key of the entry's own table
                // may be a slip of it by the full rule of nearest_key ("config_fle").
                const bool of_config_file = table == state_->root && m == "config_file" &&
                                            nearest_key(k, std::vector<std::string>{m}).has_value();
                if (!of_config_file && !typed_for(k, m)) continue;
                state_->lines.push_back("unknown key " + quoted_text(key_path(table, k)) + " (did you mean '" + m + "'?)");
                // At most one line per unread key, naming the first missing key it slips from, in
                // the order the keys were asked.
                break;
            }
        }
    }
}

const std::optional<std::string>& ConfigRoad::failure() const { return state_->failure; }

std::optional<std::string> ConfigRoad::wrong_kind_behind(std::string_view failure) {
    // Only "Missing..." failures are matched; the key is matched with its quotes, so 'time.d' does
    // not match "Missing 'time.dt'".
    if (!failure.starts_with("Missing")) return std::nullopt;
    for (const auto& [path, line] : state_->wrong_kind) {
        if (failure.find("'" + path + "'") == std::string_view::npos) continue;
        std::string cause = line;
        // Said once, as the failure.
        auto it = std::find(state_->lines.begin(), state_->lines.end(), cause);
        // Removes the line from the warnings so it appears only once, as the failure.
        if (it != state_->lines.end()) state_->lines.erase(it);
        return cause;
    }
    return std::nullopt;
}

void ConfigRoad::flush() {
    if (state_->lines.empty()) return;
    const std::string entry = current_config_entry();
    // Each line is prefixed with the entry name, which is both the log target and the text prefix.
    for (std::string& line : state_->lines) log_message(LogLevel::Warn, entry, std::nullopt, entry + ": " + line);
    // Clearing the lines means the destructor's flush writes nothing twice.
    state_->lines.clear();
}

}  // namespace tessalume::core
