#include "solvers/grand_potential/three_phase/interface_limit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "solvers/grand_potential/three_phase/cell_model.hpp"

namespace tessalume::three_phase {

namespace {

constexpr unsigned kEtaBits = 7u;
constexpr unsigned kNuBit = 8u;

// A cell's linearisation from its order parameters and mu, with the grand potentials, concentrations,
// susceptibility and mobility of the step's own cell model.
template <class Cell>
Cell linearise(const ThreePhaseParams& p, double a, double b, double g, double mu) {
    Cell c{};
    const std::array<double, 3> eta{a, b, g};
    const double s = a * a + b * b + g * g;
    if (!(s >= kNoPhase)) return c;  // no phase, or not finite: nothing to linearise
    const double Va = p.Va;
    const std::array<PhaseTerms, 3> ph{terms_of(p.phase_alpha, Va), terms_of(p.phase_beta, Va),
                                       terms_of(p.phase_gamma, Va)};
    const double pair[3][3] = {{0.0, p.gamma_alpha_beta, p.gamma_alpha_gamma},
                               {p.gamma_alpha_beta, 0.0, p.gamma_beta_gamma},
                               {p.gamma_alpha_gamma, p.gamma_beta_gamma, 0.0}};
    // The phases' grand potentials, their derivatives in mu (-c_p / Va) and their eta^2-weighted sums.
    std::array<double, 3> w{}, wd{}, h{};
    double W = 0.0, Wd = 0.0;
    for (int q = 0; q < 3; ++q) {
        h[q] = eta[q] * eta[q] / s;
        w[q] = phase_grand_potential(mu, ph[q], Va);
        wd[q] = -phase_concentration(mu, ph[q]) / Va;
        W += w[q] * eta[q] * eta[q];
        Wd += wd[q] * eta[q] * eta[q];
    }
    const double chi = susceptibility(h[0], h[1], h[2], ph[0], ph[1], ph[2]);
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
    c.M = mu_mobility(h[0], h[1], h[2], ph[0], ph[1], ph[2]);
    for (int i = 0; i < 3; ++i) {
        if (eta[i] >= kActiveEta && eta[i] <= 1.0 - kActiveEta) c.on |= static_cast<unsigned char>(1u << i);
    }
    return c;
}

// Whether linearise gives a cell of these order parameters an active one.
bool eta_active(double a, double b, double g) {
    const double s = a * a + b * b + g * g;
    auto on = [](double e) { return e >= kActiveEta && e <= 1.0 - kActiveEta; };
    return s >= kNoPhase && (on(a) || on(b) || on(g));
}

}  // namespace

std::size_t InterfaceStability::bytes_per_cell() {
    return sizeof(Cell) + 3 * sizeof(std::size_t) +
           kComponents * (core::PowerMethod::kValuesPerEntry + 1) * sizeof(double);
}

void InterfaceStability::reserve(std::size_t cells) {
    cells_.resize(cells);
    active_.reserve(cells);
    slot_.resize(cells);
    previous_.reserve(cells);
    carried_.reserve(kComponents * cells);
    power_.reserve(kComponents * cells);
    power_.vector().reserve(kComponents * cells);
}

bool InterfaceStability::linearise_state(const ThreePhaseParams& p, const ThreePhaseFields& f) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny, n = nx * ny;
    nx_ = nx;
    cells_.resize(n);
    slot_.resize(n);
    // The rows that hold an active order parameter; the method reads the cells within two rows of them
    // (a nu beside an active order parameter, and that nu's neighbours), and only those are linearised:
    // a large grid with a few interfaces costs what they do.
    near_rows_.assign(ny, 0);
    core::parallel_for(0, ny, 4 * nx, [&](std::size_t j) {
        for (std::size_t q = j * nx; q < (j + 1) * nx; ++q) {
            if (eta_active(f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q])) {
                near_rows_[j] = 1;
                return;
            }
        }
    });
    for (std::size_t j = 0, last = 0; j < ny; ++j) {
        if (near_rows_[j] == 1) last = j + 1;  // one past the last row with an active order parameter
        const bool ahead = (j + 1 < ny && near_rows_[j + 1] == 1) || (j + 2 < ny && near_rows_[j + 2] == 1);
        if (near_rows_[j] == 0 && (ahead || (last > 0 && j <= last + 1))) near_rows_[j] = 2;
    }
    core::parallel_for(0, ny, 64 * nx, [&](std::size_t j) {
        if (near_rows_[j] == 0) return;
        for (std::size_t q = j * nx; q < (j + 1) * nx; ++q) {
            cells_[q] = linearise<Cell>(p, f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q], f.mu.data[q]);
        }
    });
    // nu is active beside an active order parameter and in the cells next to one, which exchange solute
    // with it; the cells with an active component are listed row by row.
    row_start_.assign(ny + 1, 0);
    active_.clear();
    for (std::size_t j = 0; j < ny; ++j) {
        row_start_[j + 1] = row_start_[j];
        if (near_rows_[j] == 0) continue;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = i + j * nx;
            auto eta_on = [&](std::size_t r) { return (cells_[r].on & kEtaBits) != 0; };
            const bool near = eta_on(q) || (i > 0 && eta_on(q - 1)) || (i + 1 < nx && eta_on(q + 1)) ||
                              (j > 0 && near_rows_[j - 1] != 0 && eta_on(q - nx)) ||
                              (j + 1 < ny && near_rows_[j + 1] != 0 && eta_on(q + nx));
            if (near && cells_[q].inv_chi > 0.0) cells_[q].on |= static_cast<unsigned char>(kNuBit);
            slot_[q] = cells_[q].on != 0 ? active_.size() : kNone;
            if (cells_[q].on != 0) active_.push_back(q);
        }
        row_start_[j + 1] = active_.size();
    }
    return std::ranges::any_of(active_, [&](std::size_t q) { return (cells_[q].on & kEtaBits) != 0; });
}

