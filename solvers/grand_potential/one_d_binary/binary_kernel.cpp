/*
 * Advances the binary model's eta and mu by one explicit step and derives a concentration from eta
 * and mu. The step fills the scratch's two grand potentials from the start values of mu. The
 * shared eta update then uses them. Finally mu is updated from its Laplacian and from eta's rate,
 * and the periodic end points are copied.
 */
#include "solvers/grand_potential/one_d_binary/binary_kernel.hpp"

#include "solvers/grand_potential/common/one_d/profiles.hpp"

namespace tessalume::gp_one_d_binary {

OneDBinaryScratch OneDBinaryScratch::zeros(std::size_t n) {
    OneDBinaryScratch s;
    for (std::vector<double>* v : {&s.bulk_force, &s.lap_eta, &s.eta_rate, &s.mu_rate, &s.omega_alpha, &s.omega_beta}) {
        v->assign(n, 0.0);
    }
    return s;
}

void binary_step(const OneDBinaryParams& p, std::vector<double>& eta, std::vector<double>& mu, OneDBinaryScratch& s) {
    const std::size_t n = eta.size();
    const double dt = p.time.dt;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dx2 = dx * dx;
    const double m_eff = (p.interface_energy * 6.0) / p.interface_width;
    const double g = p.eps * (p.va * p.va);
    const double va = p.va;
    const double ca = p.c_alpha;
    const double cb = p.c_beta;

    for (std::size_t i = 0; i < n; ++i) {
        const double u = mu[i];
        // Both grand potentials share this -mu²/(2g) term, so only -(c_alpha - c_beta) mu / va
        // drives eta. With c_alpha 0.3, c_beta 0.5, va 1 and mu -0.1, that gap is -0.02.
        const double quad = -0.5 * (u * u) / g;
        s.omega_alpha[i] = quad - ca * (u / va);
        s.omega_beta[i] = quad - cb * (u / va);
    }
    gp_one_d::advance_eta(p, eta, s, m_eff, dt, dx2);

    for (std::size_t i = 0; i < n; ++i) {
        const double u = mu[i];
        // Algebraically this is c_alpha - c_beta; with 0.3 and 0.5 it is -0.2.
        const double jump = (u / g + ca) - (u / g + cb);
        // mu's Laplacian reads mu before the loop below writes it, and eta_rate comes from
        // advance_eta, so every point's rate uses start-of-step values.
        s.mu_rate[i] = (p.d * gp_one_d::periodic_laplacian_rl(mu, i, dx2) - jump * s.eta_rate[i]) / p.chi;
    }
    for (std::size_t i = 0; i < n; ++i) mu[i] = mu[i] + dt * s.mu_rate[i];

    gp_one_d::copy_ends(eta);
    gp_one_d::copy_ends(mu);
}

double binary_concentration(double eta, double mu, double g, double c_alpha, double c_beta) {
    const double h = gp_one_d::interpolation_h(eta);
    return h * (mu / g + c_alpha) + (1.0 - h) * (mu / g + c_beta);
}

}  // namespace tessalume::gp_one_d_binary
