// Throughput of one solver's time step with one worker and with all workers, for the spinodal,
// two-phase and three-phase benchmarks: a warm-up step, then runs of one worker and of all workers
// taken in turn (so that a change in the machine's load falls on both), the median of each reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/parallel.hpp"

namespace tessalume::bench {

// make() returns a configured solver; step(solver) advances it by one step.
template <class Make, class Step>
void run_case(const std::string& solver, const std::string& size, double cells, std::uint64_t steps, int rounds,
              Make&& make, Step&& step) {
    report_median_rates(solver, size, cells, rounds, [&](std::size_t workers) {
        if (skipped_for_profile(workers)) return std::numeric_limits<double>::quiet_NaN();
        auto s = make();
        // Untimed steps first (first touch of every array, cores awake), then the timed ones.
        const double sec = seconds_with(workers, [&] { step(*s); }, [&] {
            for (std::uint64_t k = 0; k < steps; ++k) step(*s);
        });
        return cells * static_cast<double>(steps) / sec;
    });
}

}  // namespace tessalume::bench
