/*
 * Gathers half-step probes into time windows and turns a window whose summed difference is too
 * large into a warning. add() folds each probe into the open window; a probe from a new window
 * first has close() judge the old one, then resets the window's sums, probe count, step and
 * largest gap. worst_sum_ and worst_ outlive the windows: close() returns text only for the run's
 * first warning and keeps any worse one for finish() to tell at the end.
 */
#include "core/half_step_watch.hpp"

#include <algorithm>
#include <cmath>

#include "core/number_text.hpp"

namespace tessalume::core {

std::uint64_t probe_every(double dt, double window, double per_window, std::uint64_t most) {
    // Window 5, dt 0.5 and 4 probes a window give floor(2.5) = 2 steps between probes; dt 0.001
    // gives 1250, which passes most and so yields 100.
    const double steps = std::floor(window / (per_window * dt));
    // Negated so that an infinite count (dt of 0) or a NaN also falls back to most.
    if (!(steps < static_cast<double>(most))) return most;
    return static_cast<std::uint64_t>(std::max(steps, 1.0));
}

void HalfStepWatch::widen(HalfStepGap& gap, const std::vector<double>& whole, const std::vector<double>& halves,
                          std::size_t field) {
    for (std::size_t c = 0; c < whole.size(); ++c) {
        const double d = std::fabs(whole[c] - halves[c]);
        // Strict, so the first of equal differences is kept; halves must be at least as long as
        // whole.
        if (d > gap.gap) {
            gap.gap = d;
            gap.field = field;
            gap.cell = c;
        }
    }
}

bool HalfStepWatch::judges(double time) const {
    const double window = std::floor(time / scale_.window);
    return window >= scale_.first_window && window <= scale_.last_window;
}

std::string HalfStepWatch::text(double from, double to, double sum, const HalfStepGap& worst, double dt,
                                std::size_t nx, std::size_t ny, bool worst_of_run) const {
    const std::size_t plane = nx * ny;
    std::string cell = std::to_string(worst.cell % nx);
    // With nx 10 and ny 4 a plane holds 40 cells, so cell 57 reads "7, 1, 1"; a single row of one
    // plane names x alone.
    if (ny > 1 || worst.cell >= plane) cell += ", " + std::to_string(worst.cell % plane / nx);
    if (worst.cell >= plane) cell += ", " + std::to_string(worst.cell / plane);
    const std::string field = worst.field < scale_.fields.size() ? scale_.fields[worst.field] : "a field";
    std::string t = std::string(worst_of_run ? "Worst of the run: over t = " : "Over t = ") +
                    format_readable(from) + " to " + format_readable(to) + ", a step of dt = " + format_readable(dt) +
                    " and two of dt/2 differ in " + field + " by " + format_readable(worst.gap) +
                    (scale_.gap_words.empty() ? " at most (cell " : " " + scale_.gap_words + " (most at cell ") +
                    cell + ", t = " + format_readable(worst.time) + "), " + format_readable(sum) +
                    " summed: " + scale_.meaning;
    // The sum shrinks as dt.
    const double hold = dt * scale_.holds / sum;
    if (!(hold > 0.0) || !std::isfinite(hold)) return t;
    return t + "; " + scale_.step_key + " <= " + format_readable_down(hold) + " brings the sum to " +
           format_readable(scale_.holds);
}

std::optional<std::string> HalfStepWatch::close(double end, double dt, std::size_t nx, std::size_t ny) {
    // The index -1 marks no open window and fails the first test for any first_window of 0 or
    // more; a NaN index fails too, and a window without probes has nothing to judge.
    if (!(window_ >= scale_.first_window) || !(window_ <= scale_.last_window) || probes_ == 0) return std::nullopt;
    const double from = window_ * scale_.window;
    const double to = std::min(from + scale_.window, end);
    // The mean difference of a probed step, times the steps taken in the window; where the step changed
    // within the window, the mean difference per unit of time, times the time taken. A window the run
    // ends in counts only what the run took of it.
    const double span = to - from;
    if (!(span > 0.0)) return std::nullopt;
    const double step = uniform_dt_ ? window_dt_ : dt;
    // A window of 5, dt 0.1 and five probes summing 0.02 give a mean of 0.004 times 50 steps, 0.2.
    const double sum = uniform_dt_ ? sum_ / static_cast<double>(probes_) * (span / step)
                                   : rate_sum_ / static_cast<double>(probes_) * span;
    // Only a sum past fires and past every earlier one replaces worst_; once a warning is told,
    // later ones are worded as the run's worst and held for finish().
    if (!(sum > scale_.fires) || !(sum > worst_sum_)) return std::nullopt;
    worst_sum_ = sum;
    worst_ = text(from, to, sum, largest_, step, nx, ny, !told_.empty());
    if (!told_.empty()) return std::nullopt;
    told_.push_back(worst_);
    return told_.back();
}

std::optional<std::string> HalfStepWatch::add(const HalfStepGap& gap, double dt, std::size_t nx, std::size_t ny) {
    const double window = std::floor(gap.time / scale_.window);
    std::optional<std::string> told;
    if (window != window_) {
        // The window left behind is closed at its own end; the dt passed is the new probe's, used
        // only where that window's steps varied.
        told = close((window_ + 1.0) * scale_.window, dt, nx, ny);
        window_ = window;
        sum_ = 0.0;
        probes_ = 0;
        rate_sum_ = 0.0;
        window_dt_ = dt;
        uniform_dt_ = true;
        largest_ = HalfStepGap{};
    }
    sum_ += gap.gap;
    rate_sum_ += gap.gap / dt;
    if (dt != window_dt_) uniform_dt_ = false;
    probes_ += 1;
    if (gap.gap > largest_.gap) largest_ = gap;
    return told;
}

std::optional<std::string> HalfStepWatch::finish(double end, double dt, std::size_t nx, std::size_t ny) {
    std::optional<std::string> told = close(end, dt, nx, ny);
    window_ = -1.0;
    // The run's worst is appended only when nothing was told just now, something was told earlier,
    // and the worst is not that same warning.
    if (told || told_.empty() || worst_ == told_.back()) return told;
    told_.push_back(worst_);
    return told_.back();
}

}  // namespace tessalume::core
