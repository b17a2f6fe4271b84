// grand_potential_twophase throughput: cell updates per second (cells x steps / s) of the time step,
// on one thread and on all threads, for a small grid (stepped on the calling thread) and a large one
// (passes shared among the workers).

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/parallel.hpp"
#include "solvers/grand_potential/two_phase/two_phase_solver.hpp"

using namespace tessalume;

namespace {

double cell_updates_per_second(std::uint64_t n, std::uint64_t steps, int threads) {
    using Obj = ConfigValue::Object;
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    two_phase::TwoPhaseSolver solver;
    const ConfigValue config = Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(n)},
                                                {"ny", ConfigValue::unsigned_int(n)},
                                                {"nz", ConfigValue::unsigned_int(n)},
                                                {"dx", ConfigValue::real(0.5)}}},
                                   {"time", Obj{{"dt", ConfigValue::real(0.01)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
                                   {"D1", ConfigValue::real(0.2)}};
    if (!solver.load_config(config)) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t s = 0; s < steps; ++s) (void)solver.step();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(n * n * n * steps) / sec;
}

}  // namespace

int main() {
    const int all = static_cast<int>(tessalume::core::worker_count());
    std::printf("grand_potential_twophase: cell updates per second of the step\n");
    const std::uint64_t cases[][2] = {{32, 200}, {128, 10}};
    for (const auto& c : cases) {
        const double one = cell_updates_per_second(c[0], c[1], 1);
        const double many = cell_updates_per_second(c[0], c[1], all);
        std::printf("%llu^3, %llu steps\n  1 thread: %.3e   %d threads: %.3e   speed-up: %.2f\n",
                    static_cast<unsigned long long>(c[0]), static_cast<unsigned long long>(c[1]), one, all, many,
                    many / one);
        std::fflush(stdout);
    }
    tessalume::core::set_worker_count(static_cast<std::size_t>(all));
    return 0;
}
