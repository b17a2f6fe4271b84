// The stability limits of the two-phase model's explicit step (solidification, ripening) and the range
// its chemical potential keeps at run time.
//
// eta_a and eta_b are clamped to [0, 1] after every update, so an Allen-Cahn step beyond its limit
// never shows as a diverging value: the gradient term's limit, exact for the alternating mode (whose
// central-difference gradient vanishes, so the anisotropy leaves mobility * kappa as it is), is
// refused at load. mu diffuses with D0 in the bulk of the parent phase a under IdealSolution (the
// mobility and the susceptibility carry the same factor c_a / kT) and with D0 / (Va^2 epsilon chi)
// under Parabolic; the parent phase fills the grid around the nuclei at the start, so that limit is
// sharp. The limit of phase b, the anisotropy's largest factor and the double well are estimates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/config_enums.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::gp_two_phase {

// The largest value of (1 + sigma a)(1 - mu_param a) over the cubic anisotropy's range a in [-1, 1]:
// the largest factor it puts on mobility * kappa.
double anisotropy_gradient_factor(double sigma, double mu_param);

// The limits of a valid record `p`; `gradient_factor` is the largest factor the interface anisotropy
// puts on mobility * kappa (1 without anisotropy).
template <class P>
std::vector<core::StepLimit> step_limits(const P& p, double gradient_factor) {
    using core::format_shortest;
    // An axis of one point has no neighbours of its own and carries no mode.
    auto axis = [](std::uint64_t n, double length) {
        return n >= 2 ? length / static_cast<double>(n) : std::numeric_limits<double>::infinity();
    };
    const double hx = axis(p.grid.nx, p.grid.Lx), hy = axis(p.grid.ny, p.grid.Ly);
    const double inverse_squares = 1.0 / (hx * hx) + 1.0 / (hy * hy);
    const double gradient = p.mobility * p.kappa;
    std::vector<core::StepLimit> limits;
    limits.push_back({core::diffusion_limit(gradient, {hx, hy}),
                      "Allen-Cahn gradient term, mobility*kappa = " + format_shortest(gradient), true});
    if (gradient_factor > 1.0) {
        const double g = gradient * gradient_factor;
        limits.push_back({core::diffusion_limit(g, {hx, hy}),
                          "Allen-Cahn gradient term at the strongest anisotropy, mobility*kappa_eff = " +
                              format_shortest(g),
                          false});
    }
    // The double well m (e^3 - e + 2 gamma e e'^2) adds at most m (2 + 2 gamma) to the decay rate of a
    // mode on [0, 1], from its linearisation.
    const double well = p.m * (2.0 + 2.0 * std::fmax(p.gamma, 0.0));
    if (well > 0.0 && inverse_squares > 0.0) {
        limits.push_back({2.0 / (p.mobility * (4.0 * p.kappa * gradient_factor * inverse_squares + well)),
                          "Allen-Cahn gradient and double-well terms, m*(2 + 2*gamma) = " + format_shortest(well),
                          false});
    }
    const bool ideal = p.energy_model == core::EnergyModel::IdealSolution;
    const double k = 1.0 / ((p.Va * p.Va) * p.epsilon);
    const double scale = ideal ? 1.0 : k / p.chi.value_or(k);
    const std::string form = ideal || !p.chi ? "" : "/(Va^2*epsilon*chi)";
    const double da = p.D0 * scale, db = p.D1 * scale;
    limits.push_back({core::diffusion_limit(da, {hx, hy}), "diffusion of mu in phase a, D0" + form + " = " +
                                                               format_shortest(da), true});
    if (db > da) {
        limits.push_back({core::diffusion_limit(db, {hx, hy}), "diffusion of mu in phase b, D1" + form + " = " +
                                                                   format_shortest(db), false});
    }
    // Where the phases meet, mu and the order parameters drive each other. Under Parabolic the grand
    // potentials differ by (c1 - c0) mu / Va and the change of the phase fraction feeds back into mu;
    // linearised, mu decays at mobility (c0 - c1)^2 |grad h|^2 / (Va chi), with |grad h|^2 <= 1 where
    // eta_a^2 + eta_b^2 = 1: an estimate.
    if (!ideal) {
        const double chi = p.chi.value_or(k);
        const double coupling = p.mobility * (p.c0 - p.c1) * (p.c0 - p.c1) / (p.Va * chi);
        if (coupling > 0.0) {
            limits.push_back({2.0 / coupling,
                              "coupling of mu and the phase fraction, mobility*(c0 - c1)^2/(Va*chi) = " +
                                  format_shortest(coupling),
                              false});
        }
    }
    return limits;
}

// The range mu keeps in a run that starts at the potentials `start`: with them mu_eq and the potentials
// at which either phase's concentration reaches 0 or 1 (under IdealSolution only 1 has one), widened
// as gp_support::divergence_range does.
template <class P>
gp_support::FieldRange mu_range(const P& p, std::initializer_list<double> start) {
    std::vector<double> reference(start);
    reference.push_back(p.mu_eq);
    if (p.energy_model == core::EnergyModel::IdealSolution) {
        reference.push_back(p.mu_eq - p.kT * std::log(p.c0));
        reference.push_back(p.mu_eq - p.kT * std::log(p.c1));
    } else {
        const double scale = p.Va * p.epsilon;
        for (double c : {p.c0, p.c1}) {
            reference.push_back(scale * (0.0 - c));
            reference.push_back(scale * (1.0 - c));
        }
    }
    return gp_support::divergence_range(reference);
}

}  // namespace tessalume::gp_two_phase
