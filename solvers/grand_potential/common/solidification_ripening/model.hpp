// The explicit time step of the two-phase grand-potential model shared by the solidification
// (liquid / solid) and ripening (matrix / precipitate) solvers.
//
// Phase "a" is the parent phase (liquid, matrix) and phase "b" the growing one (solid,
// precipitate). Each phase has a non-conserved order parameter evolved by an Allen-Cahn equation;
// the chemical potential mu follows a diffusion equation whose source is the rate of phase change.
// Every rate of a step is taken from the state at the start of that step; the phase change enters mu as
// the step's own change of the phase fraction, so that the solute the model conserves is kept to
// rounding at any speed of the interfaces.
//
// A step runs through a core::RowPipeline that the caller keeps from step to step: all passes of a row
// are done before its values leave the cache, and each block of rows goes back to the worker that had
// it the step before. Each point is written by one worker only, from the same inputs on every road,
// and no pass reduces, so the result does not depend on the number of workers.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/config_enums.hpp"
#include "core/field.hpp"
#include "core/rows.hpp"
#include "solvers/grand_potential/common/phase_fraction.hpp"

namespace tessalume::gp_two_phase {

using core::BoundaryKind;
using core::EnergyModel;

// A 2-D grid: point (i, j) has index i + nx j and sits at (i dx, j dy).
struct Grid2D {
    std::size_t nx = 0, ny = 0;
    double dx = 1.0, dy = 1.0;
    std::size_t size() const { return nx * ny; }
};

// Neighbours (minus, plus) of index q on an axis of n points. Periodic wraps; ZeroFlux mirrors about
// the boundary point (both neighbours of the first point are point 1, of the last point n - 2). An
// axis of one point is its own neighbour under both kinds.
struct Neighbours {
    std::size_t minus, plus;
};
inline Neighbours neighbours(std::size_t q, std::size_t n, BoundaryKind b) {
    if (n == 1) return {q, q};
    if (b == BoundaryKind::Periodic) return {q == 0 ? n - 1 : q - 1, q + 1 == n ? 0 : q + 1};
    if (q == 0) return {1, 1};
    if (q + 1 == n) return {n - 2, n - 2};
    return {q - 1, q + 1};
}

// The model constants of one step, taken from a configuration.
struct ModelConstants {
    EnergyModel energy_model = EnergyModel::IdealSolution;
    double m = 1.0, gamma = 1.5;
    double Va = 1.0, epsilon = 1.0;
    double D0 = 1.0, D1 = 0.1;  // diffusivity of phase a and of phase b
    double c0 = 0.3, c1 = 0.05;  // equilibrium concentration of phase a and of phase b
    // Susceptibility of the Parabolic mu equation; the model's own dc/dmu, 1/(Va epsilon), when absent.
    std::optional<double> chi;
    double kT = 1.0, mu_eq = 0.0;
    double dt = 0.0;
};

// A coefficient of the Allen-Cahn equations: one value per point, or a constant.
struct Coefficient {
    const double* field = nullptr;
    double constant = 0.0;
    double at(std::size_t p) const { return field ? field[p] : constant; }
};

// The cubic interface anisotropy of the solidification model: from the central-difference gradient
// (gx, gy, gz) of the solid order parameter at point q, the effective coefficients kappa_eff[q] =
// kappa (sigma a + 1) and mobility_eff[q] = mobility (1 - mu_param a), a = 4 (ux^4 + uy^4 + uz^4) - 3
// of the unit normal (both factors 1 where |g|^2 < 1e-20; the plain constants when not cubic). The
// gradient is stored as well.
struct Anisotropy {
    bool cubic = true;
    double sigma = 0.0, mu_param = 0.0, kappa = 0.0, mobility = 0.0;
    double cx = 0.5, cy = 0.5;  // 1 / (2 dx), 1 / (2 dy)
    double *grad_x = nullptr, *grad_y = nullptr, *grad_z = nullptr;
    double *kappa_eff = nullptr, *mobility_eff = nullptr;

    void at(std::size_t q, double gx, double gy) const {
        const double gz = 0.0;  // one plane
        grad_x[q] = gx;
        grad_y[q] = gy;
        grad_z[q] = gz;
        if (!cubic) {
            kappa_eff[q] = kappa;
            mobility_eff[q] = mobility;
            return;
        }
        const double g2 = (gx * gx + gy * gy) + gz * gz;
        double kf = 1.0, mf = 1.0;
        if (!(g2 < 1e-20)) {
            const double inv = 1.0 / std::sqrt(g2);
            const double ux = gx * inv, uy = gy * inv, uz = gz * inv;
            const double ux2 = ux * ux, uy2 = uy * uy, uz2 = uz * uz;
            const double a = 4.0 * ((ux2 * ux2 + uy2 * uy2) + uz2 * uz2) - 3.0;
            kf = sigma * a + 1.0;
            mf = 1.0 - mu_param * a;
        }
        kappa_eff[q] = kf * kappa;
        mobility_eff[q] = mf * mobility;
    }
};

// The state and work arrays of one step; every span holds grid.size() values.
struct StepArrays {
    std::span<double> eta_a, eta_b, mu;
    std::span<double> omega_a, omega_b;        // grand potentials
    std::span<double> driving_a, driving_b;    // local derivatives of the free energy
    std::span<double> lap_a, lap_b;            // Laplacians of the order parameters
    std::span<double> rate_a, rate_b, rate_mu; // time derivatives
    std::span<double> mobility_mu;             // diffusion mobility per point (work array)
    std::span<double> conc_a, conc_b;          // phase concentrations of mu per point (work arrays)
    std::span<double> concentration;           // (1 - h) c_b(mu) + h c_a(mu), after the step
};

// The work arrays of a run's steps, each of the grid's shape; StepArrays says what each holds.
struct StepWork {
    core::Field3D omega_a, omega_b;
    core::Field3D driving_a, driving_b;
    core::Field3D lap_a, lap_b;
    core::Field3D rate_a, rate_b, rate_mu;
    std::vector<double> mobility_mu;
    std::vector<double> conc_a, conc_b;

