// grand_potential_1d_binary: the peak memory of a run writing 2,000,000-point profiles (eta, mu and six
// scratch arrays held), then cell updates per second of the step on 65,536 points.
#include "bench/one_d_support.hpp"
#include "solvers/grand_potential/one_d_binary/one_d_binary_solver.hpp"

int main() {
    using tessalume::gp_one_d_binary::OneDBinarySolver;
    tessalume::bench::report_profile_memory<OneDBinarySolver>("grand_potential_1d_binary", 2000000, 8, 0.01);
    tessalume::bench::report_step_rate<OneDBinarySolver>("grand_potential_1d_binary", 65536, 400, 0.01);
    return 0;
}
