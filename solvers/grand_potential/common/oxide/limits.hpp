// The stability limits of the oxidation solvers' explicit step (alloy oxidation, pure metal, single
// oxide) and the range their chemical potentials keep at run time.
//
// An order parameter is clamped to [0, 1] after every update, so an Allen-Cahn step beyond its limit
// never shows as a diverging value: the gradient term's limit (at the reduced mobility of the reaction
// sub-steps, which take the full dt each) is refused at load. A chemical potential diffuses with
// M / chi, which depends on the phase and, for ln-type oxygen, on the potential itself. Within a phase
// at a fixed potential it is constant: the alloy (or metal) at its initial potential fills the grid
// around the oxides at the start, and an oxide placed by the initial state only grows, so the limits
// of those bulk phases are sharp; the largest value ln-type oxygen can reach (its susceptibility
// falling to chi_min) is an estimate. An oxide the initial state does not place never forms, and its
// terms never limit the step. Where two oxides meet, the cells that hold both bound the step, which the
// run checks at its output points (check_meeting).
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/coefficient_rules.hpp"
#include "core/core_error.hpp"
#include "core/kept_mean.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "solvers/grand_potential/common/oxide/run.hpp"

namespace tessalume::gp_oxide {

// The spacings of the axes that carry an alternating mode, +inf for the others: the boundary copies
// overwrite the first and last layer along every axis (the y rows with periodic images), so an axis
// needs four cells for two free layers. An initial state that depends on x alone (no nuclei: the
// surface, a planar layer and the gas zone are all planes) stays so, as every step treats the y rows
// and z planes alike: then only x carries such a mode. `p` provides planar(p).
struct ModeSpacings {
    double hx, hy, hz;
    double inverse_squares() const { return 1.0 / (hx * hx) + 1.0 / (hy * hy) + 1.0 / (hz * hz); }
};

template <class P>
ModeSpacings mode_spacings(const P& p) {
    const Geometry g = geometry_of(p.grid);
    constexpr double none = std::numeric_limits<double>::infinity();
    auto axis = [&](std::size_t n, double h) { return n >= 4 ? h : none; };
    if (planar(p)) return ModeSpacings{axis(g.nx, g.dx), none, none};
    return ModeSpacings{axis(g.nx, g.dx), axis(g.ny, g.dy), axis(g.nz, g.dz)};
}

// The largest dt a step takes: the configured one, or the largest the adaptive step can choose. Where
// the fields barely move, the reaction limit 0.1 / R lies beyond every other, and the step is
// dt_safety times the diffusion limit clamped to [dt_min, dt_max]: dt_max itself whenever that is the
// smaller (a rate that tends to 0 gives it, as a rate of exactly 0 gives dt_safety * dt_max).
template <class P>
double largest_time_step(const P& p) {
    if (!p.use_adaptive_dt || !(p.dt_min <= p.dt_max)) return p.time.dt;
    return adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max, std::numeric_limits<double>::min());
}

// The key that bounds the step, which a limit's advice names: dt, or dt_max where the adaptive step
// chooses dt itself.
template <class P>
std::string_view step_key(const P& p) {
    return p.use_adaptive_dt ? "dt_max" : "dt";
}

// What the messages add when the adaptive step sets dt.
template <class P>
std::string adaptive_note(const P& p) {
    return p.use_adaptive_dt ? " (dt: the largest the adaptive step takes)" : "";
}

// The mobility of an order parameter's Allen-Cahn step: L, or in the reaction sub-steps, which take
// the full dt each, L times reaction_reduced_factor (0 when there are none).
template <class P>
double reaction_mobility(const P& p, double L) {
    if (!p.use_staggered) return L;
    return p.reaction_substeps > 0 ? L * p.reaction_reduced_factor : 0.0;
}

// The estimate of an order parameter `name` (mobility L before the sub-steps' factor) where another
// oxide `other` can be present: the term 50 w x^2 y^2 that keeps the two apart makes the slope of x's
// force reach 2 w + 100 w where y = 1 (see add_allen_cahn_limits). Nothing where it does not limit.
template <class P>
std::optional<core::StepLimit> meeting_step_limit(const P& p, const char* name, double L, const char* other) {
    const double with_other = reaction_mobility(p, L) * (4.0 * p.kappa * mode_spacings(p).inverse_squares() + 102.0 * p.w);
    if (!(with_other > 0.0)) return std::nullopt;
    return core::StepLimit{2.0 / with_other,
                           "Allen-Cahn gradient and double-well terms of " + std::string(name) + " where " + other +
                               " = 1 (100 w " + name + " " + other + "^2), w = " + core::format_readable(p.w) +
                               adaptive_note(p),
                           false};
}

