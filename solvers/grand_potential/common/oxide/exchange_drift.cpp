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
    worst_ = 0.0;
    beyond_.reset();
    told_.clear();
}

std::string ExchangeDrift::text(const std::string& column, const std::string& element, double gap, double mean,
                                std::uint64_t step, double dt, double worst, bool adaptive) {
    using core::format_readable;
    std::string t = "The mean " + column + " lies " + format_readable(gap) + " from what the model keeps";
    if (mean != 0.0) t += " (" + format_readable(100.0 * gap / std::fabs(mean), 2) + " % of " + format_readable(mean) + ")";
    t += " by step " + std::to_string(step) + ": the step exchanges " + element +
         " between the alloy and the oxides at the slope of h, which misses the oxides' growth to first order in dt";
    // The gap shrinks as dt, a little faster where the growth slows; 0.9 keeps the advice inside.
    if (adaptive || !(worst > 1.0) || !std::isfinite(worst)) return t + ", and a smaller time step keeps it closer";
    return t + "; dt <= " + core::format_readable_down(0.9 * dt / worst) + " keeps it within " +
           format_readable(100.0 * core::kConservedMeanDrift) + " %";
}

void ExchangeDrift::check(std::uint64_t step, std::uint64_t last, double gap, double mean, double dt, bool adaptive) {
    if (!std::isfinite(gap) || !std::isfinite(mean)) return;
    const double ratio = std::fabs(gap) / core::kept_mean_tolerance(mean);
    if (ratio > worst_) worst_ = ratio;
    if (!beyond_.tells(step, step == last, ratio > 1.0)) return;
    std::string t = text(column_, element_, gap, mean, step, dt, worst_, adaptive);
    core::log_message(LogLevel::Warn, "oxide", step, t);
    told_.push_back(std::move(t));
}

}  // namespace tessalume::gp_oxide
