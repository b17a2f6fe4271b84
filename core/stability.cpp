#include "core/stability.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/output/vtk.hpp"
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

std::string replace_unknown_close(std::string failure, std::string_view close) {
    if (!failure.ends_with(kSmallerStepUnknown)) return failure;
    failure.resize(failure.size() - kSmallerStepUnknown.size());
    failure.append(close);
    return failure;
}

std::string unstable_message(std::uint64_t step, std::string_view field, std::size_t i, std::size_t j,
                             std::size_t k) {
    std::string s = "Simulation became unstable at step " + std::to_string(step) + ": ";
    s.append(field);
    s += " is not finite (at cell " + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) +
         ")";
    s.append(kSmallerStepUnknown);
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

std::string unstable_statistic_message(std::uint64_t step, std::string_view name) {
    std::string s = "Simulation became unstable at step " + std::to_string(step) + ": ";
    s.append(name);
    s += " is not finite (the statistic overflows)";
    return s;
}

std::optional<CoreError> check_finite_numbers(std::uint64_t step, std::span<const NamedNumber> numbers) {
    for (const NamedNumber& n : numbers) {
        if (!std::isfinite(n.value)) return CoreError::execution(unstable_statistic_message(step, n.name));
    }
    return std::nullopt;
}

std::optional<CoreError> check_finite_numbers(std::uint64_t step, std::initializer_list<NamedNumber> numbers) {
    return check_finite_numbers(step, std::span<const NamedNumber>(numbers.begin(), numbers.size()));
}

std::optional<CoreError> check_finite_summary(std::uint64_t step, const ConfigValue::Object& summary) {
    for (const auto& [key, value] : summary) {
        const std::optional<double> v = value.as_f64();
        const bool finite = v ? std::isfinite(*v) : !value.is_null();
        if (!finite) return CoreError::execution(unstable_statistic_message(step, key));
    }
    return std::nullopt;
}

std::optional<CoreError> check_statistics_row(std::uint64_t step, std::string_view header, std::size_t first_column,
                                              std::span<const double> values) {
    if (header.starts_with("# ")) header.remove_prefix(2);
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.remove_suffix(1);
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (std::isfinite(values[k])) continue;
        const std::size_t column = first_column + k;
        std::string_view rest = header;
        for (std::size_t c = 0; c < column && !rest.empty(); ++c) {
            const std::size_t comma = rest.find(',');
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        const std::string_view name = rest.substr(0, rest.find(','));
        return CoreError::execution(
            unstable_statistic_message(step, name.empty() ? "column " + std::to_string(column) : std::string(name)));
    }
    return std::nullopt;
}

std::string grid_memory_message(std::size_t nx, std::size_t ny, std::size_t nz) {
    return "Not enough memory for a grid of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
           std::to_string(nz) + " points";
}

std::string grid_memory_message(std::size_t nx, std::size_t ny, std::size_t nz, const ArrayCount& count) {
    std::string s = grid_memory_message(nx, ny, nz) + " with ";
    s.append(count.key);
    s += " = " + std::to_string(count.value) + " fields";
    return s;
}

std::optional<std::string> refuse_count_beyond_grid(std::string_view key, std::uint64_t value, std::string_view things,
                                                    std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    std::uint64_t points = 0;
    const bool overflows = __builtin_mul_overflow(nx, ny, &points) || __builtin_mul_overflow(points, nz, &points);
    if (overflows || value <= points) return std::nullopt;
    std::string s(key);
    s += " = " + std::to_string(value) + " exceeds the " + std::to_string(points) + " ";
    s.append(things);
    s += " that a " + std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) +
         " grid holds (one point each)";
    return s;
}

namespace {

// The address space each thread of a run takes besides the arrays: the heap that the C library's
// allocator reserves for a thread that allocates (64 MiB on a 64-bit system, reserved whole however
// little of it is used) and the thread's stack (the default size of a new thread's stack, and at least
// 8 MiB, more than a pool worker's).
unsigned long long thread_bytes() {
    unsigned long long stack = 8ull << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0) stack = std::max<unsigned long long>(stack, size);
        ::pthread_attr_destroy(&attr);
    }
    return (64ull << 20) + stack;
}

