/*
 * Reads typed values out of a config object by key, where a null object or a missing key gives an
 * empty result instead of an error, and builds the error text for a number that is not finite.
 */
#include "solvers/grand_potential/common/two_phase_params.hpp"

#include "core/number_text.hpp"

namespace tessalume::gp_two_phase::config {

std::optional<std::uint64_t> get_u64(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_u64() : std::nullopt;
}

std::optional<double> get_f64(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_f64() : std::nullopt;
}

const std::string* get_str(const ConfigValue* obj, std::string_view key) {
    const ConfigValue* v = obj ? obj->get(key) : nullptr;
    return v ? v->as_str() : nullptr;
}

// False whenever get_str yields no string, so a missing key never equals any text.
bool str_is(const ConfigValue* obj, std::string_view key, std::string_view text) {
    const std::string* s = get_str(obj, key);
    return s && *s == text;
}

// Empty means the value passed; otherwise the returned message names the key and the offending
// value.
std::optional<std::string> require_finite(std::string_view key, double value) {
    if (std::isfinite(value)) return std::nullopt;
    return std::string(key) + " must be finite, got " + core::format_shortest(value);
}

}  // namespace tessalume::gp_two_phase::config
