// A start an oxide cannot hold, refused with the value of one key that holds: the oxide family's
// solvers describe each element's start in each oxide they place (ElementStart), and share the refusal,
// its warning and the search for the advice; the solver gives the keys' values, the values to search
// towards and the whole record's load checks.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/holding_value.hpp"
#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/oxide/config.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"

namespace tessalume::gp_oxide {

// One element's start in an oxide the initial state places: its contents c_oxide + mu / k_oxide at the
// start's two potentials. A content outside [0, 1] is one the model cannot hold, and the oxide may grow
// into any cell.
struct ElementStart {
    std::string_view field;  // "oxygen content of the oxide"
    double c_oxide;
    ContentFloor floor;
    std::array<double, 2> mu;
    std::array<std::string_view, 2> own;  // the key that sets each potential
    std::string_view equilibrium;         // the alloy's content at the potential 0, which moves both
    std::string_view oxide;               // the oxide's own content, c_oxide
    std::vector<core::StartKey> keys;     // every key the refusal names
};

// A start an oxide cannot hold: the refusal's text and the keys the advice may move, in the order it
// tries them: the key whose potential gives the content, the alloy's equilibrium content, the oxide's
// own content, and k_oxide, which draws every content towards the oxide's own.
struct StartFault {
    std::string text;
    std::vector<std::string_view> keys;
    ElementStart element;  // the start refused
    // How many of the first keys are searched at the record's dt and at their limits' advice before
    // any other key is tried.
    std::size_t leading = 0;
};

// Which of the oxide's keys a start's advice tries besides the start's own and the alloy's equilibrium
// content, and where.
struct AdviceKeys {
    // The oxide's own content and k_oxide, after the start's keys. Off for pure_metal: where neither a
    // start content nor cO_eq_metal holds its layer, the value of cO_oxide or k_oxide nearest to the
    // record's that loads sits at the edge of the layer's range, and the run fails as the start's
    // interface settles (60 of 61 such starts over ladders of k_oxide, cO_oxide, cO_eq_metal and the
    // start contents ended exit 3 at the example's dt, the mean oxygen leaving what the model keeps).
    bool oxide_keys = true;
    // k_oxide before every other key. pure_metal's planar layer carries, once it grows, the whole span
    // from the metal's potential to the surface's: where that span is wider than the layer's range of
    // potentials (k_oxide wide), a start potential moved to the edge of the range loads, but the
    // settling of the start's interface carries the layer's content past 1 within a few hundred steps
    // at any dt (k_oxide a hundredth or a thousandth of the example's); with the example's other
    // values, a k_oxide whose range holds both potentials runs, with the step its limits advise where
    // the record's is beyond them (StartFault::leading).
    bool k_oxide_first = false;
};

// The keys the advice for a refused start of `e` moves, in the order it tries them: `own`, the key
// whose potential gives the content refused, then the alloy's equilibrium content, which moves both
// potentials, then the oxide's keys as `order` says.
std::vector<std::string_view> advice_keys(const ElementStart& e, std::string_view own, AdviceKeys order = {});

// The first element start of `starts` with a content outside [0, 1], without a warning line.
std::optional<StartFault> oxide_start_fault(std::span<const ElementStart> starts, double k_oxide);

// The starts' totals as the files write them (check_start_total), for starts the oxides hold: warned
// where they lie outside [0, 1], the first that is not finite refused.
std::optional<std::string> check_oxide_start_totals(std::span<const ElementStart> starts, double k_oxide);

// Whether every total of `starts` (check_oxide_start_totals) lies within [0, 1], without a warning
// line: for a search over candidate records.
bool start_totals_within(std::span<const ElementStart> starts, double k_oxide);

// Values to search towards that the refused element alone gives: for its oxide's content, the middle of
// the range that holds both of its contents; for k_oxide, twice the least k_oxide that holds them. Empty
// for any other key, or where no value holds.
std::vector<double> element_seeds(const ElementStart& e, double k_oxide, std::string_view key);

// The middle of the range of an alloy's equilibrium content c_eq that puts mu = epsilon (c - c_eq), at
// each of `contents`, within [-c_oxide k_oxide, (1 - c_oxide) k_oxide] for each of `oxides` (their
// contents of the element), within [0, 1]: the value of c_eq to search towards.
double linear_equilibrium_seed(std::initializer_list<double> contents, std::span<const double> oxides, double k_oxide,
                               double epsilon);

// The value to advise of the `found` nearest to `refused` on the way to `seed`: the seed itself where
// `found` lies within a millionth of the way from it and the seed is written as it is. The start's
// check lets a content pass a hair beyond [0, 1] (its rounding slack), so a bound that is the seed
// itself (an equilibrium content of 0 where an oxide holds none of the element) is found just past it.
// The way is measured as core::nearest_holding walks it: geometric where both ends are positive, so
// that an ln-type content of 1e-6 on the way from 0.9 is told from its seed 1.009e-6 apart.
double advised_value(double refused, double seed, double found);

// As a start's oxide interface settles to the profile its gradient term gives it, the oxide's tail
// ahead of it shrinks and hands its contents to the cells it leaves, whose potentials rise until the
// matrix carries them off: by up to about kSettlingRise, less where the matrix holds much at the
// potential (its susceptibility chi, against kSettlingChi). Measured on pure_metal's example strip at
// mu_O = 0 throughout, k_oxide 1: chi 0.002 / 0.011 / 0.101 / 1 / 10 rise 0.099 / 0.084 / 0.056 /
// 0.023 / 0.0045; a tenth of the metal's mobility, or ten times L_xi, rise 0.14-0.16 at chi 0.011.
// single_oxide's alloy at cO_initial = 1 (chi about 1) rises 0.02-0.07 in content within t = 6.
inline constexpr double kSettlingRise = 0.15;
inline constexpr double kSettlingChi = 0.05;

// The rise of a matrix's potential, of susceptibility `chi`, as the start's interfaces settle.
double settling_rise(double chi);

// Whether a matrix's ln-type content c = c_eq e^(mu/epsilon), of susceptibility c/epsilon + chi_min,
// stays within 1 as its potential rises by settling_rise, which brings it c/epsilon per unit of the
// rise (the oxygen that arrives is what the susceptibility takes, whatever epsilon): a start content
// at 1 (or just below it) loads, and its run fails within a few hundred steps at any dt. A refusal's
// advice leaves that room.
bool ln_content_settles(double c, double epsilon, double chi_min);

// `seeds`, values of a matrix's ln-type start content to search towards, each lowered to the largest
// content that settles (ln_content_settles) where it lies above it: an equilibrium content of 1 is a
// seed no start may take.
std::vector<double> settling_contents(std::vector<double> seeds, double epsilon, double chi_min);

// What a solver gives the search for a value that holds.
template <class P>
struct StartSearch {
    double& (*value)(P&, std::string_view);                    // a key's value in a record
    std::vector<double> (*seeds)(const P&, std::string_view);  // the values of a key to search towards
    bool (*loads)(const P&);                                   // whether a record loads, without a warning
    // The record's step limits. A value is advised only where the record's step stays below every one
    // of them, estimates too (core::within_every_limit): the load passes a step up to its sharp limits
    // with a warning of an estimate it reaches, and a start moved to where that warning holds runs
    // into it. Where a fixed dt the start's own keys leave beyond them (a larger epsilon speeds the
    // alloy's diffusion as it moves the start) holds no value, the search then also moves dt to the
    // limits' advice.
    std::vector<core::StepLimit> (*limits)(const P&);
    // The record's element starts, whose totals the load warns of outside [0, 1]: a value is advised
    // only where the totals of the element refused lie within it. A start whose total the load warns
    // of is one the run computes with, and a potential far from 0 that moves it there (a large
    // epsilon) moves the layer's oxygen by more than a step keeps. Another element's totals are left
    // to their warning: a key of this element need not move them.
    std::vector<ElementStart> (*starts)(const P&);
};

// The dt the limits of record `p` advise, as a refusal of a larger one writes it.
template <class P>
double advised_fixed_step(const P& p, const StartSearch<P>& search) {
    double smallest = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : search.limits(p)) smallest = std::fmin(smallest, l.limit);
    return std::strtod(core::format_readable_down(core::advised_time_step(smallest)).c_str(), nullptr);
}