// The Allen-Cahn limits of an order parameter `name` with mobility L (before the sub-steps' factor):
// the gradient term (sharp) and, as an estimate, with the double well w (2x - 6x^2 + 4x^3), whose
// slope is at most 2 w on [0, 1].
//
// Where another order parameter y can be present (`other`: its name), the well holds the term
// 50 w x^2 y^2 that keeps the two apart, and the slope of x's force reaches 2 w + 100 w where y = 1.
// That bound holds wherever the oxides meet, but it is an estimate of what a run needs: deep in the
// other oxide x is clamped at 0, and a step beyond the local limit only makes x's tail flip between 0
// and the little its neighbours feed it. The steps between this bound and the limit of the cells where
// x is present are checked at run time (check_meeting).
template <class P>
void add_allen_cahn_limits(std::vector<core::StepLimit>& limits, const P& p, const char* name, const char* mobility,
                           double L, const char* other = nullptr) {
    using core::format_readable;
    const ModeSpacings h = mode_spacings(p);
    const bool reduced = p.use_staggered;
    const double l = reaction_mobility(p, L);
    const std::string coefficient = std::string(mobility) + (reduced ? "*reaction_reduced_factor" : "") + "*kappa";
    const double gradient = l * p.kappa;
    limits.push_back({core::diffusion_limit(gradient, {h.hx, h.hy, h.hz}),
                      "Allen-Cahn gradient term of " + std::string(name) + ", " + coefficient + " = " +
                          format_readable(gradient) + adaptive_note(p),
                      true});
    if (other != nullptr) {
        if (auto meeting = meeting_step_limit(p, name, L, other)) limits.push_back(std::move(*meeting));
        return;
    }
    const double rate = l * (4.0 * p.kappa * h.inverse_squares() + 2.0 * p.w);
    if (rate > 0.0) {
        limits.push_back({2.0 / rate,
                          "Allen-Cahn gradient and double-well terms of " + std::string(name) + ", w = " +
                              format_readable(p.w) + adaptive_note(p),
                          false});
    }
}

// Where the two oxides meet, an order parameter x is present in cells that the other oxide's y partly
// holds, and there the slope of x's force, w (2 - 12 x + 12 x^2 + 100 y^2), sets the limit
// 2 / (L (slope + 4 kappa sum 1/h^2)) of the mode that alternates from cell to cell. Beyond it such a
// cell flips each step between the clamp at 0 and what its neighbours feed it, which pumps x into the
// other oxide; where x is present that moves the interface between the oxides, and the run ends with
// another answer. Where x is tiny the same flips stay of x's own size and the answer keeps them
// within its accuracy; so a cell counts where x and y are both at least kPresentAtMeeting (where y is
// below it, x's slope is that of its own well, whose limit is an estimate as with one oxide). Over the
// example's own run and over five times its run, the limit of the steepest such cell lies within a
// tenth below the step where the answer departs from that of a fifth of the step; a bound of 1e-3
// counts the flips of the tail itself and refuses steps that keep the answer.
inline constexpr double kPresentAtMeeting = 1e-2;

// The steepest well of an order parameter among the cells where it meets the other oxide: its slope,
// the cell and the two order parameters there (x its own, y the other oxide's).
struct SteepestWell {
    double slope = -std::numeric_limits<double>::infinity();
    double x = 0.0, y = 0.0;
    std::size_t cell = 0;
    // Cells taken in index order keep the first of equal slopes, for any number of workers.
    void add(double w, double xv, double yv, std::size_t c) {
        if (!(xv >= kPresentAtMeeting && yv >= kPresentAtMeeting)) return;
        const double s = w * ((2.0 - 12.0 * xv) + 12.0 * (xv * xv) + 100.0 * (yv * yv));
        if (s > slope) *this = SteepestWell{s, xv, yv, c};
    }
};

