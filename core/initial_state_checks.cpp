/*
 * Judges a solver's initial fields at load: start_extremes scans a field for its range or its
 * first value that is not finite, start_text sets that against a StartRange and writes a message
 * naming the keys that set the start, and check_start chooses between a configuration error and a
 * warning given once per entry. start_cut and the two text helpers measure how far a noisy start
 * clipped to [0, 1] moved its mean.
 */
#include "core/initial_state_checks.hpp"

#include <cmath>

#include "core/config_road.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"

namespace tessalume::core {

StartExtremes start_extremes(std::span<const double> data) {
    StartExtremes e;
    if (data.empty()) return e;
    e.min = data[0];
    e.max = data[0];
    for (std::size_t i = 0; i < data.size(); ++i) {
        const double v = data[i];
        // The scan stops here, so min and max then cover only the values before it; empty data
        // leaves both at 0 with no index.
        if (!std::isfinite(v)) {
            e.non_finite = i;
            return e;
        }
        if (v < e.min) e.min = v;
        if (v > e.max) e.max = v;
    }
    return e;
}

namespace {

std::string keys_text(std::span<const StartKey> keys) {
    std::string s;
    for (const StartKey& k : keys) {
        // The first key opens the list: keys a = 1 and b = 2 give "; set by a = 1, b = 2", and no
        // keys give an empty string.
        s += s.empty() ? "; set by " : ", ";
        s += std::string(k.name) + " = " + format_readable(k.value);
    }
    return s;
}

}  // namespace

std::optional<std::string> start_text(const StartExtremes& found, const StartRange& range,
                                      std::span<const StartKey> keys) {
    const std::string field(range.field);
    if (found.non_finite) {
        return "The initial " + field + " is not finite (at point " + std::to_string(*found.non_finite) + ")" +
               keys_text(keys);
    }
    // A start on an edge of the range (a composition of exactly 1) may round a few units of the last
    // place beyond it; that is not outside.
    const double slack = 1e-12 * (range.hi - range.lo);
    // For a range [0, 1] the slack is 1e-12, so a maximum of 1 + 5e-13 still passes.
    if (found.min >= range.lo - slack && found.max <= range.hi + slack) return std::nullopt;
    const std::string lo = format_readable(range.lo), hi = format_readable(range.hi);
    const std::string where = range.beyond == Beyond::Refuse ? "outside the range [" + lo + ", " + hi + "] the model holds"
                                                             : "outside its physical range [" + lo + ", " + hi + "]";
    // An extreme outside the range reads as outside (1.00001, not 1); one inside with 4 digits.
    const auto extreme = [&](double v) {
        return v >= range.lo && v <= range.hi ? format_readable(v) : format_outside(v, range.lo, range.hi);
    };
    return "The initial " + field + " spans [" + extreme(found.min) + ", " + extreme(found.max) + "], " + where +
           keys_text(keys);
}

std::optional<CoreError> check_start(std::span<const double> data, const StartRange& range,
                                     std::span<const StartKey> keys, std::string_view target) {
    const StartExtremes found = start_extremes(data);
    auto text = start_text(found, range, keys);
    if (!text) return std::nullopt;
    // A start that is not finite is refused even under a Warn range.
    if (found.non_finite || range.beyond == Beyond::Refuse) return CoreError::configuration(std::move(*text));
    config::warn_once_per_entry(target, std::move(*text));
    return std::nullopt;
}

std::optional<CoreError> check_start(std::span<const double> data, const StartRange& range,
                                     std::initializer_list<StartKey> keys, std::string_view target) {
    return check_start(data, range, std::span<const StartKey>(keys.begin(), keys.size()), target);
}

std::optional<StartCut> start_cut(std::span<const double> data, double mean, double noise) {
    // The negated test also turns away a NaN mean or noise.
    if (!(mean >= 0.0 && mean <= 1.0 && noise > 0.0) || data.empty()) return std::nullopt;
    const bool below = mean - noise < 0.0, above = mean + noise > 1.0;
    if (!below && !above) return std::nullopt;
    std::size_t cut = 0;
    // Only cells exactly at a bound the draws could pass count: mean 0.1 with noise 0.2 reaches
    // below 0 only, so only zeros count.
    for (double v : data) cut += (below && v == 0.0) || (above && v == 1.0);
    if (cut == 0) return std::nullopt;
    return StartCut{100.0 * static_cast<double>(cut) / static_cast<double>(data.size()), ordered_mean(data)};
}

std::string cut_mean_text(const StartCut& cut, double mean, std::string_view key) {
    std::string s = "its mean is " + format_readable(cut.mean);
    // The shift is relative to the asked mean, so a mean of 0 gives a share that is not finite and
    // is left out; asked 0.1 and found 0.11 give about +10 %.
    const double percent = 100.0 * (cut.mean - mean) / mean;
    if (std::isfinite(percent)) {
        s += " (" + std::string(percent > 0.0 ? "+" : "") + format_readable(percent) + " % of " + std::string(key) + ")";
    }
    return s;
}

// The nearer bound sets the room: mean 0.3 gives 0.3, mean 0.8 gives 0.2.
std::string uncut_noise_text(double mean) { return format_readable_down(std::fmin(mean, 1.0 - mean)); }

}  // namespace tessalume::core
