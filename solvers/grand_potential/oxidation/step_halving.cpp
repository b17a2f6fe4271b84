#include "solvers/grand_potential/oxidation/step_halving.hpp"

#include <cmath>

#include "core/number_text.hpp"

namespace tessalume::gp_oxidation {

std::string HalfStepWatch::text(double from, double to, double sum, const HalfStepGap& worst, double dt,
                                std::size_t nx, std::size_t ny, bool worst_of_run) {
    using core::format_readable;
    const std::size_t plane = nx * ny;
    std::string cell = std::to_string(worst.cell % nx) + ", " + std::to_string(worst.cell % plane / nx);
    if (worst.cell >= plane) cell += ", " + std::to_string(worst.cell / plane);
    std::string t = std::string(worst_of_run ? "Worst of the run: over t = " : "Over t = ") +
                    format_readable(from) + " to " + format_readable(to) + ", a step of dt = " + format_readable(dt) +
                    " and two of dt/2 differ in " + (worst.phi ? "phi" : "xi") + " by " + format_readable(worst.gap) +
                    " at most (cell " + cell + ", t = " + format_readable(worst.time) + "), " + format_readable(sum) +
                    " summed: where a front runs, a step's error adds up: the fields lie off a smaller "
                    "step's";
    // The sum shrinks as dt.
    const double hold = dt * kHolds / sum;
    if (!(hold > 0.0) || !std::isfinite(hold)) return t;
    return t + "; dt <= " + core::format_readable_down(hold) + " brings the sum to " + format_readable(kHolds);
}

std::optional<std::string> HalfStepWatch::close(double dt, std::size_t nx, std::size_t ny) {
    if (!(window_ >= 1.0) || probes_ == 0) return std::nullopt;
    // The mean difference of a probed step, times the window's steps.
    const double sum = sum_ / static_cast<double>(probes_) * (kWindow / dt);
    if (!(sum > kFires) || !(sum > worst_sum_)) return std::nullopt;
    worst_sum_ = sum;
    const double from = window_ * kWindow;
    worst_ = text(from, from + kWindow, sum, largest_, dt, nx, ny, !told_.empty());
    if (!told_.empty()) return std::nullopt;
    told_.push_back(worst_);
    return told_.back();
}

std::optional<std::string> HalfStepWatch::add(const HalfStepGap& gap, double dt, std::size_t nx, std::size_t ny) {
    const double window = std::floor(gap.time / kWindow);
    std::optional<std::string> told;
    if (window != window_) {
        told = close(dt, nx, ny);
        window_ = window;
        sum_ = 0.0;
        probes_ = 0;
        largest_ = HalfStepGap{};
    }
    sum_ += gap.gap;
    probes_ += 1;
    if (gap.gap > largest_.gap) largest_ = gap;
    return told;
}

std::optional<std::string> HalfStepWatch::finish(double dt, std::size_t nx, std::size_t ny) {
    std::optional<std::string> told = close(dt, nx, ny);
    window_ = -1.0;
    if (told || told_.empty() || worst_ == told_.back()) return told;
    told_.push_back(worst_);
    return told_.back();
}

}  // namespace tessalume::gp_oxidation
