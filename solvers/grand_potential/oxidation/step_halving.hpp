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
// What the watch of xi and phi does not see: the contents an oxide hands to the alloy as it dissolves.
// With A2O3 disfavoured (mu_A2O3_const 3.55 and above) its nucleus dissolves within the first window,
// which that watch leaves alone, and from t = 5 on xi and phi sum to 0.0005 at most a window, while
// cA_total lies 3.5-3.6 % off a step five times smaller at t = 60 (0.5 % at t = 200): the A handed back
// at the step's slope of h is what later windows carry. The first window's steps against their halves
// in cA_total and cO_total tell it (totals_watch): they sum to 0.48-0.50 there, most of it the first
// step's exchange. Over the example and its float keys at a tenth and ten times (those that load) and
// its compositions at a thousandth they sum to 0.013 mostly, 0.25 at most (kappa ten times the
// example's, within 0.72 % of a step five times smaller), then 0.13 (M_O_oxide or M_O_gamma ten
// times); kTotalsFires lies 1.4 times from 0.25 and from 0.48. Later windows of the totals tell
// nothing: they sum to 0.0009-0.0012 where a slow fade leaves cA_total 2.2-2.7 % off (the alloy's A at
// 1.0, which leaves no BO; BO favoured at mu_BO_const -0.5 with L_phi a tenth, as it consumes the
// A2O3), and to 0.0024 in runs that hold within 0.25 % (Vm a tenth, cO_BO a thousandth): a step
// against its halves measures each step's error, not whether it lasts.
//
// The adaptive step is watched with the same scale, at the dt it takes; the advice then bounds dt_max.
// It sits at dt_max once the fields move slowly, and at dt_max = the advice the running fronts above
// are told and the example's variants stay quiet, as at that fixed dt. Its first step is dt_safety
// times dt_max (no rate is known yet), which halves that step's share of the totals' first window:
// where A2O3 dissolves (mu_A2O3_const 3.55) it stays quiet, cA_total 3.4 % off a tenth of the step at
// t = 60.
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

// The first window's sum of cA_total and cO_total beyond which it is told, and the sum the advised dt
// brings (about half the advice, where A2O3 disfavoured lies within 1 % of a step five times smaller).
inline constexpr double kTotalsFires = 0.35;
inline constexpr double kTotalsHolds = 0.24;

// The watch of xi (field 0) and phi (field 1) of a run whose step is at most `dt`; its advice bounds
// `step_key` (dt, or dt_max where the adaptive step chooses dt).
HalfStepWatch half_step_watch(double dt, std::string_view step_key = "dt");
// The watch of cA_total (field 0) and cO_total (field 1), over the first window only.
HalfStepWatch totals_watch(double dt, std::string_view step_key = "dt");

}  // namespace tessalume::gp_oxidation
