// The check of the contents a solver writes: a content is a mole fraction, and one outside [0, 1] is
// named where a user looks, on the terminal and in the solver's summary or status file.
//
// A model can write such a content (a parabolic grand potential holds c = mu / epsilon + c_eq, which a
// potential below -epsilon c_eq takes below 0), and so can a time step the model's answer does not
// hold. The program knows neither from the value alone, so a warning says what was written and where,
// and that the run goes on; a run at a smaller time step tells the two apart.
//
// The check looks at the steps where the solver checks its state, its output steps: between them a
// content may go further than the warnings say, which their texts name by counting the steps checked. A
// solver that folds the ranges of every step into its passes gives them with the step of each extreme
// (ContentSpan), and its verdict does not depend on how often it writes its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace tessalume::core {

// A content on an edge of [0, 1] (a composition of exactly 0) may round a few units of the last place
// beyond it; that is not outside.
inline constexpr double kContentRounding = 1e-12;

// The smallest and largest value of a written content over the cells where it counts, with the first
// cell (in index order) of each; NaN is skipped.
struct ContentRange {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    std::size_t at_min = 0, at_max = 0;
    void add(double v, std::size_t c) {
        if (v < min) {
            min = v;
            at_min = c;
        }
        if (v > max) {
            max = v;
            at_max = c;
        }
    }
    bool below() const { return min < -kContentRounding; }
    bool above() const { return max > 1.0 + kContentRounding; }
    // The range of every value, the index of each its cell.
    static ContentRange of(std::span<const double> values);
};

// The extremes of a written content over several steps, each with the step that left it.
struct ContentSpan {
    ContentRange range;
    std::uint64_t step_min = 0, step_max = 0;
    // Takes in the range `r` of `step`; of equal extremes the one taken in first stays.
    void add(const ContentRange& r, std::uint64_t step) {
        if (r.min < range.min) {
            range.min = r.min;
            range.at_min = r.at_min;
            step_min = step;
        }
        if (r.max > range.max) {
            range.max = r.max;
            range.at_max = r.at_max;
            step_max = step;
        }
    }
    // Takes in another span; of equal extremes the one taken in first stays.
    void add(const ContentSpan& o) {
        if (o.range.min < range.min) {
            range.min = o.range.min;
            range.at_min = o.range.at_min;
            step_min = o.step_min;
        }
        if (o.range.max > range.max) {
            range.max = o.range.max;
            range.at_max = o.range.at_max;
            step_max = o.step_max;
        }
    }
};

// A content as the solver's files name it, and where it counts when that is not every cell ("where the
// alloy holds a share of the cell"; empty for every cell).
struct WrittenContent {
    std::string name;
    std::string where;
};

// The grid of the cell indices, x fastest: a cell is named by its x index, its y index on a grid of
// more than one row, its z index on a grid of more than one plane.
struct ContentGrid {
    std::size_t nx = 1, ny = 1, nz = 1;
};

// The status tags of the contents outside [0, 1] in `now` (one range per content, in order):
// "{name}_negative", "{name}_above_one".
std::vector<std::string> content_tags(std::span<const WrittenContent> contents, std::span<const ContentRange> now);

// What a run has said about its written contents, and the furthest each went outside [0, 1] over the
// steps checked.
class ContentWatch {
public:
    // `target` is the log target of the warnings; `contents` the contents in the order the solver
    // gives their ranges.
    ContentWatch(std::string target, std::vector<WrittenContent> contents);

    // Called at each step the solver checks, with the ranges found there (one per content), `last`
    // being the run's last step: a warning on the terminal the first time a content leaves [0, 1] on
    // either side, naming it, its value, the cell and the step; at the last step one more naming the
    // furthest it went over the steps checked, where that lies beyond what was said. A step of 0 after
    // other steps starts a new run; a step given twice in a row counts once.
    void observe(std::uint64_t step, std::uint64_t last, std::span<const ContentRange> now, const ContentGrid& grid);

    // The same from the written values themselves, one array per content, each counting in every cell.
    void observe_values(std::uint64_t step, std::uint64_t last, std::initializer_list<std::span<const double>> values,
                        const ContentGrid& grid);

    // The same at the output point of `step` from the ranges of every step since the last call, each
    // extreme named at the step that left it: the run then checks every step, and its texts say so.
    void observe_every_step(std::uint64_t step, std::uint64_t last, std::span<const ContentSpan> seen,
                            const ContentGrid& grid);

    // The texts of a summary or status file: for each content and side that went beyond [0, 1] over
    // the steps checked, where it went furthest (the text of the last step's line). Empty while every
    // content stayed within [0, 1].
    std::vector<std::string> told() const;

    // Whether content `q` (in the order of the constructor's contents) went below 0, or above 1, at a
    // step checked since the run's start.
    bool went_below(std::size_t q) const { return q < seen_.size() && seen_[q].low.furthest < 0.0; }
    bool went_above(std::size_t q) const { return q < seen_.size() && seen_[q].high.furthest > 1.0; }

    void reset();

private:
    // One side of [0, 1]: the furthest value beyond its bound over the run (the bound itself while
    // none went beyond), its cell and step, and the value the warnings gave.
    struct Side {
        double furthest, said;
        std::size_t cell = 0;
        std::uint64_t step = 0;
    };
    struct Seen {
        Side low{0.0, 0.0}, high{1.0, 1.0};
    };
    std::string furthest_text(std::size_t q, const Side& side, bool low) const;
    void observe_at(std::uint64_t step, std::uint64_t last, std::span<const ContentRange> now,
                    std::span<const ContentSpan> seen, const ContentGrid& grid);

    std::string target_;
    std::vector<WrittenContent> contents_;
    std::vector<Seen> seen_;
    ContentGrid grid_;
    std::uint64_t checked_ = 0, last_checked_ = 0, steps_ = 0;
    bool every_step_ = false;
};

}  // namespace tessalume::core
