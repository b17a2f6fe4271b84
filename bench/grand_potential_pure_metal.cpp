// grand_potential_pure_metal time-step throughput at 512 x 512 with one worker and with all workers, and
// the processor time per step of both (see oxide_bench.hpp).

#include "bench/oxide_bench.hpp"
#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"

int main(int argc, char** argv) {
    return tessalume::bench::run_oxide_bench<tessalume::gp_pure_metal::PureMetalSolver>("grand_potential_pure_metal", argc, argv);
}
