// grain_growth throughput: grid cells advanced per second (cells x steps / s, each cell carrying all its
// order parameters) of a whole run, with one worker and with all workers; medians of interleaved
// repetitions.
//
//   bench_grain_growth            two cases:
//     512^2 x12                   isotropic boundaries, 12 grains on 12 order parameters, no snapshot files
//     96^2 x16 example            examples/grain_growth.toml's model over 400 steps: 16 grains with
//                                 misorientation-dependent boundaries (the local gradient coefficient at
//                                 every boundary point of every step), statistics every 100 steps and a
//                                 snapshot of grain ids and kappa_local every 100 steps

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "solvers/grain_growth/grain_growth.hpp"

using namespace tessalume;

namespace {

struct NullReporter : ProgressReporter {
    void emit(const ProgressEvent&) const override {}
};

ConfigValue isotropic_config(std::uint64_t n, std::uint64_t grains, std::uint64_t steps) {
    ConfigValue::Object o = bench::square_grid(n, bench::Spacing::Dx, 0.05, steps);
    o.insert({{"num_order_params", ConfigValue::unsigned_int(grains)},
              {"num_grains", ConfigValue::unsigned_int(grains)},
              {"output_interval", ConfigValue::unsigned_int(0)},
              {"progress_interval", ConfigValue::unsigned_int(10)}});
    return o;
}

// The example's keys, its snapshots written below `dir`.
ConfigValue example_config(std::uint64_t steps, const std::string& dir) {
    ConfigValue::Object o = bench::square_grid(96, bench::Spacing::Dx, 0.1, steps);
    ConfigValue::Object aniso{{"enabled", ConfigValue::boolean(true)},
                              {"sigma_h", ConfigValue::real(0.6)},
                              {"dtheta_h_deg", ConfigValue::real(30.0)}};
    o.insert({{"num_order_params", ConfigValue::unsigned_int(16)},
              {"num_grains", ConfigValue::unsigned_int(16)},
              {"seed", ConfigValue::unsigned_int(7)},
              {"kappa", ConfigValue::real(1.0)},
              {"omega", ConfigValue::real(0.5)},
              {"output_directory", ConfigValue(dir)},
              {"output_format", ConfigValue("vtk")},
              {"output_interval", ConfigValue::unsigned_int(100)},
              {"progress_interval", ConfigValue::unsigned_int(100)},
              {"anisotropy", ConfigValue(std::move(aniso))}});
    return o;
}

// Seconds of one whole run of `config` with `workers` workers.
double run_seconds(const ConfigValue& config, std::size_t workers) {
    grain_growth::GrainGrowthSolver solver;
    if (!solver.load_config(config)) {
        std::fprintf(stderr, "configuration failed\n");
        std::exit(1);
    }
    // The order parameters are built at their first use: here, so that the timed run holds the steps only.
    static_cast<void>(solver.eta_fields());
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
    {
        const std::uint64_t n = 512, grains = 12, steps = 40;
        const double cells = static_cast<double>(n * n);
        const ConfigValue config = isotropic_config(n, grains, steps);
        bench::report_median_rates("grain_growth", "512^2 x12", cells, 5, [&](std::size_t workers) {
            return cells * static_cast<double>(steps) / run_seconds(config, workers);
        });
    }
    {
        const std::uint64_t steps = 400;
        const double cells = 96.0 * 96.0;
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessalume_bench_grain_growth";
        const ConfigValue config = example_config(steps, dir.string());
        bench::report_median_rates("grain_growth", "96^2 x16 example", cells, 5, [&](std::size_t workers) {
            std::filesystem::remove_all(dir);
            return cells * static_cast<double>(steps) / run_seconds(config, workers);
        });
        std::filesystem::remove_all(dir);
    }
    return 0;
}
