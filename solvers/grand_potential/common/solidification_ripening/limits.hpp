// The stability limits of the two-phase model's explicit step (solidification, ripening) and the range
// its chemical potential keeps at run time.
//
// eta_a and eta_b are clamped to [0, 1] after every update, so an Allen-Cahn step beyond its limit
// never shows as a diverging value: the limits that are exact are refused at load. The gradient
// term's limit is exact for the alternating mode (whose central-difference gradient vanishes, so the
// anisotropy leaves mobility * kappa as it is). So is the gradient term together with the bulk terms
// linearised at the bulk states (eta_a, eta_b) = (1, 0) and (0, 1), which every run holds around its
// interfaces: the double well m (eta^3 - eta + 2 gamma eta eta'^2) has curvature 2 m in a phase's own
// order parameter and m (2 gamma - 1) in the other's, to which the interpolated grand potentials add
// 2 |omega_a - omega_b| (h has curvature 2 there). |omega_a - omega_b| grows with the distance of mu
// from its equilibrium: it is taken at the potentials the run starts from and at mu_eq, between which
// the far field moves, and as sigma / r inside the smallest particle or nucleus, of radius r, whose
// Gibbs-Thomson equilibrium holds its interior beyond the far field while it lasts (sigma =
// (sqrt(2)/3) sqrt(kappa m), the interface energy of this double well at gamma = 1.5). mu diffuses
// with D0 in the bulk of phase a and D1 in the bulk of phase b under IdealSolution (the mobility and
// the susceptibility carry the same factor c / kT) and with D / (Va epsilon chi) under Parabolic (its
// mobility carries dc/dmu = 1/(Va epsilon)); both phases are present from the start (the parent
// around the nuclei, the nuclei themselves), so both limits are sharp. The anisotropy's largest
// factor is an estimate. The coupling of mu and the phase fraction is refused beyond too: every
// interface passes the states it counts, and beyond it a run ends with another answer while its fields
// stay in range and its solute is kept (kT = 10 or 1000: at 1.2 of it mu ends tens of kT off).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_enums.hpp"
#include "core/initial_state_checks.hpp"
#include "core/kept_mean.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/solidification_ripening/model.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"

