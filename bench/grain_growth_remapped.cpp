// grain_growth_remapped throughput: grid cells advanced per second (cells x steps / s, each cell carrying
// all its order-parameter fields) of the time step with a remapping pass every 10 steps, as a run does
// them, with one worker and with all workers; medians of interleaved repetitions. The time of one
// remapping pass is printed as well.
//
//   bench_grain_growth_remapped   the 2-D 512 x 512 case with 60 grains on 20 fields

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "solvers/grain_growth_remapped/grain_growth_remapped.hpp"

using namespace tessalume;

namespace {

constexpr std::uint64_t kRemapInterval = 10;

ConfigValue config_for(std::uint64_t n, std::uint64_t grains, std::uint64_t fields, std::uint64_t steps) {
    ConfigValue::Object o = bench::square_grid(n, bench::Spacing::Dx, 0.05, steps);
    o.insert({{"max_num_grains", ConfigValue::unsigned_int(grains)},
              {"max_num_eta", ConfigValue::unsigned_int(fields)},
              {"remapping_interval", ConfigValue::unsigned_int(kRemapInterval)}});
    return o;
}

struct Times {
    double run = 0.0, remap = 0.0;
};

// Seconds of `steps` steps with their remapping passes, and of the last remapping pass alone.
Times run_seconds(std::uint64_t n, std::uint64_t grains, std::uint64_t fields, std::uint64_t steps,
                  std::size_t workers) {
    grain_growth_remapped::GrainGrowthRemappedSolver solver;
    std::fflush(stderr);
    if (!solver.load_config(config_for(n, grains, fields, steps))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    Times t;
    t.run = bench::seconds_with(workers, [&] {
        for (std::uint64_t s = 1; s <= steps; ++s) {
            if (!solver.step()) std::exit(1);
            if (s % kRemapInterval == 0) {
                const auto r0 = std::chrono::steady_clock::now();
                if (!solver.remap(s)) std::exit(1);
                t.remap = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
            }
        }
    });
    return t;
}

}  // namespace

int main() {
    const std::size_t all = core::worker_count();
    const std::uint64_t n = 512, grains = 60, fields = 20, steps = 30;
    const int repetitions = 5;
    std::vector<double> one, many, remap_one, remap_many;
    for (int r = 0; r < repetitions; ++r) {
        const Times a = run_seconds(n, grains, fields, steps, 1);
        const Times b = run_seconds(n, grains, fields, steps, all);
        one.push_back(a.run);
        many.push_back(b.run);
        remap_one.push_back(a.remap);
        remap_many.push_back(b.remap);
    }
    std::printf("grain_growth_remapped 512^2 x20: one remapping pass %.2f ms with 1 worker, %.2f ms with %zu\n",
                bench::median(remap_one) * 1e3, bench::median(remap_many) * 1e3, all);
    const double cells = static_cast<double>(n * n);
    bench::report("grain_growth_remapped", "512^2 x20", cells, cells * steps / bench::median(one),
                  cells * steps / bench::median(many), all);
    return 0;
}
