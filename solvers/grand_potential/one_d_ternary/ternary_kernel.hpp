// The time step and the derived concentrations of the 1-D ternary grand-potential model.
#pragma once

#include <cstddef>
#include <vector>

#include "solvers/grand_potential/one_d_ternary/ternary_params.hpp"

namespace tessalume::gp_one_d_ternary {

// Per-point intermediates of the step, preallocated so that a step allocates nothing; `h_new` holds
// the interpolation function of the updated eta that the chemical-potential updates divide by.
struct OneDTernaryScratch {
    std::vector<double> bulk_force, lap_eta, eta_rate, mu_a_rate, mu_b_rate, omega_alpha, omega_beta;
    std::vector<double> h_new;
    static OneDTernaryScratch zeros(std::size_t n);
};

// One forward-Euler step of eta (clamped to [0, 1]), then mu_A, then mu_B on the periodic grid, every
// right-hand side from the values at the start of the step except the susceptibilities, which use
// the updated eta; then the end-point copies. All arrays hold nx >= 2 values.
void ternary_step(const OneDTernaryParams& p, std::vector<double>& eta, std::vector<double>& mu_a,
                  std::vector<double>& mu_b, OneDTernaryScratch& scratch);

// The phase-interpolated concentration of one species:
// h (mu / (k_alpha va) + c_alpha) + (1 - h) (mu / (k_beta va) + c_beta).
double species_concentration(double eta, double mu, double va, double k_alpha, double c_alpha, double k_beta,
                             double c_beta);

}  // namespace tessalume::gp_one_d_ternary