// The run's failure at `step` when dt exceeds the limit of order parameter `name` (mobility L before
// the sub-steps' factor) at its steepest well where it meets the other oxide `other`. It states the
// limit the load stated for the oxides' meeting (meeting_step_limit), below every such cell's limit
// (y <= 1), with the cell and the limit its well gives, and the load's advice, the margin below
// `bound()`, the smallest limit stated at load. `shape`: the grid, for the cell's position.
template <class P, class Bound>
std::optional<core::CoreError> check_meeting(std::uint64_t step, const P& p, const char* name, const char* other,
                                             double L, const SteepestWell& steepest, const core::Field3D& shape,
                                             Bound&& bound) {
    using core::format_readable;
    const double modes = 4.0 * p.kappa * mode_spacings(p).inverse_squares();
    const double rate = reaction_mobility(p, L) * (steepest.slope + modes);
    if (!(rate > 0.0) || !(p.time.dt * rate > 2.0)) return std::nullopt;
    const std::size_t nx = shape.nx == 0 ? 1 : shape.nx, ny = shape.ny == 0 ? 1 : shape.ny;
    const std::size_t c = steepest.cell;
    std::optional<core::StepLimit> stated = meeting_step_limit(p, name, L, other);
    if (!stated) return std::nullopt;  // no mobility: nothing moves
    stated->term += "; at cell " + std::to_string(c % nx) + ", " + std::to_string((c / nx) % ny) + ", " +
                    std::to_string(c / nx / ny) + ", where " + name + " = " + format_readable(steepest.x) + " and " +
                    other + " = " + format_readable(steepest.y) + ", the slope of the well " +
                    format_readable(steepest.slope) + " gives " + format_readable(2.0 / rate);
    // The limit's text in the middle of the sentence.
    std::string text =
        core::step_limit_message(p.time.dt, *stated, core::advised_time_step(bound()), nullptr, step_key(p));
    text[0] = 't';
    return core::CoreError::execution("Simulation became unstable at step " + std::to_string(step) +
                                      ": where the two oxides meet, " + text);
}

// The diffusion limit of a chemical potential `name` in `phase` with the coefficient M / chi.
template <class P>
core::StepLimit diffusion_step_limit(const P& p, const char* name, const char* phase, double M, double chi,
                                     bool sharp) {
    const ModeSpacings h = mode_spacings(p);
    const double d = M / chi;
    return {core::diffusion_limit(d, {h.hx, h.hy, h.hz}),
            "diffusion of " + std::string(name) + " in the " + phase + ", M/chi = " + core::format_readable(d) +
                adaptive_note(p),
            sharp};
}

// The diffusion limit of oxygen in `phase` at its least content `c_least` (an estimate: the content
// the start can fall to), its susceptibility c_least / epsilon + chi_min. Where chi_min sets most of
// it, a tiny chi_min makes it tiny, and chi_min is the key a user changes: the text names it first,
// and below a hundredth of `own` (the limit of the phase at its initial content) the advice names
// chi_min, since a dt that small is no step to run.
template <class P>
core::StepLimit least_oxygen_step_limit(const P& p, const char* phase, double M, double c_least, double own) {
    core::StepLimit least = diffusion_step_limit(p, "mu_O", phase, M, c_least / p.epsilon + p.chi_min, false);
    if (!(c_least / p.epsilon > p.chi_min)) {
        least.term = "chi_min = " + core::format_readable(p.chi_min) + ": " + least.term;
        if (least.limit < 0.01 * own) least.driver = core::LimitDriver{"chi_min", p.chi_min};
    }
    return least;
}

// A chemical potential that an order parameter's change drives: where the oxide forms, the alloy (or
// metal) exchanges `delta_c` of the species with it, and the potential moves by that amount over its
// susceptibility chi = (1 - h) chi_matrix + h chi_oxide + chi_min, while the potential in turn drives
// the order parameter through the grand potentials' difference, whose slope is the same delta_c.
struct DrivenPotential {
    double delta_c, chi_matrix, chi_oxide, M_matrix, M_oxide;
};

// The largest stable dt of the coupled step of one order parameter (mobility L, the sub-steps' factor
// included) and the potentials it drives, linearised about an interface at rest: per mode of the
// Laplacian (`modes`: its largest eigenvalue, 4 sum 1/h^2) and per value of the order parameter, the
// order parameter decays at L (w g'' + kappa modes) and each potential at M modes / chi, and the
// exchange adds L h'^2 delta_c^2 / (Vm chi) to the order parameter's rate. With small susceptibilities
// (chi_min) this exchange dominates: the potential's step then swings the order parameter across
// the interface. The system's rates are real; the most negative one bounds dt by 2 / |rate| (forward
// Euler), taken over the order parameter's values across the interface.
double driven_interface_limit(double L, double w, double kappa, double Vm, double modes, double chi_min,
                              std::span<const DrivenPotential> driven);  // at most four potentials

