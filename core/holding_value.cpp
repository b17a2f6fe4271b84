#include "core/holding_value.hpp"

#include <cmath>
#include <cstdlib>

#include "core/number_text.hpp"

namespace tessalume::core {

namespace {

// Halvings of the way: far more than 4 written digits need, and the way's ends are a ratio of at most
// 2^2098 apart (DBL_TRUE_MIN to DBL_MAX).
constexpr int kHalvings = 80;

// `v` written with 4 digits and read back, rounded upwards or downwards.
// (strtod, as a subnormal text reads back without an exception.)
double shown_up(double v) { return -std::strtod(format_readable_down(-v).c_str(), nullptr); }
double shown_down(double v) { return std::strtod(format_readable_down(v).c_str(), nullptr); }

}  // namespace

std::optional<double> nearest_holding(double refused, double holding, const std::function<bool(double)>& loads) {
    if (!std::isfinite(refused) || !std::isfinite(holding) || !loads(holding)) return std::nullopt;
    const bool geometric = refused > 0.0 && holding > 0.0;
    const double a = geometric ? std::log(refused) : refused, b = geometric ? std::log(holding) : holding;
    // The way is walked by the refused value's weight s, which keeps its full precision near the holding
    // end: a boundary close to a holding value far from the refused one (-18 on the way from -1e16 to 0)
    // is found to its digits.
    auto at = [&](double s) {
        if (s <= 0.0) return holding;
        const double x = s * a + (1.0 - s) * b;  // no overflow between values of opposite signs
        return geometric ? std::exp(x) : x;
    };
    double held = 0.0, refused_at = 1.0;
    for (int k = 0; k < kHalvings; ++k) {
        const double s = 0.5 * (held + refused_at);
        (loads(at(s)) ? held : refused_at) = s;
    }
    const double found = at(held);
    // The value found written with 4 digits, where that loads (a bound that is itself such a number is
    // named as it is); else rounded towards the holding side.
    const double nearest = std::strtod(format_readable(found).c_str(), nullptr);
    const double shown = loads(nearest) ? nearest : holding > refused ? shown_up(found) : shown_down(found);
    if (!std::isfinite(shown) || !loads(shown)) return std::nullopt;
    return shown;
}

}  // namespace tessalume::core
