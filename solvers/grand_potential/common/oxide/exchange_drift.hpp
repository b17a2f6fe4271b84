// What the step's exchange between a matrix and its oxides misses of the oxides' growth, and the written
// mean it moves.
//
// Where an oxide grows by dx in a step, the step hands each element from the matrix to it at
// h'(x) dx, the slope of h at the updated order parameter, while the oxide's fraction moves by
// h(x + dx) - h(x). The two differ by the second order of dx, and over a run by the first order of dt:
// the written mean of the element moves by their difference, times what the oxide holds of it beyond
// the matrix, from what the model keeps. The step sums that difference; a run does not fail for it (the
// step is the model the solver describes) but says so where it exceeds the kept-mean tolerance, which
// also bounds how far the answer lies from that of a fifth of the step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/kept_mean.hpp"

namespace tessalume::gp_oxide {

// Whether an order parameter's value lies inside an interface, where the gap is summed: outside it,
// within kInterfaceTail of 0 or 1, h departs from its end by at most 10 kInterfaceTail^3 and the gap of a
// step is smaller still, far below what the written means show over any run.
inline constexpr double kInterfaceTail = 1e-4;
inline bool in_interface(double x) { return x > kInterfaceTail && x < 1.0 - kInterfaceTail; }

// The weight of step `step` (counted from 1) in the summed gap: every step of the first kGapStride^2,
// where a start's painted interfaces relax, then every kGapStride-th step for the steps between. The
// gap of a step follows the interfaces' speed, which changes over many steps, so the sample tells the
// sum to well within its tolerance (0.2 % of it on the alloy oxidation example with a fast BO; every
// 32nd step, 12 %) and keeps the cost of the steps that sum nothing.
inline constexpr std::uint64_t kGapStride = 16;
inline double gap_weight(std::uint64_t step) {
    if (step <= kGapStride * kGapStride) return 1.0;
    return step % kGapStride == 0 ? static_cast<double>(kGapStride) : 0.0;
}

// The content of A and of oxygen that the exchange missed, summed over cells (and steps).
struct ExchangeGap {
    double A = 0.0, O = 0.0;
};

// The written mean `column` of `element` against the summed gap, judged at every output point.
class ExchangeDrift {
public:
    ExchangeDrift(std::string column, std::string element);

    // A run's start: forgets what an earlier run told.
    void reset();

    // At the output point of `step` (of a run whose last step is `last`): `gap` the gap summed since the
    // run's start over the cells the mean counts, divided by their number, and `mean` the written mean.
    // Tells, as a warning, the first point where the gap exceeds the tolerance (core::kept_mean_tolerance
    // of the mean) and again the last step, advising the time step that keeps it within (the gap shrinks
    // with dt); `adaptive`: dt is the adaptive step's, which the advice then does not name.
    void check(std::uint64_t step, std::uint64_t last, double gap, double mean, double dt, bool adaptive);

    // Every warning told since the start, in order: what the status file repeats.
    const std::vector<std::string>& told() const { return told_; }
    const std::string& column() const { return column_; }

    // The warning's text at `step`, with the largest ratio of gap to tolerance the run has met.
    static std::string text(const std::string& column, const std::string& element, double gap, double mean,
                            std::uint64_t step, double dt, double worst, bool adaptive);

private:
    std::string column_, element_;
    double worst_ = 0.0;  // the largest |gap| / tolerance met
    core::BeyondTold beyond_;
    std::vector<std::string> told_;
};

}  // namespace tessalume::gp_oxide
