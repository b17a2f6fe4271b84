// grand_potential_oxidation time-step throughput at 512 x 512 with one worker and with all workers, and
// the processor time per step of both (see oxide_bench.hpp).

#include "bench/oxide_bench.hpp"
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"

int main(int argc, char** argv) {
    return tessalume::bench::run_oxide_bench<tessalume::gp_oxidation::OxidationSolver>("grand_potential_oxidation", argc, argv);
}
