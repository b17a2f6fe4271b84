// grand_potential_spinodal throughput at 512 x 512: million cell updates per second of the time step
// with one worker and with all workers (one RESULT line, see bench_support.hpp).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/gp_phase_bench.hpp"
#include "solvers/grand_potential/spinodal/spinodal_solver.hpp"

using namespace tessalume;

int main() {
    constexpr std::uint64_t n = 512;
    // Each round of run_case calls make, so every timed round starts from a newly loaded solver,
    // not from the state an earlier round left.
    auto make = [] {
        using Obj = ConfigValue::Object;
        auto s = std::make_unique<spinodal::SpinodalSolver>(1);
        // Lx equal to nx gives unit cell spacing; num_steps is 1 because run_case drives step()
        // itself.
        const ConfigValue config = Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(n)},
                                                    {"ny", ConfigValue::unsigned_int(n)},
                                                    {"Lx", ConfigValue::real(static_cast<double>(n))}}},
                                       {"Ly", ConfigValue::real(static_cast<double>(n))},
                                       {"time", Obj{{"dt", ConfigValue::real(0.05)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
                                       {"noise_factor", ConfigValue::real(0.5)}};
        if (!s->load_config(config)) {
            std::fprintf(stderr, "configuration failed\n");
            std::exit(1);
        }
        return s;
    };
    // 512 x 512 = 262,144 cells per step. Each of the 5 rounds runs 30 untimed warm-up steps, then
    // 300 timed steps, with one worker and with all workers taken in turn.
    bench::run_case("grand_potential_spinodal", "512x512", static_cast<double>(n * n), 300, 5, make,
                    [](const spinodal::SpinodalSolver& s) { (void)s.step(); });
    return 0;
}
