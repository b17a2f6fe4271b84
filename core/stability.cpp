#include "core/stability.hpp"

#include <sys/sysinfo.h>

#include <cmath>

#include "core/parallel.hpp"

namespace tessalume::core {

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 15;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}  // namespace

std::optional<std::size_t> first_non_finite(std::span<const double> data) {
    const std::size_t found = reduce_chunks(
        data.size(), kChunk, kNone,
        [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (!std::isfinite(data[i])) return i;
            }
            return kNone;
        },
        [](std::size_t acc, std::size_t v) { return acc != kNone ? acc : v; });
    if (found == kNone) return std::nullopt;
    return found;
}

std::string unstable_message(std::uint64_t step, std::string_view field, std::size_t i, std::size_t j,
                             std::size_t k) {
    std::string s = "Simulation became unstable at step " + std::to_string(step) + ": ";
    s.append(field);
    s += " is not finite (at cell " + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
         "); a smaller time step may help";
    return s;
}

std::string unstable_message_at(std::uint64_t step, std::string_view field, std::size_t index, std::size_t nx,
                                std::size_t ny) {
    const std::size_t x = nx == 0 ? 1 : nx, y = ny == 0 ? 1 : ny;
    return unstable_message(step, field, index % x, (index / x) % y, index / x / y);
}

CoreError unstable_error(std::uint64_t step, std::string_view field, std::size_t index, std::size_t nx,
                         std::size_t ny) {
    return CoreError::execution(unstable_message_at(step, field, index, nx, ny));
}

std::optional<CoreError> check_finite(std::uint64_t step, std::string_view field, std::span<const double> data,
                                      std::size_t nx, std::size_t ny) {
    if (auto at = first_non_finite(data)) return unstable_error(step, field, *at, nx, ny);
    return std::nullopt;
}

std::string grid_memory_message(std::size_t nx, std::size_t ny, std::size_t nz) {
    return "Not enough memory for a grid of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
           std::to_string(nz) + " points";
}

std::optional<CoreError> refuse_grid_beyond_memory(std::size_t nx, std::size_t ny, std::size_t nz,
                                                   std::size_t bytes_per_point) {
    std::size_t points = 0, bytes = 0;
    bool fits = !__builtin_mul_overflow(nx, ny, &points) && !__builtin_mul_overflow(points, nz, &points) &&
                !__builtin_mul_overflow(points, bytes_per_point, &bytes);
    struct sysinfo info {};
    if (fits && ::sysinfo(&info) == 0) {
        const unsigned long long unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        const unsigned long long held =
            (static_cast<unsigned long long>(info.totalram) + static_cast<unsigned long long>(info.totalswap)) * unit;
        fits = bytes <= held;
    }
    if (fits) return std::nullopt;
    return CoreError::configuration(grid_memory_message(nx, ny, nz));
}

}  // namespace tessalume::core
