// Solidification step throughput: grid points advanced per second by the time step (anisotropy,
// two Allen-Cahn equations, the chemical potential and the concentration), for both energy models, on
// one thread and on all threads.
//
//   bench_grand_potential_solidification

#include <chrono>
#include <cstdio>

#include "core/parallel.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"

using namespace tessalume;
using namespace tessalume::gp_solidification;

namespace {

double points_per_second(std::uint64_t n, const char* model, int threads, int steps) {
    using Obj = ConfigValue::Object;
    const ConfigValue cfg = Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(n)}, {"ny", ConfigValue::unsigned_int(n)},
                                             {"Lx", ConfigValue::real(double(n))}}},
                                {"time", Obj{{"dt", ConfigValue::real(0.05)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
                                {"energy_model", ConfigValue(model)},
                                {"mu_initial", ConfigValue::real(-1.0)},
                                {"nucleus_radius", ConfigValue::real(double(n) / 8)}};
    SolidificationSolver solver;
    if (!solver.load_config(cfg)) return 0.0;
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    (void)solver.step(BoundaryKind::Periodic);
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < steps; ++k) (void)solver.step(BoundaryKind::Periodic);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(n) * double(n) * steps / s;
}

}  // namespace

int main() {
    const int all = static_cast<int>(tessalume::core::worker_count());
    std::printf("%-14s %6s %10s %16s\n", "model", "grid", "threads", "points/s");
    for (const char* model : {"IdealSolution", "Parabolic"}) {
        for (std::uint64_t n : {128u, 512u}) {
            const int steps = n == 128 ? 400 : 40;
            for (int threads : {1, all}) {
                std::printf("%-14s %6llu %10d %16.3e\n", model, static_cast<unsigned long long>(n), threads,
                            points_per_second(n, model, threads, steps));
            }
        }
    }
    return 0;
}
