#include "solvers/grand_potential/three_phase/interface_limit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace tessalume::three_phase {

namespace {

constexpr double kEmpty = 1e-10;  // below this sum of squares a cell belongs to no phase (as the step)

// A cell's linearisation from its order parameters and mu.
template <class Cell>
Cell linearise(const ThreePhaseParams& p, double a, double b, double g, double mu) {
    Cell c{};
    const std::array<double, 3> eta{a, b, g};
    const double s = a * a + b * b + g * g;
    if (!(s >= kEmpty)) return c;  // no phase, or not finite: nothing to linearise
    const std::array<const PhaseParams*, 3> ph{&p.phase_alpha, &p.phase_beta, &p.phase_gamma};
    const double pair[3][3] = {{0.0, p.gamma_alpha_beta, p.gamma_alpha_gamma},
                               {p.gamma_alpha_beta, 0.0, p.gamma_beta_gamma},
                               {p.gamma_alpha_gamma, p.gamma_beta_gamma, 0.0}};
    const double Va = p.Va;
    // The phases' grand potentials, their derivatives in mu (-c_p / Va) and their h-weighted sums.
    std::array<double, 3> w{}, wd{};
    double W = 0.0, Wd = 0.0, chi = 0.0, M = 0.0;
    for (int q = 0; q < 3; ++q) {
        const double kv2 = ph[q]->k * (Va * Va);
        const double h = eta[q] * eta[q] / s;
        w[q] = -0.5 * mu * mu / kv2 - (mu / Va) * ph[q]->c_min;
        wd[q] = -mu / kv2 - ph[q]->c_min / Va;
        W += w[q] * eta[q] * eta[q];
        Wd += wd[q] * eta[q] * eta[q];
        chi += h / kv2;
        M += ph[q]->D * h / kv2;
    }
    // Second derivatives of m f_bulk + sum_p h_p omega_p, with h_p = eta_p^2 / s.
    auto hessian = [&](int i, int j) {
        double bulk = i == j ? 3.0 * eta[i] * eta[i] - 1.0 : 4.0 * pair[i][j] * eta[i] * eta[j];
        if (i == j) {
            for (int k = 0; k < 3; ++k) bulk += k == i ? 0.0 : 2.0 * pair[i][k] * eta[k] * eta[k];
        }
        double weights = -4.0 * eta[i] * eta[j] * (w[i] + w[j]) / (s * s) + 8.0 * W * eta[i] * eta[j] / (s * s * s);
        if (i == j) weights += 2.0 * w[i] / s - 2.0 * W / (s * s);
        return p.m * bulk + weights;
    };
    auto coupling = [&](int i) { return 2.0 * eta[i] * wd[i] / s - 2.0 * eta[i] * Wd / (s * s); };
    c.a00 = hessian(0, 0), c.a01 = hessian(0, 1), c.a02 = hessian(0, 2);
    c.a11 = hessian(1, 1), c.a12 = hessian(1, 2), c.a22 = hessian(2, 2);
    c.g0 = coupling(0), c.g1 = coupling(1), c.g2 = coupling(2);
    c.inv_chi = 1.0 / chi;
    c.M = M;
    for (int i = 0; i < 3; ++i) {
        if (eta[i] >= kActiveEta && eta[i] <= 1.0 - kActiveEta) c.on |= static_cast<unsigned char>(1u << i);
    }
    return c;
}

}  // namespace

