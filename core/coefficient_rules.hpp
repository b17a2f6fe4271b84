// The domain rules of physical values read from a configuration: every value the model computes with
// is finite; a mobility, diffusivity, prefactor or temperature that the model divides by is positive,
// one where zero only freezes what it drives is non-negative; a width, radius, molar volume, well
// height, interface energy or susceptibility is positive; a concentration (a mole fraction) lies in
// [0, 1]. A value that breaks its rule is refused at load, naming the key and the value, rather than
// running to nonsense or to a run-time failure that points at the time step.
//
// Usage, in a record's validation (one list per solver, in the order its keys are documented):
//
//   if (auto bad = core::domain_rules({{"D0", p.D0, core::Domain::NonNegative},
//                                      {"interface_width", p.width, core::Domain::Positive},
//                                      {"c0", p.c0, core::Domain::Fraction},
//                                      {"mu_eq", p.mu_eq, core::Domain::Finite}})) {
//       return bad;
//   }
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tessalume::core {

enum class Domain {
    Finite,        // any finite number (a chemical potential, an interaction parameter, a position)
    Positive,      // finite and > 0
    NonNegative,   // finite and >= 0
    Fraction,      // finite and in [0, 1] (a mole fraction, a volume fraction)
    OpenFraction,  // finite and in (0, 1) (a fraction the model takes a logarithm of)
};

// A value of the model under its configuration key.
struct DomainRule {
    std::string_view key;
    double value;
    Domain domain;
};

// The refusal of one value, or nothing when it lies in its domain:
//   "{key} must be finite, got NaN"           (also inf, -inf)
//   "{key} must be positive, got -1"
//   "{key} must be non-negative, got -0.12"
//   "{key} must lie in [0, 1], got 1.5"
//   "{key} must lie strictly between 0 and 1, got 0"
// The value is written in its readable form (4 significant digits), so no message grows with it.
std::optional<std::string> domain_rule(const DomainRule& rule);

// The refusal of the first value, in the order given, that leaves its domain.
std::optional<std::string> domain_rules(std::initializer_list<DomainRule> rules);

enum class Sign { Positive, NonNegative };

// A coefficient of the model under its configuration key.
struct SignRule {
    std::string_view key;
    double value;
    Sign sign;
};

// "{key} must be positive, got {value}" (or "non-negative") for the first rule that is broken, in the
// order given. NaN breaks no sign rule: it belongs to the finiteness rules, which name it as such.
std::optional<std::string> sign_rules(std::initializer_list<SignRule> rules);

// Whose bulk state an interaction coefficient keeps: a grain among many order parameters, a phase
// against the other's order parameter, or a phase of one pair among several phases.
enum class Holder { Grain, Phase, PhaseOfPair };

// An interaction coefficient under its configuration key, with the energy term whose curvature it sets
// and that curvature at a bulk state, as the refusal writes them ("double well", "m*(2*gamma - 1)").
struct InteractionRule {
    std::string_view key;
    double value;
    Holder holder;
    std::string_view term;
    std::string_view curvature;
};

// The coupling term's curvature in another order parameter at a bulk state is a positive factor times
// (2 value - 1). At value <= 0.5 it is not positive: no bulk state holds against the other order
// parameters, they grow into it from the interfaces and from rounding, and the end of the run depends
// on its time step. Such a value (and NaN) is refused, or nothing when the value is above 0.5:
//   Grain:       "{key} must be above 0.5, got {value}: at or below it no grain holds against the other
//                 order parameters (the {term}'s curvature {curvature} in them at a grain's bulk state
//                 is not positive)"
//   Phase:       "{key} must be above 0.5, got {value}: at or below it neither phase holds against the
//                 other's order parameter (the {term}'s curvature {curvature} at the bulk states is not
//                 positive)"
//   PhaseOfPair: as Phase, with "neither phase of the pair holds".
std::optional<std::string> interaction_rule(const InteractionRule& rule);

// A double well's interface under the keys of its gradient coefficient and well height, as the refusal
// writes them: its profile length is sqrt(kappa/(well_factor*well)) (2 for the wells of the phase-field
// solvers, 1 for the oxides' w x^2 (1 - x)^2). `profile` names the interface's field ("boundary",
// "composition") and `interfaces` the interfaces themselves ("boundaries"); `share` is the least
// profile length, in grid spacings, at which the grid carries the profile.
struct ProfileRule {
    std::string_view kappa_key;
    double kappa;
    std::string_view well_key;
    double well;
    std::string_view profile;
    std::string_view interfaces;
    double share;
    bool well_settable = true;  // whether the road the record came by reads the well's key
    double well_factor = 2.0;
    // The least well the advice names, where another rule needs that much (a well that keeps two
    // phases apart): a lower bound below it is left out.
    double least_well = 0.0;
    // The profile length, in grid spacings, that the advice names where the model's own answer needs
    // more than the grid carries (0: `share`).
    double advised_share = 0.0;
};

// Below `share` of the grid spacing `spacing` (the coarser of the axes the interfaces cross) the grid
// does not carry the profile: interfaces lock to the grid points, and where they lie depends on dt.
// Such a profile is refused, or nothing when it is long enough (or the spacing is not positive):
//   "{kappa_key} = {kappa} and {well_key} = {well} set a {profile} profile length
//    sqrt({kappa_key}/(2*{well_key})) = {length}, under {share} of the grid spacing {spacing}: {interfaces}
//    this narrow lock to the grid and move with dt; raise {kappa_key} or lower {well_key} to a length of
//    at least {advised*spacing} ({kappa_key} >= {least kappa} or {well_key} <= {largest well}), or refine
//    the grid"
// (with a well factor of 1, "sqrt({kappa_key}/{well_key})"). The two values are rounded so that each,
// alone, reaches the advised length (holding_bound); one that no finite value (or no positive one, or
// none from least_well up) reaches is left out, and with it the parenthesis when both are. Where the
// well's key cannot be set (`well_settable` false: the road keeps its fixed value), or no value of it
// from least_well up holds, the advice names kappa alone:
//   "... raise {kappa_key} to a length of at least {advised*spacing} ({kappa_key} >= {least kappa}), or
//    refine the grid"
std::optional<std::string> profile_rule(const ProfileRule& rule, double spacing);

// The side of a bound on which values hold.
enum class Holds { Above, Below };

// The 4-digit text of the bound `exact` of a value, rounded to the side where values hold (up for a
// least value, down for a largest) so that the value read back holds by `holds`; a rounding on the edge
// itself moves it one more unit. The advice of every rule that names a value to set writes its bound so.
std::string holding_bound(double exact, Holds side, const std::function<bool(double)>& holds);

}  // namespace tessalume::core
