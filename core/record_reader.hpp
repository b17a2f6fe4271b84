// Reading configuration records from TOML.
//
// A record is declared once, as a list of fields (key, member, required / default / optional); the
// declaration gives both written forms of the record and every message of a failed read:
//
//   * table form (a [section], dotted keys, an inline table, or a date-time, which counts as a
//     table holding none of the keys): entries are visited in document order; a key that names no
//     field is skipped unread at every depth; after the last entry a field with a default takes it,
//     an optional field is left empty, and the first required field not seen fails with
//     "missing field `dx`";
//   * array form: element k is field k; a missing element takes the field's default or fails with
//     "invalid length 1, expected struct TimeParams with 2 elements" (an optional field without a
//     default counts as required here); elements after the last field are ignored unread.
//
// Numbers and strings: a double field takes a TOML float unchanged (inf and nan too) or an integer
// converted to the nearest double; an unsigned field takes an integer >= 0 and refuses a float even
// without fraction ("invalid type: floating point `100.0`, expected an unsigned 64-bit integer") and
// a negative integer ("invalid value: integer `-1`, expected an unsigned 64-bit integer").
//
// Every error carries the key path from the document root (outermost first) and the position of
// the failing value (or of its key, or of the table or array being read). The first failure in
// document order ends the read.
//
// Usage (a solver declaring its records):
//
//   struct ModelParams {
//       GridParamsSpacing grid;
//       TimeParams time;
//       double kappa = 1.0;
//       std::optional<double> seed_radius;
//       BoundaryCondition boundary_condition;
//       static const core::Record<ModelParams>& toml_record();   // picked up by TomlRead
//   };
//
//   const core::Record<ModelParams>& ModelParams::toml_record() {
//       static const auto r = core::Record<ModelParams>("ModelParams")
//           .required("grid", &ModelParams::grid)
//           .required("time", &ModelParams::time)
//           .defaulted("kappa", &ModelParams::kappa, 1.0)
//           .optional("seed_radius", &ModelParams::seed_radius)
//           .defaulted("boundary_condition", &ModelParams::boundary_condition, BoundaryCondition{});
//       return r;
//   }
//
//   auto params = core::read_toml_file<ModelParams>(path);
//   if (!params) return fail("Failed to load config file: " + params.error());
//
// Records are default-constructible value types. Types without a static toml_record() (enums,
// records declared elsewhere) specialise core::TomlRead<T> with
// `static ReadResult<T> read(const toml::node&)`; an enum does it with an EnumForm:
//
//   enum class Variant : std::uint8_t { Standard, Guo2023 };
//   template <>
//   struct core::TomlRead<Variant> {
//       static core::ReadResult<Variant> read(const toml::node& n) {
//           static const auto form = core::EnumForm<Variant>("Variant")
//               .unit("standard", Variant::Standard)
//               .unit("guo2023", Variant::Guo2023);
//           return form.read(n);   // "unknown variant `x`, expected `standard` or `guo2023`", ...
//       }
//   };
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/toml_value.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::core {

// ---------------------------------------------------------------------------------------------
// Errors

struct ReadError {
    std::string message;
    std::optional<TextSpan> span;        // position of the offending value or key, when known
    std::vector<std::string> key_path;   // outermost key first; empty at the document root

    // The key path joined with ".", e.g. "grid.dx".
    std::string key_path_text() const;
    // The message alone, or with the key path when there is no position:
    // "missing field `dx` (key `grid`)".
    std::string to_string() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// The fixed names printed after "expected" for scalar fields.
inline constexpr std::string_view kExpectF64 = "a floating-point number";
inline constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kExpectI64 = "a signed 64-bit integer";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

// The text naming what was found, for "invalid type: {found}, expected {}":
// "boolean `true`", "integer `5`", "floating point `10.0`", "string \"abc\"", "sequence", "map".
std::string found_text(const toml::node& node);
// A float as in found_text: as written (format_as_written: shortest digits, ".0" added when there is
// no point, an exponent beyond 1e16 and below 1e-5, so that no message grows with the value); NaN,
// inf, -inf.
std::string float_found_text(double v);

ReadError invalid_type(std::string found, std::string_view expected);
ReadError invalid_value(std::string found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t position, std::string_view expected);

// Puts `key` in front of the error's key path; fills the position from the value, or else from
// the key, when the error has none yet. (The step every keyed value goes through.)
ReadError with_key_context(ReadError e, const toml::key& key, const toml::node& value);
// Fills the position from `node` when the error has none yet.
ReadError with_position(ReadError e, const toml::node& node);

// The entries of a table in document order (toml++ keeps them sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& t);

// True for an array written as [[name]] sections (its elements are non-inline tables).
bool is_array_of_tables(const toml::array& a);

// ---------------------------------------------------------------------------------------------
// Keys no record reads

// A key that named no field of the record reading its table, and so was skipped unread.
struct UnknownKey {
    std::string path;                 // from the document root, joined with "."
    std::optional<TextSpan> span;     // of the key
    std::optional<std::string> nearest;  // the field it most likely meant, if any is close
};

// Collects the keys that records skip while it is open on this thread (the innermost one collects).
class UnknownKeyLog {
public:
    UnknownKeyLog();
    ~UnknownKeyLog();
    UnknownKeyLog(const UnknownKeyLog&) = delete;
    UnknownKeyLog& operator=(const UnknownKeyLog&) = delete;
    // In document order of reading, each key once.
    const std::vector<UnknownKey>& keys() const { return keys_; }

private:
    friend struct UnknownKeyLogAccess;
    std::vector<UnknownKey> keys_;
    // Path, line and column of each key in keys_: a table read twice notes its keys once, and a file
    // of many thousand unknown keys is checked in n log n, not n^2.
    std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> noted_;
    UnknownKeyLog* previous_;
};

// The candidate closest to `key` by edits (insertions, deletions, substitutions and swaps of two
// neighbours), when it is close enough to be a likely slip: at most 1 edit for keys of up to 4
// characters, 2 up to 8, 3 beyond, and leaving at least twice as many characters as they change (the
// longer text has at least three characters for each edit): "nxx" -> "nx", "kapa" -> "kappa", but no
// key for "Ly" among "nx" and "ny", whose one differing letter is half the key and its meaning. Ties go
// to the earlier candidate.
std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string>& candidates);

// The key an unknown `key` most likely meant, among the keys of its own table (`own`) and the dotted
// paths of the tables below it (`nested`, "grid.Ly", "output.directory"): a nested path whose last
// part is `key` or whose parts joined by '_' are `key` ("Ly" -> "grid.Ly", "output_directory" ->
// "output.directory"), since a key spelt exactly as one read below is most likely in the wrong table;
// else the nearest of `own` by the rule above; else the shortest of `own` that `key` begins (of 4
// characters or more: "output_dir" -> "output_directory").
std::optional<std::string> suggest_key(std::string_view key, const std::vector<std::string>& own,
                                       const std::vector<std::string>& nested);

// "unknown key 'grid.nxx', line 4 (did you mean 'nx'?)"; the key as quoted_text quotes it.
std::string describe_unknown_key(const UnknownKey& key);

// Longest text a warning quotes whole.
inline constexpr std::size_t kQuotedTextMax = 64;
// `text` in single quotes, cut after kQuotedTextMax bytes (at the start of a UTF-8 character) and
// then ending in "..." inside the quotes: "'nx'", "'aaaa...'" for a key of thousands of characters.
std::string quoted_text(std::string_view text);

namespace record_detail {
// The key path of the value being read, kept while an UnknownKeyLog is open.
void enter_key(std::string_view key);
void leave_key();
bool collecting_unknown_keys();
void note_unknown_key(const toml::key& key, const std::vector<std::string>& fields,
                      const std::vector<std::string>& nested = {});
}  // namespace record_detail

// ---------------------------------------------------------------------------------------------
// Value readers

template <class T>
struct TomlRead;  // specialise: static ReadResult<T> read(const toml::node&);

template <class T>
class Record;

template <class T>
concept HasTomlRecord = requires {
    { T::toml_record() } -> std::convertible_to<const Record<T>&>;
};

template <class T>
concept TomlReadable = requires(const toml::node& n) {
    { TomlRead<T>::read(n) } -> std::same_as<ReadResult<T>>;
};

template <class T>
ReadResult<T> read_value(const toml::node& node) {
    return TomlRead<T>::read(node);
}

template <>
struct TomlRead<double> {
    static ReadResult<double> read(const toml::node& n);
};
template <>
struct TomlRead<std::uint64_t> {
    static ReadResult<std::uint64_t> read(const toml::node& n);
};
template <>
struct TomlRead<std::int64_t> {
    static ReadResult<std::int64_t> read(const toml::node& n);
};
template <>
struct TomlRead<bool> {
    static ReadResult<bool> read(const toml::node& n);
};
template <>
struct TomlRead<std::string> {
    static ReadResult<std::string> read(const toml::node& n);
};
// Any TOML value, converted by toml_to_config_value; never fails.
template <>
struct TomlRead<tessalume::ConfigValue> {
    static ReadResult<tessalume::ConfigValue> read(const toml::node& n) { return toml_to_config_value(n); }
};
// A present value of an optional field.
template <class U>
struct TomlRead<std::optional<U>> {
    static ReadResult<std::optional<U>> read(const toml::node& n) {
        auto r = TomlRead<U>::read(n);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<U>(std::move(*r));
    }
};
// A list: an array (or array of tables), each element read as U. Anything else fails with
// "invalid type: {found}, expected a sequence".
template <class U>
struct TomlRead<std::vector<U>> {
    static ReadResult<std::vector<U>> read(const toml::node& n) {
        const toml::array* a = n.as_array();
        if (!a) return std::unexpected(invalid_type(found_text(n), kExpectSequence));
        std::vector<U> out;
        out.reserve(a->size());
        for (const toml::node& e : *a) {
            auto r = TomlRead<U>::read(e);
            if (!r) return std::unexpected(with_position(std::move(r.error()), e));
            out.push_back(std::move(*r));
        }
        return out;
    }
};
template <HasTomlRecord T>
struct TomlRead<T> {
    static ReadResult<T> read(const toml::node& n) { return T::toml_record().read(n); }
};

template <class U>
using ValueReader = std::function<ReadResult<U>(const toml::node&)>;

// ---------------------------------------------------------------------------------------------
// Records

template <class T>
class Record {
public:
    // A record described as "struct {type_name}".
    explicit Record(std::string type_name) : description_("struct " + std::move(type_name)) {}

    // The content of an enum variant with fields: "struct variant {enum_name}::{variant}".
    static Record variant(std::string_view enum_name, std::string_view variant_name) {
        Record r("");
        r.description_ = "struct variant " + std::string(enum_name) + "::" + std::string(variant_name);
        return r;
    }

    // A field that must be present.
    template <class U>
    Record& required(std::string key, U T::*member, ValueReader<U> reader = default_reader<U>()) {
        add(std::move(key), member, std::move(reader), Presence::Required, std::optional<U>());
        return *this;
    }
    // A field that takes `value` when absent (from a table, or from the end of an array).
    template <class U, class D>
        requires std::constructible_from<U, D>
    Record& defaulted(std::string key, U T::*member, D value, ValueReader<U> reader = default_reader<U>()) {
        add(std::move(key), member, std::move(reader), Presence::Defaulted, std::optional<U>(U(std::move(value))));
        return *this;
    }
    // An optional field: absent from a table it has no value; in the array form it counts as
    // required (give it a default with defaulted(key, member, std::nullopt) to let an array end
    // before it).
    template <class U>
    Record& optional(std::string key, std::optional<U> T::*member,
                      ValueReader<std::optional<U>> reader = default_reader<std::optional<U>>()) {
        add(std::move(key), member, std::move(reader), Presence::Optional, std::optional<std::optional<U>>());
        return *this;
    }
    // A key of the same table that another reader reads (the tag of an internally tagged enum): skipped
    // like any key that names no field, but not noted as unknown.
    Record& read_elsewhere(std::string key) {
        read_elsewhere_.push_back(std::move(key));
        return *this;
    }
    // In the table form, keys that name no field fail with
    // "unexpected keys in table: {keys}, available keys: {fields}" before anything is read.
    Record& deny_unknown_keys() {
        deny_unknown_ = true;
        return *this;
    }

    // "struct GridParams"
    const std::string& description() const { return description_; }
    // "struct GridParams with 6 elements"
    std::string array_description() const {
        return description_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    }
    std::size_t field_count() const { return fields_.size(); }

    // Chooses the form by the kind of the value: a table (or a date-time, read as a table without
    // entries) in table form, an array in array form; anything else fails with
    // "invalid type: {found}, expected {description}".
    ReadResult<T> read(const toml::node& node) const {
        if (const toml::table* t = node.as_table()) return read_table(*t);
        if (const toml::array* a = node.as_array()) return read_array(*a);
        if (node.is_date_time() || node.is_date() || node.is_time()) return read_entries({}, span_of(node.source()));
        return std::unexpected(invalid_type(found_text(node), description_));
    }
    // As read(), but a date-time is "other content" (used for the content of an enum variant).
    ReadResult<T> read_content(const toml::node& node) const {
        if (const toml::table* t = node.as_table()) return read_table(*t);
        if (const toml::array* a = node.as_array()) return read_array(*a);
        return std::unexpected(invalid_type(found_text(node), description_));
    }

    ReadResult<T> read_table(const toml::table& t) const {
        return read_entries(entries_in_document_order(t), span_of(t.source()));
    }

    ReadResult<T> read_array(const toml::array& a) const {
        T out{};
        const std::optional<TextSpan> where = span_of(a.source());
        for (std::size_t k = 0; k < fields_.size(); ++k) {
            const Field& f = fields_[k];
            if (k < a.size()) {
                if (auto err = f.read(out, *a.get(k))) {
                    if (!err->span) err->span = where;
                    return std::unexpected(std::move(*err));
                }
            } else if (f.presence == Presence::Defaulted) {
                f.set_default(out);
            } else {
                ReadError e = invalid_length(k, array_description());
                e.span = where;
                return std::unexpected(std::move(e));
            }
        }
        return out;
    }

private:
    enum class Presence : std::uint8_t { Required, Defaulted, Optional };
    struct Field {
        std::string key;
        Presence presence;
        std::function<std::optional<ReadError>(T&, const toml::node&)> read;
        std::function<void(T&)> set_default;  // the default, or "no value" for an optional field
        std::function<std::vector<std::string>()> sub_keys;  // a nested record's dotted key paths
    };

    template <class U>
    static ValueReader<U> default_reader() {
        static_assert(TomlReadable<U>, "no TomlRead<U>: give the field a reader or specialise TomlRead");
        return [](const toml::node& n) { return TomlRead<U>::read(n); };
    }

    template <class U>
    void add(std::string key, U T::*member, ValueReader<U> reader, Presence presence, std::optional<U> def) {
        Field f;
        f.key = std::move(key);
        f.presence = presence;
        f.read = [member, reader = std::move(reader)](T& obj, const toml::node& n) -> std::optional<ReadError> {
            ReadResult<U> r = reader(n);
            if (!r) return std::move(r.error());
            obj.*member = std::move(*r);
            return std::nullopt;
        };
        if constexpr (requires { U::toml_record().key_paths(); }) {
            f.sub_keys = [] { return U::toml_record().key_paths(); };
        }
        if (presence == Presence::Defaulted) {
            f.set_default = [member, d = std::move(*def)](T& obj) { obj.*member = d; };
        } else if (presence == Presence::Optional) {
            f.set_default = [member](T& obj) { obj.*member = U{}; };
        }
        fields_.push_back(std::move(f));
    }

    ReadResult<T> read_entries(const std::vector<std::pair<const toml::key*, const toml::node*>>& entries,
                               std::optional<TextSpan> where) const {
        if (deny_unknown_) {
            std::string unknown;
            const toml::key* first = nullptr;
            for (const auto& [k, v] : entries) {
                if (find(k->str()) != nullptr) continue;
                if (!first) first = k;
                if (!unknown.empty()) unknown += ", ";
                unknown += k->str();
            }
            if (first) {
                std::string available;
                for (const Field& f : fields_) {
                    if (!available.empty()) available += ", ";
                    available += f.key;
                }
                ReadError e{"unexpected keys in table: " + unknown + ", available keys: " + available, {}, {}};
                e.span = span_of(first->source());
                if (!e.span) e.span = where;
                return std::unexpected(std::move(e));
            }
        }
        T out{};
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& [k, v] : entries) {
            const Field* f = find(k->str());
            if (!f) {  // not a field of this record: skipped unread, and noted
                const bool elsewhere =
                    std::find(read_elsewhere_.begin(), read_elsewhere_.end(), k->str()) != read_elsewhere_.end();
                if (!elsewhere && record_detail::collecting_unknown_keys())
                    record_detail::note_unknown_key(*k, field_keys(), nested_keys());
                continue;
            }
            const std::size_t idx = static_cast<std::size_t>(f - fields_.data());
            if (seen[idx]) {
                ReadError e = duplicate_field(f->key);
                e.span = span_of(k->source());
                if (!e.span) e.span = where;
                return std::unexpected(std::move(e));
            }
            seen[idx] = true;
            record_detail::enter_key(k->str());
            auto err = f->read(out, *v);
            record_detail::leave_key();
            if (err) return std::unexpected(with_key_context(std::move(*err), *k, *v));
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (seen[i]) continue;
            const Field& f = fields_[i];
            if (f.presence == Presence::Required) {
                ReadError e = missing_field(f.key);
                e.span = where;
                return std::unexpected(std::move(e));
            }
            f.set_default(out);
        }
        return out;
    }

public:
    // The dotted paths of the keys of the records below this one ("grid.nx", "output.directory"), for
    // the suggestion of an unknown key.
    std::vector<std::string> nested_keys() const {
        std::vector<std::string> paths;
        for (const Field& f : fields_) {
            if (!f.sub_keys) continue;
            for (const std::string& sub : f.sub_keys()) {
                const std::string path = f.key + "." + sub;
                if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
            }
        }
        return paths;
    }

    // The record's own keys, then the paths of nested_keys().
    std::vector<std::string> key_paths() const {
        std::vector<std::string> paths = field_keys();
        for (std::string& p : nested_keys()) paths.push_back(std::move(p));
        return paths;
    }

private:
    std::vector<std::string> field_keys() const {
        std::vector<std::string> keys;
        keys.reserve(fields_.size());
        for (const Field& f : fields_) keys.push_back(f.key);
        return keys;
    }

    const Field* find(std::string_view key) const {
        for (const Field& f : fields_)
            if (f.key == key) return &f;
        return nullptr;
    }

    std::string description_;
    std::vector<Field> fields_;
    std::vector<std::string> read_elsewhere_;
    bool deny_unknown_ = false;
};

