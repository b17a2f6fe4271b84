// ConfigValue: the JSON value that carries one plugin's configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessalume {

class ConfigValue {
public:
    using Array = std::vector<ConfigValue>;
    // Keys iterate in ascending order of their bytes (std::string compares as unsigned char).
    using Object = std::map<std::string, ConfigValue, std::less<>>;

    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
    enum class NumberKind : std::uint8_t { Unsigned, Signed, Double };

    ConfigValue() = default;
    ConfigValue(std::nullptr_t) {}
    ConfigValue(std::string s) : v_(std::move(s)) {}
    ConfigValue(const char* s) : v_(std::string(s)) {}
    ConfigValue(Array a) : v_(std::move(a)) {}
    ConfigValue(Object o) : v_(std::move(o)) {}

    static ConfigValue boolean(bool b) { ConfigValue c; c.v_ = b; return c; }
    static ConfigValue unsigned_int(std::uint64_t u) { ConfigValue c; c.v_ = u; return c; }
    // A non-negative integer is stored unsigned and a negative one signed, so that a number reads
    // the same whichever way it was built (the TOML and JSON conversions follow the same rule).
    static ConfigValue signed_int(std::int64_t i) {
        ConfigValue c;
        if (i >= 0) c.v_ = static_cast<std::uint64_t>(i);
        else c.v_ = i;
        return c;
    }
    static ConfigValue integer(std::int64_t i) { return signed_int(i); }
    // Only finite doubles are numbers; NaN and the infinities become null.
    static ConfigValue real(double d) {
        ConfigValue c;
        if (d - d == 0.0) c.v_ = d;
        return c;
    }

    Kind kind() const {
        switch (v_.index()) {
            case 0: return Kind::Null;
            case 1: return Kind::Boolean;
            case 2: case 3: case 4: return Kind::Number;
            case 5: return Kind::String;
            case 6: return Kind::Array;
            default: return Kind::Object;
        }
    }
    // Only meaningful when kind() is Number.
    NumberKind number_kind() const {
        return v_.index() == 2 ? NumberKind::Unsigned : v_.index() == 3 ? NumberKind::Signed : NumberKind::Double;
    }
    bool is_null() const { return v_.index() == 0; }
    bool is_number() const { return kind() == Kind::Number; }

    // Key lookup: only objects have keys.
    const ConfigValue* get(std::string_view key) const {
        const Object* o = as_object();
        if (!o) return nullptr;
        auto it = o->find(key);
        return it == o->end() ? nullptr : &it->second;
    }

    // A number holding an unsigned integer; negative integers and every double give nothing.
    std::optional<std::uint64_t> as_u64() const {
        if (auto p = std::get_if<std::uint64_t>(&v_)) return *p;
        return std::nullopt;
    }
    // A number holding an integer within the signed 64-bit range.
    std::optional<std::int64_t> as_i64() const {
        if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
        if (auto p = std::get_if<std::uint64_t>(&v_)) {
            if (*p <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*p);
        }
        return std::nullopt;
    }
    // Any number, integers converted to the nearest double.
    std::optional<double> as_f64() const {
        if (auto p = std::get_if<double>(&v_)) return *p;
        if (auto p = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*p);
        if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
        return std::nullopt;
    }
    const std::string* as_str() const { return std::get_if<std::string>(&v_); }
    std::optional<bool> as_bool() const {
        if (auto p = std::get_if<bool>(&v_)) return *p;
        return std::nullopt;
    }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    Object* as_object() { return std::get_if<Object>(&v_); }

    friend bool operator==(const ConfigValue& a, const ConfigValue& b) { return a.v_ == b.v_; }

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

}  // namespace tessalume
