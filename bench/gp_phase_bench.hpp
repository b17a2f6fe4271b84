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
    const std::size_t all = core::worker_count();
    auto rate = [&](std::size_t workers) {
        if (skipped_for_profile(workers)) return std::numeric_limits<double>::quiet_NaN();
        auto s = make();
        // Untimed steps first (first touch of every array, cores awake), then the timed ones.
        const double sec = seconds_with(workers, [&] { step(*s); }, [&] {
            for (std::uint64_t k = 0; k < steps; ++k) step(*s);
        });
        return cells * static_cast<double>(steps) / sec;
    };
    std::vector<double> one, many;
    for (int r = 0; r < rounds; ++r) {
        one.push_back(rate(1));
        many.push_back(rate(all));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    report(solver, size, cells, median(one), median(many), all);
}

}  // namespace tessalume::bench
