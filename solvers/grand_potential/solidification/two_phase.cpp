/*
 * Advances a two-order-parameter grand-potential model by one explicit step and rebuilds the
 * concentration from the chemical potential. FreeEnergy turns mu into phase concentrations, grand
 * potentials and a diffusion mobility for either a Parabolic or an IdealSolution model. advance
 * runs four row-parallel passes over the same StepArrays: point values and driving forces,
 * Laplacians and Allen-Cahn rates, the rate of mu, then the Euler update. Each pass only reads
 * what earlier passes wrote, so the passes must run in this order.
 */
#include "solvers/grand_potential/solidification/two_phase.hpp"

#include <cmath>

#include "core/parallel.hpp"

namespace tessalume::gp_two_phase {

namespace {

// Euler's number, so pow(kE, x) below is exp(x).
constexpr double kE = 2.718281828459045;

// Calls body(j) for every row; small grids stay on the calling thread.
template <class F>
void for_rows(const Grid2D& g, F&& body) {
    core::parallel_for(0, g.ny, g.nx, body);
}

// Keeps a NaN; cuts anything else to [0, 1].
double clamp_unit(double v) {
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
    return v;
}

}  // namespace

// k_ is 1/(Va^2 eps) and also serves as the default susceptibility in advance; the offsets make
// the IdealSolution concentrations equal c0 and c1 at mu = mu_eq.
FreeEnergy::FreeEnergy(const ModelConstants& c)
    : c_(c),
      k_(1.0 / ((c.Va * c.Va) * c.epsilon)),
      inv_va_eps_(1.0 / (c.Va * c.epsilon)),
      inv_va_(1.0 / c.Va),
      offset_a_(c.mu_eq - c.kT * std::log(c.c0)),
      offset_b_(c.mu_eq - c.kT * std::log(c.c1)) {}

double FreeEnergy::conc_a(double mu) const {
    // Parabolic: linear in mu, equal to c0 at mu = 0; e.g. c0 = 0.2, Va = 1, eps = 10, mu = 0.5
    // gives 0.25.
    if (c_.energy_model == EnergyModel::Parabolic) return c_.c0 + mu * inv_va_eps_;
    // c0 * exp((mu - mu_eq)/kT), floored at 1e-300 so an underflowed exponential never reaches
    // zero, which keeps the susceptibility in advance from vanishing.
    return std::fmax(1e-300, std::pow(kE, (mu - offset_a_) / c_.kT));
}

double FreeEnergy::conc_b(double mu) const {
    if (c_.energy_model == EnergyModel::Parabolic) return c_.c1 + mu * inv_va_eps_;
    return std::fmax(1e-300, std::pow(kE, (mu - offset_b_) / c_.kT));
}

double FreeEnergy::omega_a(double mu, double ca) const {
    if (c_.energy_model == EnergyModel::Parabolic) return ((mu * -0.5) * mu) * k_ - c_.c0 * (mu * inv_va_);
    return 0.0 - ca * c_.kT;
}

double FreeEnergy::omega_b(double mu, double cb) const {
    if (c_.energy_model == EnergyModel::Parabolic) return ((mu * -0.5) * mu) * k_ - (mu * inv_va_) * c_.c1;
    return (c_.c1 - c_.c0) * c_.kT - cb * c_.kT;
}

double FreeEnergy::mobility(double h, double ca, double cb) const {
    // Weights D1 by (1 - h) and D0 by h; the IdealSolution form also scales each by its phase
    // concentration over kT.
    if (c_.energy_model == EnergyModel::Parabolic) return ((1.0 - h) * c_.D1) * k_ + (c_.D0 * h) * k_;
    return ((1.0 - h) * c_.D1 * cb) / c_.kT + (h * c_.D0 * ca) / c_.kT;
}

void advance(const ModelConstants& c, const Grid2D& g, BoundaryKind b, const StepArrays& a, Coefficient kappa,
             Coefficient mobility) {
    // An empty grid leaves every array untouched.
    if (g.nx == 0 || g.ny == 0) return;
    const FreeEnergy fe(c);
    const std::size_t nx = g.nx;

    // Grand potentials, driving forces (double well with cross term, plus the interpolated grand
    // potentials) and the diffusion mobility of every point.
    const double m = c.m;
    const double two_gamma = 2.0 * c.gamma;
    for_rows(g, [&](std::size_t j) {
        for (std::size_t p = j * nx; p < (j + 1) * nx; ++p) {
            const double L = a.eta_a[p], S = a.eta_b[p];
            const double mu = a.mu[p];
            const double ca = fe.conc_a(mu), cb = fe.conc_b(mu);
            const double oa = fe.omega_a(mu, ca), ob = fe.omega_b(mu, cb);
            a.conc_a[p] = ca;
            a.conc_b[p] = cb;
            a.omega_a[p] = oa;
            a.omega_b[p] = ob;
            a.mobility_mu[p] = fe.mobility(h_a(L, S), ca, cb);
            const double s2 = L * L + S * S;
            // Double-well derivative m(L^3 - L) plus the cross term 2 gamma m L S^2; bulk_b is the
            // same with L and S swapped.
            const double bulk_a = (((two_gamma * L) * S) * S + (L * (L * L) - L)) * m;
            const double bulk_b = (((two_gamma * S) * L) * L + ((S * S) * S - S)) * m;
            // Where both order parameters are almost zero, h = L^2/(L^2+S^2) has no defined slope,
            // so only the bulk term drives the point.
            if (s2 < 1e-30) {
                a.driving_a[p] = bulk_a;
                a.driving_b[p] = bulk_b;
                continue;
            }
            const double s22 = s2 * s2;
            // gL is dh/dL and q is -dh/dS for h = L^2/(L^2+S^2); gS works out equal to q, so the
            // grand-potential terms of both rates carry the same weight with opposite sign.
            const double gL = (L + L) / s2 - ((L * (L + L)) * L) / s22;
            const double q = ((L * (L + L)) * S) / s22;
            const double gS = (S + S) / s2 - ((S * (S + S)) * S) / s22;
            a.driving_a[p] = (bulk_a + gL * oa) - gL * ob;
            a.driving_b[p] = (bulk_b - q * oa) + gS * ob;
        }
    });

    // Laplacians of both order parameters and the Allen-Cahn rates.
    const double cx = 1.0 / (g.dx * g.dx);
    const double cy = 1.0 / (g.dy * g.dy);
    for_rows(g, [&](std::size_t j) {
        const Neighbours y = neighbours(j, g.ny, b);
        for (std::size_t i = 0; i < nx; ++i) {
            const Neighbours x = neighbours(i, nx, b);
            const std::size_t p = i + nx * j;
            const std::size_t xp = x.plus + nx * j, xm = x.minus + nx * j;
            const std::size_t yp = i + nx * y.plus, ym = i + nx * y.minus;
            const double* ea = a.eta_a.data();
            const double* eb = a.eta_b.data();
            // Five-point Laplacian; neighbours() chooses the wrapped or boundary index for the
            // edge rows and columns according to the boundary kind.
            const double la = ((ea[yp] - (ea[p] + ea[p])) + ea[ym]) * cy + ((ea[xp] - (ea[p] + ea[p])) + ea[xm]) * cx;
            const double lb = ((eb[yp] - (eb[p] + eb[p])) + eb[ym]) * cy + ((eb[xp] - (eb[p] + eb[p])) + eb[xm]) * cx;
            a.lap_a[p] = la;
            a.lap_b[p] = lb;
            const double k = kappa.at(p), mob = mobility.at(p);
            // Allen-Cahn rate -M (df/deta - kappa lap eta), with kappa and M read per point from
            // the coefficient fields.
            a.rate_a[p] = (a.driving_a[p] - k * la) * (-mob);
            a.rate_b[p] = (a.driving_b[p] - k * lb) * (-mob);
        }
    });

    // Rate of mu: flux form with the mobility averaged on each face, minus the rate of h times the
    // concentration jump, over the susceptibility (all from the values of the first pass).
    const double idx = 1.0 / g.dx, idy = 1.0 / g.dy;
    const double inv_chi_p = 1.0 / c.chi.value_or(fe.k());
    const bool parabolic = c.energy_model == EnergyModel::Parabolic;
    const double dc_eq = c.c0 - c.c1;
    for_rows(g, [&](std::size_t j) {
        const Neighbours y = neighbours(j, g.ny, b);
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t p = i + nx * j;
            const double L = a.eta_a[p], S = a.eta_b[p];
            const double s2 = L * L + S * S;
            // Same near-zero guard as the first pass; mu is held fixed there.
            if (s2 < 1e-30) {
                a.rate_mu[p] = 0.0;
                continue;
            }
            const Neighbours x = neighbours(i, nx, b);
            const std::size_t xp = x.plus + nx * j, xm = x.minus + nx * j;
            const std::size_t yp = i + nx * y.plus, ym = i + nx * y.minus;
            const double* M = a.mobility_mu.data();
            const double* mu = a.mu.data();
            const double Mp = M[p], mp = mu[p];
            // Each face uses the mean of the two point mobilities, e.g. M = 1 and 3 gives a face
            // mobility of 2.
            const double div_y =
                (((mu[yp] - mp) * (M[yp] + Mp)) * 0.5 * idy - ((mp - mu[ym]) * (M[ym] + Mp)) * 0.5 * idy) * idy;
            const double div_x =
                (((mu[xp] - mp) * (M[xp] + Mp)) * 0.5 * idx - ((mp - mu[xm]) * (M[xm] + Mp)) * 0.5 * idx) * idx;
            const double div = div_y + div_x;
            const double s22 = s2 * s2;
            const double gL = (L + L) / s2 - ((L * (L + L)) * L) / s22;
            const double q = ((L * (L + L)) * S) / s22;
            // dh/dt from the Allen-Cahn rates of the second pass, so this pass must follow it.
            const double dh = gL * a.rate_a[p] - q * a.rate_b[p];
            if (parabolic) {
                // Constant susceptibility: chi when configured, else 1/(Va^2 eps); the jump c0 -
                // c1 is the fixed equilibrium one.
                a.rate_mu[p] = (div - dh * dc_eq) * inv_chi_p;
            } else {
                const double h = (L * L) / s2;
                const double ca = a.conc_a[p], cb = a.conc_b[p];
                // Concentration-weighted susceptibility, e.g. h = 0.5, ca = 0.2, cb = 0.4, kT = 1
                // gives chi = 0.3.
                const double chi = (h * ca) / c.kT + ((1.0 - h) * cb) / c.kT;
                a.rate_mu[p] = (div - (ca - cb) * dh) / chi;
            }
        }
    });