    StepWork() = default;
    // Every array a copy of `zero`, a field of zeros on the grid.
    explicit StepWork(const core::Field3D& zero);
    // Every value back to 0, as a run expects the arrays before its first step.
    void clear();
    // The arrays of a step of the state eta_a, eta_b, mu and its concentration with these work arrays.
    StepArrays arrays(std::span<double> eta_a, std::span<double> eta_b, std::span<double> mu,
                      std::span<double> concentration);
};

// The phase concentrations and grand potentials of one energy model.
class FreeEnergy {
public:
    explicit FreeEnergy(const ModelConstants& c);

    // c_a(mu), c_b(mu): linear in mu for Parabolic; c0 e^((mu - mu_eq)/kT) (and c1) floored at 1e-300
    // for IdealSolution.
    double conc_a(double mu) const;
    double conc_b(double mu) const;
    // Grand potentials and the diffusion mobility of a point with chemical potential mu, phase
    // concentrations ca = conc_a(mu), cb = conc_b(mu) and interpolation value h.
    double omega_a(double mu, double ca) const;
    double omega_b(double mu, double cb) const;
    double mobility(double h, double ca, double cb) const;

    // The Parabolic susceptibility of the mobility and the default of chi: dc/dmu = 1/(Va epsilon) of
    // the concentration c = h c_a(mu) + (1 - h) c_b(mu) that the solvers write. With it the mu equation
    // conserves that concentration at every Va and D0, D1 stay the diffusivities.
    double susceptibility() const { return inv_va_eps_; }

private:
    ModelConstants c_;
    double k_;  // 1/(Va^2 epsilon), the curvature of the Parabolic grand potentials in mu
    double inv_va_eps_, inv_va_;
    double offset_a_, offset_b_;  // mu_eq - kT ln c0, mu_eq - kT ln c1
};

// h = a^2 / (a^2 + b^2), or 0.5 where a^2 + b^2 < 1e-30.
using gp_support::phase_fraction;

// One explicit step: grand potentials, driving forces, the Laplacians of both order parameters
// (((f[yp] - 2 f) + f[ym]) / dy^2 + ((f[xp] - 2 f) + f[xm]) / dx^2), the Allen-Cahn rates with the
// given coefficients, the rate of mu from the fluxes (rate_mu), the forward-Euler update of eta_a, eta_b
// (clamped to [0, 1], NaN kept) and mu, and the concentration of the new state. The new mu is the one
// whose concentration at the new phase fraction h is the old concentration plus dt times the fluxes'
// divergence div: Parabolic, mu + dt rate_mu - (c0 - c1)(h_new - h_old) / chi; IdealSolution, whose
// concentration (h c0 + (1 - h) c1) e^((mu - mu_eq)/kT) is not linear in mu, mu + kT ln(1 + (dt div -
// (c_a - c_b)(h_new - h_old)) / c(mu, h_new)) with the phase concentrations c_a, c_b of the old mu. A
// point that neither phase holds (eta_a^2 + eta_b^2 < 1e-30) keeps its mu. `conc_current` says that conc_a and
// conc_b already hold c_a(mu) and c_b(mu) of the current mu (as the step and update_concentration
// leave them): the exponentials of the IdealSolution model are then not evaluated again. After the
// step they hold the values of the new mu: IdealSolution scales the old ones by the step's
// 1 + (dt div - (c_a - c_b)(h_new - h_old)) / c(mu, h_new), within rounding of c_a(mu), c_b(mu).
void advance(core::RowPipeline& pipe, const ModelConstants& c, const Grid2D& g, BoundaryKind b,
             const StepArrays& a, Coefficient kappa, Coefficient mobility, bool conc_current);

// The same step with the coefficients of the cubic anisotropy, evaluated in the step's first pass from
// the gradient of eta_b taken with the neighbours of `b` (as a separate anisotropy update before the
// step would leave them, in one sweep less).
void advance(core::RowPipeline& pipe, const ModelConstants& c, const Grid2D& g, BoundaryKind b,
             const StepArrays& a, const Anisotropy& anisotropy, bool conc_current);

// conc_a = c_a(mu), conc_b = c_b(mu) and out = (1 - h) c_b(mu) + h c_a(mu) at every point of the grid.
void update_concentration(const ModelConstants& c, const Grid2D& g, std::span<const double> eta_a,
                          std::span<const double> eta_b, std::span<const double> mu, std::span<double> conc_a,
                          std::span<double> conc_b, std::span<double> out);

}  // namespace tessalume::gp_two_phase
