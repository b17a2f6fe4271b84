// grand_potential_grain_spinodal throughput: cell updates per second (cells x steps / s) of the time step
// on 256 x 256 cells with 12 grains, on one thread and on all threads.
//
//   bench_grand_potential_grain_spinodal [steps]     (default 50 steps)

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/parallel.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"

using namespace tessalume;

namespace {

double cell_updates_per_second(std::uint64_t steps, int threads) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    using Obj = ConfigValue::Object;
    grain_spinodal::GrainSpinodalSolver solver;
    Obj cfg{{"grid", Obj{{"nx", ConfigValue::unsigned_int(256)}, {"ny", ConfigValue::unsigned_int(256)}}},
            {"time", Obj{{"dt", ConfigValue::real(0.01)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
            {"n_grains", ConfigValue::unsigned_int(12)}};
    if (!solver.load_config(cfg)) std::exit(1);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t s = 0; s < steps; ++s) {
        if (!solver.step()) std::exit(1);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 256.0 * 256.0 * static_cast<double>(steps) / secs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
    for (int threads : {1, static_cast<int>(tessalume::core::worker_count())}) {
        std::printf("threads=%-3d %.3e cell updates/s\n", threads, cell_updates_per_second(steps, threads));
    }
    return 0;
}
