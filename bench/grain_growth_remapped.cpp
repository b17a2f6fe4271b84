// Grain growth with remapping: throughput of the time step (cell updates per second: cells x fields x
// steps / s) and the time of one remapping pass, on one thread and on all threads.
//
//   bench_grain_growth_remapped

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/parallel.hpp"
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"

using namespace tessalume;

namespace {

struct Case {
    const char* name;
    std::uint64_t nx, ny, nz, grains, fields, steps;
};

ConfigValue config_for(const Case& c) {
    using Obj = ConfigValue::Object;
    return Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(c.nx)},
                            {"ny", ConfigValue::unsigned_int(c.ny)},
                            {"nz", ConfigValue::unsigned_int(c.nz)},
                            {"dx", ConfigValue::real(1.0)}}},
               {"time", Obj{{"dt", ConfigValue::real(0.05)}, {"num_steps", ConfigValue::unsigned_int(c.steps)}}},
               {"max_num_grains", ConfigValue::unsigned_int(c.grains)},
               {"max_num_eta", ConfigValue::unsigned_int(c.fields)}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_case(const Case& c, int threads) {
    tessalume::core::set_worker_count(static_cast<std::size_t>(threads));
    grain_growth_remapped::GrainGrowthRemappedSolver solver;
    std::fflush(stderr);
    if (!solver.load_config(config_for(c))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t s = 0; s < c.steps; ++s) {
        if (!solver.step()) std::exit(1);
    }
    const double step_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    if (!solver.remap(c.steps)) std::exit(1);
    const double remap_s = seconds_since(t0);
    const double updates = static_cast<double>(c.nx * c.ny * c.nz * c.fields * c.steps);
    std::printf("%-28s threads %2d: %8.2f M cell updates/s, remapping pass %8.2f ms\n", c.name, threads,
                updates / step_s / 1e6, remap_s * 1e3);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const Case cases[] = {
        {"2-D 256x256, 20 fields", 256, 256, 1, 120, 20, 40},
        {"3-D 64x64x64, 16 fields", 64, 64, 64, 16, 16, 10},
    };
    const int all = static_cast<int>(tessalume::core::worker_count());
    for (const Case& c : cases) {
        run_case(c, 1);
        if (all > 1) run_case(c, all);
    }
    return 0;
}