// The threads a run on a grid of `points` points starts besides the calling one: the pool's other
// workers (none at one worker) and, where a snapshot's arrays are written in parts, the thread that
// writes one part while the next is formatted. Their heaps stay reserved after they end, so each counts
// from the moment it first starts.
unsigned long long run_threads(std::size_t points) {
    const auto workers = static_cast<unsigned long long>(worker_count() - 1);
    return workers + (points > output::kSnapshotValuesPerPart ? 1 : 0);
}

// What a run allocates beside its arrays and its threads: the text buffers of snapshots, statistics
// rows, the per-thread rows of the loops and the program's own small allocations.
constexpr unsigned long long kRunMarginBytes = 32ull << 20;

// The address space of the process now (as its limit counts it: every mapping, reservations without
// access included), its data segment (as RLIMIT_DATA counts it) and its threads.
struct HeldNow {
    unsigned long long mapped = 0, data = 0, threads = 1;
};

HeldNow held_now() {
    HeldNow h;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
        if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6) {
            const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
            h.mapped = size * page;
            h.data = data * page;
        }
        std::fclose(statm);
    }
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long long threads = 0;
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "Threads: %llu", &threads) == 1) {
                h.threads = std::max(threads, 1ull);
                break;
            }
        }
        std::fclose(status);
    }
    return h;
}

// The bytes the arrays may take: the machine's memory and swap, and within the process's limits of its
// address space and data size what the process does not hold already (its program, libraries, buffers
// and threads), nor the threads a run starts that do not exist yet, nor the run's other allocations.
// The load of a configuration and its check by validate-config count alike: the pool is sized (its
// probe threads come and go) before anything is measured, and threads that exist already are counted
// once, in what the process holds.
unsigned long long memory_for_arrays(std::size_t points) {
    unsigned long long held = static_cast<unsigned long long>(-1);
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) {
        const unsigned long long unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        held = (static_cast<unsigned long long>(info.totalram) + static_cast<unsigned long long>(info.totalswap)) * unit;
    }
    struct rlimit as {}, data {};
    const bool as_limited = ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY;
    const bool data_limited = ::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!as_limited && !data_limited) return held;
    const unsigned long long threads = run_threads(points);
    const HeldNow now = held_now();
    const auto room = [](unsigned long long limit, unsigned long long taken) { return limit > taken ? limit - taken : 0; };
    if (as_limited) {
        const unsigned long long started = now.threads - 1;
        const unsigned long long to_start = threads > started ? threads - started : 0;
        held = std::min(held, room(as.rlim_cur, now.mapped + to_start * thread_bytes() + kRunMarginBytes));
    }
    if (data_limited) held = std::min(held, room(data.rlim_cur, now.data + kRunMarginBytes));
    return held;
}

}  // namespace

std::optional<CoreError> refuse_grid_beyond_memory(std::size_t nx, std::size_t ny, std::size_t nz,
                                                   std::size_t bytes_per_point) {
    std::size_t points = 0, bytes = 0;
    const bool fits = !__builtin_mul_overflow(nx, ny, &points) && !__builtin_mul_overflow(points, nz, &points) &&
                      !__builtin_mul_overflow(points, bytes_per_point, &bytes) && bytes <= memory_for_arrays(points);
    if (fits) return std::nullopt;
    return CoreError::configuration(grid_memory_message(nx, ny, nz));
}

std::optional<CoreError> refuse_grid_beyond_memory(std::size_t nx, std::size_t ny, std::size_t nz,
                                                   std::size_t fixed_bytes, std::size_t bytes_per_counted,
                                                   const ArrayCount& count) {
    if (auto refused = refuse_grid_beyond_memory(nx, ny, nz, fixed_bytes)) return refused;
    std::size_t counted = 0, bytes = 0;
    const bool fits = count.value <= static_cast<std::size_t>(-1) &&
                      !__builtin_mul_overflow(static_cast<std::size_t>(count.value), bytes_per_counted, &counted) &&
                      !__builtin_add_overflow(counted, fixed_bytes, &bytes) &&
                      !refuse_grid_beyond_memory(nx, ny, nz, bytes);
    if (fits) return std::nullopt;
    return CoreError::configuration(grid_memory_message(nx, ny, nz, count));
}

}  // namespace tessalume::core