void InterfaceStability::seed() {
    const std::size_t m = active_.size();
    std::vector<double>& x = power_.vector();
    carried_.assign(kComponents * m, 0.0);
    // The last mode where the cells were active before, in the order both lists keep.
    double squares = 0.0;
    std::size_t kept = 0;
    if (x.size() == kComponents * previous_.size()) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < m; ++k) {
            while (at < previous_.size() && previous_[at] < active_[k]) ++at;
            if (at == previous_.size() || previous_[at] != active_[k]) continue;
            for (std::size_t c = 0; c < kComponents; ++c) {
                if (!((cells_[active_[k]].on >> c) & 1u)) continue;
                const double v = x[kComponents * at + c];
                carried_[kComponents * k + c] = v;
                squares += v * v;
                kept += v != 0.0 ? 1 : 0;
            }
        }
    }
    // A checkerboard of the carried values' size on the other active components: the fastest modes
    // alternate from cell to cell, so the method starts close to them.
    const double size = kept > 0 && std::isfinite(squares) ? std::sqrt(squares / static_cast<double>(kept)) : 1.0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t q = active_[k];
        const double sign = (q % nx_ + q / nx_) % 2 == 0 ? size : -size;
        for (std::size_t c = 0; c < kComponents; ++c) {
            double& v = carried_[kComponents * k + c];
            if (((cells_[q].on >> c) & 1u) && v == 0.0) v = sign;
        }
    }
    x.swap(carried_);
}

void InterfaceStability::apply_metric(std::span<const double> x, std::span<double> y, double L, double cx,
                                      double cy) const {
    const std::size_t nx = nx_, ny = row_start_.size() - 1;
    const std::size_t per_row = active_.size() / ny + 1;
    core::parallel_for(0, ny, 12 * per_row, [&](std::size_t j) {
        for (std::size_t k = row_start_[j]; k < row_start_[j + 1]; ++k) {
            const std::size_t q = active_[k];
            const Cell& c = cells_[q];
            const double* xv = &x[kComponents * k];
            double* yv = &y[kComponents * k];
            for (unsigned e = 0; e < 3; ++e) yv[e] = (c.on >> e) & 1u ? L * xv[e] : 0.0;
            if (!(c.on & kNuBit)) {
                yv[3] = 0.0;
                continue;
            }
            // -div(M grad nu) with the step's face mobilities, the mean of the two cells a face joins; a
            // neighbour outside the grid is the cell itself, one without an active nu holds 0.
            const std::size_t i = q % nx;
            auto face = [&](std::size_t r) {
                const double other = slot_[r] == kNone ? 0.0 : x[kComponents * slot_[r] + 3];
                return (xv[3] - other) * (0.5 * (cells_[r].M + c.M));
            };
            const std::size_t w = i > 0 ? q - 1 : q, east = i + 1 < nx ? q + 1 : q;
            const std::size_t s = j > 0 ? q - nx : q, north = j + 1 < ny ? q + nx : q;
            yv[3] = (face(east) + face(w)) * cx + (face(north) + face(s)) * cy;
        }
    });
}

