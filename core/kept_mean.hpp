// The written mean of a closed or periodic box whose model conserves its composition. The step keeps
// what its equations conserve, but a solver writes a composition that a pair of its keys, or a term of
// the step the composition does not count, can set apart from that: the run then goes on to the model's
// numbers while the written mean moves, which a closed box cannot do. A run does not fail for it (the
// step is the model the solver describes); it says so, on the terminal and in its summary or status file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/step_limits.hpp"

namespace tessalume::core {

// The largest change of a written mean that a run leaves unsaid: kConservedMeanDrift of |scale| (the
// mean's own start, the solute checks' figure), never below rounding, which a start of 0 or a dilute one
// would otherwise fall under: kConservedMeanDrift of kConservedScaleFloor, or `resolution`, the
// smallest change the column's text shows, where that is the larger.
double kept_mean_tolerance(double scale, double resolution = 0.0);

// "The mean {column} of this closed box moved from {start} to {now} ({signed percent} %) by step {step},
// though the box keeps its composition: {term}". The percent is left out for a start of 0, and the two
// means get 4 digits or as many more as tell them apart.
std::string kept_mean_text(std::string_view column, double start, double now, std::uint64_t step,
                           std::string_view term);

// When a run tells a watched quantity that lies beyond its tolerance: at the first row beyond it, and
// again at the run's last row while it lies beyond; a row judged twice (a loop point and the run's last
// point at one step) is told once.
class BeyondTold {
public:
    // A new run: nothing told.
    void reset() {
        departed_ = false;
        told_at_.reset();
    }
    // Whether the row of `step`, the run's last when `last`, lying `beyond` the tolerance or not, is told.
    bool tells(std::uint64_t step, bool last, bool beyond) {
        if (!beyond || (departed_ && !last) || told_at_ == step) return false;
        departed_ = true;
        told_at_ = step;
        return true;
    }

private:
    bool departed_ = false;
    std::optional<std::uint64_t> told_at_;
};

// A written mean watched over a run, at every statistics row it writes: recorded at its first row,
// judged against that start at every later one (kept_mean_tolerance of the start), and told on the
// terminal as a warning under `target` the first time it lies beyond that and again, with its end value,
// at the run's last row. A mean that is not finite is the finite checks' to report.
class KeptMean {
public:
    // `column` names the mean as the solver's files do (its statistics column); `term` says what moves
    // it; `resolution` is the smallest change the column's text shows (0 where it shows every digit).
    KeptMean(std::string target, std::string column, std::string term, double resolution = 0.0);

    // The start of a run: the column's value at its first row. Forgets what an earlier run told.
    void record(double start);
    bool recorded() const { return start_.has_value(); }

    // A later row: the warning, once, when the mean first lies beyond the tolerance.
    void check(std::uint64_t step, double now);
    // The run's last row: the warning with the end value when it lies beyond the tolerance, and its text;
    // nothing when the mean stayed within it (or nothing was recorded). A solver that judges its last
    // row twice, or checks it before it finishes, is told once.
    std::optional<std::string> finish(std::uint64_t step, double now);

    // The three in one, at the row of `step` of a run whose last step is `last`: record at 0, finish at
    // `last`, check between. The end warning's text, when there is one.
    std::optional<std::string> watch(std::uint64_t step, std::uint64_t last, double now);

    // At the run's last row, `end` at `step`: the row farthest from the start, told as the run's worst
    // where it is neither the first row told nor the last and lies farther than the end (a mean that
    // went farther between them and came back). For runs that tell their watches' worst at the end.
    void tell_worst(std::uint64_t step, double end);

    // Every warning told since the start, in order: what the summary or status file repeats.
    const std::vector<std::string>& told() const { return told_; }
    const std::string& column() const { return column_; }
    const std::optional<double>& start() const { return start_; }

private:
    std::optional<std::string> moved(std::uint64_t step, double now) const;
    void tell(std::uint64_t step, std::string text);
    void widen_worst(std::uint64_t step, double now);

    std::string target_, column_, term_;
    double resolution_ = 0.0;
    std::optional<double> start_;
    BeyondTold beyond_;
    std::optional<std::uint64_t> first_told_;  // the row of the first warning
    std::uint64_t worst_step_ = 0;              // the row farthest from the start
    double worst_ = 0.0;
    bool worst_told_ = false;
    std::vector<std::string> told_;
};

}  // namespace tessalume::core
