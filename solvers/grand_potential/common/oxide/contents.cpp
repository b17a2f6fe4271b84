/*
 * Reports contents that leave [0, 1] as log warnings. observe takes each output point's ranges,
 * paired by position with the written names, and keeps a low and a high Side per content in seen_.
 * Each Side records the furthest value met beyond its bound, with its cell and step. Only the
 * first crossing of a side warns at once; at the run's last step one more warning gives the
 * furthest value if it reads differently from the one told. tags turns the current ranges into
 * status tags such as name_negative.
 */
#include "solvers/grand_potential/common/oxide/contents.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_oxide {

namespace {

// Splits flat index c into i, j, k with i fastest; a zero nx or ny counts as 1 so the divisions
// never divide by zero. Example: nx = 4, ny = 3, c = 17 gives i = 1, j = 4 % 3 = 1, k = 17 / 12 =
// 1.
std::string cell_text(std::size_t c, const core::Field3D& shape) {
    const std::size_t nx = shape.nx == 0 ? 1 : shape.nx, ny = shape.ny == 0 ? 1 : shape.ny;
    return std::to_string(c % nx) + ", " + std::to_string((c / nx) % ny) + ", " + std::to_string(c / nx / ny);
}

void warn(std::uint64_t step, const std::string& text) {
    core::log_message(LogLevel::Warn, "oxide", step, text);
}

// "{name} = {value} at cell {i, j, k}, {where}, at step {step}"
std::string found_text(const WrittenContent& w, double v, std::size_t c, std::uint64_t step, const core::Field3D& shape) {
    return std::string(w.name) + " = " + core::format_readable(v) + " at cell " + cell_text(c, shape) + " (" + w.where +
           ") at step " + std::to_string(step);
}

}  // namespace

std::vector<std::string> ContentWatch::tags(const std::vector<WrittenContent>& names,
                                            const std::vector<ContentRange>& now) {
    std::vector<std::string> out;
    // Pairs only as many names as there are ranges; extra entries on either side are ignored.
    for (std::size_t q = 0; q < names.size() && q < now.size(); ++q) {
        if (now[q].below()) out.push_back(std::string(names[q].name) + "_negative");
        if (now[q].above()) out.push_back(std::string(names[q].name) + "_above_one");
    }
    return out;
}

void ContentWatch::observe(std::uint64_t step, bool last, const std::vector<WrittenContent>& names,
                           const std::vector<ContentRange>& now, const core::Field3D& shape) {
    // A changed count of names drops everything seen so far, so each content's sides start afresh.
    if (seen_.size() != names.size()) seen_.assign(names.size(), Seen{});
    for (std::size_t q = 0; q < names.size() && q < now.size(); ++q) {
        const ContentRange& r = now[q];
        const WrittenContent& w = names[q];
        Seen& s = seen_[q];
        // A side: its bound, the furthest the run went beyond it and what the warnings said.
        auto track = [&](Side& side, double bound, double value, std::size_t cell, bool beyond, const char* words) {
            // Returns when the value is not beyond the bound, lies on the other side of it than
            // the furthest value (a negative product, or NaN), or is no further out. While
            // furthest still equals the bound the product is 0, so the first crossing passes.
            if (!beyond || !((value - bound) * (side.furthest - bound) >= 0.0) ||
                std::fabs(value - bound) <= std::fabs(side.furthest - bound)) {
                return;
            }
            // Only the first crossing of a side warns here; later, larger excursions are only
            // recorded. said keeps the value that was told.
            if (side.furthest == bound) {
                warn(step, found_text(w, value, cell, step, shape) + " is " + words +
                               ": a content outside [0, 1], which the model's parabolic grand potentials and the "
                               "susceptibility's floor chi_min give it; the run goes on");
                side.said = value;
            }
            side.furthest = value;
            side.cell = cell;
            side.step = step;
        };
        track(s.low, 0.0, r.min, r.at_min, r.below(), "below 0");
        track(s.high, 1.0, r.max, r.at_max, r.above(), "above 1");
        if (!last) continue;
        // At the last step, a side whose furthest value formats the same as the one told is
        // skipped, so a value that would read alike is not repeated.
        for (auto [side, words] : {std::pair{&s.low, "lowest, below 0"}, std::pair{&s.high, "highest, above 1"}}) {
            if (core::format_readable(side->furthest) == core::format_readable(side->said)) continue;
            // Updating said before warning makes a last step observed twice warn only once.
            side->said = side->furthest;
            warn(step, "Over the run " + found_text(w, side->furthest, side->cell, side->step, shape) + " was the " +
                           words);
        }
    }
}

}  // namespace tessalume::gp_oxide
