// The explicit time step's stability limits and the run-time check that a run's numbers stay in the
// range its equations keep them in.
//
// An explicit (forward Euler) step of a diffusion-like term D ∇²u on a grid with spacings dx, dy, dz
// grows every mode of the discrete Laplacian by a factor 1 − dt·D·λ, with λ up to 4(1/dx² + 1/dy² +
// 1/dz²) over the dimensions the grid has. The step stays bounded when dt ≤ 1 / (2·D·Σ 1/dxᵢ²), which
// is dx² / (2·d·D) on a square grid. A solver knows which of its terms are of that form (Allen–Cahn
// gradient terms with L·κ, chemical-potential diffusion with the mobility over the susceptibility, …)
// and hands them here with the name of the term; the smallest limit decides.
//
// A limit is sharp when the model's step is exactly such a linear term (the limit is the one the
// Laplacian imposes); it is an estimate when it comes from a linearisation (a mobility that varies
// with the fields, a bulk term's bound). A time step beyond a sharp limit is refused at load; one
// beyond an estimate gets a warning with the same numbers and the run goes on.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/core_error.hpp"

namespace tessalume::core {

// A key whose value alone makes a limit small (a potential far from equilibrium, a susceptibility
// floor near 0), with the value it was given.
struct LimitDriver {
    std::string key;
    double value = 0.0;
};

// What a limit keeps: a step that stays bounded, or a run that keeps the answer of a smaller step
// (a step within stability that still shifts the result in proportion to dt).
enum class LimitKind { Stability, Accuracy };

struct StepLimit {
    double limit = 0.0;  // the largest stable dt (may be +inf when the term vanishes)
    std::string term;    // what the limit comes from, as the message shows it
    bool sharp = true;   // refused beyond it when sharp; warned when an estimate
    // Set where one value makes the limit small: the advice then names that value before the dt
    // that would follow it, since a dt of 1e-9 is no step anyone can run.
    std::optional<LimitDriver> driver = std::nullopt;
    LimitKind kind = LimitKind::Stability;  // the message names the limit by its kind
};

// 1 / (2 · coefficient · Σ 1/h²) over the given spacings (the grid's dimensions only): the largest
// stable dt of coefficient · ∇² stepped forward in time. +inf when the coefficient is zero or below.
double diffusion_limit(double coefficient, std::initializer_list<double> spacings);

// The same bound when the term also decays at `rate` (a bulk term linearised at its stable states adds
// its curvature times the mobility): every mode then needs dt·(rate + coefficient·λ) <= 2, so the limit
// is 1 / (1/diffusion_limit + rate/2). A rate of zero or below leaves the diffusion limit.
double damped_diffusion_limit(double coefficient, double rate, std::initializer_list<double> spacings);

// The spacing an axis of `points` grid points contributes to the limits above: `spacing` when the axis
// has two points or more, +inf (no contribution) when it has one, since the Laplacian has no term along it.
double axis_spacing(std::uint64_t points, double spacing);

// One axis of a grid: its number of points and the spacing between them.
struct GridAxis {
    std::uint64_t points;
    double spacing;
};

// The coarser spacing of the axes with two points or more, the ones an interface can cross (0 when no
// axis has two points). A profile narrower than a share of it is one the grid does not carry.
double coarser_spacing(std::initializer_list<GridAxis> axes);

// The same over the axes of a grid record: by its spacings (nx, ny, nz with dx, dy, dz) or by its
// lengths (nx, ny with Lx, Ly, and nz with Lz where it has them), each spacing a length over its points.
template <class Grid>
    requires requires(const Grid& g) { g.nx; g.ny; }
double coarser_spacing(const Grid& g) {
    auto over = [](std::uint64_t n, double length) { return length / static_cast<double>(n); };
    if constexpr (requires { g.dx; g.dy; g.dz; g.nz; }) {
        return coarser_spacing({{g.nx, g.dx}, {g.ny, g.dy}, {g.nz, g.dz}});
    } else if constexpr (requires { g.Lz; g.nz; }) {
        return coarser_spacing({{g.nx, over(g.nx, g.Lx)}, {g.ny, over(g.ny, g.Ly)}, {g.nz, over(g.nz, g.Lz)}});
    } else {
        return coarser_spacing({{g.nx, over(g.nx, g.Lx)}, {g.ny, over(g.ny, g.Ly)}});
    }
}

// The limits of a multi-well Allen–Cahn step ∂η/∂t = L·(κ∇²η − m·(η³ − η + 2γ·η·Σ_{k≠i} η_k²)):
// the gradient term alone ("Allen-Cahn gradient term, {coefficient} = L·κ"), and the gradient term
// together with the bulk term linearised at its stable states, where its curvature is m·max(2, 2γ − 1)
// (2 inside the field's own phase, 2γ − 1 where another field is whole). Both are sharp: the second is
// the exact bound of the step at the bulk states that every run forming phases or grains reaches, and
// beyond it a checkerboard grows around them that the clamp of the fields to [0, 1] takes up on one
// side only, so that the fields leave the model's numbers without leaving their range.
// `coefficient` names the product L·κ as the solver's keys spell it (e.g. "L*kappa").
std::array<StepLimit, 2> allen_cahn_limits(double L, double kappa, double m, double gamma, std::string_view coefficient,
                                           std::initializer_list<double> spacings);

// The fastest decay rate of an explicit step that couples an order parameter with a chemical potential
// through the phases' difference of composition, at one point and one mode of the Laplacian. Alone, the
// order parameter decays at `a` (its gradient and bulk terms, which may be negative where its bulk term
// is concave) and the potential at `d` (its diffusion, d >= 0). Where the order parameter changes it
// moves the potential, and the potential drives it back: a perturbation changes by
//   de' = -a de + b dmu,   dmu' = -d dmu - c de',   with k = b c >= 0,
// whose rates are the roots of r^2 + (a + k + d) r + a d. Both are real, and the faster is
//   ((a + k + d) + sqrt((a + k - d)^2 + 4 d k)) / 2,
// max(a, d) without the exchange and above it wherever k > 0, most where a and d are alike: across an
// interface the step is faster than the order parameter's or the potential's own limit says. Several
// potentials that share the order parameter decay no faster than one with the sum of their exchanges
// and the largest of their rates. A negative k (an exchange that grows the model itself) counts as 0.
// For any finite a, k and d the rate is the larger root rounded to a double, within an ulp or two,
// whatever the sign of the sum and however near the largest double the inputs lie (+inf only where the
// root itself exceeds the largest double).
double coupled_decay_rate(double a, double k, double d);

// The share of the smallest limit that the advice names. At a sharp limit the fastest mode of the
// linearised step is only neutral, and what the linearisation leaves out (the coupling of fields, the
// states between the bulk values, the clamps) makes it grow; at this share the fastest mode the limit
// counts shrinks by a fifth each step, which leaves room for what it does not count.
inline constexpr double kAdviceMargin = 0.9;

// The dt advised for a model whose smallest limit is `smallest`: kAdviceMargin of it.
double advised_time_step(double smallest);

// "Time step dt = {dt} exceeds the stability limit {limit} of this model ({term}); use dt <= {bound}",
// with "the accuracy limit" for a limit of accuracy (LimitKind::Accuracy), "the estimated stability
// limit" for a limit that is an estimate, and "reaches" for a dt that is
// the limit itself (within rounding). dt and the limit are written with 4 significant digits
// (format_readable), or with as many more as tell them apart (0.25001 beside 0.25); {bound} is `bound`
// rounded down to 4 digits, so that a dt of {bound} is within it. A term's own numbers are written the
// same way.
// When `binding`, the limit `bound` comes from, is another limit, smaller than `limit`, the text names
// it before the advice: "... (M/chi = 10), and its estimated limit 0.04 is smaller; use dt <= 0.036",
// written with the digits `limit` is written with; where the two read alike there, the clause is left
// out (the advice follows from the limit named within its digits).
// When the limit the advice comes from has a driver, the advice names it first: "...; chi_min = 1e-30
// sets that limit: change it, or use dt <= 4.5e-30".
// A bound of 0 (a limit that underflows) advises no dt, which would itself be refused, but what to
// change: "...; no dt is within it: coarsen the grid or lower the coefficient" (the one the term names),
// or "...; {key} = {value} sets this limit: no dt is within it, change it".
// `step_key` is the key the advice names: "dt", or the key that bounds the step where the solver
// chooses it itself ("use dt_max <= 0.036").
std::string step_limit_message(double dt, const StepLimit& limit, double bound, const StepLimit* binding = nullptr,
                               std::string_view step_key = "dt");
// The same text advising advised_time_step(limit.limit).
std::string step_limit_message(double dt, const StepLimit& limit);

// The check of dt against a model's limits: the smallest sharp limit that dt reaches or exceeds is the
// configuration error above; every estimate it reaches or exceeds writes the same text as a warning
// line (target `target`), once per entry's load however often the entry checks it. The advice of both
// is advised_time_step of the smallest limit of all, sharp or estimate, so that a dt taken from it
// passes every check with the margin. A limit that is not finite (no such term) never applies.
// The warning whose dt lies farthest beyond its estimate is kept with the entry's load
// (config::note_warned_time_step): a run that then fails with no cause measured names it, "...; the load
// warned that dt = {dt} exceeds the estimated stability limit ...; use dt <= {bound}", in place of
// kSmallerStepUnknown.
// `step_key`: the key the advice names, as step_limit_message.
std::optional<CoreError> check_time_step(double dt, std::span<const StepLimit> limits, std::string_view target,
                                         std::string_view step_key = "dt");
std::optional<CoreError> check_time_step(double dt, std::initializer_list<StepLimit> limits,
                                         std::string_view target);
// Whether check_time_step passes dt (no sharp limit reached), without writing its warning lines: for a
// search over candidate records.
bool within_sharp_limits(double dt, std::span<const StepLimit> limits);
// Whether dt stays below every limit, estimates too: a dt check_time_step passes without a warning.
bool within_every_limit(double dt, std::span<const StepLimit> limits);

// "Simulation became unstable at step {step}: {field} = {value} left the range [{lo}, {hi}] that the
// model keeps it in (at cell {i}, {j}, {k})" and kSmallerStepUnknown (core/stability.hpp), the bounds
// with 4 significant digits and the value with as many more as it needs to read as outside them.
std::string out_of_range_message(std::uint64_t step, std::string_view field, double value, double lo, double hi,
                                 std::size_t i, std::size_t j, std::size_t k);

// The run's failure when a value of `data` (an nx x ny x nz grid, x fastest) is not finite or lies
// outside [lo, hi]: a value that is not finite gives the "is not finite" text of core/stability.hpp,
// one outside the range the text above; the lowest such index is reported. The search runs in fixed
// chunks on the worker pool; the answer never depends on the workers.
std::optional<CoreError> check_range(std::uint64_t step, std::string_view field, std::span<const double> data,
                                     std::size_t nx, std::size_t ny, double lo, double hi);

// A total the model conserves: in a closed box (periodic or zero-flux borders) the mean of a conserved
// field changes only by what the discrete step fails to conserve, a small fraction of `tolerance`.
// Beyond the stability limit the clamps the model applies (an order parameter held in [0, 1], a
// composition held in [0, 1]) take up the grid-scale oscillations on one side only and the mean moves
// by far more, even where every value stays in range.
//
// What a step conserves is a weighted sum of its nodes (x fastest, nx x ny x nz). A periodic axis, and a
// zero-flux axis of cells whose outer faces carry no flux (a neighbour outside the grid is the cell
// itself), give every node the same weight: the flux out of a face enters the cell behind it. A zero-flux
// axis whose first and last nodes lie on the border, with the mirror stencil (both neighbours of the first
// node are the second), counts the flux between its two outermost nodes twice at the end node: there
// the divergences cancel with weight 1/2 at both end nodes and 1 elsewhere (the trapezoidal rule), and
// a grid of such axes weighs each node with the product of its axes' weights (1/4 at a corner).
struct NodeWeights {
    std::array<std::size_t, 3> points{0, 0, 0};         // nodes along x, y and z
    std::array<bool, 3> half_ends{false, false, false};  // the axis weighs its first and last node 1/2

