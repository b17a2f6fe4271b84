#include "core/kept_mean.hpp"

#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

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

std::optional<std::string> kept_mean_moved(std::string_view column, const ConservedMean& kept, double now,
                                           std::uint64_t step, std::string_view term) {
    if (!std::isfinite(now) || !(std::abs(now - kept.start) > kept.tolerance)) return std::nullopt;
    return kept_mean_text(column, kept.start, now, step, term);
}

KeptMean::KeptMean(std::string target, std::string column, std::string term)
    : target_(std::move(target)), column_(std::move(column)), term_(std::move(term)) {}

void KeptMean::record(std::span<const double> data, double span) {
    kept_ = conserved_mean(data, span);
    told_ = false;
    finished_at_.reset();
}

void KeptMean::record_mean(double mean, double span) { record(std::span<const double>(&mean, 1), span); }

void KeptMean::check(std::uint64_t step, double now) const {
    if (!kept_ || told_) return;
    if (auto text = kept_mean_moved(column_, *kept_, now, step, term_)) {
        told_ = true;
        log_message(LogLevel::Warn, target_, step, std::move(*text));
    }
}

std::optional<std::string> KeptMean::finish(std::uint64_t step, double now) const {
    if (!kept_) return std::nullopt;
    auto text = kept_mean_moved(column_, *kept_, now, step, term_);
    const bool again = finished_at_ == step;
    finished_at_ = step;
    if (text && !again) {
        told_ = true;
        log_message(LogLevel::Warn, target_, step, *text);
    }
    return text;
}

std::optional<std::string> KeptMean::watch(std::uint64_t step, std::uint64_t last, std::span<const double> data,
                                           double span) {
    if (step == 0) record(data, span);
    if (step == last) return finish(step, ordered_mean(data));
    if (step != 0) check(step, ordered_mean(data));
    return std::nullopt;
}

}  // namespace tessalume::core
