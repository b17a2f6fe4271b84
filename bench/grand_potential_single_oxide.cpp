// grand_potential_single_oxide time-step throughput at 512 x 512 with one worker and with all workers, and
// the processor time per step of both (see oxide_bench.hpp).

#include "bench/oxide_bench.hpp"
#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

int main(int argc, char** argv) {
    return tessalume::bench::run_oxide_bench<tessalume::gp_single_oxide::SingleOxideSolver>("grand_potential_single_oxide", argc, argv);
}
