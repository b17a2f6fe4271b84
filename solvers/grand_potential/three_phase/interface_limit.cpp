#include "solvers/grand_potential/three_phase/interface_limit.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace tessalume::three_phase {

namespace {

constexpr double kEmpty = 1e-10;  // below this sum of squares a cell belongs to no phase (as the step)
constexpr std::size_t kChunk = 4096;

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
        if (eta[i] >= kActiveEta && eta[i] < 1.0) c.on |= static_cast<unsigned char>(1u << i);
    }
    if (c.on != 0) c.on |= 8u;
    return c;
}

}  // namespace

double InterfaceStability::limit(const ThreePhaseParams& p, const ThreePhaseFields& f, int iterations) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny, n = nx * ny;
    if (n == 0) return std::numeric_limits<double>::infinity();
    const double cx = 1.0 / (f.eta_alpha.dx * f.eta_alpha.dx), cy = 1.0 / (f.eta_alpha.dy * f.eta_alpha.dy);
    const double cx_mu = 1.0 / (f.mu.dx * f.mu.dx), cy_mu = 1.0 / (f.mu.dy * f.mu.dy);
    cells_.resize(n);
    v_.resize(4 * n);
    out_.resize(4 * n);
    u_.resize(n);
    const bool any = core::reduce_chunks(
        n, kChunk, false,
        [&](std::size_t lo, std::size_t hi) {
            bool found = false;
            for (std::size_t q = lo; q < hi; ++q) {
                cells_[q] = linearise<Cell>(p, f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q],
                                            f.mu.data[q]);
                found = found || (cells_[q].on & 7u) != 0;
            }
            return found;
        },
        [](bool acc, bool x) { return acc || x; }, 64);
    if (!any) return std::numeric_limits<double>::infinity();
    // A nu is active beside an active order parameter, and in the cells next to one, which exchange
    // solute with it.
    auto near_active = [&](std::size_t q) {
        const std::size_t i = q % nx, j = q / nx;
        auto on = [&](std::size_t r) { return (cells_[r].on & 7u) != 0; };
        return on(q) || (i > 0 && on(q - 1)) || (i + 1 < nx && on(q + 1)) || (j > 0 && on(q - nx)) ||
               (j + 1 < ny && on(q + nx));
    };
    core::parallel_for(0, n, 16, [&](std::size_t q) {
        Cell& c = cells_[q];
        c.on = static_cast<unsigned char>((c.on & 7u) | (c.inv_chi > 0.0 && near_active(q) ? 8u : 0u));
    });
    // A checkerboard over the active components: the fastest modes alternate from cell to cell, so
    // the power method starts close to them.
    core::parallel_for(0, n, 4, [&](std::size_t q) {
        const double sign = ((q % nx) + (q / nx)) % 2 == 0 ? 1.0 : -1.0;
        for (int k = 0; k < 4; ++k) v_[4 * q + k] = (cells_[q].on >> k) & 1u ? sign : 0.0;
    });
    auto neighbour = [&](std::size_t q, int d) {
        const std::size_t i = q % nx, j = q / nx;
        switch (d) {
            case 0: return i > 0 ? q - 1 : q;
            case 1: return i + 1 < nx ? q + 1 : q;
            case 2: return j > 0 ? q - nx : q;
            default: return j + 1 < ny ? q + nx : q;
        }
    };
    auto squares = [&](const std::vector<double>& x) {
        return core::reduce_chunks(
            n, kChunk, 0.0,
            [&](std::size_t lo, std::size_t hi) {
                double sum = 0.0;
                for (std::size_t k = 4 * lo; k < 4 * hi; ++k) sum += x[k] * x[k];
                return sum;
            },
            [](double acc, double x) { return acc + x; }, 4);
    };
    const double L = p.mobility, kappa = p.kappa;
    double rate = 0.0;
    double norm = squares(v_);
    for (int it = 0; it < iterations && norm > 0.0; ++it) {
        // The change of mu, (nu + g . eta) / chi.
        core::parallel_for(0, n, 4, [&](std::size_t q) {
            const Cell& c = cells_[q];
            const double* x = &v_[4 * q];
            u_[q] = (c.on & 8u) ? (x[3] + c.g0 * x[0] + c.g1 * x[1] + c.g2 * x[2]) * c.inv_chi : 0.0;
        });
        core::parallel_for(0, n, 64, [&](std::size_t q) {
            const Cell& c = cells_[q];
            const double* x = &v_[4 * q];
            double* y = &out_[4 * q];
            const std::size_t w = neighbour(q, 0), e = neighbour(q, 1), s = neighbour(q, 2), nn = neighbour(q, 3);
            const double A[3][3] = {{c.a00, c.a01, c.a02}, {c.a01, c.a11, c.a12}, {c.a02, c.a12, c.a22}};
            const double gv[3] = {c.g0, c.g1, c.g2};
            for (int i = 0; i < 3; ++i) {
                if (!((c.on >> i) & 1u)) {
                    y[i] = 0.0;
                    continue;
                }
                const double lap = (v_[4 * e + i] - 2.0 * x[i] + v_[4 * w + i]) * cx +
                                   (v_[4 * nn + i] - 2.0 * x[i] + v_[4 * s + i]) * cy;
                const double ax = A[i][0] * x[0] + A[i][1] * x[1] + A[i][2] * x[2];
                y[i] = -L * (ax - kappa * lap + gv[i] * u_[q]);
            }
            if (!(c.on & 8u)) {
                y[3] = 0.0;
                return;
            }
            // div(M grad u) with the step's face mobilities, the mean of the two cells a face joins.
            auto flux = [&](std::size_t r) { return (u_[r] - u_[q]) * (0.5 * (cells_[r].M + c.M)); };
            y[3] = (flux(e) + flux(w)) * cx_mu + (flux(nn) + flux(s)) * cy_mu;
        });
        const double next = squares(out_);
        rate = std::sqrt(next / norm);
        const double scale = next > 0.0 ? 1.0 / std::sqrt(next) : 0.0;
        core::parallel_for(0, 4 * n, 1, [&](std::size_t k) { v_[k] = out_[k] * scale; });
        norm = next > 0.0 ? 1.0 : 0.0;
    }
    return rate > 0.0 ? 2.0 / rate : std::numeric_limits<double>::infinity();
}

}  // namespace tessalume::three_phase
