// Shared pieces of the solver throughput benchmarks: timing a stepping loop with a given number of
// workers, medians of interleaved rounds, and the one summary line per case that bench/run.sh gathers
// into its table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::bench {

// True when a round with `workers` workers is to be skipped: with TESSALUME_BENCH_PROFILE set, the
// one-worker rounds are, so that a profiler attached to the program sees the all-worker rounds alone.
inline bool skipped_for_profile(std::size_t workers) {
    return workers == 1 && core::worker_count() > 1 && std::getenv("TESSALUME_BENCH_PROFILE") != nullptr;
}

// The `grid` and `time` tables of a configuration of side x side cells of unit spacing, as the grain
// solvers read them: the grain-growth solvers by one plane and its spacing dx, the grand-potential
// ones by the length Lx.
enum class Spacing : std::uint8_t { Dx, Lx };
inline ConfigValue::Object square_grid(std::uint64_t side, Spacing spacing, double dt, std::uint64_t steps) {
    using Obj = ConfigValue::Object;
    Obj grid{{"nx", ConfigValue::unsigned_int(side)}, {"ny", ConfigValue::unsigned_int(side)}};
    if (spacing == Spacing::Dx) {
        grid["nz"] = ConfigValue::unsigned_int(1);
        grid["dx"] = ConfigValue::real(1.0);
    } else {
        grid["Lx"] = ConfigValue::real(static_cast<double>(side));
    }
    Obj time{{"dt", ConfigValue::real(dt)}, {"num_steps", ConfigValue::unsigned_int(steps)}};
    return Obj{{"grid", std::move(grid)}, {"time", std::move(time)}};
}

// Runs step() untimed 30 times, with the worker count the caller has set. On a virtual machine, cores
// that sat idle for a while run slowly for some tens of milliseconds after waking; a short timed round
// right after a round with fewer workers would show that ramp, not steady stepping. The count is fixed,
// not a time, so that two builds compared side by side time the same states.
template <class F>
void warm_up(F&& step) {
    for (int k = 0; k < 30; ++k) step();
}

// Seconds that run() takes with `workers` workers (0: the default count), after warm_up(warm_step)
// with the same workers; NaN for a round skipped for a profiler (see skipped_for_profile).
template <class W, class F>
double seconds_with(std::size_t workers, W&& warm_step, F&& run) {
    if (skipped_for_profile(workers)) return std::numeric_limits<double>::quiet_NaN();
    core::ScopedWorkerCount count(workers);
    warm_up(warm_step);
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same without a warm-up, for a run() that starts from its own initial state.
template <class F>
double seconds_with(std::size_t workers, F&& run) {
    return seconds_with(workers, [] {}, run);
}

// Prints the summary line of one case:
//   RESULT <solver> | <size> | <cells per step> | <1-worker rate> | <all-worker rate> | <workers> | <speed-up>
// Rates are million cell updates per second (cells x steps / s). bench/run.sh collects these lines.
inline void report(const std::string& solver, const std::string& size, double cells, double one_rate,
                   double all_rate, std::size_t workers) {
    std::printf("RESULT %s | %s | %.0f | %.2f | %.2f | %zu | %.2f\n", solver.c_str(), size.c_str(), cells,
                one_rate / 1e6, all_rate / 1e6, workers, all_rate / one_rate);
    std::fflush(stdout);
}

// The middle value of `v` (the upper of the two middle ones for an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The medians of `rounds` rates with one worker and with all workers, the two taken in turn so that a
// change in the machine's load falls on both; rate(workers) times one round.
struct MedianRates {
    double one = 0.0, all = 0.0;
};
template <class Rate>
MedianRates median_rates(int rounds, Rate&& rate) {
    const std::size_t all = core::worker_count();
    std::vector<double> one, many;
    for (int r = 0; r < rounds; ++r) {
        one.push_back(rate(std::size_t{1}));
        many.push_back(rate(all));
    }
    return {median(one), median(many)};
}

// Reports the median_rates of one case.
template <class Rate>
void report_median_rates(const std::string& solver, const std::string& size, double cells, int rounds, Rate&& rate) {
    const MedianRates m = median_rates(rounds, rate);
    report(solver, size, cells, m.one, m.all, core::worker_count());
}

}  // namespace tessalume::bench