double InterfaceStability::limit(const ThreePhaseParams& p, const ThreePhaseFields& f, int iterations) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny, n = nx * ny;
    if (n == 0) return std::numeric_limits<double>::infinity();
    const double cx = 1.0 / (f.eta_alpha.dx * f.eta_alpha.dx), cy = 1.0 / (f.eta_alpha.dy * f.eta_alpha.dy);
    const double cx_mu = 1.0 / (f.mu.dx * f.mu.dx), cy_mu = 1.0 / (f.mu.dy * f.mu.dy);
    cells_.resize(n);
    nu_on_.resize(n);
    v_.resize(4 * n);
    out_.resize(4 * n);
    u_.resize(n);
    // Rows go to the pool as the step's do; every pass writes only its own rows.
    auto rows = [&](std::size_t work_per_cell, auto&& row) {
        core::parallel_for(0, ny, nx * work_per_cell, [&](std::size_t j) { row(j, j * nx); });
    };
    const bool any = core::reduce_chunks(
        ny, 16, false,
        [&](std::size_t lo, std::size_t hi) {
            bool found = false;
            for (std::size_t q = lo * nx; q < hi * nx; ++q) {
                cells_[q] = linearise<Cell>(p, f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q],
                                            f.mu.data[q]);
                found = found || cells_[q].on != 0;
            }
            return found;
        },
        [](bool acc, bool x) { return acc || x; }, 64 * nx);
    if (!any) return std::numeric_limits<double>::infinity();
    // nu is active beside an active order parameter and in the cells next to one, which exchange solute
    // with it.
    rows(8, [&](std::size_t j, std::size_t at) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = at + i;
            const bool near = cells_[q].on != 0 || (i > 0 && cells_[q - 1].on != 0) ||
                              (i + 1 < nx && cells_[q + 1].on != 0) || (j > 0 && cells_[q - nx].on != 0) ||
                              (j + 1 < ny && cells_[q + nx].on != 0);
            nu_on_[q] = near && cells_[q].inv_chi > 0.0;
        }
    });
    // The cells with an active component, row by row: the power method works on these alone, every
    // other component staying 0.
    row_start_.assign(ny + 1, 0);
    active_.clear();
    for (std::size_t q = 0; q < n; ++q) {
        if (cells_[q].on != 0 || nu_on_[q]) active_.push_back(q);
        row_start_[q / nx + 1] = active_.size();
    }
    // The per-row work of a pass over the active cells of row j.
    auto active_rows = [&](std::size_t work_per_cell, auto&& cell) {
        core::parallel_for(0, ny, active_.size() / ny * work_per_cell + 1, [&](std::size_t j) {
            for (std::size_t k = row_start_[j]; k < row_start_[j + 1]; ++k) cell(j, active_[k]);
        });
    };
    // A checkerboard over the active components: the fastest modes alternate from cell to cell, so
    // the power method starts close to them.
    std::fill(v_.begin(), v_.end(), 0.0);
    std::fill(u_.begin(), u_.end(), 0.0);
    active_rows(4, [&](std::size_t j, std::size_t q) {
        const double sign = (q % nx + j) % 2 == 0 ? 1.0 : -1.0;
        for (unsigned k = 0; k < 3; ++k) v_[4 * q + k] = (cells_[q].on >> k) & 1u ? sign : 0.0;
        v_[4 * q + 3] = nu_on_[q] ? sign : 0.0;
    });
    auto squares = [&](const std::vector<double>& x) {
        return core::reduce_chunks(
            ny, 16, 0.0,
            [&](std::size_t lo, std::size_t hi) {
                double sum = 0.0;
                for (std::size_t k = row_start_[lo]; k < row_start_[hi]; ++k) {
                    const double* c = &x[4 * active_[k]];
                    sum += c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3];
                }
                return sum;
            },
            [](double acc, double x) { return acc + x; }, 4 * (active_.size() / ny + 1));
    };
    const double L = p.mobility, kappa = p.kappa;
    double rate = 0.0;
    double norm = squares(v_);
    for (int it = 0; it < iterations && norm > 0.0; ++it) {
        // The change of mu, (nu + g . eta) / chi.
        active_rows(4, [&](std::size_t, std::size_t q) {
            const Cell& c = cells_[q];
            const double* x = &v_[4 * q];
            u_[q] = nu_on_[q] ? (x[3] + c.g0 * x[0] + c.g1 * x[1] + c.g2 * x[2]) * c.inv_chi : 0.0;
        });
        active_rows(40, [&](std::size_t j, std::size_t q) {
            // Outside the grid a neighbour is the cell itself.
            const std::size_t i = q % nx;
            const std::size_t w = i > 0 ? q - 1 : q, e = i + 1 < nx ? q + 1 : q;
            const std::size_t s = j > 0 ? q - nx : q, nn = j + 1 < ny ? q + nx : q;
            const Cell& c = cells_[q];
            const double* x = &v_[4 * q];
            double* y = &out_[4 * q];
            const double A[3][3] = {{c.a00, c.a01, c.a02}, {c.a01, c.a11, c.a12}, {c.a02, c.a12, c.a22}};
            const double gv[3] = {c.g0, c.g1, c.g2};
            for (unsigned k = 0; k < 3; ++k) {
                const double lap = (v_[4 * e + k] - 2.0 * x[k] + v_[4 * w + k]) * cx +
                                   (v_[4 * nn + k] - 2.0 * x[k] + v_[4 * s + k]) * cy;
                const double ax = A[k][0] * x[0] + A[k][1] * x[1] + A[k][2] * x[2];
                y[k] = (c.on >> k) & 1u ? -L * (ax - kappa * lap + gv[k] * u_[q]) : 0.0;
            }
            // div(M grad u) with the step's face mobilities, the mean of the two cells a face joins.
            auto flux = [&](std::size_t r) { return (u_[r] - u_[q]) * (0.5 * (cells_[r].M + c.M)); };
            y[3] = nu_on_[q] ? (flux(e) + flux(w)) * cx_mu + (flux(nn) + flux(s)) * cy_mu : 0.0;
        });
        const double next = squares(out_);
        rate = std::sqrt(next / norm);
        const double scale = next > 0.0 ? 1.0 / std::sqrt(next) : 0.0;
        active_rows(4, [&](std::size_t, std::size_t q) {
            for (std::size_t k = 4 * q; k < 4 * q + 4; ++k) v_[k] = out_[k] * scale;
        });
        norm = next > 0.0 ? 1.0 : 0.0;
    }
    return rate > 0.0 ? 2.0 / rate : std::numeric_limits<double>::infinity();
}

}  // namespace tessalume::three_phase
