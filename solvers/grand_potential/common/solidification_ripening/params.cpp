#include "solvers/grand_potential/common/solidification_ripening/params.hpp"

#include "core/number_text.hpp"

namespace tessalume::gp_two_phase::config {

std::optional<std::string> require_finite(std::string_view key, double value) {
    if (std::isfinite(value)) return std::nullopt;
    return std::string(key) + " must be finite, got " + core::format_shortest(value);
}

}  // namespace tessalume::gp_two_phase::config
