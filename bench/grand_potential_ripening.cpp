// grand_potential_ripening throughput: cell updates per second of the time step (both Allen-Cahn
// equations, the chemical potential and the concentration), IdealSolution model with 200 precipitates
// on a 512 x 512 grid, one worker against all workers.

#include "bench/grand_potential_two_phase_bench.hpp"
#include "solvers/grand_potential/ripening/ripening.hpp"

using namespace tessalume;

int main() {
    constexpr std::uint64_t n = 512;
    const ConfigValue config = bench::square_grid_config(n, 0.01,
                                                         {{"particles_n", ConfigValue::unsigned_int(200)},
                                                          {"particles_r_min", ConfigValue::real(4.0)},
                                                          {"particles_r_max", ConfigValue::real(8.0)},
                                                          {"particles_seed", ConfigValue::unsigned_int(7)},
                                                          {"mu_initial", ConfigValue::real(0.02)}});
    bench::run_case<gp_ripening::RipeningSolver>("grand_potential_ripening", "512x512", config, n * n, 20);
    return 0;
}
