// Float-to-integer conversions that never invoke undefined behaviour.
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

}  // namespace tessalume::core
