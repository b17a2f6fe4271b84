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
    using Obj = ConfigValue::Object;
    return Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(n)},
                            {"ny", ConfigValue::unsigned_int(n)},
                            {"nz", ConfigValue::unsigned_int(1)},
                            {"dx", ConfigValue::real(1.0)}}},
               {"time", Obj{{"dt", ConfigValue::real(0.05)}, {"num_steps", ConfigValue::unsigned_int(steps)}}},
               {"num_order_params", ConfigValue::unsigned_int(grains)},
               {"num_grains", ConfigValue::unsigned_int(grains)},
               {"output_interval", ConfigValue::unsigned_int(0)},
               {"progress_interval", ConfigValue::unsigned_int(10)}};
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::size_t all = core::worker_count();
    const std::uint64_t n = 512, grains = 12, steps = 40;
    const int repetitions = 5;
    std::vector<double> one, many;
    for (int r = 0; r < repetitions; ++r) {
        one.push_back(run_seconds(n, grains, steps, 1));
        many.push_back(run_seconds(n, grains, steps, all));
    }
    const double cells = static_cast<double>(n * n);
    bench::report("grain_growth", "512^2 x12", cells, cells * steps / median(one), cells * steps / median(many), all);
    return 0;
}
