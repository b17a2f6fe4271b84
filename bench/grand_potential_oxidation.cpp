// Throughput of the three oxidation solvers' time steps: cell updates per second (cells x steps / s)
// on one thread and on all threads, for a 2-D grid of 512 x 512 cells.
//
//   bench_grand_potential_oxidation            20 steps per solver
//   bench_grand_potential_oxidation --full     200 steps per solver

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/parallel.hpp"
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"
#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"
#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

using namespace tessalume;

namespace {

constexpr std::uint64_t kN = 512;

ConfigValue config(std::uint64_t steps) {
    using Obj = ConfigValue::Object;
    return Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(kN)},
                            {"ny", ConfigValue::unsigned_int(kN)},
                            {"Lx", ConfigValue::real(static_cast<double>(kN))},
                            {"Ly", ConfigValue::real(static_cast<double>(kN))}}},
               {"time", Obj{{"dt", ConfigValue::real(0.01)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
               {"w", ConfigValue::real(1.0)},
               {"kappa", ConfigValue::real(1.0)}};
}

template <class Solver>
double updates_per_second(std::uint64_t steps, int threads) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    Solver s;
    if (!s.load_config(config(steps))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; k < steps; ++k) {
        if (!s.step()) {
            std::fprintf(stderr, "step failed\n");
            std::exit(1);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(kN * kN * steps) / secs;
}

template <class Solver>
void report(const char* name, std::uint64_t steps) {
    const int all = static_cast<int>(tessalume::core::worker_count());
    const double one = updates_per_second<Solver>(steps, 1);
    const double many = updates_per_second<Solver>(steps, all);
    std::printf("%-14s %4d x %4d, %4llu steps: %8.2f Mcell-updates/s on 1 thread, %8.2f on %d threads\n", name,
                static_cast<int>(kN), static_cast<int>(kN), static_cast<unsigned long long>(steps), one / 1e6, many / 1e6,
                all);
}

}  // namespace

int main(int argc, char** argv) {
    const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
    const std::uint64_t steps = full ? 200 : 20;
    report<gp_oxidation::OxidationSolver>("oxidation", steps);
    report<gp_pure_metal::PureMetalSolver>("pure_metal", steps);
    report<gp_single_oxide::SingleOxideSolver>("single_oxide", steps);
    return 0;
}
