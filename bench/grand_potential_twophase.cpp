// grand_potential_twophase throughput at 96 x 96 x 96: million cell updates per second of the time step
// with one worker and with all workers (one RESULT line, see bench_support.hpp).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/gp_phase_bench.hpp"
#include "solvers/grand_potential/two_phase/two_phase_solver.hpp"

using namespace tessalume;

int main() {
    constexpr std::uint64_t n = 96;
    auto make = [] {
        using Obj = ConfigValue::Object;
        auto s = std::make_unique<two_phase::TwoPhaseSolver>();
        const ConfigValue config = Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(n)},
                                                    {"ny", ConfigValue::unsigned_int(n)},
                                                    {"nz", ConfigValue::unsigned_int(n)},
                                                    {"dx", ConfigValue::real(0.5)}}},
                                       {"time", Obj{{"dt", ConfigValue::real(0.01)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
                                       {"D1", ConfigValue::real(0.2)}};
        if (!s->load_config(config)) {
            std::fprintf(stderr, "configuration failed\n");
            std::exit(1);
        }
        return s;
    };
    bench::run_case("grand_potential_twophase", "96x96x96", static_cast<double>(n * n * n), 20, 5, make,
                    [](const two_phase::TwoPhaseSolver& s) { (void)s.step(); });
    return 0;
}
