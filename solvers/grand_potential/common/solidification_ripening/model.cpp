#include "solvers/grand_potential/common/solidification_ripening/model.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/numeric.hpp"
#include "core/rows.hpp"

namespace tessalume::gp_two_phase {

namespace {

constexpr double kE = 2.718281828459045;

}  // namespace

FreeEnergy::FreeEnergy(const ModelConstants& c)
    : c_(c),
      k_(1.0 / ((c.Va * c.Va) * c.epsilon)),
      inv_va_eps_(1.0 / (c.Va * c.epsilon)),
      inv_va_(1.0 / c.Va),
      offset_a_(c.mu_eq - c.kT * std::log(c.c0)),
      offset_b_(c.mu_eq - c.kT * std::log(c.c1)) {}

double FreeEnergy::conc_a(double mu) const {
    if (c_.energy_model == EnergyModel::Parabolic) return c_.c0 + mu * inv_va_eps_;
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
    if (c_.energy_model == EnergyModel::Parabolic) return ((1.0 - h) * c_.D1) * inv_va_eps_ + (c_.D0 * h) * inv_va_eps_;
    return ((1.0 - h) * c_.D1 * cb) / c_.kT + (h * c_.D0 * ca) / c_.kT;
}

namespace {

// The passes of one step for one energy model (Ideal: IdealSolution, else Parabolic), so that the
// model's branch stays out of the point loops. Each pass is written for one row j of the grid.
template <bool Ideal>
struct Kernel {
    const ModelConstants& c;
    const FreeEnergy& fe;

    double conc_a(double mu) const { return fe.conc_a(mu); }
    double conc_b(double mu) const { return fe.conc_b(mu); }

    // Grand potentials, driving forces (double well with cross term, plus the interpolated grand
    // potentials), the diffusion mobility, the Laplacians of both order parameters and the Allen-Cahn
    // rates of every point of row j. The phase concentrations of mu come from the work arrays when they
    // are current, else they are computed and stored there.
    // coefficients(p, i, j, x, y) gives the (kappa, mobility) pair of point p = i + nx j with its
    // neighbours x and y.
    template <class Coefficients>
    void local_and_allen_cahn(const Grid2D& g, BoundaryKind b, const StepArrays& a, const Coefficients& coefficients,
                              bool conc_current, std::size_t j) const {
        const std::size_t nx = g.nx;
        const double m = c.m;
        const double two_gamma = 2.0 * c.gamma;
        const double cx = 1.0 / (g.dx * g.dx);
        const double cy = 1.0 / (g.dy * g.dy);
        const double* ea = a.eta_a.data();
        const double* eb = a.eta_b.data();
        const Neighbours y = neighbours(j, g.ny, b);
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t p = i + nx * j;
            const double L = ea[p], S = eb[p];
            const double mu = a.mu[p];
            double ca, cb;
            if (conc_current) {
                ca = a.conc_a[p];
                cb = a.conc_b[p];
            } else {
                ca = conc_a(mu);
                cb = conc_b(mu);
                a.conc_a[p] = ca;
                a.conc_b[p] = cb;
            }
            const double oa = fe.omega_a(mu, ca), ob = fe.omega_b(mu, cb);
            a.omega_a[p] = oa;
            a.omega_b[p] = ob;
            a.mobility_mu[p] = fe.mobility(phase_fraction(L, S), ca, cb);
            const double s2 = L * L + S * S;
            double da = (((two_gamma * L) * S) * S + (L * (L * L) - L)) * m;
            double db = (((two_gamma * S) * L) * L + ((S * S) * S - S)) * m;
            if (!(s2 < 1e-30)) {
                const double s22 = s2 * s2;
                const double gL = (L + L) / s2 - ((L * (L + L)) * L) / s22;
                const double q = ((L * (L + L)) * S) / s22;
                const double gS = (S + S) / s2 - ((S * (S + S)) * S) / s22;
                da = (da + gL * oa) - gL * ob;
                db = (db - q * oa) + gS * ob;
            }
            a.driving_a[p] = da;
            a.driving_b[p] = db;

            const Neighbours x = neighbours(i, nx, b);
            const std::size_t xp = x.plus + nx * j, xm = x.minus + nx * j;
            const std::size_t yp = i + nx * y.plus, ym = i + nx * y.minus;
            const double la = ((ea[yp] - (L + L)) + ea[ym]) * cy + ((ea[xp] - (L + L)) + ea[xm]) * cx;
            const double lb = ((eb[yp] - (S + S)) + eb[ym]) * cy + ((eb[xp] - (S + S)) + eb[xm]) * cx;
            a.lap_a[p] = la;
            a.lap_b[p] = lb;
            const auto [k, mob] = coefficients(p, i, j, x, y);
            a.rate_a[p] = (da - k * la) * (-mob);
            a.rate_b[p] = (db - k * lb) * (-mob);
        }
    }