// ---------------------------------------------------------------------------------------------
// Enums

// An enum written as a string naming a variant, or as a table whose one key names the variant and
// whose value is the variant's content (empty for a variant without fields).
template <class E>
class EnumForm {
public:
    explicit EnumForm(std::string enum_name) : name_(std::move(enum_name)) {}

    // A variant without fields.
    EnumForm& unit(std::string variant_name, E value) {
        variants_.push_back(Variant{std::move(variant_name), std::move(value), nullptr});
        return *this;
    }
    // A variant with fields: its content is read by `content` and turned into E by `make`.
    template <class C, class Make>
    EnumForm& with_fields(std::string variant_name, Record<C> content, Make make) {
        Variant v{std::move(variant_name), std::nullopt, nullptr};
        v.read_content = [content = std::move(content), make = std::move(make)](const toml::node& n) -> ReadResult<E> {
            auto r = content.read_content(n);
            if (!r) return std::unexpected(std::move(r.error()));
            return make(std::move(*r));
        };
        variants_.push_back(std::move(v));
        return *this;
    }

    const std::string& name() const { return name_; }

    // "`A` or `B`", or "one of `A`, `B`, `C`".
    std::string variant_list() const {
        std::string out;
        if (variants_.size() >= 3) out = "one of ";
        for (std::size_t i = 0; i < variants_.size(); ++i) {
            if (i > 0) out += variants_.size() == 2 ? " or " : ", ";
            out += "`" + variants_[i].name + "`";
        }
        return out;
    }

