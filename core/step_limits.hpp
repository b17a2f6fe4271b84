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

struct StepLimit {
    double limit = 0.0;  // the largest stable dt (may be +inf when the term vanishes)
    std::string term;    // what the limit comes from, as the message shows it
    bool sharp = true;   // refused beyond it when sharp; warned when an estimate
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

// The limits of a multi-well Allen–Cahn step ∂η/∂t = L·(κ∇²η − m·(η³ − η + 2γ·η·Σ_{k≠i} η_k²)):
// the gradient term alone, sharp ("Allen-Cahn gradient term, {coefficient} = L·κ"), and as an
// estimate the gradient term together with the bulk term linearised at its stable states, where its
// curvature is m·max(2, 2γ − 1) (2 inside the field's own phase, 2γ − 1 where another field is whole).
// `coefficient` names the product L·κ as the solver's keys spell it (e.g. "L*kappa").
std::array<StepLimit, 2> allen_cahn_limits(double L, double kappa, double m, double gamma, std::string_view coefficient,
                                           std::initializer_list<double> spacings);

// "Time step dt = {dt} exceeds the stability limit {limit} of this model ({term}); use dt <= {bound}",
// the numbers with 4 significant digits (format_readable), {bound} being the limit rounded down so
// that a dt of {bound} is within it. A term's own numbers are written the same way.
std::string step_limit_message(double dt, const StepLimit& limit);

// The check of dt against a model's limits: the smallest sharp limit that dt exceeds is the
// configuration error above; every estimate it exceeds writes the same text as a warning line
// (target `target`). A limit that is not finite (no such term) never applies.
std::optional<CoreError> check_time_step(double dt, std::span<const StepLimit> limits, std::string_view target);
std::optional<CoreError> check_time_step(double dt, std::initializer_list<StepLimit> limits,
                                         std::string_view target);

// "Simulation became unstable at step {step}: {field} = {value} left the range [{lo}, {hi}] that the
// model keeps it in (at cell {i}, {j}, {k}); a smaller time step may help", the bounds with 4 significant
// digits and the value with as many more as it needs to read as outside them.
std::string out_of_range_message(std::uint64_t step, std::string_view field, double value, double lo, double hi,
                                 std::size_t i, std::size_t j, std::size_t k);

// The run's failure when a value of `data` (an nx x ny x nz grid, x fastest) is not finite or lies
// outside [lo, hi]: a value that is not finite gives the "is not finite" text of core/stability.hpp,
// one outside the range the text above; the lowest such index is reported. The search runs in fixed
// chunks on the worker pool; the answer never depends on the workers.
std::optional<CoreError> check_range(std::uint64_t step, std::string_view field, std::span<const double> data,
                                     std::size_t nx, std::size_t ny, double lo, double hi);

}  // namespace tessalume::core
