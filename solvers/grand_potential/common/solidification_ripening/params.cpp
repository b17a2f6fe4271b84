/*
 * Small validation helpers: they turn a non-finite or non-positive number into a message, and
 * prefix a later refusal with the config file it came from.
 */
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"

#include <filesystem>

#include "core/number_text.hpp"

namespace tessalume::gp_two_phase::config {

std::optional<std::string> require_finite(std::string_view key, double value) {
    if (std::isfinite(value)) return std::nullopt;
    return std::string(key) + " must be finite, got " + core::format_readable(value);
}

std::optional<std::string> positive_rule(std::string_view words, std::string_view key, double value) {
    // The finiteness check comes first because NaN fails value <= 0.0 and would otherwise pass.
    if (!std::isfinite(value)) return require_finite(key, value);
    if (value <= 0.0) return std::string(words) + ", got " + core::format_readable(value);
    return std::nullopt;
}

core::CoreError in_config_file(const ConfigValue& config, core::CoreError refused) {
    const std::string* file = core::config::text_at(config, "config_file");
    // Without a config_file text, the refusal is returned unchanged.
    if (!file) return refused;
    return core::CoreError::configuration("Failed to load config file: " +
                                          core::describe_path(std::filesystem::path(*file)) + ": " +
                                          refused.payload());
}

}  // namespace tessalume::gp_two_phase::config