    // The diffusion mobility of row j as local_and_allen_cahn computes it, into out[0, nx), from the
    // state alone (the phase concentrations from the work arrays only when they are current).
    void mobility(const Grid2D& g, const StepArrays& a, bool conc_current, std::size_t j, double* out) const {
        for (std::size_t i = 0, p = g.nx * j; i < g.nx; ++i, ++p) {
            const double ca = conc_current ? a.conc_a[p] : conc_a(a.mu[p]);
            const double cb = conc_current ? a.conc_b[p] : conc_b(a.mu[p]);
            out[i] = fe.mobility(phase_fraction(a.eta_a[p], a.eta_b[p]), ca, cb);
        }
    }

    // Rate of mu of row j from the fluxes alone: flux form with the mobility averaged on each face, over
    // the susceptibility (all from the values of the first pass). m_minus and m_plus are the mobilities
    // of the rows below and above (the neighbours of `b`). The phase change enters in the update.
    void chemical_potential_rate(const Grid2D& g, BoundaryKind b, const StepArrays& a, std::size_t j,
                                 const double* m_minus, const double* m_plus) const {
        const std::size_t nx = g.nx;
        const double idx = 1.0 / g.dx, idy = 1.0 / g.dy;
        const double inv_chi_p = 1.0 / c.chi.value_or(fe.susceptibility());
        const Neighbours y = neighbours(j, g.ny, b);
        const double* M = a.mobility_mu.data();
        const double* mu = a.mu.data();
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t p = i + nx * j;
            const double L = a.eta_a[p], S = a.eta_b[p];
            const double s2 = L * L + S * S;
            if (s2 < 1e-30) {
                a.rate_mu[p] = 0.0;
                continue;
            }
            const Neighbours x = neighbours(i, nx, b);
            const std::size_t xp = x.plus + nx * j, xm = x.minus + nx * j;
            const std::size_t yp = i + nx * y.plus, ym = i + nx * y.minus;
            const double Mp = M[p], mp = mu[p];
            const double div_y =
                (((mu[yp] - mp) * (m_plus[i] + Mp)) * 0.5 * idy - ((mp - mu[ym]) * (m_minus[i] + Mp)) * 0.5 * idy) * idy;
            const double div_x =
                (((mu[xp] - mp) * (M[xp] + Mp)) * 0.5 * idx - ((mp - mu[xm]) * (M[xm] + Mp)) * 0.5 * idx) * idx;
            const double div = div_y + div_x;
            if constexpr (Ideal) {
                a.rate_mu[p] = div / susceptibility((L * L) / s2, a.conc_a[p], a.conc_b[p]);
            } else {
                a.rate_mu[p] = div * inv_chi_p;
            }
        }
    }

    // dc/dmu at fixed phase fraction h of the IdealSolution model, with its phase concentrations ca, cb.
    double susceptibility(double h, double ca, double cb) const { return (h * ca) / c.kT + ((1.0 - h) * cb) / c.kT; }

