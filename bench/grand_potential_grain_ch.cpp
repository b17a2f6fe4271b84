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
    using Obj = ConfigValue::Object;
    grain_ch::GrainChSolver solver;
    // Lx = nx: unit spacing, at which dt = 0.001 lies well inside the stability limit of the composition's
    // step (the default Lx of 100 would make the spacing 0.2 and that limit 4.5e-5).
    Obj cfg{{"grid", Obj{{"nx", ConfigValue::unsigned_int(kSide)},
                         {"ny", ConfigValue::unsigned_int(kSide)},
                         {"Lx", ConfigValue::real(static_cast<double>(kSide))}}},
            {"time", Obj{{"dt", ConfigValue::real(0.001)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
            {"n_grains", ConfigValue::unsigned_int(12)}};
    if (!solver.load_config(cfg)) std::exit(1);
    if (guo) {
        solver.params_for_testing()->model = grain_ch::GrainChModel::Guo2023;
        solver.params_for_testing()->noise_type = "guo";
    }
    return solver;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const std::size_t all = core::worker_count();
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
        std::vector<double> one, many;
        for (int rep = 0; rep < 3; ++rep) {
            one.push_back(cells * static_cast<double>(steps) / bench::seconds_with(1, step, run));
            many.push_back(cells * static_cast<double>(steps) / bench::seconds_with(all, step, run));
        }
        bench::report(std::string("grand_potential_grain_ch") + (guo ? " (Guo2023)" : ""), "512^2 x12", cells,
                      median(one), median(many), all);
    }
    return 0;
}
