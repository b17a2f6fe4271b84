/*
 * Checks configuration values against their rules and writes the refusal texts. The domain and
 * sign rules test each value in the order given and stop at the first failure; the interaction
 * rule refuses a coefficient not above 0.5; the profile rule refuses an interface narrower than
 * the grid carries and advises bounds for its two keys. Every refusal goes through refusal, and
 * every advised bound goes through holding_bound, which rounds to 4 digits toward the side where
 * values hold and checks the rounded text, read back with strtod, against the rule's own test.
 */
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
    // Finiteness is tested before the domain because NaN compares false in every test below and
    // would pass every domain; this way NaN and the infinities are refused as not finite.
    if (!std::isfinite(v)) return refusal(r.key, "be finite", v, -kInf, kInf);
    switch (r.domain) {
        case Domain::Finite:
            break;
        case Domain::Positive:
            // Zero is refused here, since 0.0 <= 0.0 holds, while NonNegative below lets 0 pass.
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
        // Returns at the first broken rule, so the later rules are not checked and at most one
        // refusal comes back.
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
    // NaN fails this comparison and is refused with the rest; 0.5 itself is refused, and 0.5000001
    // passes.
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

// 4 digits of a positive value, rounded up: the smallest such number not below v.
std::string readable_up(double v) { return format_readable_down(-v).substr(1); }

// Parses the advice text back to the double a reader would set, so each rule is tested on the
// value actually shown rather than on the exact bound.
double read_back(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

std::string holding_bound(double exact, Holds side, const std::function<bool(double)>& holds) {
    if (side == Holds::Above) {
        // readable_up rounds -exact down and drops the minus sign, which rounds exact up to 4
        // digits.
        std::string text = readable_up(exact);
        // A rounded value on the edge that still fails is moved up by a relative 1e-4, plus one
        // representable step so that it leaves the edge even where the product rounds back, and
        // rounded up again, e.g. 0.5 to 0.50005 to 0.5001; this retry is made once.
        if (!holds(read_back(text))) text = readable_up(std::nextafter(read_back(text), kInf) * (1.0 + 1e-4));
        return text;
    }
    std::string text = format_readable_down(exact);
    // The mirror of the case above for a largest value: the read-back value is shrunk by a
    // relative 1e-4 and rounded down again, once.
    if (!holds(read_back(text))) text = format_readable_down(read_back(text) * (1.0 - 1e-4));
    return text;
}

std::optional<std::string> profile_rule(const ProfileRule& r, double spacing) {
    const double f = r.well_factor;
    auto length_of = [f](double kappa, double well) { return std::sqrt(kappa / (f * well)); };
    // The negated comparisons also give no refusal for a NaN spacing or a NaN length. Example:
    // kappa 0.1, well 1 and f 2 give a length of sqrt(0.05), about 0.2236, which is under a share
    // of 0.5 of spacing 1, so the rule refuses it.
    if (!(spacing > 0.0) || !(length_of(r.kappa, r.well) < r.share * spacing)) return std::nullopt;
    const double advised = r.advised_share > 0.0 ? r.advised_share : r.share;
    // least is the advised length in grid units; in the example it is 0.5 * 1 = 0.5, which gives
    // the bounds kappa = 2*1*0.25 = 0.5 and well = 0.1/(2*0.25) = 0.2.
    const double least = advised * spacing;
    const std::string kappa_key(r.kappa_key), well_key(r.well_key);
    // The exact bounds are kappa = f*well*least^2 and well = kappa/(f*least^2).
    const std::string kappa_text = holding_bound(f * r.well * (least * least), Holds::Above,
                                                 [&](double k) { return !(length_of(k, r.well) < least); });
    const std::string well_text = holding_bound(r.kappa / (f * (least * least)), Holds::Below,
                                                [&](double w) { return !(length_of(r.kappa, w) < least); });
    // On a grid too coarse for any finite value of either key, refining it is the advice; a bound on the
    // well below the smallest normal number is no value to set either, nor one below the least well.
    const bool kappa_holds = std::isfinite(read_back(kappa_text));
    // well_advisable decides whether the advice says to lower the well at all; well_holds further
    // decides whether the well's bound is printed.
    const bool well_advisable = r.well_settable && !(read_back(well_text) < r.least_well);
    const bool well_holds = well_advisable && read_back(well_text) >= std::numeric_limits<double>::min();
    std::string values;
    if (kappa_holds) values = kappa_key + " >= " + kappa_text;
    if (kappa_holds && well_holds) values += " or ";
    if (well_holds) values += well_key + " <= " + well_text;
    // With both bounds the example reads "(kappa >= 0.5 or well <= 0.2)"; with one bound there is
    // a single clause; with none, values stays empty and the refine-only advice below is chosen.
    if (!values.empty()) values = " (" + values + ")";
    const std::string_view profile(r.profile);
    const char* article = !profile.empty() && std::string_view("aeiou").find(profile.front()) != std::string_view::npos ? "an" : "a";
    const double length = length_of(r.kappa, r.well);
    const std::string formula = f == 1.0 ? kappa_key + "/" + well_key
                                         : kappa_key + "/(" + format_readable(f) + "*" + well_key + ")";
    const std::string head = kappa_key + " = " + format_readable(r.kappa) + " and " + well_key + " = " +
                             format_readable(r.well) + " set " + article + " " + std::string(r.profile) +
                             " profile length sqrt(" + formula + ") = " + format_readable(length) + ", under " +
                             format_readable(r.share) + " of the grid spacing " + format_readable(spacing) + ": " +
                             std::string(r.interfaces) + " this narrow lock to the grid and move with dt; ";
    if (values.empty()) {
        // No finite value of either key holds on this grid: only a finer one does.
        const std::string finer = format_readable_down(length / advised);
        // The largest spacing at which the current length reaches the advised share, e.g.
        // 0.2236/0.5, about 0.447; a spacing below the smallest normal number is left out of the
        // advice.
        const bool finer_holds = read_back(finer) >= std::numeric_limits<double>::min();
        return head + "no finite " + kappa_key + (well_advisable ? " or " + well_key : "") +
               " holds at this spacing: refine the grid" + (finer_holds ? " to a spacing of at most " + finer : "");
    }
    // Lowering the well is named whenever the well is advisable, even when its bound was too small
    // to print.
    const std::string lower = well_advisable ? " or lower " + well_key : "";
    return head + "raise " + kappa_key + lower + " to a length of at least " + format_readable(least) + values +
           ", or refine the grid";
}

}  // namespace tessalume::core