    // Forward Euler of row j, then the phase concentrations of the new mu (kept in the work arrays for
    // the next step) and the concentration. The source of mu is the phase change of the step itself,
    // h(new order parameters) - h(old), times the concentration jump: the written concentration then
    // changes by the fluxes alone, so the solute a front moves is kept at any speed of the front
    // (the rate of h times dt misses a share of order dt per step, and the cut of the order
    // parameters to [0, 1] more). A point that neither phase holds keeps its mu.
    void update(const Grid2D& g, const StepArrays& a, std::size_t j) const {
        const std::size_t nx = g.nx;
        const double dt = c.dt;
        const double inv_chi_p = 1.0 / c.chi.value_or(fe.susceptibility());
        const double dc_eq = c.c0 - c.c1;
        for (std::size_t p = j * nx; p < (j + 1) * nx; ++p) {
            const double L0 = a.eta_a[p], S0 = a.eta_b[p];
            const double L = core::clamp_unit_keep_nan(a.rate_a[p] * dt + L0);
            const double S = core::clamp_unit_keep_nan(S0 + a.rate_b[p] * dt);
            const double h = phase_fraction(L, S);
            double mu = a.mu[p];
            double ca = 0.0, cb = 0.0;
            bool fresh = true;
            const double s0 = L0 * L0 + S0 * S0;
            if (!(s0 < 1e-30)) {
                const double h0 = (L0 * L0) / s0;
                const double dh = h - h0;
                if constexpr (Ideal) {
                    // c = (h c0 + (1 - h) c1) e^((mu - mu_eq)/kT): the new mu is the one whose
                    // concentration at the new h is the old one plus the fluxes' share, 1 + x times
                    // c(old mu, new h). Both phase concentrations scale by that same 1 + x, which
                    // spares their exponentials; they stay within rounding of c_a(mu), c_b(mu).
                    const double ca0 = a.conc_a[p], cb0 = a.conc_b[p];
                    const double moved = (a.rate_mu[p] * dt) * susceptibility(h0, ca0, cb0) - (ca0 - cb0) * dh;
                    const double x = moved / ((1.0 - h) * cb0 + h * ca0);
                    mu = c.kT * std::log1p(x) + mu;
                    // Past -1 the logarithm fails and mu with it: the phase concentrations of that
                    // mu are then evaluated as they are.
                    if (x > -1.0) {
                        const double grow = 1.0 + x;
                        ca = std::fmax(1e-300, ca0 * grow);
                        cb = std::fmax(1e-300, cb0 * grow);
                        fresh = false;
                    }
                } else {
                    mu = (a.rate_mu[p] * dt + mu) - (dh * dc_eq) * inv_chi_p;
                }
            }
            a.eta_a[p] = L;
            a.eta_b[p] = S;
            a.mu[p] = mu;
            if (fresh) {
                ca = conc_a(mu);
                cb = conc_b(mu);
            }
            a.conc_a[p] = ca;
            a.conc_b[p] = cb;
            a.concentration[p] = (1.0 - h) * cb + h * ca;
        }
    }

    void concentration(const Grid2D& g, std::span<const double> eta_a, std::span<const double> eta_b,
                       std::span<const double> mu, std::span<double> conc_a_out, std::span<double> conc_b_out,
                       std::span<double> out) const {
        const std::size_t nx = g.nx;
        core::for_rows(g.ny, nx, [&](std::size_t j) {
            for (std::size_t p = j * nx; p < (j + 1) * nx; ++p) {
                const double ca = conc_a(mu[p]), cb = conc_b(mu[p]);
                conc_a_out[p] = ca;
                conc_b_out[p] = cb;
                const double h = phase_fraction(eta_a[p], eta_b[p]);
                out[p] = (1.0 - h) * cb + h * ca;
            }
        });
    }
};

// Rows per block of the step.
constexpr std::size_t kBlockRows = 16;

// One step through the row pipeline: pass 1 (local values and Allen-Cahn rates) on row t, pass 2 (rate
// of mu) on row t - 1, then the update of row t - 2. Pass 2 of a block's first and last row reads the
// mobilities of the rows just outside the block, which belong to the neighbouring blocks: the block
// computes them itself from the state, into its scratch, before its first row.
template <bool Ideal, class Coefficients>
void step_rows(core::RowPipeline& pipe, const Kernel<Ideal>& k, const Grid2D& g, BoundaryKind b,
               const StepArrays& a, const Coefficients& coefficients, bool conc_current) {
    const std::size_t nx = g.nx, ny = g.ny, halo = core::padded(nx);
    // Three fields advance per point.
    pipe.shape({.rows = ny, .row_work = 3 * nx, .wrap = b == BoundaryKind::Periodic, .passes = 2,
                .rows_per_block = kBlockRows, .scratch_values = 2 * halo});
    const double* M = a.mobility_mu.data();
    pipe.run_blocks(
        [&](const core::RowView& r) {
            k.mobility(g, a, conc_current, neighbours(r.first, ny, b).minus, r.scratch);
            k.mobility(g, a, conc_current, neighbours(r.last - 1, ny, b).plus, r.scratch + halo);
        },
        [&](const core::RowView& r) { k.local_and_allen_cahn(g, b, a, coefficients, conc_current, r.row); },
        [&](const core::RowView& r) {
            const std::size_t j = r.row;
            const Neighbours y = neighbours(j, ny, b);
            k.chemical_potential_rate(g, b, a, j, j == r.first ? r.scratch : M + nx * y.minus,
                                      j + 1 == r.last ? r.scratch + halo : M + nx * y.plus);
        },
        [&](const core::RowView& r) { k.update(g, a, r.row); });
}