// The limit above as a step limit of order parameter `name` (mobility L before the sub-steps'
// factor) driving the potentials `potentials` (their names, for the message), the alloy or metal in
// `state`. The reaction sub-steps move the order parameter up to reaction_substeps times per step at
// the reduced mobility while the potentials take one step: their mobility counts that many times, and
// as the sub-steps may stop early the limit is then an estimate.
template <class P>
core::StepLimit driven_interface_step_limit(const P& p, const char* name, double L,
                                            std::span<const DrivenPotential> driven, const std::string& potentials,
                                            const char* state, bool sharp) {
    const ModeSpacings h = mode_spacings(p);
    const bool substeps = p.use_staggered && p.reaction_substeps > 1;
    const double l =
        p.use_staggered ? static_cast<double>(p.reaction_substeps) * (L * p.reaction_reduced_factor) : L;
    return {driven_interface_limit(l, p.w, p.kappa, p.Vm, 4.0 * h.inverse_squares(), p.chi_min, driven),
            "growth of " + std::string(name) + " driving " + potentials + " " + state + ", chi_min = " +
                core::format_readable(p.chi_min) + adaptive_note(p),
            sharp && !substeps};
}

// An oxide that dissolves where its nuclei meet the alloy (or metal) at the start's potentials: the
// grand potentials' difference `delta_omega` (`omega_text`, the oxide's less the matrix's) above 0
// drives its order parameter `name` (mobility L, its key `mobility`) down at up to
// L delta_omega 15/8 / Vm, 15/8 the largest slope of h. The step hands each element back to the matrix
// at h' dxi/dt of the updated order parameter, which follows the change only to first order in dt: an
// oxide that leaves its cells within a few steps takes contents with it that the model keeps
// (mu_A2O3_const = 35.5 on the alloy oxidation example's grid dissolves the A2O3 nucleus and loses 3 %
// of the mean A at dt = 0.016, 0.5 % at 0.0033; at this limit's advice 0.1 % from a fifth of it). The
// adaptive step keeps that change to 0.1 per step; so does this limit. An oxide pulled to grow draws
// what it needs from the matrix, which lowers the pull where it grows (the examples' surfaces), so its
// start's pull is no bound of the step. Absent where nothing dissolves.
// `per_step`: the change the limit allows in a step, 0.1 unless the solver's exchange needs less.
template <class P>
std::optional<core::StepLimit> dissolution_step_limit(const P& p, const char* name, const char* mobility, double L,
                                                      double delta_omega, const char* omega_text,
                                                      double per_step = 0.1) {
    const double rate = L * delta_omega * 1.875 / p.Vm;
    if (!(rate > 0.0)) return std::nullopt;
    return core::StepLimit{per_step / rate,
                           "dissolution of " + std::string(name) + " at the start's potentials, which changes it by "
                               "at most " + core::format_readable(per_step) + " per step: " + mobility + " (" +
                               omega_text + ") 15/8 / Vm = " + core::format_readable(rate) + adaptive_note(p),
                           true};
}

// An order parameter `name` (mobility L before the sub-steps' factor, its key `mobility`) settles into
// the minima of its double well w x^2 (1 - x)^2 at the rate L 2 w, the well's curvature there. Where
// a step takes it more than `share` of the way, forward Euler overshoots the minimum; the interface's
// cells then move the potentials by a first-order exchange that a smaller step does not repeat (w 50
// times the single-oxide example's, at its Allen-Cahn estimate, moves mu_A by 6 % of its range from a
// fifth of the step; at half the way, 1.7 %). A limit of accuracy: absent where w is 0.
template <class P>
std::optional<core::StepLimit> well_relaxation_step_limit(const P& p, const char* name, const char* mobility, double L,
                                                          double share) {
    const double rate = reaction_mobility(p, L) * (2.0 * p.w);
    if (!(rate > 0.0)) return std::nullopt;
    return core::StepLimit{share / rate,
                           "relaxation of " + std::string(name) + " into the minima of its double well, " +
                               core::format_readable(share) + " of the way per step at most: " + mobility +
                               (p.use_staggered ? "*reaction_reduced_factor" : "") + " 2 w = " +
                               core::format_readable(rate) + adaptive_note(p),
                           true};
}

