/*
 * Watches one written mean across a run. record keeps the first row's value and clears all per-run
 * state. check handles later rows and finish handles the last one; each first widens the
 * farthest-from-start point, then asks moved whether the value lies beyond kept_mean_tolerance of
 * the start. BeyondTold decides whether that row is told. tell logs a warning, remembers the step
 * of the first warning and keeps each text for told(). watch routes each row to one of the three
 * by its step.
 */
#include "core/kept_mean.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::core {

double kept_mean_tolerance(double scale, double resolution) {
    // std::abs makes a negative start get the same tolerance as a positive one. The floor term
    // keeps the tolerance above zero for a start of 0.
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
        // Dividing by |start| gives the sign the direction of the move: from -2 to -1 gives +50 %.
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
    // A start that is not finite records nothing, so moved, widen_worst and tell_worst all stay
    // silent for that run.
    start_ = std::isfinite(start) ? std::optional<double>(start) : std::nullopt;
    beyond_.reset();
    first_told_.reset();
    worst_step_ = 0;
    // The worst starts at the start itself, so a later row becomes the worst only when it lies
    // strictly farther away.
    worst_ = start;
    worst_told_ = false;
    told_.clear();
}

std::optional<std::string> KeptMean::moved(std::uint64_t step, double now) const {
    // The change must be strictly greater than the tolerance, so a change exactly at the tolerance
    // is not told.
    if (!start_ || !std::isfinite(now) || !(std::abs(now - *start_) > kept_mean_tolerance(*start_, resolution_))) {
        return std::nullopt;
    }
    return kept_mean_text(column_, *start_, now, step, term_);
}

void KeptMean::tell(std::uint64_t step, std::string text) {
    log_message(LogLevel::Warn, target_, step, text);
    if (!first_told_) first_told_ = step;
    told_.push_back(std::move(text));
}

void KeptMean::widen_worst(std::uint64_t step, double now) {
    if (start_ && std::isfinite(now) && std::abs(now - *start_) > std::abs(worst_ - *start_)) {
        worst_ = now;
        worst_step_ = step;
    }
}

void KeptMean::check(std::uint64_t step, double now) {
    widen_worst(step, now);
    auto text = moved(step, now);
    // text is dereferenced only when tells returns true, which requires beyond, which here is
    // text.has_value().
    if (beyond_.tells(step, false, text.has_value())) tell(step, std::move(*text));
}

std::optional<std::string> KeptMean::finish(std::uint64_t step, double now) {
    widen_worst(step, now);
    auto text = moved(step, now);
    // The text is copied rather than moved because it is also returned to the caller.
    if (beyond_.tells(step, true, text.has_value())) tell(step, *text);
    return text;
}

void KeptMean::tell_worst(std::uint64_t step, double end) {
    // The worst is skipped when it was already told, when nothing was recorded or told, when it
    // coincides with the first warning's row or the last row, or when the end lies at least as far
    // from the start.
    if (worst_told_ || !start_ || !first_told_ || worst_step_ == *first_told_ || worst_step_ == step ||
        !(std::abs(worst_ - *start_) > std::abs(end - *start_))) {
        return;
    }
    std::string text = kept_mean_text(column_, *start_, worst_, worst_step_, term_);
    text[0] = 't';  // "The mean ..." continues the sentence
    worst_told_ = true;
    tell(step, "Worst of the run: " + text);
}

std::optional<std::string> KeptMean::watch(std::uint64_t step, std::uint64_t last, double now) {
    // When step 0 is also the last step, the value is recorded and then finished against itself,
    // which tells nothing. The check on the next lines is skipped at 0, so the start row is never
    // judged.
    if (step == 0) record(now);
    if (step == last) return finish(step, now);
    if (step != 0) check(step, now);
    return std::nullopt;
}

}  // namespace tessalume::core
