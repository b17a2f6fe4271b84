// grain_growth throughput: grid cells advanced per second (cells x steps / s, each cell carrying all its
// order parameters) of a whole run (run_mut without snapshot files), with one worker and with all
// workers; medians of interleaved repetitions.
//
//   bench_grain_growth            the 2-D 512 x 512 case with 12 grains on 12 order parameters

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "solvers/grain_growth/grain_growth.hpp"

using namespace tessalume;

namespace {

struct NullReporter : ProgressReporter {
    void emit(const ProgressEvent&) const override {}
};

ConfigValue config_for(std::uint64_t n, std::uint64_t grains, std::uint64_t steps) {
    ConfigValue::Object o = bench::square_grid(n, bench::Spacing::Dx, 0.05, steps);
    o.insert({{"num_order_params", ConfigValue::unsigned_int(grains)},
              {"num_grains", ConfigValue::unsigned_int(grains)},
              {"output_interval", ConfigValue::unsigned_int(0)},
              {"progress_interval", ConfigValue::unsigned_int(10)}});
    return o;
}

// Seconds of one whole run with `workers` workers.
double run_seconds(std::uint64_t n, std::uint64_t grains, std::uint64_t steps, std::size_t workers) {
    grain_growth::GrainGrowthSolver solver;
    if (!solver.load_config(config_for(n, grains, steps))) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    NullReporter reporter;
    return bench::seconds_with(workers, [&] {
        if (!solver.run_mut(reporter)) {
            std::fprintf(stderr, "run failed\n");
            std::exit(1);
        }
    });
}

}  // namespace

int main() {
    const std::uint64_t n = 512, grains = 12, steps = 40;
    const double cells = static_cast<double>(n * n);
    bench::report_median_rates("grain_growth", "512^2 x12", cells, 5, [&](std::size_t workers) {
        return cells * static_cast<double>(steps) / run_seconds(n, grains, steps, workers);
    });
    return 0;
}