// The run-time check of a chemical potential `name` whose smallest and largest values the summary
// pass found (`seen`): the unstable-run failure of `step` at its first cell outside `keep`.
inline std::optional<core::CoreError> check_kept(std::uint64_t step, std::string_view name, const core::Field3D& f,
                                                 const Range& seen, const gp_support::FieldRange& keep) {
    if (seen.min >= keep.lo && seen.max <= keep.hi) return std::nullopt;
    return core::check_range(step, name, f.data, f.nx, f.ny, keep.lo, keep.hi);
}

// The run-time check of the ln-type oxygen content cO_gamma = c_eq e^(mu_O/epsilon) of the alloy or
// the metal, a mole fraction: the unstable-run failure of `step` at its first cell outside [0, 1]. With
// a small epsilon the range of mu_O that check_kept allows spans many times that phase's potentials,
// and a step beyond its limit drives the content far above 1 while mu_O stays inside it.
inline std::optional<core::CoreError> check_oxygen_fraction(std::uint64_t step, const core::Field3D& cO) {
    return core::check_range(step, "cO_gamma", cO.data, cO.nx, cO.ny, 0.0, 1.0);
}

// Whether the step keeps the alloy's A, so that its written mean avg_cA (over the cells the step
// updates) is a closed box's (core::KeptMean): A enters through no border unless a gas zone wider than
// the surface column pins the A of its cells at 0, and on a grid thinner than three cells along an axis
// the mean counts the boundary copies too.
bool keeps_alloy_A(const core::Field3D& xi, double gas_zone_width);

// The watch of avg_cA (target "oxide", judged at every output point), naming what moves it: the
// step's exchange of A between the alloy and `oxides`, first order in dt.
core::KeptMean alloy_A_mean(std::string_view oxides);

// The written mean avg_cA of a closed box against the range of the alloy's A content cA_gamma, by which
// the answer's arrays are judged (mu_A is epsilon times it, less a constant). The step's exchange of A
// with the oxide is first order in dt and moves the mean (core::KeptMean tells a move of 1 % of it); a
// move far smaller than the mean can be large against an array that has become nearly uniform, as A
// spreads back through the alloy after an oxide that took it up dissolves. Where the oxide has left
// (at most kOxideLeft of the cells counted as oxide) the move lies in the alloy, and it shifts cA_gamma
// by its share 1 / (1 + epsilon chi_min) of the alloy's susceptibility: an oxide nucleus that grows
// quickly at the start and then dissolves into an oxygen-poor surface moves the single-oxide example's
// avg_cA by 0.00057 at dt = 0.04 (0.00013 at 0.02, 0.00005 at 0.01) while cA_gamma ends within a range
// of 0.0085, and mu_A lies 6.9 % of its range off a fifth of the step (2.4 % at 0.02, 0.9 % at 0.01);
// this share is 6.2 %. Where oxide remains the move may sit in its amount rather than in the alloy's
// potential (epsilon x10 with chi_min x10 moves the mean by 12 % of cA_gamma's range while cA_gamma lies
// within 0.9 % of a fifth of the step), and the share is not judged.
// The share (over a thousandth of the largest |cA_gamma| where nearly uniform) is judged at every output
// point; where its worst lies beyond kOffsetShare the run's end warns, naming the dt that brings it to
// kOffsetAim, up to kNamedShare: a move further than that (an oxide that fills the box or leaves it within
// a few steps) is no longer the step's first order, and the warning names no number.
class MeanAgainstRange {
public:
    static constexpr double kOffsetShare = 0.02, kOffsetAim = 0.015, kNamedShare = 0.2, kOxideLeft = 0.01;

    // At the output point of `step` (the run's last: `last`), the mean `now` (recorded at step 0), the
    // range of cA_gamma and the share of the cells counted as oxide; `alloy_share` = 1 / (1 + epsilon
    // chi_min), `dt` the step taken, `key` the key that sets it.
    void watch(std::uint64_t step, std::uint64_t last, double now, const Range& cA, double oxide, double alloy_share,
               double dt, std::string_view key);
    const std::vector<std::string>& told() const { return told_; }

private:
    std::string text(std::uint64_t step, double now, double range, double dt, std::string_view key) const;

    std::optional<double> start_;
    std::optional<std::uint64_t> told_at_;
    double worst_ = 0.0;
    std::vector<std::string> told_;
};

