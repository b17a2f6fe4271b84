#include "core/coefficient_rules.hpp"

#include <cmath>
#include <limits>

#include "core/number_text.hpp"

namespace tessalume::core {

namespace {

// The value reads as outside the closed range at the edge of its domain (1.00001 is not shown as the
// "1" of [0, 1]); a value on the edge itself (0 refused as not positive) shows as that edge.
std::string refusal(std::string_view key, std::string_view what, double value, double lo, double hi) {
    return std::string(key) + " must " + std::string(what) + ", got " + format_outside(value, lo, hi);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

std::optional<std::string> domain_rule(const DomainRule& r) {
    const double v = r.value;
    if (!std::isfinite(v)) return refusal(r.key, "be finite", v, -kInf, kInf);
    switch (r.domain) {
        case Domain::Finite:
            break;
        case Domain::Positive:
            if (v <= 0.0) return refusal(r.key, "be positive", v, 0.0, kInf);
            break;
        case Domain::NonNegative:
            if (v < 0.0) return refusal(r.key, "be non-negative", v, 0.0, kInf);
            break;
        case Domain::Fraction:
            if (v < 0.0 || v > 1.0) return refusal(r.key, "lie in [0, 1]", v, 0.0, 1.0);
            break;
        case Domain::OpenFraction:
            if (v <= 0.0 || v >= 1.0) {
                return refusal(r.key, "lie strictly between 0 and 1", v, 0.0, 1.0);
            }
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
            return refusal(r.key, positive ? "be positive" : "be non-negative", r.value, 0.0, kInf);
        }
    }
    return std::nullopt;
}

std::optional<std::string> interaction_rule(const InteractionRule& r) {
    if (r.value > 0.5) return std::nullopt;
    std::string text = std::string(r.key) + " must be above 0.5, got " + format_readable(r.value) + ": at or below it ";
    const std::string curvature = std::string(r.term) + "'s curvature " + std::string(r.curvature);
    if (r.holder == Holder::Grain) {
        return text + "no grain holds against the other order parameters (the " + curvature +
               " in them at a grain's bulk state is not positive)";
    }
    text += r.holder == Holder::PhaseOfPair ? "neither phase of the pair holds" : "neither phase holds";
    return text + " against the other's order parameter (the " + curvature + " at the bulk states is not positive)";
}

}  // namespace tessalume::core
