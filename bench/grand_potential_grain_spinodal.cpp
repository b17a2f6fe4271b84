// grand_potential_grain_spinodal throughput: million cell updates per second (cells x steps / s) of the
// time step on 512 x 512 cells with 13 grains, on one worker and on all workers; the median of three
// interleaved timings of each.
//
//   bench_grand_potential_grain_spinodal [steps]     (default 10 steps per timing)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"

using namespace tessalume;

namespace {

constexpr std::uint64_t kSide = 512;

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    grain_spinodal::GrainSpinodalSolver solver;
    // Unit spacing, at which dt = 0.01 stays stable for the whole benchmark.
    ConfigValue::Object cfg = bench::square_grid(kSide, bench::Spacing::Lx, 0.01, 1);
    cfg["n_grains"] = ConfigValue::unsigned_int(13);
    if (!solver.load_config(cfg)) std::exit(1);
    auto step = [&] {
        if (!solver.step()) std::exit(1);
    };
    auto run = [&] {
        for (std::uint64_t k = 0; k < steps; ++k) step();
    };
    const double cells = static_cast<double>(kSide * kSide);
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
    bench::report("grand_potential_grain_spinodal", "512^2 x13", cells, rates.one, rates.all, core::worker_count());
    return 0;
}
