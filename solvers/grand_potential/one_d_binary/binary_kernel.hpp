// The time step and the derived concentration of the 1-D binary grand-potential model.
#pragma once

#include <cstddef>
#include <vector>

#include "solvers/grand_potential/one_d_binary/binary_params.hpp"

namespace tessalume::gp_one_d_binary {

// Per-point intermediates of the step, preallocated so that a step allocates nothing.
struct OneDBinaryScratch {
    std::vector<double> bulk_force, lap_eta, eta_rate, mu_rate, omega_alpha, omega_beta;
    static OneDBinaryScratch zeros(std::size_t n);
};

// One forward-Euler step of eta (Allen-Cahn, clamped to [0, 1]) and mu on the periodic grid, every
// right-hand side from the values at the start of the step, then the end-point copies.
// eta, mu and the scratch arrays all hold nx >= 2 values.
void binary_step(const OneDBinaryParams& p, std::vector<double>& eta, std::vector<double>& mu,
                 OneDBinaryScratch& scratch);

// c = h (mu / g + c_alpha) + (1 - h) (mu / g + c_beta), with g = (va va) eps.
double binary_concentration(double eta, double mu, double g, double c_alpha, double c_beta);

}  // namespace tessalume::gp_one_d_binary
