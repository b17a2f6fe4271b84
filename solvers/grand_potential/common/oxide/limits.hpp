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
// terms never limit the step.
#pragma once

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "core/core_error.hpp"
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

// The largest dt a step takes: the configured one, or the largest the adaptive step can choose.
template <class P>
double largest_time_step(const P& p) {
    if (!p.use_adaptive_dt || !(p.dt_min <= p.dt_max)) return p.time.dt;
    return adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max, 0.0);
}

// What the messages add when the adaptive step sets dt.
template <class P>
std::string adaptive_note(const P& p) {
    return p.use_adaptive_dt ? " (dt: the largest the adaptive step takes)" : "";
}

// The Allen-Cahn limits of an order parameter `name` with mobility L (before the sub-steps' factor):
// the gradient term (sharp) and, as an estimate, with the double well w (2x - 6x^2 + 4x^3), whose
// slope is at most 2 w on [0, 1].
//
// Where another order parameter y can be present (`other`: its name), the well holds the term
// 50 w x^2 y^2 that keeps the two apart, and the slope of x's force reaches 2 w + 100 w where y = 1:
// in the other oxide's bulk, which x's tail enters where the two oxides meet. Beyond the limit the
// cells of that tail flip between the clamp at 0 and a value the gradient feeds, each step, and the
// run ends with another answer; so this limit is refused.
template <class P>
void add_allen_cahn_limits(std::vector<core::StepLimit>& limits, const P& p, const char* name, const char* mobility,
                           double L, const char* other = nullptr) {
    using core::format_readable;
    const ModeSpacings h = mode_spacings(p);
    const bool reduced = p.use_staggered;
    const double l = reduced ? (p.reaction_substeps > 0 ? L * p.reaction_reduced_factor : 0.0) : L;
    const std::string coefficient = std::string(mobility) + (reduced ? "*reaction_reduced_factor" : "") + "*kappa";
    const double gradient = l * p.kappa;
    limits.push_back({core::diffusion_limit(gradient, {h.hx, h.hy, h.hz}),
                      "Allen-Cahn gradient term of " + std::string(name) + ", " + coefficient + " = " +
                          format_readable(gradient) + adaptive_note(p),
                      true});
    if (other != nullptr) {
        const double with_other = l * (4.0 * p.kappa * h.inverse_squares() + 102.0 * p.w);
        if (with_other > 0.0) {
            limits.push_back({2.0 / with_other,
                              "Allen-Cahn gradient and double-well terms of " + std::string(name) + " where " +
                                  other + " = 1 (100 w " + name + " " + other + "^2), w = " + format_readable(p.w) +
                                  adaptive_note(p),
                              true});
        }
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

// The run-time check of a chemical potential `name` whose smallest and largest values the summary
// pass found (`seen`): the unstable-run failure of `step` at its first cell outside `keep`.
inline std::optional<core::CoreError> check_kept(std::uint64_t step, std::string_view name, const core::Field3D& f,
                                                 const Range& seen, const gp_support::FieldRange& keep) {
    if (seen.min >= keep.lo && seen.max <= keep.hi) return std::nullopt;
    return core::check_range(step, name, f.data, f.nx, f.ny, keep.lo, keep.hi);
}

}  // namespace tessalume::gp_oxide
