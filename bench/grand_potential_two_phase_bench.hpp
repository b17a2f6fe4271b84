// Throughput case of the two-phase grand-potential solvers (solidification, ripening): the time step of
// a freshly configured solver timed with one worker and with all workers, in interleaved repeats, and
// the medians reported as one summary line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/config_enums.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::bench {

// The flat configuration keys of an n x n grid of spacing 1 with time step dt, plus `extra`.
inline ConfigValue square_grid_config(std::uint64_t n, double dt, ConfigValue::Object extra) {
    using Obj = ConfigValue::Object;
    extra["grid"] = Obj{{"nx", ConfigValue::unsigned_int(n)}, {"ny", ConfigValue::unsigned_int(n)},
                        {"Lx", ConfigValue::real(static_cast<double>(n))}};
    extra["time"] = Obj{{"dt", ConfigValue::real(dt)}, {"num_steps", ConfigValue::unsigned_int(1)}};
    return extra;
}

// Cell updates per second of `steps` time steps of a solver configured with `config` (untimed steps
// first, see warm_up), with `workers` workers.
template <class Solver>
double step_rate(const ConfigValue& config, std::size_t cells, int steps, std::size_t workers) {
    if (skipped_for_profile(workers)) return std::numeric_limits<double>::quiet_NaN();
    Solver solver;
    if (!solver.load_config(config)) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    const core::BoundaryKind boundary = solver.params()->boundary;
    core::ScopedWorkerCount count(workers);
    warm_up([&] { (void)solver.step(boundary); });
    const double s = seconds_with(workers, [&] {
        for (int k = 0; k < steps; ++k) (void)solver.step(boundary);
    });
    return static_cast<double>(cells) * steps / s;
}

// Runs the case `repeats` times with one worker and with all workers, alternating, and reports the
// median rates.
template <class Solver>
void run_case(const std::string& solver_name, const std::string& size, const ConfigValue& config, std::size_t cells,
              int steps, int repeats = 5) {
    report_median_rates(solver_name, size, static_cast<double>(cells), repeats,
                        [&](std::size_t workers) { return step_rate<Solver>(config, cells, steps, workers); });
}

}  // namespace tessalume::bench
