// The alloy oxidation solver's calibration of the half-step watch (core::HalfStepWatch).
//
// Every hundredth step (core::probe_every; more often where a window would hold fewer than two probes)
// the run takes its step from one state twice over: once whole, as the run goes on with it, and once as
// two steps of dt/2 on a copy, and keeps the largest difference of xi and of phi over the cells. The step is first order in dt, so a whole step misses the model by about twice
// that difference. Where the step's pace is set by diffusion these misses relax; where a front runs
// through the alloy at a pace of its own (an oxide favoured far beyond the alloy) they add up step
// after step into a lag, and the fields it crosses lie off a smaller step's answer. The watch sums the
// differences over windows of kWindow time units (the mean difference of a step over the window's
// probes, times its steps), from the second window on: the first holds the relaxation of the start's
// painted interfaces, which every step size makes alike. A window whose sum exceeds kFires is told on
// the terminal, and the status file keeps it to the run's end.
//
// Calibrated on the alloy oxidation example and its variants at the advised dt: where every field lies
// within 2 % of a step five times smaller, the windows sum to 0.0046 at most (the nuclei at the surface
// with Vm ten times the example's), most below 0.0002; where BO or A2O3 is favoured far beyond the
// example (mu_BO_const or mu_A2O3_const -0.40 and below, the fields 3-72 % off) the worst window sums
// to 0.0098 or more. The sum shrinks as dt does; the advice names the dt whose sum is kHolds, where
// those runs lie within 2 % of a step five times smaller (at twice that sum, A2O3 favoured lies 3-5 %
// off as BO vanishes or A2O3 fills the box).
//
// What the watch of xi and phi does not see: the contents the first window's steps hand to the alloy
// off a smaller step's, which later windows carry. The first window's steps against their halves in
// cA_total tell it (totals_watch), measured as the answer is: the mean difference over the cells, a
// share of cA_total's range. Over the example's float keys from a thousandth to a thousand times
// (those that load) that share sums to 0.0105 at most, and every run holds: A2O3 disfavoured
// (mu_A2O3_const 3.55 or 35.5), whose nucleus dissolves at the pace the dissolution limit holds, lies
// within 0.07 % of a step five times smaller in cA_total and cO_total from t = 10 to 60 and sums to
// 0.0105; M_A_gamma a hundred times the example's sums to 0.0087 and lies within 0.01 %, kappa a
// hundred times to 0.0065. cO_total is not watched: oxygen enters at the surface, where the first
// steps' diffusion from the painted jump differs most (M_O_gamma a hundred times the example's, 1.8e-4
// of its range at the first step) and relaxes (within 0.01 % from t = 5 on). A start whose contents run
// off (k_oxide 100 and chi_min 1e-3, nuclei in a zone by the surface, where a step five times smaller
// fails by t = 1.5 with cA_gamma beyond 11) sums to 0.09 (0.24 at a fixed dt of 0.015): kTotalsFires
// lies 2.9 times above the holding runs and 3 times below it.
//
// The adaptive step is watched with the same scale, at the dt it takes; the advice then bounds dt_max.
// It sits at dt_max once the fields move slowly, and at dt_max = the advice the running fronts above
// are told and the example's variants stay quiet, as at that fixed dt. Its first step is dt_safety
// times dt_max (no rate is known yet).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/half_step_watch.hpp"

namespace tessalume::gp_oxidation {

using core::HalfStepGap;
using core::HalfStepWatch;

inline constexpr double kWindow = 5.0;
inline constexpr double kFires = 6e-3;
inline constexpr double kHolds = 7.5e-4;

// The first window's sum of cA_total's differences beyond which it is told, and the sum the advised dt
// brings (that of the dissolving starts, which hold).
inline constexpr double kTotalsFires = 0.03;
inline constexpr double kTotalsHolds = 0.01;

// The watch of xi (field 0) and phi (field 1) of a run whose step is at most `dt`; its advice bounds
// `step_key` (dt, or dt_max where the adaptive step chooses dt).
HalfStepWatch half_step_watch(double dt, std::string_view step_key = "dt");
// The watch of cA_total (field 0), over the first window only.
HalfStepWatch totals_watch(double dt, std::string_view step_key = "dt");

}  // namespace tessalume::gp_oxidation
