// The time-step benchmark of an oxidation solver: a 512 x 512 grid stepped with one worker and with
// all workers, in interleaved rounds; prints the median rates (the RESULT line of bench_support.hpp)
// and the processor time per step (user + system of the whole process) of both, whose ratio shows
// what the extra workers cost.
//
//   bench_<solver>            40 steps per round, 3 rounds
//   bench_<solver> --full     200 steps per round, 5 rounds
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/parallel.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::bench {

inline constexpr std::uint64_t kOxideSide = 512;

// The benchmark configuration: the grid, dt 0.01, w and kappa 1, every other key at its default.
inline ConfigValue oxide_config(std::uint64_t steps) {
    using Obj = ConfigValue::Object;
    return Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(kOxideSide)},
                            {"ny", ConfigValue::unsigned_int(kOxideSide)},
                            {"Lx", ConfigValue::real(static_cast<double>(kOxideSide))},
                            {"Ly", ConfigValue::real(static_cast<double>(kOxideSide))}}},
               {"time", Obj{{"dt", ConfigValue::real(0.01)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
               {"w", ConfigValue::real(1.0)},
               {"kappa", ConfigValue::real(1.0)}};
}

inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

struct StepTiming {
    double wall = 0.0;  // seconds
    double cpu = 0.0;   // processor seconds of the process
};

// Steps a freshly configured Solver `steps` times with `workers` workers; NaN times for a round
// skipped for a profiler (see skipped_for_profile).
template <class Solver>
StepTiming time_steps(std::uint64_t steps, std::size_t workers) {
    if (skipped_for_profile(workers)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return StepTiming{nan, nan};
    }
    core::ScopedWorkerCount count(workers);
    Solver s;
    if (!s.load_config(oxide_config(steps))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    // Each step is told how many came before it, as the run loop tells it: a solver may do more on
    // some steps of a run (oxidation checks every 100th against two half steps), and a count that
    // stays at 0 would make every step such a step.
    std::uint64_t done = 0;
    auto step = [&] {
        if (!s.step()) {
            std::fprintf(stderr, "step failed\n");
            std::exit(1);
        }
        s.set_current_step(++done);
    };
    warm_up(step);  // pages touched, pool and cores awake
    const double c0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; k < steps; ++k) step();
    StepTiming t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = process_cpu_seconds() - c0;
    return t;
}

template <class Solver>
int run_oxide_bench(const char* solver, int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const std::uint64_t steps = full ? 200 : 40;
    const int rounds = full ? 5 : 3;
    const std::size_t all = core::worker_count();
    std::vector<double> wall1, wallN, cpu1, cpuN;
    for (int r = 0; r < rounds; ++r) {
        const StepTiming one = time_steps<Solver>(steps, 1);
        const StepTiming many = time_steps<Solver>(steps, all);
        wall1.push_back(one.wall);
        wallN.push_back(many.wall);
        cpu1.push_back(one.cpu);
        cpuN.push_back(many.cpu);
    }
    const double cells = static_cast<double>(kOxideSide * kOxideSide);
    const double n = static_cast<double>(steps);
    const double c1 = median(cpu1) / n, cN = median(cpuN) / n;
    std::printf("%s %llu x %llu, %llu steps x %d rounds: processor time per step %.2f ms with 1 worker, %.2f ms with %zu "
                "(ratio %.2f)\n",
                solver, static_cast<unsigned long long>(kOxideSide), static_cast<unsigned long long>(kOxideSide),
                static_cast<unsigned long long>(steps), rounds, c1 * 1e3, cN * 1e3, all, cN / c1);
    const std::string size = std::to_string(kOxideSide) + "x" + std::to_string(kOxideSide);
    report(solver, size, cells, cells * n / median(wall1), cells * n / median(wallN), all);
    return 0;
}

}  // namespace tessalume::bench
