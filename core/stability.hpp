// What a run needs to fail loudly instead of writing worthless numbers: finding the first value that
// is not finite, the text of an unstable run, and the refusal of a grid that does not fit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/core_error.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::core {

// Index of the first value of `data` (the lowest index) that is NaN or infinite, if any. Large
// fields are searched in fixed chunks on the worker pool; the answer never depends on the workers.
std::optional<std::size_t> first_non_finite(std::span<const double> data);

// The close of a run's failure whose cause the program has not measured: a step too large for the
// state it reached, or the model itself leaving its numbers (a runaway that every step reaches at
// last). Only a run at a smaller step tells the two apart, so the failure promises none; it stays short,
// as it follows a field's name, a value and a cell on one line.
inline constexpr std::string_view kSmallerStepUnknown = "; whether a smaller dt holds it is not known";

// `failure` with its close kSmallerStepUnknown replaced by `close`, where the program knows more of the
// step than the run does (its load warned that dt lies beyond an estimated limit and advised one). A
// failure with another close (a cause the solver measured) is returned as it is.
std::string replace_unknown_close(std::string failure, std::string_view close);

// "Simulation became unstable at step {step}: {field} is not finite (at cell {i}, {j}, {k})" and
// kSmallerStepUnknown
std::string unstable_message(std::uint64_t step, std::string_view field, std::size_t i, std::size_t j,
                             std::size_t k);

// The same text for the value at flat index `index` of a grid with nx points along x and ny along y
// (index = i + nx * (j + ny * k)).
std::string unstable_message_at(std::uint64_t step, std::string_view field, std::size_t index, std::size_t nx,
                                std::size_t ny);

// The run's failure for that value: an execution error with the text above.
CoreError unstable_error(std::uint64_t step, std::string_view field, std::size_t index, std::size_t nx,
                         std::size_t ny);

// The check of one field: the failure above when `data` holds a value that is not finite.
std::optional<CoreError> check_finite(std::uint64_t step, std::string_view field, std::span<const double> data,
                                      std::size_t nx, std::size_t ny);

// A number about to be written (a statistic, a line of a status file) under the name the file gives it.
struct NamedNumber {
    std::string_view name;
    double value;
};

// "Simulation became unstable at step {step}: {name} is not finite (the statistic overflows)"
std::string unstable_statistic_message(std::uint64_t step, std::string_view name);

// The check every statistics row, status file and summary passes before it is written: the run's
// failure with the text above for the first of `numbers`, in their order, that is not finite. Sums
// and means of finite fields can still overflow, so the fields' own check does not cover them.
std::optional<CoreError> check_finite_numbers(std::uint64_t step, std::span<const NamedNumber> numbers);
std::optional<CoreError> check_finite_numbers(std::uint64_t step, std::initializer_list<NamedNumber> numbers);

// The same check for the numbers of a summary object, named by their keys, in the object's order. A
// null value counts as a number that is not finite: ConfigValue::real keeps only finite numbers and
// turns the others into null.
std::optional<CoreError> check_finite_summary(std::uint64_t step, const ConfigValue::Object& summary);

// The same check for the numbers of a statistics row, named by the file's header line ("# step,time,
// c_avg,...", with or without its line feed): `values` are the row's numbers from column `first_column`
// (0 being the first name after "# ") on; a value past the last name is named by its column number.
std::optional<CoreError> check_statistics_row(std::uint64_t step, std::string_view header, std::size_t first_column,
                                              std::span<const double> values);

// "Not enough memory for a grid of {nx} x {ny} x {nz} points"
std::string grid_memory_message(std::size_t nx, std::size_t ny, std::size_t nz);

// A count of the configuration that multiplies the arrays of a grid (one field per order parameter or
// grain), for the memory refusal to name: the grid itself may be small.
struct ArrayCount {
    std::string_view key;
    std::uint64_t value = 0;
};

