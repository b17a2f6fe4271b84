// The value a refusal advises for one key: the one nearest to the value refused, on the way to a value
// known to load, with which the whole record loads. The search asks the load checks themselves (a
// predicate on a candidate value), so the advice holds against every rule at once, not only against the
// one that refused.
#pragma once

#include <functional>
#include <optional>

namespace tessalume::core {

// The value between `refused` and `holding` nearest to `refused` that `loads` takes, written with 4
// significant digits (format_readable writes it back exactly): rounded to the nearest where that
// loads, else towards `holding`; null when `holding` does not load or the written value does not. The way is geometric where both
// values are positive (a mole fraction a thousand times too small is as far off as one a thousand times
// too large), linear otherwise; the boundary is found by halving, so the rule may be anything that
// holds on one side of it.
std::optional<double> nearest_holding(double refused, double holding, const std::function<bool(double)>& loads);

}  // namespace tessalume::core