namespace tessalume::gp_two_phase {

// The largest value of (1 + sigma a)(1 - mu_param a) over the cubic anisotropy's range a in [-1, 1]:
// the largest factor it puts on mobility * kappa.
double anisotropy_gradient_factor(double sigma, double mu_param);

// The largest |omega_a - omega_b| of the model at the potentials `start` and at mu_eq, and inside a
// particle of radius `smallest_radius` at its Gibbs-Thomson equilibrium.
template <class P>
double grand_potential_gap(const P& p, std::initializer_list<double> start, double smallest_radius) {
    const FreeEnergy fe(constants_of(p));
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    double gap = sigma / smallest_radius;
    auto at = [&](double mu) {
        gap = std::fmax(gap, std::fabs(fe.omega_a(mu, fe.conc_a(mu)) - fe.omega_b(mu, fe.conc_b(mu))));
    };
    for (double mu : start) at(mu);
    at(p.mu_eq);
    return gap;
}

// The curvature of the double well and the interpolated grand potentials at the bulk states, in the
// order parameter that leaves its phase: 2 m in its own, m (2 gamma - 1) + 2 |omega_a - omega_b| in the
// other's (h has curvature 2 there), the gap taken as grand_potential_gap does.
template <class P>
double bulk_curvature(const P& p, std::initializer_list<double> start, double smallest_radius) {
    return std::fmax(2.0 * p.m, p.m * (2.0 * p.gamma - 1.0) + 2.0 * grand_potential_gap(p, start, smallest_radius));
}

// The limit that keeps a moving interface where the model puts it over a run of `run_time`. The explicit
// step lags the relaxation of an interface's profile, at the rate mobility * curvature, by about that
// rate times dt, and a front that moves carries this lag along as a shift of its place, first order in
// dt, which grows with the distance it travels: a shift of a profile's width moves every field across
// it by its whole jump. An interface moves at most at mobility * kappa * gap / sigma (the gap of the
// grand potentials, Gibbs-Thomson's sigma / r included, drives it against its energy sigma) where the
// solute it rejects leaves at once; the diffusion of that solute slows it (lagging_travel), and it goes
// no farther than the box lets it (half the domain's larger side, or the reach its solver names), and a
// particle or nucleus that Gibbs-Thomson dissolves no farther than its radius (front_extent). What the
// shift moves off a fifth of the step is linear in dt and lies below `shift` times dt * rate * travel /
// width (the width being the profile's sqrt(kappa / (2 m)) or the coarser spacing, whichever is
// larger); the limit holds it at kFrontShiftHeld. Ripening
// counts the largest difference of a field, as a share of its range (kFrontShift): the solidification
// example gives 0.031, with its D0 10 times 0.039, D1 10 or 0.001 times 0.031 and 0.028, mobility 10
// times 0.005. A crystal counts the answer itself (kCrystalFrontShift): every array's mean difference
// as a share of its range against 2 %, and the solid fraction, the crystal's radius and avg_mu, as
// shares of their columns' largest values, against 1 % (the statistics, areas, bind first), scaled to
// kFrontShiftHeld of the length the crystal's size holds (kCrystalRadiusShare).
inline constexpr double kFrontShift = 0.04;
inline constexpr double kCrystalFrontShift = 0.005;
// A crystal that fills the box within the run meets its periodic images (or the walls), and the last of
// the parent vanishes in pockets at a time the front's shift moves: the answer moves most there. With
// mobility 10 times the solidification example's the crystal fills its box by t = 50, and over t = 100
// avg_mu lies 1.09 % off a fifth of the step at dt 0.000916 (every statistics row an eighth of a snapshot
// interval apart), 0.0055 of dt * rate * travel / width (its travel to the box's corners).
inline constexpr double kFilledFrontShift = 0.00625;
inline constexpr double kFrontShiftHeld = 0.02;
// A crystal's answer is judged against its own size: the solid fraction against its largest value, the
// radius against its largest. A front's shift moves them by its share of the crystal's largest radius
// (its start's radius and the travel front_travel gives, within the box), so a growing crystal holds its
// shift within kCrystalRadiusShare of that radius: wider than its profile where it grows far, narrower
// where it stays small. Over t = 100, with every statistics row a 128th of the run apart, against a
// fifth of the step: the example (largest radius 28.1 by this count, 27 in the run) holds up to about
// dt 0.135 (solid fraction 0.95 % off at 0.130); the Parabolic model with epsilon 1 and mu_initial -0.4
// (12.1, 10.8 in the run) up to about 0.1 (1.14 % at 0.115, 0.84 % at 0.082), which the profile's width
// alone would let pass; mu_initial -4 (67.7, 53.4 in the run) up to 0.033 (0.99 %); D0 a tenth to a
// thousandth (35; 17.7 and 26.7 in the run) up to about 0.075, their arrays within 0.2 %. A crystal
// that fills its box is judged by the pockets of parent left between its images, whose size does not
// grow with it (kFilledFrontShift alone), and a nucleus that dissolves by the instant it vanishes: both
// hold the profile's width.
inline constexpr double kCrystalRadiusShare = 0.044;

// The growth constant lambda of a planar front that the diffusion of the solute it rejects alone
// limits: it travels 2 lambda sqrt(D t) into a parent of supersaturation `supersaturation` (the share
// of the solute the front rejects that the parent takes up before the interface reaches equilibrium),
// where sqrt(pi) lambda e^(lambda^2) erfc(lambda) = supersaturation. +inf outside (0, 1), where
// diffusion is not what limits a front: the parent takes up all of the solute (1 or more, or a front
// that rejects nothing), or no planar front grows at all and what moves is a particle that Gibbs-Thomson
// dissolves, at most at the interface's own speed.
double diffusion_growth_constant(double supersaturation);

// The travel over which a front carries its lag. The interface and the diffusion of the rejected solute
// slow the front in series: it moves at 1 / (1 / v_k + 1 / v_d(t)), v_k the interface's own speed and
// v_d = lambda sqrt(D / t) the diffusion-limited one. The lag changes only the interface's part, so it
// shifts the front by its share v / v_k of the travel: the integral of v^2 / v_k over the run, which is
// kinetic_travel (v_k times the run's time) times g(z) = 2 (ln(1 + z) - z / (1 + z)) / z^2, z = 2
// kinetic_travel / diffusion_travel (diffusion_travel = 2 lambda sqrt(D t)). g is 1 where diffusion
// does not slow the front and falls as 2 ln(z) / z^2 where it does.
double lagging_travel(double kinetic_travel, double diffusion_travel);

// The distance a front travels where the interface and the diffusion of the rejected solute slow it in
// series (lagging_travel): the integral of v = 1 / (1 / v_k + 1 / v_d(t)) over the run, diffusion_travel
// times 1 - ln(1 + z) / z, z = 2 kinetic_travel / diffusion_travel; kinetic_travel where diffusion does
// not slow the front. The example's crystal travels 22 by t = 100, where this gives 23.1.
double front_travel(double kinetic_travel, double diffusion_travel);

// The limit of a front of speed up to `speed` whose solute, by diffusion alone, lets it travel
// `diffusion_travel` over `run_time` (+inf where diffusion does not limit it), no farther than
// `extent`, in a profile of `width` that relaxes at `rate`, holding the shift within kFrontShiftHeld of
// the width, or of kCrystalRadiusShare times the largest radius of a growing crystal that starts from
// `start_radius` (0 where the crystal's size is not what the answer is judged against). Its term names
// the travel that carries the lag and the kinetic travel, speed * run_time, of which it is the share.
core::StepLimit front_lag_limit(double shift, double rate, double speed, double diffusion_travel, double run_time,
                                double extent, double width, double start_radius = 0.0);

// The mean over the new phase's share s in [0, 1] of gap(mu(s)), mu(s) the root of excess(mu, s) = 0
// (excess rises with mu) found from `start` outward: the drive of a front that keeps its point's
// concentration across it (trapped_front_gap). Midpoints of kTrappedShares shares.
inline constexpr int kTrappedShares = 64;
template <class Excess, class Gap>
double mean_trapped_gap(Excess excess, Gap gap, double start) {
    double sum = 0.0;
    for (int k = 0; k < kTrappedShares; ++k) {
        const double share = (k + 0.5) / kTrappedShares;
        // A bracket from the start outward, doubling its width, then halvings far finer than an estimate
        // needs.
        double lo = start, hi = start, width = 1.0;
        for (int n = 0; n < 200 && !(excess(lo, share) <= 0.0); ++n, width *= 2.0) lo = start - width;
        width = 1.0;
        for (int n = 0; n < 200 && !(excess(hi, share) >= 0.0); ++n, width *= 2.0) hi = start + width;
        if (!(excess(lo, share) <= 0.0 && excess(hi, share) >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
        for (int n = 0; n < 100 && hi - lo > 1e-12 * (1.0 + std::fabs(lo)); ++n) {
            const double mid = 0.5 * (lo + hi);
            (excess(mid, share) < 0.0 ? lo : hi) = mid;
        }
        sum += gap(0.5 * (lo + hi));
    }
    return sum / kTrappedShares;
}

// The travel over `run_time` of a crystal of radius `radius` whose front moves at dR/dt = speed_per_gap
// (gap - sigma / R): R - radius + R* ln((R - R*) / (radius - R*)) = speed_per_gap gap t, R* = sigma /
// gap. +inf where the gap does not outweigh sigma / radius (no such growth bounds the front).
double curvature_slowed_travel(double speed_per_gap, double gap, double sigma, double radius, double run_time);

// The supersaturation of the parent phase a at the potentials `start` (the largest of them): the solute
// it takes up while its potential rises to the flat interface's equilibrium (mu_eq under IdealSolution,
// 0 under Parabolic, where the grand potentials meet), over the jump c_a - c_b there that the front
// rejects. Under Parabolic the parent takes up chi per unit of mu.
template <class P>
double parent_supersaturation(const P& p, std::initializer_list<double> start) {
    const FreeEnergy fe(constants_of(p));
    const bool ideal = p.energy_model == core::EnergyModel::IdealSolution;
    const double eq = ideal ? p.mu_eq : 0.0;
    const double rejected = fe.conc_a(eq) - fe.conc_b(eq);
    const double chi = p.chi.value_or(config::concentration_susceptibility(p));
    double largest = -std::numeric_limits<double>::infinity();
    for (double mu : start) {
        const double taken = ideal ? fe.conc_a(eq) - fe.conc_a(mu) : chi * (eq - mu);
        largest = std::fmax(largest, taken / rejected);
    }
    return largest;
}

// The fastest speed of an interface of record `p` from the potentials `start` with particles (or a
// nucleus) of radius `smallest_radius` and up: mobility * kappa * gap / sigma.
template <class P>
double interface_speed(const P& p, std::initializer_list<double> start, double smallest_radius) {
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    return p.mobility * p.kappa * grand_potential_gap(p, start, smallest_radius) / sigma;
}

// The width of record `p`'s profile as the grid carries it: sqrt(kappa / (2 m)) or the coarser spacing.
template <class P>
double carried_width(const P& p) {
    return std::fmax(std::sqrt(p.kappa / (2.0 * p.m)), core::coarser_spacing(p.grid));
}

// The diffusivity of the solute in the parent phase a of record `p`: D0 (D0 / (Va epsilon chi) under
// Parabolic with chi).
template <class P>
double parent_diffusivity(const P& p) {
    const bool ideal = p.energy_model == core::EnergyModel::IdealSolution;
    const double s = config::concentration_susceptibility(p);
    return p.D0 * (ideal ? 1.0 : s / p.chi.value_or(s));
}

// The travel 2 lambda sqrt(D t) that the diffusion of the solute it rejects allows a planar front into
// the parent phase a of record `p` over `run_time` from the potentials `start`, the parent's solute
// diffusing at D0 (D0 / (Va epsilon chi) under Parabolic with chi). +inf where the parent takes up all
// of it (diffusion_growth_constant).
template <class P>
double solute_bound_travel(const P& p, std::initializer_list<double> start, double run_time) {
    return 2.0 * diffusion_growth_constant(parent_supersaturation(p, start)) *
           std::sqrt(parent_diffusivity(p) * run_time);
}

// The travel 2 lambda sqrt(D t) that the diffusion of its solute alone allows a front that grows at up
// to `speed` into the parent phase a of record `p` over `run_time` from the potentials `start`, the
// parent's solute diffusing at D0 (D0 / (Va epsilon chi) under Parabolic with chi). +inf where the
// solute's diffusion length D / speed does not span the profile (the front outruns its solute and traps
// it; with D0 a thousandth of the solidification example's, the crystal grows as far as with D0
// itself) or where the parent takes up all of it (diffusion_growth_constant).
template <class P>
double rejecting_front_travel(const P& p, std::initializer_list<double> start, double speed, double run_time) {
    if (!(parent_diffusivity(p) >= speed * carried_width(p))) return std::numeric_limits<double>::infinity();
    return solute_bound_travel(p, start, run_time);
}

// Whether the start's gap of the grand potentials (in the parent's bulk) outweighs Gibbs-Thomson's
// sigma / r of record `p`'s particles (or nucleus) of radius `smallest_radius`: else they dissolve.
template <class P>
bool front_grows(const P& p, std::initializer_list<double> start, double smallest_radius) {
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    return grand_potential_gap(p, start, std::numeric_limits<double>::infinity()) > sigma / smallest_radius;
}

// The travel that the diffusion of its solute alone allows a compact front of record `p` over
// `run_time`, from the potentials `start` in the parent phase a with particles (or a nucleus) of radius
// `smallest_radius` and up: rejecting_front_travel where the start's own gap outweighs Gibbs-Thomson's
// sigma / r, else +inf (the particle dissolves, at the interface's speed).
template <class P>
double front_diffusion_travel(const P& p, std::initializer_list<double> start, double smallest_radius,
                              double run_time) {
    if (!front_grows(p, start, smallest_radius)) return std::numeric_limits<double>::infinity();
    return rejecting_front_travel(p, start, interface_speed(p, start, smallest_radius), run_time);
}

// The travel that the diffusion of its solute allows a compact front that partly outruns it: the front
// rejects a share of its solute that falls as its Peclet number v w / D (the interface's own speed v over
// the diffusion length D / v of the solute, against the profile's width w) nears 1, so diffusion lets it
// travel 1 / (1 - Pe) times front_diffusion_travel. The crystal of the solidification example (Pe =
// 0.54) travels 22 by t = 100 where the planar diffusion gives 10.6, and with m = 0.3 (Pe = 0.98) 24 by t =
// 50 where it gives 7.4. +inf where front_diffusion_travel is.
template <class P>
double front_trapping_travel(const P& p, std::initializer_list<double> start, double smallest_radius,
                             double run_time) {
    const double travel = front_diffusion_travel(p, start, smallest_radius, run_time);
    if (!std::isfinite(travel)) return travel;
    const double peclet = interface_speed(p, start, smallest_radius) * carried_width(p) / parent_diffusivity(p);
    return peclet < 1.0 ? travel / (1.0 - peclet) : std::numeric_limits<double>::infinity();
}

// The limit that keeps the place of a front that the gap of the grand potentials drives. The explicit
// step lags the gap's push on the order parameters by about mobility * 2 |omega_a - omega_b| times dt
// (h has curvature 2), whatever the double well's weight m, and the front carries that lag along. The
// push acts across the whole profile, so a wider one (in spacings) carries more of it: the answer's
// difference from a fifth of the step (as kCrystalFrontShift counts it) is kDrivenShift times dt * rate
// * travel / length or less over the travel the crystal makes, the length being the coarser spacing
// (over which the concentration jumps) times the square root of the spacing over the profile's width
// as the grid carries it. Over t = 100, with every statistics row an eighth of a snapshot interval
// apart, the example's holds 1 % up to about dt 0.139 (its solid fraction 1.08 % off at 0.15, every
// array within 0.32 %), with m 0.3 up to 0.040, with m 0.1 (width 1.46) up to 0.0186 (avg_mu 1.23 % off
// at 0.0229, linear in dt) and with m 0.01 (width 4.6) up to 0.0134 (the solid fraction 1.21 % off at
// 0.0162): with the coefficient 0.0143 the limit lies at 0.0875, 0.0291, 0.0165 and 0.0093. The crystals
// of the last two fill the box by t = 56 and travel to its corners. front_trapping_travel and
// trapped_front_travel bound the travel in each; the limit binds where m is small, on the example
// (0.0875) and where the crystal grows far (mu_initial -4: 0.0227, where 0.033 holds), and the
// relaxation's lag where mobility is large.
// With kappa ten times the example's (the same limit as m 0.1) the answer holds up to the stability
// limit (0.0275; the solid fraction, radius and avg_mu within 0.37 % of a fifth of the step at 0.0269).
inline constexpr double kDrivenShift = 0.0143;
core::StepLimit driven_lag_limit(double rate, double speed, double diffusion_travel, double run_time, double extent,
                                 double length);

// The farthest a front of record `p` travels from the potentials `start` with particles (or a nucleus)
// of radius `smallest_radius` and up: `reach` where the start's gap outweighs Gibbs-Thomson's sigma / r
// (by default half the domain's larger side), else the radius, which the dissolving particle loses and
// no more.
template <class P>
double front_extent(const P& p, std::initializer_list<double> start, double smallest_radius,
                    std::optional<double> reach = std::nullopt) {
    if (!front_grows(p, start, smallest_radius)) return smallest_radius;
    return reach.value_or(0.5 * std::fmax(p.grid.Lx, p.grid.Ly));
}

// front_lag_limit at `shift` of a record `p` whose run lasts `run_time` from the potentials `start`
// with particles (or a nucleus) of radius `smallest_radius` and up, whose fronts the diffusion of their
// solute lets travel `diffusion_travel` (front_diffusion_travel, or +inf where the fronts are not
// compact) and that grow no farther than `reach` (front_extent).
template <class P>
core::StepLimit front_lag_limit(double shift, const P& p, std::initializer_list<double> start,
                                double smallest_radius, double run_time, double diffusion_travel,
                                std::optional<double> reach = std::nullopt) {
    return front_lag_limit(shift, p.mobility * bulk_curvature(p, start, smallest_radius),
                           interface_speed(p, start, smallest_radius), diffusion_travel, run_time,
                           front_extent(p, start, smallest_radius, reach), carried_width(p));
}

// A front pulled into a parent that does not hold the new phase. Where the gap of the grand potentials
// outweighs the double well's hold on the parent's bulk, m (2 gamma - 1) in the new phase's order
// parameter (h adds -2 gap there), a trace of the new phase grows in the parent at `rate` = mobility
// (2 gap - m (2 gamma - 1)), and the front is led by its tail: the gradient term hands each grid point's
// trace on to the next. A tail that falls by e^-lambda per spacing h grows at sigma(lambda) = rate +
// (mobility kappa / h^2)(2 cosh lambda - 2) and moves at h sigma / lambda; the front takes the slowest of
// these speeds, at lambda*, and its leading edge grows at sigma(lambda*). With the Parabolic model,
// epsilon 10, mu_initial -0.4 and Va a thousandth of the solidification example's (gap 100) the tail
// falls by about 1e-2 per spacing (lambda* 4.8) and the crystal fills its box by t = 1 at 103 spacings
// per unit time, where the gap's push alone would give 276. Speed 0 where nothing grows or spreads.
struct PulledFront {
    double speed = 0.0;   // of the front
    double growth = 0.0;  // sigma(lambda*) of its leading edge
    double decay = 0.0;   // lambda*, per spacing
};
PulledFront pulled_front(double rate, double gradient, double spacing);

// The limit of a pulled front's lag (pulled_front). The explicit step multiplies the leading edge by
// 1 + dt sigma where it grows by e^(dt sigma), so the edge grows at ln(1 + dt sigma) / dt, about sigma (1 -
// dt sigma / 2), and the front falls behind by that share of its travel. Its tail ahead, where the
// interface band and the direction the anisotropy reads reach, follows the edge's level, and the
// steeper the edge the fewer cells carry it and the more each one moves: the limit holds the lag over
// the run within kPulledShift e^-lambda* spacings. Against a fifth of the step, with the Parabolic
// model, epsilon 10 and mu_initial -0.4 (Va a thousandth's gap with mu_initial -400, 30 with -120, 10
// with -40; lambda* 4.80, 3.84, 2.96): over t = 1 the gap of 100 holds every array within 2 % up to
// about dt 7.2e-6, a lag of 0.16 spacings (the last liquid cell, in the box's far corner, turns solid
// just before t = 1 in the smaller step's run and stays liquid at 1e-5; kappa_eff 2.2 % off at 1.2e-5),
// where the gap's push lets 3.9e-5 pass (kappa_eff 3.4 %, the band's area 740 cells off); over t = 3
// the gap of 30 lies off at the push's advice, a lag of 0.79 (kappa_eff 2.2 %, the band's last rows);
// over t = 6 the gap of 10 holds there, a lag of 0.76 (the solid fraction 0.95 %, kappa_eff 1.8 %), which
// this limit lets pass; with epsilon 1 and mu_initial -1.5, a gap of 375 (lambda* 5.89) lies 9.6 % off
// (kappa_eff) at the push's advice over t = 0.5 and holds at dt 1.1e-6 over t = 0.35 (1.7 %), twice
// what this limit advises.
inline constexpr double kPulledShift = 18.0;
core::StepLimit pulled_lag_limit(const PulledFront& front, double run_time, double extent, double spacing);

// The potential the parent of record `p` keeps just ahead of a front that grows from `start`: raised by
// the solute the front rejects, which the parent takes up there (parent_supersaturation), or the flat
// interface's equilibrium (mu_eq under IdealSolution, 0 under Parabolic) where the parent takes up less
// than all of it or `start` lies beyond it.
template <class P>
double front_parent_potential(const P& p, double start) {
    const FreeEnergy fe(constants_of(p));
    const bool ideal = p.energy_model == core::EnergyModel::IdealSolution;
    const double eq = ideal ? p.mu_eq : 0.0;
    if (!(parent_supersaturation(p, {start}) > 1.0)) return eq;
    const double rejected = fe.conc_a(eq) - fe.conc_b(eq);
    if (ideal) return p.mu_eq + p.kT * std::log((fe.conc_a(start) + rejected) / p.c0);
    return start + rejected / p.chi.value_or(config::concentration_susceptibility(p));
}

// The rate at which a trace of the new phase grows in the parent of record `p` ahead of a front that
// grows from the potentials `start` (pulled_front): mobility (2 gap - m (2 gamma - 1)), the gap taken at
// front_parent_potential; 0 or less where the parent holds the new phase there.
template <class P>
double parent_growth_rate(const P& p, std::initializer_list<double> start) {
    const FreeEnergy fe(constants_of(p));
    double gap = 0.0;
    for (double mu0 : start) {
        const double mu = front_parent_potential(p, mu0);
        gap = std::fmax(gap, std::fabs(fe.omega_a(mu, fe.conc_a(mu)) - fe.omega_b(mu, fe.conc_b(mu))));
    }
    return p.mobility * (2.0 * gap - p.m * (2.0 * p.gamma - 1.0));
}

// pulled_lag_limit of record `p` over `run_time` from the potentials `start` with a crystal (or
// particles) of radius `radius` and up, its front going no farther than `extent`; nothing where the
// parent ahead of the front holds the new phase or the crystal does not grow.
template <class P>
std::optional<core::StepLimit> pulled_lag_limit(const P& p, std::initializer_list<double> start, double radius,
                                                double run_time, double extent) {
    const double rate = parent_growth_rate(p, start);
    if (!(rate > 0.0) || !front_grows(p, start, radius)) return std::nullopt;
    const double spacing = core::coarser_spacing(p.grid);
    return pulled_lag_limit(pulled_front(rate, p.mobility * p.kappa, spacing), run_time, extent, spacing);
}

// driven_lag_limit of a record `p` whose run lasts `run_time` from the potentials `start` with particles
// (or a nucleus) of radius `smallest_radius` and up, whose fronts the diffusion of their solute lets
// travel `diffusion_travel` (front_trapping_travel, or +inf where the fronts are not compact) and that
// grow no farther than `reach` (front_extent).
template <class P>
core::StepLimit driven_lag_limit(const P& p, std::initializer_list<double> start, double smallest_radius,
                                 double run_time, double diffusion_travel,
                                 std::optional<double> reach = std::nullopt) {
    const double spacing = core::coarser_spacing(p.grid);
    return driven_lag_limit(2.0 * p.mobility * grand_potential_gap(p, start, smallest_radius),
                            interface_speed(p, start, smallest_radius), diffusion_travel, run_time,
                            front_extent(p, start, smallest_radius, reach),
                            spacing * std::sqrt(spacing / carried_width(p)));
}

// The mean gap of the grand potentials that drives a front which carries its solute along: where the
// front outruns the diffusion of the solute it would reject, each point keeps the parent's concentration
// c_a(mu) of the start while the new phase's share s rises from 0 to 1 across the front, so its
// potential rises to where s c_b + (1 - s) c_a = c_a(start), and omega_a - omega_b there, taken over s,
// drives the front. The largest over the potentials `start` (0 or less: such a front does not grow).
template <class P>
double trapped_front_gap(const P& p, std::initializer_list<double> start) {
    const FreeEnergy fe(constants_of(p));
    double largest = -std::numeric_limits<double>::infinity();
    for (double mu0 : start) {
        const double kept = fe.conc_a(mu0);
        largest = std::fmax(largest, mean_trapped_gap(
                                         [&](double mu, double share) {
                                             return share * fe.conc_b(mu) + (1.0 - share) * fe.conc_a(mu) - kept;
                                         },
                                         [&](double mu) {
                                             return fe.omega_a(mu, fe.conc_a(mu)) - fe.omega_b(mu, fe.conc_b(mu));
                                         },
                                         mu0));
    }
    return largest;
}

// The farthest a compact front of record `p` travels over `run_time`: a crystal of radius `radius`
// driven by trapped_front_gap against Gibbs-Thomson's sigma / R at the interface's own speed
// (curvature_slowed_travel). A front that outruns its solute carries it along and is driven so; one
// that rejects it piles it up ahead, which raises mu at the front and slows it further. Over t = 100 the
// solidification example's crystal travels 22 of the 30 this gives, with D0 a tenth 12.7, a hundredth
// 20.7 and a thousandth 21.7, with m 0.3 44 of 61. +inf where the trapped gap does not outweigh sigma /
// radius (the diffusion of the solute alone then bounds the travel).
template <class P>
double trapped_front_travel(const P& p, std::initializer_list<double> start, double radius, double run_time) {
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    return curvature_slowed_travel(p.mobility * p.kappa / sigma, trapped_front_gap(p, start), sigma, radius,
                                   run_time);
}

// Whether a front that carried its solute along would stall against Gibbs-Thomson's sigma / radius
// (trapped_front_gap): then no front outruns its solute, however fast its interface, and a growing
// crystal rejects all that the parent does not take up, so the solute's diffusion alone
// (solute_bound_travel) bounds its travel. With the Parabolic model, epsilon 10 and mu_initial -0.4 the
// crystal grows from radius 5 to 5.96 by t = 100, and to 6.02 with mobility ten times, whose interface
// would outrun its solute by the Peclet number; the planar front's travel is 2.0. False where the gap
// is not found.
template <class P>
bool carried_front_stalls(const P& p, std::initializer_list<double> start, double radius) {
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    return trapped_front_gap(p, start) * radius <= sigma;
}

// The largest of |grad h|^2 / (h w_a + (1 - h) w_b) across a two-phase interface, where the order
// parameters follow about eta_a + eta_b = 1 (the double well's saddle between the phases lies at
// eta_a = eta_b = 1/2): there eta_a^2 + eta_b^2 dips to 1/2, and |grad h|^2 = 4 eta_a^2 eta_b^2 /
// (eta_a^2 + eta_b^2)^3 reaches 2 where the phases are even.
double interface_feedback_weight(double wa, double wb);

// The largest rate per unit Allen-Cahn mobility at which a change of mu decays through the phase change
// it drives: mu moves omega_a - omega_b by -(c_a - c_b) per unit, the order parameters answer along
// grad h, and the change of h feeds back into mu over the susceptibility chi, so mu decays at
// |grad h|^2 (c_a - c_b)^2 / chi. Under Parabolic c_a - c_b = c0 - c1 and chi is uniform. Under
// IdealSolution c_a - c_b and chi = (h c_a + (1 - h) c_b) / kT both carry E = e^((mu - mu_eq)/kT),
// taken at the largest of the potentials `start` and mu_eq.
template <class P>
double phase_change_feedback(const P& p, std::initializer_list<double> start) {
    const double jump = (p.c0 - p.c1) * (p.c0 - p.c1);
    if (p.energy_model != core::EnergyModel::IdealSolution) {
        const double chi = p.chi.value_or(config::concentration_susceptibility(p));
        return interface_feedback_weight(1.0, 1.0) * jump / (p.Va * chi);
    }
    double highest = p.mu_eq;
    for (double mu : start) highest = std::fmax(highest, mu);
    return interface_feedback_weight(p.c0, p.c1) * p.kT * std::exp((highest - p.mu_eq) / p.kT) * jump;
}

// The limit of the step where the order parameters and mu exchange their changes through the phase
// fraction. Where the phases meet, the fastest mode of the order parameters (decay rate
// `gradient_rate`, their gradient term: the double well is concave there) and of mu (`diffusion_rate`,
// its diffusion in the faster phase) couple with the feedback `coupling` of mu on itself; the two modes
// of the linearised pair decay at the roots of x^2 - (gradient_rate + diffusion_rate + coupling) x +
// gradient_rate diffusion_rate; the larger exceeds gradient_rate and diffusion_rate + coupling alike.
// Nothing when mu is not coupled.
std::optional<core::StepLimit> coupling_limit(double gradient_rate, double diffusion_rate, double coupling);

// The limits of a valid record `p` whose run starts at the potentials `start` with particles (or a
// nucleus) of radius `smallest_radius` and up; `gradient_factor` is the largest factor the interface
// anisotropy puts on mobility * kappa (1 without anisotropy).
template <class P>
std::vector<core::StepLimit> step_limits(const P& p, double gradient_factor, std::initializer_list<double> start,
                                         double smallest_radius) {
    using core::format_readable;
    // An axis of one point has no neighbours of its own and carries no mode.
    auto axis = [](std::uint64_t n, double length) {
        return n >= 2 ? length / static_cast<double>(n) : std::numeric_limits<double>::infinity();
    };
    const double hx = axis(p.grid.nx, p.grid.Lx), hy = axis(p.grid.ny, p.grid.Ly);
    const double gradient = p.mobility * p.kappa;
    const std::string coefficient = "mobility*kappa = " + format_readable(gradient);
    std::vector<core::StepLimit> limits;
    limits.push_back({core::diffusion_limit(gradient, {hx, hy}), "Allen-Cahn gradient term, " + coefficient, true});
    const double curvature = bulk_curvature(p, start, smallest_radius);
    const double damped = core::damped_diffusion_limit(gradient, p.mobility * curvature, {hx, hy});
    limits.push_back({damped, "Allen-Cahn gradient and linearised bulk terms, " + coefficient +
                                  ", bulk curvature = " + format_readable(curvature),
                      true});
    // A point beside an interface falls into its well with its neighbours on either side, so the
    // gradient term does not hold it back: beyond 1 / (mobility * curvature) it overshoots 0 or 1, the
    // clamp cuts its change while mu takes the whole rate, and the answer moves with dt. This binds
    // where the bulk curvature outweighs the gradient term at the grid's scale: an interface narrower
    // than the spacing.
    if (const double overshoot = 1.0 / (p.mobility * curvature); overshoot < damped * (1.0 - 1e-9)) {
        limits.push_back({overshoot, "Allen-Cahn bulk term at the bulk states, where a larger step overshoots them, " +
                                         coefficient + ", bulk curvature = " + format_readable(curvature),
                          true});
    }
    if (gradient_factor > 1.0) {
        const double g = gradient * gradient_factor;
        limits.push_back({core::diffusion_limit(g, {hx, hy}),
                          "Allen-Cahn gradient term at the strongest anisotropy, mobility*kappa_eff = " +
                              format_readable(g),
                          false});
    }
    const bool ideal = p.energy_model == core::EnergyModel::IdealSolution;
    const double s = config::concentration_susceptibility(p);
    const double scale = ideal ? 1.0 : s / p.chi.value_or(s);
    const std::string form = ideal || !p.chi ? "" : "/(Va*epsilon*chi)";
    const double da = p.D0 * scale, db = p.D1 * scale;
    limits.push_back({core::diffusion_limit(da, {hx, hy}), "diffusion of mu in phase a, D0" + form + " = " +
                                                               format_readable(da), true});
    limits.push_back({core::diffusion_limit(db, {hx, hy}), "diffusion of mu in phase b, D1" + form + " = " +
                                                               format_readable(db), true});
    const double gradient_rate = 2.0 / core::diffusion_limit(gradient * gradient_factor, {hx, hy});
    const double diffusion_rate = 2.0 / core::diffusion_limit(std::fmax(da, db), {hx, hy});
    const double coupling = p.mobility * phase_change_feedback(p, start);
    if (auto e = coupling_limit(gradient_rate, diffusion_rate, coupling)) {
        limits.push_back(*e);
        // The feedback alone relaxes mu at each point of an interface towards the phases' local
        // equilibrium, at the rate `coupling`; beyond 1 / coupling that relaxation overshoots and flips its
        // sign from step to step. The feedback's weight changes across the interface and the order
        // parameters are clamped, so a flipping change does not cancel: it drifts, and the answer moves
        // with dt (kT = 1000 at 0.99 of the coupled limit alone ends with mu several times its spread off
        // a fifth of the step). This binds where the feedback outweighs the gradient term and the
        // diffusion of mu.
        if (const double no_flip = 1.0 / coupling; no_flip < e->limit * (1.0 - 1e-9)) {
            limits.push_back({no_flip,
                              "feedback of mu on itself through the phase fraction, beyond which it flips from "
                              "step to step, mobility*feedback = " + format_readable(coupling),
                              true});
        }
    }
    return limits;
}

// The limit of the exchange of mu across a start (eta_a, eta_b, mu on grid `g` with border `b`) whose
// potentials differ from point to point. The explicit step of mu moves a point at the rate sum over its
// faces of M_face / (h^2 chi), with M_face the mean mobility of the face's two points: every row of the
// step's matrix sums to twice that rate, which bounds its modes, so dt <= 1 / (largest rate) holds the
// start. Where M / chi is uniform this is the diffusion limit of mu. Under IdealSolution M and chi both
// scale with e^((mu - mu_eq)/kT): a point whose neighbour lies J above it moves at D (1 + e^(J/kT)) / 2
// per face, and the step that holds the start carries its largest jump J outward, from the interface,
// where the other phase's share lowers the mobility, into the bulk of the faster phase, where nothing
// does; a step beyond that rate overshoots the neighbour and the next jump is larger still. So the limit
// also holds a point of the faster phase with one neighbour J above it along the finest axis, which
// keeps every later jump within J. `start_text` names the value that sets the start's potential
// ("mu_initial = -10") and `reference_text` the one it meets ("mu_eq = 0").
struct StartLimit {
    core::StepLimit step;
    double jump_factor = 1.0;  // e^(J/kT) of the start's largest jump J of mu under IdealSolution, else 1
};
StartLimit start_exchange_limit(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                                     std::span<const double> eta_a, std::span<const double> eta_b,
                                     std::span<const double> mu, std::string_view start_text,
                                     std::string_view reference_text);

// Rungs 0 .. n - 1 of a ladder, each of which holds or fails (holds(k)): the rung after the last one
// that fails before the first `run` rungs in a row that hold (0 when none fails before them), or after
// the last one that fails at all where no such run exists; a walk down the ladder that tries every
// rung in turn finds the same. A rung that fails rules out every run that holds it, so each run is
// tried from its last rung up and a failure moves the next run past it: a long stretch of rungs that
// fail costs one try in `run` of them. Each rung is tried at most once.
template <class Holds>
std::size_t after_last_failure(std::size_t n, std::size_t run, Holds holds) {
    std::vector<signed char> known(n, -1);
    const auto ok = [&](std::size_t k) {
        if (known[k] < 0) known[k] = holds(k) ? 1 : 0;
        return known[k] == 1;
    };
    std::size_t k = 0;
    while (k + run <= n) {
        std::size_t m = k + run;
        while (m > k && ok(m - 1)) --m;
        if (m == k) return k;
        k = m;
    }
    for (std::size_t m = n; m > k; --m)
        if (!ok(m - 1)) return m;
    return k;
}

// The largest step, up to `analytic`, that carries the start in `a` (its order parameters and mu)
// through its first kStartProbeSteps steps with mu finite and within `keep`, and so does every rung of
// a ladder below it down to half of it; nothing when `analytic` itself does. Under IdealSolution a
// phase whose equilibrium concentration is small holds mu with a susceptibility of that size: where
// the other phase first enters it, in the core of a small particle, the step's phase change moves mu
// there by kT from point to point, and the flux from its neighbours then empties the point within a
// step (the update's 1 + x reaches 0) below the linearised limits. Whether a step survives this does
// not fall monotonically with dt (c1 = 5e-6: 0.0049 holds, 0.0047 empties a point at step 5), hence
// the ladder. The state of `a` is restored; its work arrays are left as the steps wrote them.
inline constexpr std::uint64_t kStartProbeSteps = 8;
inline constexpr double kStartProbeRung = 0.9;
inline constexpr std::uint64_t kStartProbeWindow = 6;  // 0.9^6 ~ 0.53
std::optional<core::StepLimit> probed_start_limit(core::RowPipeline& pipe, ModelConstants c, const Grid2D& g,
                                                  BoundaryKind b, const StepArrays& a, Coefficient kappa,
                                                  Coefficient mobility, double analytic,
                                                  const gp_support::FieldRange& keep);

// A start's limit is far below the model's own when it lies under this share of every other limit: the
// value that sets the start, not the time step, is then what a user changes.
inline constexpr double kStartFarBelow = 1e-2;

// The value that sets a start's potential and the one it meets, as the refusal names them.
struct StartValue {
    std::string key;        // "mu_initial"
    double value = 0.0;     // its value
    std::string reference;  // "mu_eq", the value it is brought towards
    double reference_value = 0.0;
    // kT, where the jump of mu counts in its units (IdealSolution) and the refusal names it: NaN else.
    double kT = std::numeric_limits<double>::quiet_NaN();
    // The values nearest to the record's that let its dt load: `key` towards `reference`, kT upwards.
    std::optional<double> holding;
    std::optional<double> holding_kT;
};

// "dt = {dt} holds at {key} = {holding} or closer to {reference}[, or at kT = {holding_kT} or more]", or
// without a holding value "bring {key} closer to {reference}".
std::string holding_advice(const StartValue& value, double dt);

// A run over the same time at the refusal's advice takes at most this many times the steps of the
// record's dt, or the advice is not offered: a start limit far below the model's own can sink to a
// step no run takes (2e-299 at kT = 0.001).
inline constexpr double kUsableStepGrowth = 1e3;

// Whether the start's limit binds dt and lies below kStartFarBelow of every other limit in `limits`
// because of its jump of mu (without the jump's factor it would not): then the value that sets the
// jump, not the time step, is what a user changes.
bool start_far_below(double dt, const std::vector<core::StepLimit>& limits, const StartLimit& start);

// The check of dt against the model's limits `limits` and the start's `start` in one (the refusal names
// the smallest of all, core::check_time_step). Where start_far_below, the refusal names the start's
// value first: "{key} = {value} lies too far from {reference} = {reference_value}[ at kT = {kT}]: the
// start holds only dt below {limit}, a hundredth of the model's other limits ({other}) or less;
// {holding_advice}[, or use dt <= {advice}]", the advice only without a holding value and within
// kUsableStepGrowth of dt.
std::optional<core::CoreError> check_time_step_with_start(double dt, std::vector<core::StepLimit> limits,
                                                          const StartLimit& start, const StartValue& value,
                                                          std::string_view target);

// The range mu keeps in a run that starts at the potentials `start`: with them mu_eq and the potentials
// at which either phase's concentration reaches 0 or 1 (under IdealSolution only 1 has one), widened
// as gp_support::divergence_range does.
template <class P>
gp_support::FieldRange mu_range(const P& p, std::initializer_list<double> start) {
    std::vector<double> reference(start);
    reference.push_back(p.mu_eq);
    if (p.energy_model == core::EnergyModel::IdealSolution) {
        reference.push_back(p.mu_eq - p.kT * std::log(p.c0));
        reference.push_back(p.mu_eq - p.kT * std::log(p.c1));
    } else {
        const double scale = p.Va * p.epsilon;
        for (double c : {p.c0, p.c1}) {
            reference.push_back(scale * (0.0 - c));
            reference.push_back(scale * (1.0 - c));
        }
    }
    return gp_support::divergence_range(reference);
}

// The mean concentration of `concentration` when the box (periodic or zero-flux borders) conserves it:
// the Parabolic model whose mu equation carries the concentration's own dc/dmu = 1/(Va·epsilon) as its
// susceptibility, and the IdealSolution model, whose susceptibility is its own dc/dmu at every Va (Va
// and chi do not enter it). An explicit chi that differs from dc/dmu makes
// the written concentration change, and then nothing is conserved to check. The mean is the one the
// step keeps on grid `g` with border `b`: with ZeroFlux the mirror stencil puts the first and last node of
// each axis on the border, where the fluxes cancel with half weight (a quarter at a corner); a periodic
// grid weighs every node alike. The step keeps it to rounding (kExactConservedDrift).
std::optional<core::ConservedMean> conserved_concentration(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                                                           std::span<const double> concentration);

// The written avg_c of `target`'s closed box, judged at every statistics row (core::KeptMean), with what
// moves it: where the box conserves the concentration (`conserved`), the zero-flux border's nodes, which
// the kept mean weighs by half and avg_c alike with the others; else the step's chi.
core::KeptMean written_mean(const char* target, const std::optional<core::ConservedMean>& conserved);

// The run's failure at `step` when the mean of `concentration` left `kept` (no check without one).
core::CoreResult<> check_conserved(std::uint64_t step, std::span<const double> concentration,
                                   const std::optional<core::ConservedMean>& kept);

// The concentration of the start eta_a, eta_b, mu on grid `g`, judged against a mole fraction's range
// (core::check_start under `target`): the model evolves any, so one beyond it (a Parabolic potential
// far from mu_eq) is warned, naming the potentials `keys` that set it. The work arrays `w` hold it
// meanwhile; they are cleared again, as the run expects them.
std::optional<core::CoreError> judge_start(const ModelConstants& c, const Grid2D& g, std::span<const double> eta_a,
                                           std::span<const double> eta_b, std::span<const double> mu, StepWork& w,
                                           std::initializer_list<core::StartKey> keys, std::string_view target);

// The watches a run keeps on the concentration it writes, `target` naming the solver in their texts:
// where the box conserves it (conserved_concentration), its mean, which fails the run when it leaves,
// and the written avg_c (written_mean); always the range of a mole fraction (core::ContentWatch).
class ConcentrationWatch {
public:
    explicit ConcentrationWatch(const char* target) : target_(target), contents_(target, {{"concentration", ""}}) {}

    // Takes the concentration the run starts from, on grid `g` with border `b`: the run computes it once,
    // before its first step.
    void start(const ModelConstants& c, const Grid2D& g, BoundaryKind b, std::span<const double> concentration);
    // The checks of the state `c` after `step` of a run of `num_steps` steps: the conserved mean, then
    // the range.
    core::CoreResult<> check_state(std::uint64_t step, std::uint64_t num_steps, const core::Field3D& c);
    // The same where the statistics row of `step` holds `avg_c`, which the written mean's watch judges
    // between the two.
    core::CoreResult<> check_statistics(std::uint64_t step, std::uint64_t num_steps, const core::Field3D& c,
                                        double avg_c);

private:
    const char* target_;
    std::optional<core::ConservedMean> conserved_;
    std::optional<core::KeptMean> written_;
    core::ContentWatch contents_;
};

// The check of a state alone (for a snapshot without statistics): the unstable-run failure of `step`
// for the first of `fields` (the two order parameters, mu, the concentration) holding a value that is
// not finite, mu also for a value outside `keep`.
core::CoreResult<> check_state_fields(std::uint64_t step, const std::array<NamedField, 4>& fields, std::size_t nx,
                                      std::size_t ny, const gp_support::FieldRange& keep);

// The statistics of one pass(see) over the state, checked at `step`: the unstable-run failure of the
// first quantity of `names` (the two order parameters, mu, the concentration, then the sums) that
// pass handed see(k, q, v) a value that is not finite, or else of mu for a value outside `keep`.
template <class Stats, std::size_t N, class Pass>
core::CoreResult<Stats> checked_statistics(std::uint64_t step, const std::array<std::string_view, N>& names,
                                           std::span<const double> mu, std::size_t nx, std::size_t ny,
                                           const gp_support::FieldRange& keep, Pass&& pass) {
    NonFiniteScan<N> scan(names);
    bool mu_outside = false;
    const Stats st = pass([&](std::size_t k, std::size_t q, double v) {
        scan.see(k, q, v);
        if (k == 2 && !(v >= keep.lo && v <= keep.hi)) mu_outside = true;
    });
    if (auto r = scan.result(step, nx, ny); !r) return std::unexpected(std::move(r.error()));
    if (mu_outside) {
        if (auto bad = core::check_range(step, names[2], mu, nx, ny, keep.lo, keep.hi)) return std::unexpected(*bad);
    }
    return st;
}

// What the checks of a state scan, in order: the two order parameters (named by the solver), mu, the
// concentration, then the sums of the statistics; a statistics pass hands see(k, q, v) the k-th of them.
using ScannedNames = std::array<std::string_view, 7>;
constexpr ScannedNames scanned_names(std::string_view eta_a, std::string_view eta_b) {
    return {eta_a, eta_b, "mu", "concentration", "interface_avg_driving", "avg_mu", "avg_c"};
}

// A run's state as its checks see it: the fields under the first four of `names`, the range `keep` of
// mu, and the run's length (for the watches' last step).
struct CheckedState {
    const ScannedNames& names;
    const core::Field3D& eta_a;
    const core::Field3D& eta_b;
    const core::Field3D& mu;
    const core::Field3D& concentration;
    gp_support::FieldRange keep;
    std::uint64_t num_steps;
};

// The statistics of pass(see) over state `s`, checked at `step` as checked_statistics does, then the
// watches on its concentration with the statistics' avg_c.
template <class Stats, class Pass>
core::CoreResult<Stats> checked_statistics(std::uint64_t step, const CheckedState& s, ConcentrationWatch& watch,
                                           Pass&& pass) {
    auto st = checked_statistics<Stats>(step, s.names, s.mu.data, s.mu.nx, s.mu.ny, s.keep, std::forward<Pass>(pass));
    if (!st) return st;
    if (auto r = watch.check_statistics(step, s.num_steps, s.concentration, st->avg_c); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return st;
}

// The check of state `s` alone at `step` (check_state_fields), then the watches on its concentration.
core::CoreResult<> check_state(std::uint64_t step, const CheckedState& s, ConcentrationWatch& watch);

}  // namespace tessalume::gp_two_phase
