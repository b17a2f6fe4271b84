/*
 * Advances the ternary model by one explicit step and gives a species' concentration from eta and
 * its chemical potential. ternary_step first takes both phases' grand potentials from mu_A and
 * mu_B and passes eta's update to gp_one_d::advance_eta. It then fills h_new from the new eta and
 * updates each species with update_species, using scratch buffers that OneDTernaryScratch::zeros
 * sized to the fields' n.
 */
#include "solvers/grand_potential/one_d_ternary/ternary_kernel.hpp"

#include "solvers/grand_potential/common/one_d/profiles.hpp"

namespace tessalume::gp_one_d_ternary {

// Each of the eight buffers gets n zeros, so the step can index any of them over 0..n-1 without
// resizing.
OneDTernaryScratch OneDTernaryScratch::zeros(std::size_t n) {
    OneDTernaryScratch s;
    for (std::vector<double>* v : {&s.bulk_force, &s.lap_eta, &s.eta_rate, &s.mu_a_rate, &s.mu_b_rate, &s.omega_alpha,
                                   &s.omega_beta, &s.h_new}) {
        v->assign(n, 0.0);
    }
    return s;
}

namespace {

// One species' chemical potential: mu += dt (D lap(mu) - (c_alpha(mu) - c_beta(mu)) eta_rate) / chi,
// with chi = h / (va^2 k_alpha) + (1 - h) / (va^2 k_beta) of the updated eta.
void update_species(std::vector<double>& mu, std::vector<double>& rate, const std::vector<double>& eta_rate,
                    const std::vector<double>& h_new, double dt, double dx2, double diffusivity, double va,
                    double k_alpha, double c_alpha, double k_beta, double c_beta) {
    const std::size_t n = mu.size();
    const double va2 = va * va;
    // Every rate is taken before any mu changes, so each Laplacian reads start-of-step neighbours;
    // writing mu inside this loop would mix old and new values. With va = 1 and k_alpha = k_beta =
    // 10, chi = 0.1 for any h, so the rate is ten times the bracket.
    for (std::size_t i = 0; i < n; ++i) {
        const double u = mu[i];
        const double h = h_new[i];
        const double chi = h / (va2 * k_alpha) + (1.0 - h) / (va2 * k_beta);
        const double jump = (u / (va * k_alpha) + c_alpha) - (u / (va * k_beta) + c_beta);
        rate[i] = (diffusivity * gp_one_d::periodic_laplacian_rl(mu, i, dx2) - jump * eta_rate[i]) / chi;
    }
    for (std::size_t i = 0; i < n; ++i) mu[i] = mu[i] + dt * rate[i];
}

}  // namespace

void ternary_step(const OneDTernaryParams& p, std::vector<double>& eta, std::vector<double>& mu_a,
                  std::vector<double>& mu_b, OneDTernaryScratch& s) {
    const std::size_t n = eta.size();
    const double dt = p.time.dt;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dx2 = dx * dx;
    // For example interface_energy 1 and interface_width 2 give m_eff = 3.
    const double m_eff = (p.interface_energy * 6.0) / p.interface_width;
    const double va = p.va;
    const double va2 = va * va;

    for (std::size_t i = 0; i < n; ++i) {
        const double a = mu_a[i];
        const double b = mu_b[i];
        s.omega_alpha[i] = ((-0.5 * (a * a) / (va2 * p.k_a_alpha) - 0.5 * (b * b) / (va2 * p.k_b_alpha)) -
                            p.c_a_alpha * (a / va)) -
                           p.c_b_alpha * (b / va);
        s.omega_beta[i] = ((-0.5 * (a * a) / (va2 * p.k_a_beta) - 0.5 * (b * b) / (va2 * p.k_b_beta)) -
                           p.c_a_beta * (a / va)) -
                          p.c_b_beta * (b / va);
    }
    gp_one_d::advance_eta(p, eta, s, m_eff, dt, dx2);

    // chi must use the new eta, so h_new is filled after eta advances and before either species
    // moves; mu_A and mu_B never read each other, so their order is free.
    for (std::size_t i = 0; i < n; ++i) s.h_new[i] = gp_one_d::interpolation_h(eta[i]);
    update_species(mu_a, s.mu_a_rate, s.eta_rate, s.h_new, dt, dx2, p.d_a, va, p.k_a_alpha, p.c_a_alpha, p.k_a_beta,
                   p.c_a_beta);
    update_species(mu_b, s.mu_b_rate, s.eta_rate, s.h_new, dt, dx2, p.d_b, va, p.k_b_alpha, p.c_b_alpha, p.k_b_beta,
                   p.c_b_beta);

    gp_one_d::copy_ends(eta);
    gp_one_d::copy_ends(mu_a);
    gp_one_d::copy_ends(mu_b);
}

double species_concentration(double eta, double mu, double va, double k_alpha, double c_alpha, double k_beta,
                             double c_beta) {
    // At mu = 0 this is h c_alpha + (1 - h) c_beta: with h = 0.5 and species A's defaults (0.3,
    // 0.5) it gives 0.4.
    const double h = gp_one_d::interpolation_h(eta);
    return h * (mu / (k_alpha * va) + c_alpha) + (1.0 - h) * (mu / (k_beta * va) + c_beta);
}

}  // namespace tessalume::gp_one_d_ternary
