// The written mean of a closed or periodic box whose model conserves its composition. The step keeps
// what its equations conserve, but a solver writes a composition that a pair of its keys, or a term of
// the step the composition does not count, can set apart from that: the run then goes on to the model's
// numbers while the written mean moves, which a closed box cannot do. A run does not fail for it (the
// step is the model the solver describes); it says so, on the terminal and in its summary or status file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/step_limits.hpp"

namespace tessalume::core {

// "The mean {column} of this closed box moved from {start} to {now} ({signed percent} %) by step {step},
// though the box keeps its composition: {term}". The percent is left out for a start of 0, and the two
// means get 4 digits or as many more as tell them apart.
std::string kept_mean_text(std::string_view column, double start, double now, std::uint64_t step,
                           std::string_view term);

// The text above when `now` lies farther than kept.tolerance from kept.start, nothing otherwise and for
// a mean that is not finite (the finite checks report that).
std::optional<std::string> kept_mean_moved(std::string_view column, const ConservedMean& kept, double now,
                                           std::uint64_t step, std::string_view term);

// A written mean watched over a run: recorded at its start with the tolerance of the solute checks
// (core::conserved_mean: kConservedMeanDrift of the larger of the mean and the span of the model's
// values), compared wherever the solver checks its state, and told on the terminal as a warning under
// `target` the first time it lies beyond that and again, with its end value, at the run's end.
class KeptMean {
public:
    // `column` names the mean as the solver's files do (its statistics column); `term` says what moves it.
    KeptMean(std::string target, std::string column, std::string term);

    // The start of a run: the plain mean of `data`, whose model values span `span`.
    void record(std::span<const double> data, double span);
    void record_mean(double mean, double span);
    bool recorded() const { return kept_.has_value(); }

    // A check during the run: the warning, once, when the mean first lies beyond the tolerance.
    void check(std::uint64_t step, double now) const;
    // The run's end: the warning with the end value when it lies beyond the tolerance, and its text, for
    // the summary or status file; nothing when the mean stayed within it (or nothing was recorded). A
    // solver that checks its last step twice is told once.
    std::optional<std::string> finish(std::uint64_t step, double now) const;

    // The three in one, for a solver that checks its state at step 0, at output points between and at
    // its last step `last`: record at 0 (the plain mean of `data`, whose model values span `span`),
    // finish at `last`, check between. The end warning's text, when there is one.
    std::optional<std::string> watch(std::uint64_t step, std::uint64_t last, std::span<const double> data,
                                     double span);

    const std::optional<ConservedMean>& kept() const { return kept_; }

private:
    std::string target_, column_, term_;
    std::optional<ConservedMean> kept_;
    mutable bool told_ = false;
    mutable std::optional<std::uint64_t> finished_at_;
};

}  // namespace tessalume::core
