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

// The written mean `column` of `element` against the summed gap, judged over the whole run.
//
// The gap is judged as the answer judges a statistics column: against the largest value the column takes
// over the run, not against its value at the moment. A mean that grows from nothing (the oxygen an oxide
// takes up) holds a gap of a percent of itself over its first steps that is a small part of what it
// reaches; judged at each output point, a run would tell or not by how early its first point falls, that
// is by its statistics interval. So the run is judged once, at its last step.
class ExchangeDrift {
public:
    ExchangeDrift(std::string column, std::string element);

    // A run's start: forgets what an earlier run met and told.
    void reset();

    // At the output point of `step` (of a run whose last step is `last`): `gap` the gap summed since the
    // run's start over the cells the mean counts, divided by their number, and `mean` the written mean.
    // Notes the largest |gap| and |mean| met; at the last step, tells as a warning the largest gap where
    // it exceeds the tolerance (core::kept_mean_tolerance of the largest mean), advising the time step
    // that keeps it within (the gap shrinks with dt); `adaptive`: dt is the adaptive step's, which the
    // advice then does not name. A last step judged twice is told once.
    void check(std::uint64_t step, std::uint64_t last, double gap, double mean, double dt, bool adaptive);

    // Every warning told since the start, in order: what the status file repeats.
    const std::vector<std::string>& told() const { return told_; }
    const std::string& column() const { return column_; }

    // The warning's text: `gap` met at `step`, against `scale`, the largest mean the run wrote, whose
    // tolerance it exceeds `ratio` times.
    static std::string text(const std::string& column, const std::string& element, double gap, double scale,
                            std::uint64_t step, double dt, double ratio, bool adaptive);

private:
    std::string column_, element_;
    double worst_gap_ = 0.0, scale_ = 0.0;  // the largest |gap| (with its sign) and |mean| met
    std::uint64_t worst_step_ = 0;
    std::vector<std::string> told_;
};

}  // namespace tessalume::gp_oxide
