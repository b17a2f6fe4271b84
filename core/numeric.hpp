// Numbers at the edges of their range: float-to-integer conversions that never invoke undefined
// behaviour, and the shared cut of a value to [0, 1], whose rule for NaN its name says.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace tessalume::core {

// Truncates toward zero and saturates at T's range; NaN gives 0.
template <std::integral T>
    requires(!std::same_as<T, bool>)
T saturating_cast(double v) {
    if (v != v) return T{0};
    // T's bounds as doubles: the minimum is 0 or -2^digits (exact), the maximum + 1 is 2^digits.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (v >= upper) return std::numeric_limits<T>::max();
    if constexpr (std::is_signed_v<T>) {
        if (v <= -upper) return std::numeric_limits<T>::min();
    } else {
        if (v <= 0.0) return T{0};
    }
    return static_cast<T>(v);
}

// v cut to [0, 1]; a NaN stays NaN (and -0.0 stays -0.0). An order parameter is cut so after every
// explicit update: a step beyond its stability limit then still leaves a NaN for the run's check to
// report, where a cut that turned it into a bound would hide the blow-up.
constexpr double clamp_unit_keep_nan(double v) {
    // Two selects on v itself (v < 0 and v > 1 exclude each other), which vectorise without combining
    // their masks.
    const double capped = v > 1.0 ? 1.0 : v;
    return v < 0.0 ? 0.0 : capped;
}

}  // namespace tessalume::core