    // Forward Euler.
    const double dt = c.dt;
    // A separate pass, because the earlier passes read neighbouring eta and mu, which must stay at
    // their old values until every rate is known. Order parameters are cut to [0, 1]; mu is not.
    for_rows(g, [&](std::size_t j) {
        for (std::size_t p = j * nx; p < (j + 1) * nx; ++p) {
            a.eta_a[p] = clamp_unit(a.rate_a[p] * dt + a.eta_a[p]);
            a.eta_b[p] = clamp_unit(a.eta_b[p] + a.rate_b[p] * dt);
            a.mu[p] = a.rate_mu[p] * dt + a.mu[p];
        }
    });
}

void update_concentration(const ModelConstants& c, std::span<const double> eta_a, std::span<const double> eta_b,
                          std::span<const double> mu, std::span<double> out) {
    const FreeEnergy fe(c);
    const std::size_t n = out.size();
    auto body = [&](std::size_t p) {
        const double h = h_a(eta_a[p], eta_b[p]);
        // Interpolated concentration; eta_a, eta_b and mu must be at least as long as out.
        out[p] = (1.0 - h) * fe.conc_b(mu[p]) + h * fe.conc_a(mu[p]);
    };
    constexpr std::size_t chunk = 4096;
    // Points go in blocks of 4096; e.g. n = 10000 gives three blocks, the last one covering points
    // 8192 to 9999.
    core::parallel_for(0, (n + chunk - 1) / chunk, chunk, [&](std::size_t k) {
        const std::size_t end = std::min(n, (k + 1) * chunk);
        for (std::size_t p = k * chunk; p < end; ++p) body(p);
    });
}

}  // namespace tessalume::gp_two_phase
