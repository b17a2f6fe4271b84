// How far a step of the order parameters lies from the same step taken in two halves.
//
// Every kProbeEvery steps the run takes its step from one state twice over: once whole, as the run goes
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalume::gp_oxidation {

// Where a step and its two halves differ most.
struct HalfStepGap {
    double gap = 0.0;      // |whole - halves| of the order parameter
    bool phi = false;      // in phi (else in xi)
    std::size_t cell = 0;  // flat index of the cell
    double time = 0.0;     // the start of the probed step
};

class HalfStepWatch {
public:
    static constexpr std::uint64_t kProbeEvery = 100;
    static constexpr double kWindow = 5.0;
    static constexpr double kFires = 6e-3;
    static constexpr double kHolds = 7.5e-4;

    // Whether the step that leaves step `done` (counted from 0) is probed.
    static bool probes(std::uint64_t done) { return done % kProbeEvery == 0; }

    // A probe of the step starting at time `gap.time`, of size dt. Returns the warning when it closes the
    // first window whose sum exceeds kFires.
    std::optional<std::string> add(const HalfStepGap& gap, double dt, std::size_t nx, std::size_t ny);
    // At the run's last step: closes the open window, as add() does, and tells the worst window of the
    // run when it is worse than the one told.
    std::optional<std::string> finish(double dt, std::size_t nx, std::size_t ny);

    // Every warning told since the start, in order.
    const std::vector<std::string>& told() const { return told_; }

    // The warning of a window from `from` to `to` whose sum is `sum`, with its largest difference; on a
    // grid of nx by ny cells a plane; `worst_of_run`: told at the end as the run's worst window.
    static std::string text(double from, double to, double sum, const HalfStepGap& worst, double dt, std::size_t nx,
                            std::size_t ny, bool worst_of_run = false);

private:
    std::optional<std::string> close(double dt, std::size_t nx, std::size_t ny);

    double window_ = -1.0;      // the open window's index
    double sum_ = 0.0;          // of the open window's differences
    std::size_t probes_ = 0;    // in the open window
    HalfStepGap largest_;       // of the open window
    double worst_sum_ = 0.0;    // the largest sum beyond kFires
    std::string worst_;         // its warning
    std::vector<std::string> told_;
};

}  // namespace tessalume::gp_oxidation
