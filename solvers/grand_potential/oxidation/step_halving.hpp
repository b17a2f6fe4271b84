// The alloy oxidation solver's calibration of the half-step watch (core::HalfStepWatch).
//
// Every hundredth step (core::probe_every; more often where a window would hold fewer than two probes) the run takes its step from one state twice over: once whole, as the run goes
// on with it, and once as two steps of dt/2 on a copy, and keeps the largest difference of xi and of
// phi over the cells. The step is first order in dt, so a whole step misses the model by about twice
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
// The contents an oxide hands to the alloy as it dissolves at the start are the dissolution limit's
// to hold (xi changes by at most 0.1 a step): with mu_A2O3_const 3.55 or 35.5 the nucleus dissolves
// within the first window, and cA_total and cO_total lie within 0.07 % of their ranges off a step five
// times smaller from t = 10 to 60, at the advice and at 0.99 of the limit. A step against its halves in
// those totals measures each step's error (most of it the first step's, where oxygen enters at the
// surface), not whether it lasts: it sums alike where they hold (M_O_gamma or M_A_gamma a hundred
// times the example's, within 0.01 %), and is not watched.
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

// The watch of xi (field 0) and phi (field 1) of a run whose step is at most `dt`; its advice bounds
// `step_key` (dt, or dt_max where the adaptive step chooses dt).
HalfStepWatch half_step_watch(double dt, std::string_view step_key = "dt");

}  // namespace tessalume::gp_oxidation
