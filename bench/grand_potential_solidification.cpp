// grand_potential_solidification throughput: cell updates per second of the time step (anisotropy,
// both Allen-Cahn equations, the chemical potential and the concentration), IdealSolution model on a
// 512 x 512 grid around a growing nucleus, one worker against all workers.

#include "bench/grand_potential_two_phase_bench.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"

using namespace tessalume;

int main() {
    constexpr std::uint64_t n = 512;
    const ConfigValue config = bench::square_grid_config(n, 0.05,
                                                         {{"energy_model", ConfigValue("IdealSolution")},
                                                          {"mu_initial", ConfigValue::real(-1.0)},
                                                          {"nucleus_radius", ConfigValue::real(double(n) / 8)}});
    bench::run_case<gp_solidification::SolidificationSolver>("grand_potential_solidification", "512x512", config,
                                                              n * n, 20);
    return 0;
}
