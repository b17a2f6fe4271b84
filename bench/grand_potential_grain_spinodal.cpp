// grand_potential_grain_spinodal throughput: million cell updates per second (cells x steps / s) of the
// time step on 512 x 512 cells with 13 grains, on 48 x 48 cells with 1024 grains (most of them far from
// any given cell), and on the example's 96 x 96 cells with 12 grains, on one worker and on all workers;
// the median of three interleaved timings of each, also as milliseconds per step.
//
//   bench_grand_potential_grain_spinodal [steps] [wide|grains|example]   (default 10 steps per timing, all cases)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"

using namespace tessalume;

namespace {

struct Case {
    std::string_view name;
    std::uint64_t side, grains;
};

constexpr Case kCases[] = {{"wide", 512, 13}, {"grains", 48, 1024}, {"example", 96, 12}};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const std::string_view only = argc > 2 ? argv[2] : "";
    if (!only.empty() && only != "wide" && only != "grains" && only != "example") {
        std::fprintf(stderr, "unknown case '%s' (wide, grains or example)\n", argv[2]);
        return 2;
    }
    for (const Case& c : kCases) {
        if (!only.empty() && only != c.name) continue;
        grain_spinodal::GrainSpinodalSolver solver;
        // Unit spacing, at which dt = 0.01 stays stable for the whole benchmark.
        ConfigValue::Object cfg = bench::square_grid(c.side, bench::Spacing::Lx, 0.01, 1);
        cfg["n_grains"] = ConfigValue::unsigned_int(c.grains);
        if (!solver.load_config(cfg)) std::exit(1);
        auto step = [&] {
            if (!solver.step()) std::exit(1);
        };
        auto run = [&] {
            for (std::uint64_t k = 0; k < steps; ++k) step();
        };
        const double cells = static_cast<double>(c.side * c.side);
        const bench::MedianRates rates = bench::median_rates(3, [&](std::size_t workers) {
            return cells * static_cast<double>(steps) / bench::seconds_with(workers, step, run);
        });
        // A state that blew up would time arithmetic on NaN, not the model.
        const grain_spinodal::GrainSpinodalState& st = *solver.state();
        bool finite = !core::first_non_finite(st.eta_spinodal) && !core::first_non_finite(st.mu);
        for (const auto& eta : st.etas) finite = finite && !core::first_non_finite(eta);
        if (!finite) {
            std::fprintf(stderr, "the benchmark state is no longer finite\n");
            return 1;
        }
        const std::string size = std::to_string(c.side) + "^2 x" + std::to_string(c.grains);
        bench::report("grand_potential_grain_spinodal", size, cells, rates.one, rates.all, core::worker_count());
        // The rates of a small grid round to nothing in millions; the time of a step shows them.
        std::printf("%s: %.3f ms per step on one worker, %.3f ms on all workers\n", size.c_str(),
                    1e3 * cells / rates.one, 1e3 * cells / rates.all);
    }
    return 0;
}