// "; nearest that loads: KEY = V": of the first of the fault's keys for which one does, the value
// nearest to the record's with which the whole record loads (core::nearest_holding), trying the
// solver's values to search towards and then the element's. Where none holds at the record's fixed
// dt, the search is repeated with each candidate's dt at its limits' advice, and names that dt too:
// "; nearest that loads: KEY = V, with dt <= D". Where none holds at all, it names no number, and says
// that no one key the search tries holds the start alone; the keys stand in the text before it, which
// names every key that sets the start, and the line stays short enough to read.
template <class P>
std::string start_advice(const P& p, const StartFault& fault, const StartSearch<P>& search) {
    // The value of `key` nearest to the record's that holds, at the record's dt or (move_step) at the
    // advice of each candidate's limits.
    auto advice_of = [&](std::string_view key, bool move_step) -> std::optional<std::string> {
        P q = p;
        const double own = search.value(q, key);
        auto with = [&](double v) {
            search.value(q, key) = v;
            if (move_step) q.time.dt = advised_fixed_step(q, search);
            if (!search.loads(q) || !core::within_every_limit(largest_time_step(q), search.limits(q))) return false;
            std::vector<ElementStart> refused = search.starts(q);
            std::erase_if(refused, [&](const ElementStart& e) { return e.field != fault.element.field; });
            return start_totals_within(refused, q.k_oxide);
        };
        std::vector<double> towards = search.seeds(p, key);
        for (const double s : element_seeds(fault.element, p.k_oxide, key)) towards.push_back(s);
        for (const double seed : towards) {
            if (auto v = core::nearest_holding(own, seed, with)) {
                const double value = advised_value(own, seed, *v);
                std::string text = "; nearest that loads: " + std::string(key) + " = " + core::format_readable(value);
                if (move_step) {
                    search.value(q, key) = value;
                    text += ", with dt <= " + core::format_readable(advised_fixed_step(q, search));
                }
                return text;
            }
        }
        return std::nullopt;
    };
    const std::span<const std::string_view> keys(fault.keys);
    const std::size_t leading = std::min(fault.leading, keys.size());
    for (const std::span<const std::string_view> group : {keys.first(leading), keys.subspan(leading)}) {
        for (const bool move_step : {false, true}) {
            if (move_step && p.use_adaptive_dt) break;
            for (const std::string_view key : group) {
                if (auto text = advice_of(key, move_step)) return *text;
            }
        }
    }
    return "; no single key's value loads with the others as they are";
}

