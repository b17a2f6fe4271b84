#include "core/coefficient_rules.hpp"

#include "core/number_text.hpp"

namespace tessalume::core {

std::optional<std::string> sign_rules(std::initializer_list<SignRule> rules) {
    for (const SignRule& r : rules) {
        const bool positive = r.sign == Sign::Positive;
        if (positive ? r.value <= 0.0 : r.value < 0.0) {
            return std::string(r.key) + (positive ? " must be positive, got " : " must be non-negative, got ") +
                   format_readable(r.value);
        }
    }
    return std::nullopt;
}

}  // namespace tessalume::core
