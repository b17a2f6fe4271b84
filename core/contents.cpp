/*
 * Turns the value ranges a solver finds at its checked steps into warnings about contents outside
 * [0, 1], and into texts for a summary file. observe, observe_values and observe_every_step all
 * reach observe_at. For each content, observe_at keeps a low Side and a high Side. The first
 * crossing of a bound logs a warning, and later crossings only move the furthest value. At the
 * last step it logs once more where the furthest reads differently from what was said. The
 * counters and the grid of the latest call are shared with furthest_text and told, so calls come
 * in step order, and a step of 0 starts over.
 */
#include "core/contents.hpp"

#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

namespace {

std::string cell_text(std::size_t c, const ContentGrid& g) {
    // A zero extent is read as 1, so the divisions below never divide by zero. For example, nx 4,
    // ny 3, nz 1 and c 10 give x = 10 % 4 = 2 and y = (10 / 4) % 3 = 2, which is "cell 2, 2"; a
    // one-row, one-plane grid names x alone.
    const std::size_t nx = g.nx == 0 ? 1 : g.nx, ny = g.ny == 0 ? 1 : g.ny;
    std::string t = "cell " + std::to_string(c % nx);
    if (g.ny > 1 || g.nz > 1) t += ", " + std::to_string((c / nx) % ny);
    if (g.nz > 1) t += ", " + std::to_string(c / nx / ny);
    return t;
}

// "{name} = {value} at cell {i, j} ({where}) at step {step}"
std::string found_text(const WrittenContent& w, double v, std::size_t c, std::uint64_t step, const ContentGrid& grid) {
    std::string t = w.name + " = " + format_readable(v) + " at " + cell_text(c, grid);
    if (!w.where.empty()) t += " (" + w.where + ")";
    return t + " at step " + std::to_string(step);
}

}  // namespace

ContentRange ContentRange::of(std::span<const double> values) {
    ContentRange r;
    // The span index serves as the cell index, and the strict comparisons in add keep the first
    // cell of equal extremes.
    for (std::size_t c = 0; c < values.size(); ++c) r.add(values[c], c);
    return r;
}

ContentWatch::ContentWatch(std::string target, std::vector<WrittenContent> contents)
    : target_(std::move(target)), contents_(std::move(contents)), seen_(contents_.size()) {}

void ContentWatch::reset() {
    // Every side goes back to its bound, so the next crossing warns again as a first one.
    seen_.assign(contents_.size(), Seen{});
    checked_ = 0;
    last_checked_ = 0;
    steps_ = 0;
}

std::vector<std::string> content_tags(std::span<const WrittenContent> contents, std::span<const ContentRange> now) {
    std::vector<std::string> out;
    // Stops at the shorter span, so a content without a range gets no tag.
    for (std::size_t q = 0; q < contents.size() && q < now.size(); ++q) {
        if (now[q].below()) out.push_back(contents[q].name + "_negative");
        if (now[q].above()) out.push_back(contents[q].name + "_above_one");
    }
    return out;
}

std::string ContentWatch::furthest_text(std::size_t q, const Side& side, bool low) const {
    const std::string checked = every_step_ ? "Of the steps 0 to " + std::to_string(steps_) + ", each checked, "
                                            : "Of the " + std::to_string(checked_) +
                                                  " steps checked (the output steps among 0 to " +
                                                  std::to_string(steps_) + "), ";
    return checked + found_text(contents_[q], side.furthest, side.cell, side.step, grid_) + " was the " +
           (low ? "lowest, below 0" : "highest, above 1");
}

void ContentWatch::observe(std::uint64_t step, std::uint64_t last, std::span<const ContentRange> now,
                           const ContentGrid& grid) {
    observe_at(step, last, now, {}, grid);
}

void ContentWatch::observe_every_step(std::uint64_t step, std::uint64_t last, std::span<const ContentSpan> seen,
                                      const ContentGrid& grid) {
    // furthest_text reads this flag to say that each step up to steps_ was checked, rather than
    // only the output steps.
    every_step_ = true;
    std::vector<ContentRange> ranges;
    ranges.reserve(seen.size());
    for (const ContentSpan& s : seen) ranges.push_back(s.range);
    observe_at(step, last, ranges, seen, grid);
}

