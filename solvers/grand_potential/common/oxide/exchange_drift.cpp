/*
 * Judges the drift of one written mean against the kept-mean tolerance over a whole run. At each
 * output point check keeps the largest |mean| as the scale, and the signed gap of largest
 * magnitude with its step. Only at the last step is that gap compared with
 * core::kept_mean_tolerance(scale); if it exceeds it, text builds a warning that is logged and
 * kept in told_. reset clears this state for a new run.
 */
#include "solvers/grand_potential/common/oxide/exchange_drift.hpp"

#include <cmath>
#include <utility>

#include "core/kept_mean.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"

namespace tessalume::gp_oxide {

ExchangeDrift::ExchangeDrift(std::string column, std::string element)
    : column_(std::move(column)), element_(std::move(element)) {}

void ExchangeDrift::reset() {
    worst_gap_ = 0.0;
    scale_ = 0.0;
    worst_step_ = 0;
    told_.clear();
}

std::string ExchangeDrift::text(const std::string& column, const std::string& element, double gap, double scale,
                                std::uint64_t step, double dt, double ratio, bool adaptive) {
    using core::format_readable;
    std::string t = "The mean " + column + " lies " + format_readable(gap) + " from what the model keeps by step " +
                    std::to_string(step);
    // The percentage is given only for a nonzero scale, which avoids a division by zero.
    if (scale != 0.0) {
        t += " (" + format_readable(100.0 * gap / scale, 2) + " % of " + format_readable(scale) +
             ", the largest mean the run wrote)";
    }
    t += ": the step exchanges " + element +
         " between the alloy and the oxides at the slope of h, which misses the oxides' growth to first order in dt";
    // The gap shrinks as dt, a little faster where the growth slows; 0.9 keeps the advice inside.
    if (adaptive || !(ratio > 1.0) || !std::isfinite(ratio)) return t + ", and a smaller time step keeps it closer";
    return t + "; dt <= " + core::format_readable_down(0.9 * dt / ratio) + " keeps it within " +
           format_readable(100.0 * core::kConservedMeanDrift) + " %";
}

void ExchangeDrift::check(std::uint64_t step, std::uint64_t last, double gap, double mean, double dt, bool adaptive) {
    // Non-finite values are skipped, so a NaN never becomes the worst gap or the scale.
    if (std::isfinite(gap) && std::isfinite(mean)) {
        scale_ = std::fmax(scale_, std::fabs(mean));
        if (std::fabs(gap) > std::fabs(worst_gap_)) {
            worst_gap_ = gap;
            worst_step_ = step;
        }
    }
    // Nothing is judged before the last step; a non-empty told_ means the run was already told.
    if (step != last || !told_.empty()) return;
    const double ratio = std::fabs(worst_gap_) / core::kept_mean_tolerance(scale_);
    // The negated test also returns on a NaN ratio.
    if (!(ratio > 1.0)) return;
    std::string t = text(column_, element_, worst_gap_, scale_, worst_step_, dt, ratio, adaptive);
    core::log_message(LogLevel::Warn, "oxide", step, t);
    told_.push_back(std::move(t));
}

}  // namespace tessalume::gp_oxide