template <class Coefficients>
void advance_with(core::RowPipeline& pipe, const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                  const StepArrays& a, const Coefficients& coefficients, bool conc_current) {
    if (g.nx == 0 || g.ny == 0) return;
    const FreeEnergy fe(c);
    if (c.energy_model == EnergyModel::IdealSolution) {
        step_rows(pipe, Kernel<true>{c, fe}, g, b, a, coefficients, conc_current);
    } else {
        step_rows(pipe, Kernel<false>{c, fe}, g, b, a, coefficients, conc_current);
    }
}

}  // namespace

void advance(core::RowPipeline& pipe, const ModelConstants& c, const Grid2D& g, BoundaryKind b,
             const StepArrays& a, Coefficient kappa, Coefficient mobility, bool conc_current) {
    advance_with(
        pipe, c, g, b, a,
        [&](std::size_t p, std::size_t, std::size_t, Neighbours, Neighbours) {
            return std::pair<double, double>{kappa.at(p), mobility.at(p)};
        },
        conc_current);
}

void advance(core::RowPipeline& pipe, const ModelConstants& c, const Grid2D& g, BoundaryKind b,
             const StepArrays& a, const Anisotropy& anisotropy, bool conc_current) {
    const std::size_t nx = g.nx;
    const double* f = a.eta_b.data();
    advance_with(
        pipe, c, g, b, a,
        [&](std::size_t p, std::size_t i, std::size_t j, Neighbours x, Neighbours y) {
            anisotropy.at(p, (f[x.plus + nx * j] - f[x.minus + nx * j]) * anisotropy.cx,
                          (f[i + nx * y.plus] - f[i + nx * y.minus]) * anisotropy.cy);
            return std::pair<double, double>{anisotropy.kappa_eff[p], anisotropy.mobility_eff[p]};
        },
        conc_current);
}

void update_concentration(const ModelConstants& c, const Grid2D& g, std::span<const double> eta_a,
                          std::span<const double> eta_b, std::span<const double> mu, std::span<double> conc_a,
                          std::span<double> conc_b, std::span<double> out) {
    if (g.nx == 0 || g.ny == 0) return;
    const FreeEnergy fe(c);
    if (c.energy_model == EnergyModel::IdealSolution) {
        Kernel<true>{c, fe}.concentration(g, eta_a, eta_b, mu, conc_a, conc_b, out);
    } else {
        Kernel<false>{c, fe}.concentration(g, eta_a, eta_b, mu, conc_a, conc_b, out);
    }
}

StepWork::StepWork(const core::Field3D& zero)
    : omega_a(zero), omega_b(zero), driving_a(zero), driving_b(zero), lap_a(zero), lap_b(zero), rate_a(zero),
      rate_b(zero), rate_mu(zero), mobility_mu(zero.data.size(), 0.0), conc_a(zero.data.size(), 0.0),
      conc_b(zero.data.size(), 0.0) {}

void StepWork::clear() {
    for (core::Field3D* f : {&omega_a, &omega_b, &driving_a, &driving_b, &lap_a, &lap_b, &rate_a, &rate_b, &rate_mu}) {
        std::fill(f->data.begin(), f->data.end(), 0.0);
    }
    for (std::vector<double>* v : {&mobility_mu, &conc_a, &conc_b}) std::fill(v->begin(), v->end(), 0.0);
}

StepArrays StepWork::arrays(std::span<double> eta_a, std::span<double> eta_b, std::span<double> mu,
                            std::span<double> concentration) {
    return StepArrays{eta_a,          eta_b,      mu,          omega_a.data, omega_b.data, driving_a.data,
                      driving_b.data, lap_a.data, lap_b.data,  rate_a.data,  rate_b.data,  rate_mu.data,
                      mobility_mu,    conc_a,     conc_b,      concentration};
}

}  // namespace tessalume::gp_two_phase