// The lag of the oxide's amount behind a smaller step's, weighed against the range of the alloy's A
// content cA_gamma, by which the answer's arrays are judged. The step follows the amount X (the mean of
// h(xi) over the cells) to first order in dt: where its rate changes from r0 to r, the run's X lies
// about dt/2 |r - r0| off the model's, as an explicit step does for a rate that neither grows nor
// relaxes. The A that amount holds beyond the alloy's (delta_c a share of the box) then sits in the
// alloy and the other susceptibilities of the cell instead, and moves cA_gamma by
// lag delta_c / ((1 - X) + epsilon (X / k_oxide + chi_min)). An alloy whose A has evened out (an oxide
// grown at the start from oxygen the alloy holds, then fed by none) has a range of cA_gamma far smaller
// than that move. r0 is the rate of the first step, which holds the painted nuclei's fastest growth.
// The estimate reads 2.5 to 4 times what a smaller step shows where the amount relaxes towards the
// model's. On the single-oxide example's grid, cO_initial = 0.03692 with cO_surface = 0.000739 leaves
// cA_gamma 10.3 % of its range off a fifth of the step at dt = 0.04 (reads 25.5 %), 2.7 % at 0.01
// (6.8 %), 2.2 % at 0.008 (5.4 %) and 1.7 % at 0.00628 (4 %); cO_initial = 0.02429 with cO_surface =
// 7.4e-6, 2.0-2.5 % at 0.018 (8.4 %) and 1.5 % at 0.009 (4.2 %). kFires lies between those last two;
// the example reads 0.03 % and every key of it a tenth or ten times that keeps its answer 1.3 % at most.
// The worst share of the run's output points beyond kFires warns at the run's end, naming the dt that
// brings it to kHolds.
class AmountLag {
public:
    static constexpr double kFires = 0.05, kHolds = 0.04;

    // The rate of X in the run's first step.
    void start(double rate);
    // At the output point of `step` (the run's last: `last`): X and its rate, the range of cA_gamma,
    // `delta_c` the A the oxide holds beyond the alloy, `weight` = (1 - X) + epsilon (X / k_oxide +
    // chi_min), `dt` the step taken, `key` the key that sets it.
    void watch(std::uint64_t step, std::uint64_t last, double rate, const Range& cA, double delta_c, double weight,
               double dt, std::string_view key);
    const std::vector<std::string>& told() const { return told_; }

private:
    std::optional<double> first_rate_;
    double worst_ = 0.0, worst_lag_ = 0.0, worst_rate_ = 0.0, worst_range_ = 0.0;
    std::uint64_t worst_step_ = 0;
    std::vector<std::string> told_;
};

// The least profile length sqrt(kappa/w) of an oxide's interface, in grid spacings, that the grid
// carries. Narrower, the grid pins the interface: its cells hop between oxide and matrix, and when a
// hop falls depends on dt, so the run departs from the answer of a smaller step. Measured on the three
// examples over their own times, at the advised dt and at 0.99 of the stated limit against a fifth of
// the advice, the length lowered by kappa, by w and by the spacing (a larger w pins the interface
// harder): from 0.85 up every array stays within 0.75 % of its range and every mean within 0.35 %, the
// single oxide with each coefficient x0.1 and x10 and epsilon x0.01. Below, narrowed by w, the single
// oxide at epsilon x0.1 is 1.9 % off at 0.8, 6.5 % at 0.75 and 7.3 % at 0.6, with Vm x10 2.2 % at
// 0.62; the pure-metal layer 3.0 % at 0.47, and with M_O_oxide x10 its advised run fails from 0.6 down;
// the alloy's oxides with M_O_oxide x10 are 2.0 % off at 0.5 (kappa lowered).
inline constexpr double kLeastProfileLength = 0.85;

// The coarsest spacing an oxide's interface crosses (core::coarser_spacing): x alone where the initial
// state depends on x alone (a planar layer), else every axis of more than one cell. `p` provides
// planar(p).
template <class P>
double crossed_spacing(const P& p) {
    if (planar(p)) return core::coarser_spacing({{p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx)}});
    return core::coarser_spacing(p.grid);
}

// The refusal of an oxide's interface narrower than kLeastProfileLength of the spacing it crosses
// (crossed_spacing), its length sqrt(kappa/w) (core::profile_rule with a well factor of 1), naming kappa
// and w (a w only from `least_w` up, where another rule needs that much); nothing when the grid carries
// it.
template <class P>
std::optional<std::string> profile_refusal(const P& p, double least_w = 0.0) {
    return core::profile_rule({"kappa", p.kappa, "w", p.w, "oxide", "interfaces", kLeastProfileLength,
                               /*well_settable=*/true, /*well_factor=*/1.0, least_w},
                              crossed_spacing(p));
}

}  // namespace tessalume::gp_oxide
