// The run clock's durations as the progress events and console lines write them.
#pragma once

#include <chrono>

namespace tessalume::core {

// Seconds with nanosecond resolution; whole seconds and the remainder are converted apart, so that long
// runs keep every nanosecond digit a double can hold.
inline double seconds_of(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Whole milliseconds (truncated), as a float.
inline double whole_milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace tessalume::core
