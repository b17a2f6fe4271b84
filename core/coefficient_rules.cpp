#include "core/coefficient_rules.hpp"

#include <cmath>

#include "core/number_text.hpp"

namespace tessalume::core {

namespace {

std::string refusal(std::string_view key, std::string_view what, double value) {
    return std::string(key) + " must " + std::string(what) + ", got " + format_readable(value);
}

}  // namespace

std::optional<std::string> domain_rule(const DomainRule& r) {
    const double v = r.value;
    if (!std::isfinite(v)) return refusal(r.key, "be finite", v);
    switch (r.domain) {
        case Domain::Finite:
            break;
        case Domain::Positive:
            if (v <= 0.0) return refusal(r.key, "be positive", v);
            break;
        case Domain::NonNegative:
            if (v < 0.0) return refusal(r.key, "be non-negative", v);
            break;
        case Domain::Fraction:
            if (v < 0.0 || v > 1.0) return refusal(r.key, "lie in [0, 1]", v);
            break;
        case Domain::OpenFraction:
            if (v <= 0.0 || v >= 1.0) return refusal(r.key, "lie strictly between 0 and 1", v);
            break;
    }
    return std::nullopt;
}

std::optional<std::string> domain_rules(std::initializer_list<DomainRule> rules) {
    for (const DomainRule& r : rules) {
        if (auto bad = domain_rule(r)) return bad;
    }
    return std::nullopt;
}

std::optional<std::string> sign_rules(std::initializer_list<SignRule> rules) {
    for (const SignRule& r : rules) {
        const bool positive = r.sign == Sign::Positive;
        if (positive ? r.value <= 0.0 : r.value < 0.0) {
            return refusal(r.key, positive ? "be positive" : "be non-negative", r.value);
        }
    }
    return std::nullopt;
}

}  // namespace tessalume::core
