// grand_potential_grain_ch throughput: cell updates per second (cells x steps / s) of the time step on
// 256 x 256 cells with 12 grains, Standard and Guo2023 with noise, on one thread and on all threads.
//
//   bench_grand_potential_grain_ch [steps]     (default 50 steps per case)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/parallel.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"

using namespace tessalume;

namespace {

double cell_updates_per_second(bool guo, std::uint64_t steps, int threads) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    using Obj = ConfigValue::Object;
    grain_ch::GrainChSolver solver;
    Obj cfg{{"grid", Obj{{"nx", ConfigValue::unsigned_int(256)}, {"ny", ConfigValue::unsigned_int(256)}}},
            {"time", Obj{{"dt", ConfigValue::real(0.001)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
            {"n_grains", ConfigValue::unsigned_int(12)}};
    if (!solver.load_config(cfg)) std::exit(1);
    if (guo) {
        solver.params_for_testing()->model = grain_ch::GrainChModel::Guo2023;
        solver.params_for_testing()->noise_type = "guo";
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t s = 1; s <= steps; ++s) {
        if (!solver.step(s)) std::exit(1);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 256.0 * 256.0 * static_cast<double>(steps) / secs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50;
    const int all = static_cast<int>(tessalume::core::worker_count());
    for (bool guo : {false, true}) {
        for (int threads : {1, all}) {
            std::printf("%-9s threads=%-3d %.3e cell updates/s\n", guo ? "Guo2023" : "Standard", threads,
                        cell_updates_per_second(guo, steps, threads));
        }
    }
    return 0;
}