// "Not enough memory for a grid of {nx} x {ny} x {nz} points with {key} = {value} fields"
std::string grid_memory_message(std::size_t nx, std::size_t ny, std::size_t nz, const ArrayCount& count);

// The refusal of a count of things that each need a point of the grid (grains, particles, nuclei) when
// the grid has fewer points: "{key} = {value} exceeds the {points} {things} that a {nx} x {ny} x {nz}
// grid holds (one point each)". Checked before any work or memory that grows with the count, so a
// count far beyond the grid is refused at once.
std::optional<std::string> refuse_count_beyond_grid(std::string_view key, std::uint64_t value, std::string_view things,
                                                    std::uint64_t nx, std::uint64_t ny, std::uint64_t nz);

// The refusal of a grid whose arrays cannot be held, before anything is allocated: nx * ny * nz points
// of `bytes_per_point` bytes each (all arrays of the state together) is refused with grid_memory_message
// when the byte count overflows or exceeds the machine's memory and swap together, or the room that the
// process's limits of its address space and data size leave beside what it holds already, the threads
// a run starts that do not exist yet (the pool's workers besides the calling one, and the snapshot
// writer's where a snapshot's arrays are written in parts: a heap and a stack each, some 72 MiB of
// address space) and 32 MiB for the run's other
// allocations. The count is the same at a run's load and in validate-config, so a configuration that
// validates loads. A solver writes every value of its state when it builds it, so such a grid could
// never be held; refusing it here is quick and touches no memory, also where the system would promise
// the memory and fail only when it is used.
std::optional<CoreError> refuse_grid_beyond_memory(std::size_t nx, std::size_t ny, std::size_t nz,
                                                   std::size_t bytes_per_point);
// The same refusal for a state of `fixed_bytes` per point plus `bytes_per_counted` per point for each of
// `count.value` arrays: the plain text when the fixed part alone cannot be held (the grid is at fault),
// else the text that names the count. Products that overflow are refused, never wrapped.
std::optional<CoreError> refuse_grid_beyond_memory(std::size_t nx, std::size_t ny, std::size_t nz,
                                                   std::size_t fixed_bytes, std::size_t bytes_per_counted,
                                                   const ArrayCount& count);

// Runs make() and turns an allocation failure inside it (std::bad_alloc, or std::length_error from a
// container asked for more than it can hold) into the configuration error with grid_memory_message.
// A vector of too many values fails before any memory is touched, so a grid that does not fit is
// refused at once.
template <class F>
auto allocate_grid(std::size_t nx, std::size_t ny, std::size_t nz, F&& make) -> CoreResult<decltype(make())> {
    try {
        return make();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(CoreError::configuration(grid_memory_message(nx, ny, nz)));
}

// allocate_grid with the refusal naming the count that multiplies the arrays.
template <class F>
auto allocate_grid(std::size_t nx, std::size_t ny, std::size_t nz, const ArrayCount& count, F&& make)
    -> CoreResult<decltype(make())> {
    try {
        return make();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return std::unexpected(CoreError::configuration(grid_memory_message(nx, ny, nz, count)));
}

// The load of a grid whose points each hold `arrays_per_point` doubles (every array the solver keeps:
// state, work arrays and buffers): refused with grid_memory_message before make() runs when they cannot
// be held (refuse_grid_beyond_memory), else make() as allocate_grid(nx, ny, nz, make) runs it.
template <class F>
auto allocate_grid(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t arrays_per_point, F&& make)
    -> CoreResult<decltype(make())> {
    if (arrays_per_point > static_cast<std::size_t>(-1) / sizeof(double)) {
        return std::unexpected(CoreError::configuration(grid_memory_message(nx, ny, nz)));
    }
    if (auto refused = refuse_grid_beyond_memory(nx, ny, nz, arrays_per_point * sizeof(double))) {
        return std::unexpected(std::move(*refused));
    }
    return allocate_grid(nx, ny, nz, std::forward<F>(make));
}

}  // namespace tessalume::core
