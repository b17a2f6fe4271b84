// What the two 1-D grand-potential benchmarks share: the stepping rate of a solver with one worker and
// with all of them, and the peak memory of a run that writes large profile files, measured against the
// arrays the solver holds.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.hpp"
#include "core/parallel.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::bench {

using Obj = ConfigValue::Object;

// A 1-D entry: nx points with spacing 0.5, a single interface, a step of dt, `steps` steps, plus `extra`.
inline ConfigValue one_d_config(std::uint64_t nx, std::uint64_t steps, double dt, Obj extra = {}) {
    Obj o{{"grid", Obj{{"nx", ConfigValue::unsigned_int(nx)}, {"Lx", ConfigValue::real(0.5 * static_cast<double>(nx))}}},
          {"time", Obj{{"dt", ConfigValue::real(dt)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
          {"init_type", ConfigValue("single_interface")}};
    for (auto& [k, v] : extra) o[k] = v;
    return o;
}

// The largest resident set of the process so far, in bytes.
inline double peak_resident_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

// Runs first in the program, while the peak resident set is still that of an empty process: loads a
// solver of `nx` points (holding `arrays` arrays of nx doubles), then runs it for one step writing a
// profile and a statistics row at every step, and prints the growth of the peak after the load and
// after the run, in array sizes (nx doubles).
template <class Solver>
void report_profile_memory(const std::string& solver_name, std::uint64_t nx, int arrays, double dt) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_" + solver_name);
    std::filesystem::remove_all(dir);
    const double array_bytes = 8.0 * static_cast<double>(nx);
    const double before = peak_resident_bytes();
    Solver solver;
    if (auto r = solver.load_config(one_d_config(nx, 1, dt, {{"output_directory", ConfigValue(dir.string())},
                                                          {"output_interval", ConfigValue::unsigned_int(1)},
                                                          {"stats_interval", ConfigValue::unsigned_int(1)}}));
        !r) {
        std::fprintf(stderr, "configuration failed: %s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    const double loaded = peak_resident_bytes();
    if (!solver.run()) {
        std::fprintf(stderr, "run failed\n");
        std::exit(1);
    }
    const double ran = peak_resident_bytes();
    std::filesystem::remove_all(dir);
    std::printf("PEAK %s | %llu points | %d arrays held | after load %.1f | during the profile writes %.1f array sizes "
                "(%.0f MB)\n",
                solver_name.c_str(), static_cast<unsigned long long>(nx), arrays, (loaded - before) / array_bytes,
                (ran - before) / array_bytes, (ran - before) / 1e6);
    std::fflush(stdout);
}

// Steps a solver of `nx` points `steps` times, counting them as a run does (the 1-D watches key on the
// step), with one worker and with all of them, and prints the
// RESULT line (the 1-D step runs on the calling thread: the two rates should match).
template <class Solver>
void report_step_rate(const std::string& solver_name, std::uint64_t nx, std::uint64_t steps, double dt) {
    auto rate = [&](std::size_t workers) {
        Solver solver;
        if (auto r = solver.load_config(one_d_config(nx, steps, dt)); !r) {
            std::fprintf(stderr, "configuration failed: %s\n", r.error().to_string().c_str());
            std::exit(1);
        }
        const double s = seconds_with(workers, [&] {
            for (std::uint64_t k = 0; k < steps; ++k) {
                (void)solver.step();
                solver.set_current_step(k + 1);
            }
        });
        return static_cast<double>(nx * steps) / s;
    };
    const std::size_t all = core::worker_count();
    const double one = rate(1);
    const double many = rate(all);
    report(solver_name, std::to_string(nx), static_cast<double>(nx), one, many, all);
}

}  // namespace tessalume::bench
