// The check of the contents an oxidation solver writes: every content is a mole fraction, and one
// outside [0, 1] is named where a user looks, on the terminal and in the status file.
//
// The models give some contents a meaning beyond [0, 1]: the alloy's parabolic grand potential holds
// c = mu / epsilon + c_eq, which a potential below -epsilon c_eq takes below 0 (an oxide that draws
// more of an element than the alloy around it holds), and the susceptibility's floor chi_min mu adds
// to every total. Such a content is the model's answer, the same at a smaller time step, so the run
// goes on and says so; the run's own range checks fail it only far beyond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/field.hpp"

namespace tessalume::gp_oxide {

// A phase's own content counts where the phase holds at least this share of a cell; below it the
// content only restates the cell's potential and weighs nothing in its total.
inline constexpr double kContentShare = 1e-2;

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
    bool below() const { return min < 0.0; }
    bool above() const { return max > 1.0; }
};

// The contents a solver writes, named as its files name them, in the order it writes them, with
// where each counts said once for the messages ("where the alloy holds a share of the cell").
struct WrittenContent {
    const char* name;
    const char* where;
};

// What the run has said about its contents, and the furthest each went outside [0, 1].
class ContentWatch {
public:
    // The status tags of the contents outside [0, 1] now: "{name}_negative", "{name}_above_one".
    static std::vector<std::string> tags(const std::vector<WrittenContent>& names, const std::vector<ContentRange>& now);

    // Called at every output point of `step` with the ranges found there (one per name): a warning
    // line on the terminal the first time a content leaves [0, 1] on either side, naming it, its
    // value, the cell and the step; at the run's last point (`last`) one more naming the furthest it
    // went over the run, where that lies beyond what was said.
    void observe(std::uint64_t step, bool last, const std::vector<WrittenContent>& names,
                 const std::vector<ContentRange>& now, const core::Field3D& shape);

    void reset() { seen_.clear(); }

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
    std::vector<Seen> seen_;
};

}  // namespace tessalume::gp_oxide
