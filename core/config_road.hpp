// The road by which a solver reads the configuration of its entry, and the getters of its inline keys.
//
// An entry either names a TOML file (a string `config_file`), read into the solver's record and
// validated, or carries its keys inline, read with the getters below. Either way the road reports
// what would otherwise pass in silence, one "[WARN] {entry}: ..." line each:
//
//   * a key that nothing reads, with the nearest key that is read ("did you mean 'mobility'?"):
//     in a file every key that names no field of its record, inline every key that no getter asked
//     for (reported once the inline keys were read whole);
//   * an inline value of the wrong kind, with the default that takes its place (a required key whose
//     value is of the wrong kind fails the read instead, the value shown as written);
//   * a text that names none of a key's named choices, with the choice that takes its place (below).
//
// An inline number that is not finite (nan and inf arrive as null) fails the read naming its key,
// as a file's value fails its record's validation.
//
// Usage, in a solver's configuration reading:
//
//   std::expected<MyParams, std::string> read_inline(const ConfigValue& c) {
//       namespace cfg = core::config;
//       const ConfigValue* grid = cfg::value_at(c, "grid");
//       if (!grid) return std::unexpected("Missing 'grid' configuration");
//       const auto nx = cfg::size_at(*grid, "nx");
//       if (!nx) return std::unexpected("Missing 'grid.nx'");
//       MyParams p;
//       p.kappa = cfg::number_or(c, "kappa", 1.0);
//       ...
//       return p;
//   }
//   auto params = core::read_config_road<MyParams>(config, read_inline);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::core {

// What a load warned of a time step beyond an estimated limit of its model: how far beyond (dt over
// the limit) and the words a failure of the run ends with in place of kSmallerStepUnknown
// (core/stability.hpp), which name that warning and its advice.
struct WarnedTimeStep {
    double excess = 0.0;
    std::string close;
};

// Names the entry whose configuration this thread reads, for the warning lines of its road, and
// keeps the lines written once per load (config::warn_once_per_entry) and the time step the load
// warned of (config::note_warned_time_step). The plugin manager opens one around each plugin's
// configuration and keeps warned_time_step() for the plugin's run; without one the lines name
// "configuration".
class ConfigEntryScope {
public:
    explicit ConfigEntryScope(std::string entry_name);
    ~ConfigEntryScope();
    ConfigEntryScope(const ConfigEntryScope&) = delete;
    ConfigEntryScope& operator=(const ConfigEntryScope&) = delete;

    // The warning of this entry's load whose dt lies farthest beyond its estimated limit, if any.
    const std::optional<WarnedTimeStep>& warned_time_step() const { return warned_time_step_; }

private:
    friend struct EntryScopeAccess;
    std::string previous_;
    std::vector<std::string> written_once_;
    std::optional<WarnedTimeStep> warned_time_step_;
    ConfigEntryScope* outer_;
};

// The entry named by the innermost open ConfigEntryScope, or "configuration".
std::string current_config_entry();

