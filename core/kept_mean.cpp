#include "core/kept_mean.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

double kept_mean_tolerance(double scale, double resolution) {
    return std::max({kConservedMeanDrift * std::abs(scale), kConservedMeanDrift * kConservedScaleFloor, resolution});
}

std::string kept_mean_text(std::string_view column, double start, double now, std::uint64_t step,
                           std::string_view term) {
    int digits = 4;
    while (digits < 17 && format_readable(start, digits) == format_readable(now, digits)) ++digits;
    std::string s = "The mean ";
    s.append(column);
    s += " of this closed box moved from " + format_readable(start, digits) + " to " + format_readable(now, digits);
    if (start != 0.0) {
        const double percent = 100.0 * (now - start) / std::abs(start);
        s += " (" + std::string(percent > 0.0 ? "+" : "") + format_readable(percent, 3) + " %)";
    }
    s += " by step " + std::to_string(step) + ", though the box keeps its composition: ";
    s.append(term);
    return s;
}

KeptMean::KeptMean(std::string target, std::string column, std::string term, double resolution)
    : target_(std::move(target)), column_(std::move(column)), term_(std::move(term)), resolution_(resolution) {}

void KeptMean::record(double start) {
    start_ = std::isfinite(start) ? std::optional<double>(start) : std::nullopt;
    departed_ = false;
    finished_at_.reset();
    told_.clear();
}

std::optional<std::string> KeptMean::moved(std::uint64_t step, double now) const {
    if (!start_ || !std::isfinite(now) || !(std::abs(now - *start_) > kept_mean_tolerance(*start_, resolution_))) {
        return std::nullopt;
    }
    return kept_mean_text(column_, *start_, now, step, term_);
}

void KeptMean::tell(std::uint64_t step, std::string text) {
    log_message(LogLevel::Warn, target_, step, text);
    told_.push_back(std::move(text));
}

void KeptMean::check(std::uint64_t step, double now) {
    if (departed_) return;
    if (auto text = moved(step, now)) {
        departed_ = true;
        tell(step, std::move(*text));
    }
}

std::optional<std::string> KeptMean::finish(std::uint64_t step, double now) {
    auto text = moved(step, now);
    const bool again = finished_at_ == step;
    finished_at_ = step;
    // A mean that first left at the last row has had that row's warning from check(): told once.
    const bool just_told = !told_.empty() && text && told_.back() == *text;
    if (text && !again && !just_told) {
        departed_ = true;
        tell(step, *text);
    }
    return text;
}

std::optional<std::string> KeptMean::watch(std::uint64_t step, std::uint64_t last, double now) {
    if (step == 0) record(now);
    if (step == last) return finish(step, now);
    if (step != 0) check(step, now);
    return std::nullopt;
}

}  // namespace tessalume::core
