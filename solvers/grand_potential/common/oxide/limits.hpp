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

#include <cmath>
#include <limits>
#include <optional>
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
template <class P>
void add_allen_cahn_limits(std::vector<core::StepLimit>& limits, const P& p, const char* name, const char* mobility,
                           double L) {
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

// The run-time check of a chemical potential `name` whose smallest and largest values the summary
// pass found (`seen`): the unstable-run failure of `step` at its first cell outside `keep`.
inline std::optional<core::CoreError> check_kept(std::uint64_t step, std::string_view name, const core::Field3D& f,
                                                 const Range& seen, const gp_support::FieldRange& keep) {
    if (seen.min >= keep.lo && seen.max <= keep.hi) return std::nullopt;
    return core::check_range(step, name, f.data, f.nx, f.ny, keep.lo, keep.hi);
}

}  // namespace tessalume::gp_oxide