void InterfaceStability::apply_map(std::span<const double> y, std::span<double> z, double kappa, double cx,
                                   double cy) const {
    const std::size_t nx = nx_, ny = row_start_.size() - 1;
    const std::size_t per_row = active_.size() / ny + 1;
    core::parallel_for(0, ny, 40 * per_row, [&](std::size_t j) {
        for (std::size_t k = row_start_[j]; k < row_start_[j + 1]; ++k) {
            const std::size_t q = active_[k];
            const Cell& c = cells_[q];
            const double* yv = &y[kComponents * k];
            double* zv = &z[kComponents * k];
            // The change of mu, (nu + g . eta) / chi.
            const double u = c.on & kNuBit ? (yv[3] + c.g0 * yv[0] + c.g1 * yv[1] + c.g2 * yv[2]) * c.inv_chi : 0.0;
            const std::size_t i = q % nx;
            const std::size_t w = i > 0 ? q - 1 : q, east = i + 1 < nx ? q + 1 : q;
            const std::size_t s = j > 0 ? q - nx : q, north = j + 1 < ny ? q + nx : q;
            const double A[3][3] = {{c.a00, c.a01, c.a02}, {c.a01, c.a11, c.a12}, {c.a02, c.a12, c.a22}};
            const double gv[3] = {c.g0, c.g1, c.g2};
            for (unsigned e = 0; e < 3; ++e) {
                if (!((c.on >> e) & 1u)) {
                    zv[e] = 0.0;
                    continue;
                }
                auto at = [&](std::size_t r) { return slot_[r] == kNone ? 0.0 : y[kComponents * slot_[r] + e]; };
                const double lap = (at(east) - 2.0 * yv[e] + at(w)) * cx + (at(north) - 2.0 * yv[e] + at(s)) * cy;
                zv[e] = A[e][0] * yv[0] + A[e][1] * yv[1] + A[e][2] * yv[2] - kappa * lap + gv[e] * u;
            }
            zv[3] = u;
        }
    });
}

double InterfaceStability::limit(const ThreePhaseParams& p, const ThreePhaseFields& f,
                                 const core::PowerSettings& settings) {
    last_ = core::PowerEstimate{};
    unmeasured_ = false;
    const std::size_t n = f.eta_alpha.nx * f.eta_alpha.ny;
    if (n == 0 || !linearise_state(p, f)) {
        previous_.clear();
        power_.vector().clear();
        return std::numeric_limits<double>::infinity();
    }
    seed();
    const double cx = 1.0 / (f.eta_alpha.dx * f.eta_alpha.dx), cy = 1.0 / (f.eta_alpha.dy * f.eta_alpha.dy);
    const double cx_mu = 1.0 / (f.mu.dx * f.mu.dx), cy_mu = 1.0 / (f.mu.dy * f.mu.dy);
    const double L = p.mobility, kappa = p.kappa;
    last_ = power_.largest([&](std::span<const double> x, std::span<double> y) { apply_metric(x, y, L, cx_mu, cy_mu); },
                           [&](std::span<const double> y, std::span<double> z) { apply_map(y, z, kappa, cx, cy); },
                           settings);
    previous_.assign(active_.begin(), active_.end());
    const double rate = last_.upper();
    unmeasured_ = !last_.found || !std::isfinite(rate);
    return last_.found && rate > 0.0 ? 1.0 / rate : std::numeric_limits<double>::infinity();
}

}  // namespace tessalume::three_phase
