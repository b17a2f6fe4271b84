// grand_potential_grain_ch throughput: million cell updates per second (cells x steps / s) of the time
// step on 512 x 512 cells with 12 grains, Standard and Guo2023 with noise, on one worker and on all
// workers; the median of three interleaved timings of each.
//
//   bench_grand_potential_grain_ch [steps] [standard|guo2023]     (default 10 steps per timing, both cases)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"

using namespace tessalume;

namespace {

constexpr std::uint64_t kSide = 512;

grain_ch::GrainChSolver configured(bool guo) {
    grain_ch::GrainChSolver solver;
    // Unit spacing, at which dt = 0.001 lies well inside the stability limit of the composition's step
    // (the default Lx of 100 would make the spacing 0.2 and that limit 4.5e-5).
    ConfigValue::Object cfg = bench::square_grid(kSide, bench::Spacing::Lx, 0.001, 1);
    cfg["n_grains"] = ConfigValue::unsigned_int(12);
    if (!solver.load_config(cfg)) std::exit(1);
    if (guo) {
        solver.params_for_testing()->model = grain_ch::GrainChModel::Guo2023;
        solver.params_for_testing()->noise_type = "guo";
    }
    return solver;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const double cells = static_cast<double>(kSide * kSide);
    const std::string_view only = argc > 2 ? argv[2] : "";
    if (!only.empty() && only != "standard" && only != "guo2023") {
        std::fprintf(stderr, "unknown case '%s' (standard or guo2023)\n", argv[2]);
        return 2;
    }
    for (bool guo : {false, true}) {
        if (!only.empty() && (only == "guo2023") != guo) continue;
        grain_ch::GrainChSolver solver = configured(guo);
        std::uint64_t s = 0;
        auto step = [&] {
            if (!solver.step(++s)) std::exit(1);
        };
        auto run = [&] {
            for (std::uint64_t k = 0; k < steps; ++k) step();
        };
        const std::string name = std::string("grand_potential_grain_ch") + (guo ? " (Guo2023)" : "");
        bench::report_median_rates(name, "512^2 x12", cells, 3, [&](std::size_t workers) {
            return cells * static_cast<double>(steps) / bench::seconds_with(workers, step, run);
        });
    }
    return 0;
}