    ReadResult<E> read(const toml::node& node) const;

private:
    struct Variant {
        std::string name;
        std::optional<E> unit_value;
        std::function<ReadResult<E>(const toml::node&)> read_content;  // set for variants with fields
    };

    const Variant* find(std::string_view s) const {
        for (const Variant& v : variants_)
            if (v.name == s) return &v;
        return nullptr;
    }
    ReadError unknown_variant(std::string_view s) const {
        return ReadError{"unknown variant `" + std::string(s) + "`, expected " + variant_list(), {}, {}};
    }

    std::string name_;
    std::vector<Variant> variants_;
};

// Helpers of EnumForm::read that do not depend on E.
namespace enum_detail {
// For a variant without fields: empty tables and arrays pass; otherwise the message.
std::optional<ReadError> check_empty_content(const toml::node& content);
ReadError unit_variant_for_struct();
ReadError wanted_string_or_table();
ReadError wanted_one_found_zero();
ReadError wanted_one_found_more();
}  // namespace enum_detail

template <class E>
ReadResult<E> EnumForm<E>::read(const toml::node& node) const {
    if (const auto* s = node.as_string()) {
        const Variant* v = find(s->get());
        if (!v) return std::unexpected(unknown_variant(s->get()));
        if (v->unit_value) return *v->unit_value;
        return std::unexpected(enum_detail::unit_variant_for_struct());
    }
    const toml::table* t = node.as_table();
    if (!t) return std::unexpected(enum_detail::wanted_string_or_table());
    if (t->empty()) return std::unexpected(enum_detail::wanted_one_found_zero());
    if (t->size() > 1) return std::unexpected(enum_detail::wanted_one_found_more());
    const auto entry = *t->cbegin();
    const toml::key& key = entry.first;
    const toml::node& content = entry.second;
    const Variant* v = find(key.str());
    if (!v) {
        ReadError e = unknown_variant(key.str());
        e.span = span_of(key.source());
        return std::unexpected(std::move(e));
    }
    if (v->unit_value) {
        if (auto err = enum_detail::check_empty_content(content)) return std::unexpected(with_position(std::move(*err), content));
        return *v->unit_value;
    }
    auto r = v->read_content(content);
    if (!r) return std::unexpected(with_position(std::move(r.error()), content));
    return r;
}

// ---------------------------------------------------------------------------------------------
// Documents

// The report of a reading error within a document: the message with the position and an excerpt
// of the offending line (format_text_report), or with the key path when there is no position.
std::string format_read_error(const TomlDocument& doc, const ReadError& e);

// Reads the document's top-level table as T. The error is the full report.
template <class T>
std::expected<T, std::string> read_document(const TomlDocument& doc) {
    auto r = TomlRead<T>::read(doc.root);
    if (!r) return std::unexpected(format_read_error(doc, r.error()));
    return std::move(*r);
}

// Reads a TOML file whole and maps it onto T. The error is the text to put after
// "Failed to load config file: ": the platform's error, "stream did not contain valid UTF-8", the
// TOML syntax report, or the reading report.
template <class T>
std::expected<T, std::string> read_toml_file(const std::filesystem::path& path) {
    auto doc = load_toml_file(path);
    if (!doc) return std::unexpected(std::move(doc.error().message));
    return read_document<T>(*doc);
}

}  // namespace tessalume::core