// "params.toml", or "cfg/params.toml (/home/u/run/cfg/params.toml)" for a relative path: the path
// as given, and where it leads from the directory the program runs in.
std::string describe_path(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Inline getters. Each looks `key` up in `obj` (nothing when `obj` is null or not a table) and
// notes the lookup for the open road. A present value of another kind is noted as a warning and
// gives nothing; a null where a number is wanted fails the road ("{key} must be finite").

namespace config {

const ConfigValue* value_at(const ConfigValue& obj, std::string_view key);
const ConfigValue* value_at(const ConfigValue* obj, std::string_view key);

// An integer of at least 0.
std::optional<std::uint64_t> count_at(const ConfigValue* obj, std::string_view key);
// A grid size (nx, ny, nz): as count_at, with a value of another kind named as "not an integer of at
// least 1", the bound an axis needs. A size of 0 is left to the record's check of its grid.
std::optional<std::uint64_t> size_at(const ConfigValue* obj, std::string_view key);
// An integer within the signed 64-bit range.
std::optional<std::int64_t> integer_at(const ConfigValue* obj, std::string_view key);
// Any number, as a double.
std::optional<double> number_at(const ConfigValue* obj, std::string_view key);
const std::string* text_at(const ConfigValue* obj, std::string_view key);
std::optional<bool> flag_at(const ConfigValue* obj, std::string_view key);

inline std::optional<std::uint64_t> count_at(const ConfigValue& obj, std::string_view key) { return count_at(&obj, key); }
inline std::optional<std::uint64_t> size_at(const ConfigValue& obj, std::string_view key) { return size_at(&obj, key); }
inline std::optional<std::int64_t> integer_at(const ConfigValue& obj, std::string_view key) { return integer_at(&obj, key); }
inline std::optional<double> number_at(const ConfigValue& obj, std::string_view key) { return number_at(&obj, key); }
inline const std::string* text_at(const ConfigValue& obj, std::string_view key) { return text_at(&obj, key); }
inline std::optional<bool> flag_at(const ConfigValue& obj, std::string_view key) { return flag_at(&obj, key); }

// As the getters above, with the value that stands in when the key is absent or of another kind
// (named in the warning of a value of another kind).
std::uint64_t count_or(const ConfigValue* obj, std::string_view key, std::uint64_t fallback);
std::int64_t integer_or(const ConfigValue* obj, std::string_view key, std::int64_t fallback);
double number_or(const ConfigValue* obj, std::string_view key, double fallback);
// As number_or, for a fallback that only marks the key as unset (a NaN the reader later replaces by
// a value derived from other keys): the warning names what takes its place in `fallback_text`
// ("1.5 dx"), not the marker.
double number_or(const ConfigValue* obj, std::string_view key, double fallback, std::string_view fallback_text);
std::string text_or(const ConfigValue* obj, std::string_view key, std::string fallback);
bool flag_or(const ConfigValue* obj, std::string_view key, bool fallback);

inline std::uint64_t count_or(const ConfigValue& obj, std::string_view key, std::uint64_t fallback) { return count_or(&obj, key, fallback); }
inline std::int64_t integer_or(const ConfigValue& obj, std::string_view key, std::int64_t fallback) { return integer_or(&obj, key, fallback); }
inline double number_or(const ConfigValue& obj, std::string_view key, double fallback) { return number_or(&obj, key, fallback); }
inline double number_or(const ConfigValue& obj, std::string_view key, double fallback, std::string_view fallback_text) {
    return number_or(&obj, key, fallback, fallback_text);
}
inline std::string text_or(const ConfigValue& obj, std::string_view key, std::string fallback) { return text_or(&obj, key, std::move(fallback)); }
inline bool flag_or(const ConfigValue& obj, std::string_view key, bool fallback) { return flag_or(&obj, key, fallback); }

// The value at `key` into `target` when present and of the target's kind; otherwise `target` keeps
// its value (the default).
void assign(const ConfigValue& obj, std::string_view key, double& target);
void assign(const ConfigValue& obj, std::string_view key, std::uint64_t& target);
void assign(const ConfigValue& obj, std::string_view key, std::int64_t& target);
void assign(const ConfigValue& obj, std::string_view key, bool& target);
void assign(const ConfigValue& obj, std::string_view key, std::string& target);

// A table with at least one key.
bool non_empty_table(const ConfigValue* v);

// ---------------------------------------------------------------------------------------------
// Keys that select among named choices. A text that names none of them stands for a fallback
// choice, with a warning line: "'{value}' is not a known {key} ({names}); using {fallback}", and
// "; did you mean '{name}'?" when one of the names is a likely slip of it, letter case aside
// ('parabolic', 'Parabolc' -> 'Parabolic'). The line goes to the open road (its entry prefixed as
// for the road's other lines), or is written at once when no road is open.

// A warning line of the entry being read, for what its reader notices beyond the getters: to the
// open road, or written at once when no road is open.
void note_warning(std::string line);

// The warning "[WARN] {message}" (log target `target`), written unless the same message was written
// before within the innermost open ConfigEntryScope: a reader that checks its record more than once
// per load still warns once. Without an open scope it is always written.
void warn_once_per_entry(std::string_view target, std::string message);

// Keeps `warned` with the innermost open ConfigEntryScope when its dt lies farther beyond its limit than
// that of the time step the scope keeps already; without an open scope nothing is kept.
void note_warned_time_step(WarnedTimeStep warned);

// One interval of a run's schedule: its key as each road spells it (the same text where only one road
// reads it), its value, what it counts the steps between ("snapshot": "from one snapshot to the next"),
// and whether the run uses it at all (a statistics interval with the statistics switched off).
// `absent` is said after the value when the entry leaves the key out, for a default that can be 0.
struct IntervalKey {
    std::string_view file_key;
    std::string_view inline_key;
    std::uint64_t value = 0;
    std::string_view between;
    bool used = true;
    std::string absent = {};
};

// The one rule of every solver's intervals: an interval counts the steps from one output to the next,
// so a run of a step or more refuses 0 at load (a run of 0 steps counts nothing by it). The refusal of
// the first used interval of 0 in `keys`: "{key} must be at least 1, got 0: it counts the steps from
// one {between} to the next", the key spelled as the entry's road spells it.
std::optional<std::string> refuse_zero_interval(const ConfigValue& config, std::uint64_t num_steps,
                                                std::initializer_list<IntervalKey> keys);

// `file_key` when the entry names a file (a string `config_file`), else `inline_key`: a key as the
// road the entry takes spells it.
std::string_view spelled_key(const ConfigValue& config, std::string_view file_key, std::string_view inline_key);

// The warning line itself; `obj` gives the key its path on the inline road (null: `key` as given).
void note_unknown_choice(const ConfigValue* obj, std::string_view key, std::string_view value,
                         std::span<const std::string_view> names, std::string_view fallback);

// Whether `value` is one of `names` exactly; the warning line when it is not. For texts read on the
// file road, where the record keeps the text and its user treats an unknown one as `fallback`.
bool check_choice(std::string_view key, std::string_view value, std::initializer_list<std::string_view> names,
                  std::string_view fallback);

// The index among `names` of the text at `key`, matched exactly (letter case included). `fallback`
// (an index into `names`) when the key is absent or not a text (warned as a value of another kind, with
// the fallback's name), and after the warning line when the text names none of them.
std::size_t choice_at(const ConfigValue* obj, std::string_view key, std::initializer_list<std::string_view> names,
                      std::size_t fallback);
inline std::size_t choice_at(const ConfigValue& obj, std::string_view key,
                             std::initializer_list<std::string_view> names, std::size_t fallback) {
    return choice_at(&obj, key, names, fallback);
}

}  // namespace config

// ---------------------------------------------------------------------------------------------
// The road

// The message of a record's validation, whichever form its validate() returns it in
// (std::expected<void, std::string> or std::optional<std::string>), or nothing. Some records complete
// themselves while they validate (a missing length taken from another), hence the mutable record.
template <class P>
std::optional<std::string> validation_error(P& p) {
    auto r = p.validate();
    if constexpr (std::is_same_v<decltype(r), std::optional<std::string>>) {
        return r;
    } else {
        if (r) return std::nullopt;
        return std::move(r.error());
    }
}

// The notes of one entry's reading, gathered while it is open on this thread and written as warning
// lines when it closes.
class ConfigRoad {
public:
    explicit ConfigRoad(const ConfigValue& config);
    ~ConfigRoad();
    ConfigRoad(const ConfigRoad&) = delete;
    ConfigRoad& operator=(const ConfigRoad&) = delete;

    // The string `config_file`, when the entry names a file. A `config_file` of another kind leaves the
    // entry's own keys to be read, and is named by config_file_of_another_kind.
    const std::string* config_file() const;
    // With a `config_file` of another kind: `failure` (a key missing from the inline read) prefixed with
    // it ("'config_file' is the integer 1, not a string (the path of a TOML file), so the entry's own keys
    // are read: Missing 'grid' configuration"); with an empty `failure` the same words become a warning
    // line. Nothing when config_file is a string or absent.
    std::optional<std::string> config_file_of_another_kind(std::string_view failure);
    // The warning lines of the keys the file's records skipped.
    void note_file_keys(const std::filesystem::path& path, const std::vector<UnknownKey>& keys);
    // Once the inline keys were read whole: a warning line for each key no getter asked for, with the
    // key it most likely meant: the same key where it is read in another table ("did you mean 'Ly' at
    // the top level?"), else suggest_key's.
    void note_unread_inline_keys();
    // When the inline read failed, perhaps before all keys were asked for: a warning line for each key
    // that no getter asked for and that is a key asked for and absent from the same table with a letter
    // repeated or dropped at its end or two letters swapped ("unknown key 'time.dtt' (did you mean
    // 'dt'?)"), so that a failure "Missing 'time.dt'" shows the typo behind it. Other keys may yet have
    // been read, had the read gone on, and are not named. A key of the entry near config_file, which is
    // asked for first, is named by nearest_key's rule ("unknown key 'config_fle' (did you mean
    // 'config_file'?)").
    void note_slips_of_missing_keys();
    // The first inline number that is not finite, as "{key} must be finite".
    const std::optional<std::string>& failure() const;
    // For a reader's failure "Missing '{key}'" (or "Missing or invalid '{key}'") where the key is
    // present with a value of the wrong kind: that value's line ("'time.num_steps' is the number
    // 3000.5, not an integer of at least 0"), taken out of the warning lines, to fail the road in its
    // place. Nothing for any other failure.
    std::optional<std::string> wrong_kind_behind(std::string_view failure);
    // Writes the warning lines gathered so far, in the order they arose.
    void flush();

    struct State;

private:
    State* state_;
    State* previous_;
};

// The rules a record must meet once read: the message of the first it breaks, or nothing.
template <class P>
using RecordCheck = std::function<std::optional<std::string>(P&)>;

inline constexpr const char* kEmptyConfigFileText =
    "Failed to load config file: 'config_file' is empty; give the path of the TOML file with the solver's "
    "keys, or leave the key out and give them in the entry";

// The file road on its own: reads the TOML file into P and checks it (by default with its validate());
// every failure reads "Failed to load config file: {path}: {cause}", the path described by
// describe_path.
template <class P>
std::expected<P, std::string> read_config_file(const std::filesystem::path& path, ConfigRoad* road = nullptr,
                                               RecordCheck<P> check = &validation_error<P>) {
    // The system's answer for an empty name, ": No such file or directory", names no file.
    if (path.empty()) return std::unexpected(std::string(kEmptyConfigFileText));
    const std::string prefix = "Failed to load config file: " + describe_path(path) + ": ";
    UnknownKeyLog unknown;
    auto read = read_toml_file<P>(path);
    if (road) road->note_file_keys(path, unknown.keys());
    if (!read) return std::unexpected(prefix + read.error());
    if (auto bad = check(*read)) return std::unexpected(prefix + *bad);
    return std::move(*read);
}

// The configuration of one entry: from the file a string `config_file` names (read_config_file),
// otherwise `read_inline(config)`, which reads the entry's own keys with the getters above and
// returns the record or the message of its failure. Warning lines go to standard error as the
// road ends; an inline number that is not finite fails the road before any other message, and a
// required key that is present with a value of the wrong kind fails it with that value as written
// rather than as missing.
template <class P, class ReadInline>
std::expected<P, std::string> read_config_road(const ConfigValue& config, ReadInline&& read_inline,
                                               RecordCheck<P> check = &validation_error<P>) {
    ConfigRoad road(config);
    if (const std::string* file = road.config_file()) return read_config_file<P>(std::filesystem::path(*file), &road, check);
    std::expected<P, std::string> read = read_inline(config);
    if (road.failure()) return std::unexpected(*road.failure());
    if (!read) {
        road.note_slips_of_missing_keys();
        if (auto cause = road.wrong_kind_behind(read.error())) return std::unexpected(std::move(*cause));
        // A key missing from the entry is most likely one the file was to give.
        const bool missing = read.error().starts_with("Missing");
        if (auto named = road.config_file_of_another_kind(missing ? read.error() : "")) {
            return std::unexpected(std::move(*named));
        }
        return read;
    }
    road.config_file_of_another_kind("");
    road.note_unread_inline_keys();
    return read;
}

// As read_config_road, with the inline record checked as well after it is read.
template <class P, class ReadInline>
std::expected<P, std::string> read_config_road_validated(const ConfigValue& config, ReadInline&& read_inline,
                                                         RecordCheck<P> check = &validation_error<P>) {
    return read_config_road<P>(
        config,
        [&](const ConfigValue& c) -> std::expected<P, std::string> {
            std::expected<P, std::string> read = read_inline(c);
            if (!read) return read;
            if (auto bad = check(*read)) return std::unexpected(std::move(*bad));
            return read;
        },
        check);
}

// How a configuration spells the keys its messages name: in the TOML file of `config_file`, or among
// the entry's own keys (the two can differ in case, `d` against `D`, or in nesting, `initial.radius`
// against `nucleus_radius`).
enum class KeySpelling : std::uint8_t { File, Inline };

// read_config_road_validated for a record whose validate(KeySpelling) names each key as the road it came
// by spells it.
template <class P, class ReadInline>
std::expected<P, std::string> read_config_road_spelled(const ConfigValue& config, ReadInline&& read_inline) {
    return read_config_road<P>(
        config,
        [&](const ConfigValue& c) -> std::expected<P, std::string> {
            std::expected<P, std::string> read = read_inline(c);
            if (!read) return read;
            if (auto bad = read->validate(KeySpelling::Inline)) return std::unexpected(std::move(*bad));
            return read;
        },
        [](P& p) { return p.validate(KeySpelling::File); });
}

}  // namespace tessalume::core