    // Every node weighs 1: the plain mean.
    bool uniform() const { return !half_ends[0] && !half_ends[1] && !half_ends[2]; }
};

// The weights of an nx x ny x nz grid whose axes, where `mirrored`, end in nodes on a zero-flux border.
NodeWeights node_weights(std::size_t nx, std::size_t ny, std::size_t nz, bool mirrored);

struct ConservedMean {
    double start = 0.0;      // the mean at the start of the run
    double tolerance = 0.0;  // the largest change of the mean a stable run leaves
    NodeWeights weights;     // how the nodes count in the mean the step conserves
};

// The change of a conserved mean, relative to the field's scale (the larger of its mean and the span
// of its values in the model), beyond which a run no longer gives the model's numbers. A stable
// explicit step conserves the mean to rounding where its update is a divergence, and otherwise to a
// second-order error in dt that stays within a fifth of this over thousands of steps; an unstable one
// moves the mean by that much within a few hundred.
inline constexpr double kConservedMeanDrift = 1e-2;

// The smallest scale a conserved field is given: a field whose mean and span are both 0 (equal
// equilibrium values, a field of zero mean) still moves its mean by rounding, some 1e-13 of its values
// per step and below 1e-10 over millions of steps for values of order one, so its tolerance
// (kConservedMeanDrift times this) stays far above rounding and far below what an unstable step moves.
inline constexpr double kConservedScaleFloor = 1e-6;

// The share of the scale for a step that keeps the mean to rounding at any dt, because every change
// it makes to the conserved field is a divergence or is taken exactly from the change of the state (a
// phase change moving solute by h(new) - h(old), not by the rate of h times dt): some 1e-16 to 1e-13 of
// the scale per step, below 1e-10 over millions of steps. A loss of a ten-thousandth of the solute
// already fails such a run.
inline constexpr double kExactConservedDrift = 1e-6;

// The mean of `data` at the start of a run, weighted as `weights` (plainly by default), kept within
// `drift` of the field's scale (the larger of that mean and `span`), and never closer than
// kConservedMeanDrift of kConservedScaleFloor.
ConservedMean conserved_mean(std::span<const double> data, double span, const NodeWeights& weights = {},
                             double drift = kConservedMeanDrift);

// The mean of `data`, summed in fixed chunks on the worker pool and combined in order: the answer
// never depends on the workers.
double ordered_mean(std::span<const double> data);

// The mean of `data` with the weights `w`: ordered_mean where every weight is 1, else the weighted sum
// over the sum of the weights, summed in fixed chunks of whole rows and combined in order (the answer
// never depends on the workers). A size that differs from the weights' grid is a fault of the caller.
double weighted_mean(std::span<const double> data, const NodeWeights& w);

// "Simulation became unstable at step {step}: the mean of {field} moved from {start} to {now}, though
// the model conserves it" and kSmallerStepUnknown, the two means with 4 digits or as many more as tell
// them apart.
std::string drift_message(std::uint64_t step, std::string_view field, double start, double now);

// The run's failure with the text above when the mean of `data` (weighted as kept.weights) lies farther
// than kept.tolerance from kept.start. A mean that is not finite is left to the checks of finite values.
std::optional<CoreError> check_conserved_mean(std::uint64_t step, std::string_view field, std::span<const double> data,
                                              const ConservedMean& kept);

}  // namespace tessalume::core
