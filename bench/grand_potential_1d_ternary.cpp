// grand_potential_1d_ternary: the peak memory of a run writing 2,000,000-point profiles (eta, mu_A, mu_B
// and eight scratch arrays held), then cell updates per second of the step on 65,536 points.
#include "bench/one_d_support.hpp"
#include "solvers/grand_potential/one_d_ternary/one_d_ternary_solver.hpp"

// Its coupled growth and diffusion hold dt below 0.006213 on this grid (the load refuses 0.01).
int main() {
    using tessalume::gp_one_d_ternary::OneDTernarySolver;
    tessalume::bench::report_profile_memory<OneDTernarySolver>("grand_potential_1d_ternary", 2000000, 11, 0.005);
    tessalume::bench::report_step_rate<OneDTernarySolver>("grand_potential_1d_ternary", 65536, 300, 0.005);
    return 0;
}