void ContentWatch::observe_at(std::uint64_t step, std::uint64_t last, std::span<const ContentRange> now,
                              std::span<const ContentSpan> seen, const ContentGrid& grid) {
    // A step of 0 after a check at a nonzero step starts a new run. A first call at step 0, or
    // repeated calls at 0, do not reset.
    if (step == 0 && checked_ > 0 && last_checked_ != 0) reset();
    // A repeat of the step last seen adds no count, so calls at 5, 5 and 10 give checked_ 2.
    if (checked_ == 0 || step != last_checked_) ++checked_;
    last_checked_ = step;
    steps_ = last;
    grid_ = grid;
    if (seen_.size() != contents_.size()) seen_.assign(contents_.size(), Seen{});
    for (std::size_t q = 0; q < contents_.size() && q < now.size(); ++q) {
        const ContentRange& r = now[q];
        Seen& s = seen_[q];
        // A side: its bound, the furthest the run went beyond it (at step `at`) and what the warnings said.
        auto track = [&](Side& side, double bound, double value, std::size_t cell, std::uint64_t at, bool beyond,
                         const char* words) {
            // Returns unless the value lies beyond the bound and strictly further than the
            // furthest so far. For example, with a low furthest of -0.02, a min of -0.01 is
            // ignored and -0.03 replaces it.
            if (!beyond || std::fabs(value - bound) <= std::fabs(side.furthest - bound)) return;
            // A furthest still equal to the bound means no earlier crossing, so only the first
            // crossing on each side logs; said keeps the value that warning gave.
            if (side.furthest == bound) {
                log_message(LogLevel::Warn, target_, step,
                            found_text(contents_[q], value, cell, at, grid) + " is " + words + ": the run " +
                                (every_step_ ? "reaches" : "writes") +
                                " a content outside [0, 1] and goes on; a run at a smaller dt tells whether the model "
                                "or the time step puts it there");
                side.said = value;
            }
            side.furthest = value;
            side.cell = cell;
            side.step = at;
        };
        // Only observe_every_step passes spans; otherwise each extreme is placed at the current
        // step.
        const bool stepped = q < seen.size();
        track(s.low, 0.0, r.min, r.at_min, stepped ? seen[q].step_min : step, r.below(), "below 0");
        track(s.high, 1.0, r.max, r.at_max, stepped ? seen[q].step_max : step, r.above(), "above 1");
        if (step != last) continue;
        for (auto [side, low] : {std::pair{&s.low, true}, std::pair{&s.high, false}}) {
            // The values are compared as readable text, so a furthest that would print the same as
            // the first warning is not said again. A side never crossed keeps furthest equal to
            // said and stays silent.
            if (format_readable(side->furthest) == format_readable(side->said)) continue;
            side->said = side->furthest;
            log_message(LogLevel::Warn, target_, step, furthest_text(q, *side, low));
        }
    }
}

void ContentWatch::observe_values(std::uint64_t step, std::uint64_t last,
                                  std::initializer_list<std::span<const double>> values, const ContentGrid& grid) {
    std::vector<ContentRange> now;
    now.reserve(values.size());
    for (std::span<const double> v : values) now.push_back(ContentRange::of(v));
    observe(step, last, now, grid);
}

std::vector<std::string> ContentWatch::told() const {
    std::vector<std::string> out;
    for (std::size_t q = 0; q < seen_.size() && q < contents_.size(); ++q) {
        // A side's furthest leaves its bound only past the rounding margin, so these plain tests
        // agree with below() and above().
        if (seen_[q].low.furthest < 0.0) out.push_back(furthest_text(q, seen_[q].low, true));
        if (seen_[q].high.furthest > 1.0) out.push_back(furthest_text(q, seen_[q].high, false));
    }
    return out;
}

}  // namespace tessalume::core
