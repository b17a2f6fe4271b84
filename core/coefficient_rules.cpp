#include "core/coefficient_rules.hpp"

#include <cmath>
#include <cstdlib>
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

namespace {

// The length sqrt(kappa/(2*well)) is held against the least length as the rule holds it.
bool too_narrow(double kappa, double well, double least) { return std::sqrt(kappa / (2.0 * well)) < least; }

// 4 digits of a positive value, rounded up: the smallest such number not below v.
std::string readable_up(double v) { return format_readable_down(-v).substr(1); }

}  // namespace

std::optional<std::string> profile_rule(const ProfileRule& r, double spacing) {
    const double least = r.share * spacing;
    if (!(spacing > 0.0) || !too_narrow(r.kappa, r.well, least)) return std::nullopt;
    const std::string kappa_key(r.kappa_key), well_key(r.well_key);
    // The exact bounds are kappa = 2*well*least^2 and well = kappa/(2*least^2); the 4-digit texts lie
    // beyond them, and a rounding of the length on the edge itself moves them one more unit.
    std::string kappa_text = readable_up(2.0 * r.well * (least * least));
    if (too_narrow(std::strtod(kappa_text.c_str(), nullptr), r.well, least))
        kappa_text = readable_up(std::nextafter(std::strtod(kappa_text.c_str(), nullptr), kInf) * (1.0 + 1e-4));
    std::string well_text = format_readable_down(r.kappa / (2.0 * (least * least)));
    if (too_narrow(r.kappa, std::strtod(well_text.c_str(), nullptr), least))
        well_text = format_readable_down(std::strtod(well_text.c_str(), nullptr) * (1.0 - 1e-4));
    // On a grid too coarse for any finite value of either key, refining it is the advice; a bound on the
    // well below the smallest normal number is no value to set either.
    const bool kappa_holds = std::isfinite(std::strtod(kappa_text.c_str(), nullptr));
    const bool well_holds =
        r.well_settable && std::strtod(well_text.c_str(), nullptr) >= std::numeric_limits<double>::min();
    std::string values;
    if (kappa_holds) values = kappa_key + " >= " + kappa_text;
    if (kappa_holds && well_holds) values += " or ";
    if (well_holds) values += well_key + " <= " + well_text;
    if (!values.empty()) values = " (" + values + ")";
    const std::string_view profile(r.profile);
    const char* article = !profile.empty() && std::string_view("aeiou").find(profile.front()) != std::string_view::npos ? "an" : "a";
    const double length = std::sqrt(r.kappa / (2.0 * r.well));
    const std::string head = kappa_key + " = " + format_readable(r.kappa) + " and " + well_key + " = " +
                             format_readable(r.well) + " set " + article + " " + std::string(r.profile) +
                             " profile length sqrt(" + kappa_key + "/(2*" + well_key + ")) = " + format_readable(length) +
                             ", under " + format_readable(r.share) + " of the grid spacing " + format_readable(spacing) +
                             ": " + std::string(r.interfaces) + " this narrow lock to the grid and move with dt; ";
    if (values.empty()) {
        // No finite value of either key holds on this grid: only a finer one does.
        const std::string finer = format_readable_down(length / r.share);
        const bool finer_holds = std::strtod(finer.c_str(), nullptr) >= std::numeric_limits<double>::min();
        return head + "no finite " + kappa_key + (r.well_settable ? " or " + well_key : "") + " holds at this spacing: refine the grid" +
               (finer_holds ? " to a spacing of at most " + finer : "");
    }
    const std::string lower = r.well_settable ? " or lower " + well_key : "";
    return head + "raise " + kappa_key + lower + " to a length of at least " + format_readable(least) + values +
           ", or refine the grid";
}

}  // namespace tessalume::core
