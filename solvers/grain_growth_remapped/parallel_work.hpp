// Loops that go to the worker pool only when there is enough work to pay for waking it: a parallel
// region costs far more than a small loop, the more so on a busy machine. Either way every index runs
// exactly once with the same body, so results do not depend on the choice.
#pragma once

#include <cstddef>

#include "core/parallel.hpp"

namespace tessalume::grain_growth_remapped {

// Rough number of elementary operations below which a loop stays on the calling thread.
inline constexpr std::size_t kParallelWorkThreshold = std::size_t{1} << 16;

template <class F>
void for_each_index(std::size_t count, std::size_t work_per_index, F&& body) {
    const std::size_t work = work_per_index == 0 ? count : count * work_per_index;
    const bool overflow = work_per_index != 0 && count > static_cast<std::size_t>(-1) / work_per_index;
    if (count > 1 && (overflow || work >= kParallelWorkThreshold)) {
        core::parallel_for(0, count, body);
    } else {
        for (std::size_t i = 0; i < count; ++i) body(i);
    }
}

}  // namespace tessalume::grain_growth_remapped