// The starts of `p` checked: the first one an oxide cannot hold refused with the value that holds
// (start_advice), else their totals checked (check_oxide_start_totals).
template <class P>
std::optional<std::string> check_element_starts(const P& p, std::span<const ElementStart> starts,
                                                const StartSearch<P>& search) {
    if (auto fault = oxide_start_fault(starts, p.k_oxide)) return fault->text + start_advice(p, *fault, search);
    return check_oxide_start_totals(starts, p.k_oxide);
}

// The keys every alloy of the family starts with: its initial contents, its equilibrium contents and
// k_oxide; null for any other.
template <class P>
double* alloy_start_value(P& p, std::string_view key) {
    if (key == "initial.cO_initial") return &p.initial.cO_initial;
    if (key == "initial.cO_surface") return &p.initial.cO_surface;
    if (key == "initial.cA_initial") return &p.initial.cA_initial;
    if (key == "cO_eq_gamma") return &p.cO_eq_gamma;
    if (key == "cA_eq_gamma") return &p.cA_eq_gamma;
    if (key == "k_oxide") return &p.k_oxide;
    return nullptr;
}

// Values of a start content to search towards, in the order tried: the alloy's equilibrium content
// (the potential 0, at which each oxide holds its own contents) and, for oxygen, its other start.
// Empty for any other key.
template <class P>
std::vector<double> start_content_seeds(const P& p, std::string_view key) {
    if (key == "initial.cO_initial") return {p.cO_eq_gamma, p.initial.cO_surface};
    if (key == "initial.cO_surface") return {p.cO_eq_gamma, p.initial.cO_initial};
    if (key == "initial.cA_initial") return {p.cA_eq_gamma};
    return {};
}

}  // namespace tessalume::gp_oxide
