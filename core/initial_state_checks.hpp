// The judgement of a solver's initial state at load: every start the program accepts is one its model
// can hold. A key that sets a start (a chemical potential, a noise amplitude, a mean composition) may
// take any value its own rule allows; what counts is the field it makes. A start whose values are not
// finite, or lie outside the range the model's equations can hold, is refused, naming the keys that
// set it; one that is merely outside the field's physical range (a mole fraction above 1 that the
// model still evolves) gets a warning naming the same keys, and the run goes on.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"

namespace tessalume::core {

// A key that shapes the start, with the value it was given.
struct StartKey {
    std::string_view name;
    double value;
};

// What a solver does with a start beyond the range: refuse it, or warn and run.
enum class Beyond { Refuse, Warn };

// The range a field of the start is judged against.
struct StartRange {
    std::string_view field;  // the field as messages name it ("concentration", "eta")
    double lo;
    double hi;
    Beyond beyond;  // Refuse where the model cannot compute beyond [lo, hi], Warn where it can
};

// Smallest and largest values of `data`; a value that is not finite is reported by its index instead.
struct StartExtremes {
    double min = 0.0;
    double max = 0.0;
    std::optional<std::size_t> non_finite;  // the lowest index of a value that is not finite
};
StartExtremes start_extremes(std::span<const double> data);

// "The initial {field} is not finite (at point {index}); set by {key} = {value}, ..."
// "The initial {field} spans [{min}, {max}], outside the range [{lo}, {hi}] {the model holds | of a
// {field}}; set by {key} = {value}, ..." with the extremes written with as many digits as they need to
// read as outside the range. Null when the start lies within the range.
std::optional<std::string> start_text(const StartExtremes& found, const StartRange& range,
                                      std::span<const StartKey> keys);

// The check of one field of the start: a value that is not finite, or a start beyond a Refuse range,
// is the configuration error with the text above; a start beyond a Warn range writes the text as a
// warning line (log target `target`, once per entry's load) and passes.
std::optional<CoreError> check_start(std::span<const double> data, const StartRange& range,
                                     std::initializer_list<StartKey> keys, std::string_view target);
std::optional<CoreError> check_start(std::span<const double> data, const StartRange& range,
                                     std::span<const StartKey> keys, std::string_view target);

// A start drawn as `mean` plus uniform noise of amplitude `noise` and cut to [0, 1]: where mean ± noise
// reaches past a bound the draws beyond it are held at it, so the start's mean lies off `mean` by what
// the cut added. The share of the cells held at a bound (in percent) and the start's mean; null where
// the mean lies outside [0, 1] (its own rule speaks of it), the noise is 0, or no cell was cut.
struct StartCut {
    double percent_cut = 0.0;
    double mean = 0.0;
};
std::optional<StartCut> start_cut(std::span<const double> data, double mean, double noise);

// "its mean is {start mean}" with " ({+/-}{p} % of {key})" where that share is finite, for the warning
// of a cut start.
std::string cut_mean_text(const StartCut& cut, double mean, std::string_view key);

// The largest noise around `mean` that leaves the start within [0, 1], written rounded down so that the
// value read back holds.
std::string uncut_noise_text(double mean);

}  // namespace tessalume::core
