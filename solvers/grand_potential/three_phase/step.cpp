// The three-phase time step: the six passes of the model done row by row in one sweep over the grid,
// rows shared among the workers. Each pass over a row is written without branches on the cell values
// (both sides of a choice are computed, then one is picked) so that the compiler can run several cells
// per instruction; every cell's arithmetic is the same as one cell at a time, so the results depend
// neither on the instruction set chosen at run time nor on the number of workers.
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/kernel_clones.hpp"
#include "core/numeric.hpp"
#include "core/panic.hpp"
#include "core/rows.hpp"
#include "solvers/grand_potential/three_phase/cell_model.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"

// This file is built without floating-point traps (see solvers/CMakeLists.txt): none is watched, and
// saying so lets the compiler evaluate both sides of a per-cell choice (a safe divisor, then a
// select). Values are not affected: no reassociation, no contraction, NaN and signed zeros as written.

namespace tessalume::three_phase {

namespace {

constexpr double kTiny = kNoPhase;

// Pass 1: interpolation weights and grand potentials of the state before the step.
TESSALUME_WIDE_KERNEL_CLONES void weights_and_potentials(std::size_t n, const double* __restrict ea, const double* __restrict eb,
                                                const double* __restrict eg, const double* __restrict mu,
                                                double* __restrict ha, double* __restrict hb, double* __restrict hg,
                                                double* __restrict oa, double* __restrict ob, double* __restrict og,
                                                PhaseTerms pa, PhaseTerms pb, PhaseTerms pg, double Va) {
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double s = a * a + b * b + g * g;
        const bool empty = s < kTiny;
        const double sd = empty ? 1.0 : s;  // a safe divisor; its quotients are not used when empty
        const double wa = a * a / sd, wb = b * b / sd, wg = g * g / sd;
        ha[q] = empty ? 0.0 : wa;
        hb[q] = empty ? 0.0 : wb;
        hg[q] = empty ? 0.0 : wg;
        const double m = mu[q];
        oa[q] = phase_grand_potential(m, pa, Va);
        ob[q] = phase_grand_potential(m, pb, Va);
        og[q] = phase_grand_potential(m, pg, Va);
    }
}

struct BulkTerms {
    double m, gab, gag, gbg;
};

// Pass 2: driving forces, the multi-well bulk term plus the derivative of sum_p h_p omega_p.
TESSALUME_WIDE_KERNEL_CLONES void driving_forces(std::size_t n, const double* __restrict ea, const double* __restrict eb,
                                        const double* __restrict eg, const double* __restrict oa,
                                        const double* __restrict ob, const double* __restrict og,
                                        double* __restrict da, double* __restrict db, double* __restrict dg,
                                        BulkTerms t) {
    const double m = t.m, gab = t.gab, gag = t.gag, gbg = t.gbg;
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double a2 = a * a, b2 = b * b, g2 = g * g;
        const double s = a2 + b2 + g2;
        const bool empty = s < kTiny;
        const double bulk_a = a * a * a - a + 2.0 * gab * a * b2 + 2.0 * gag * a * g2;
        const double bulk_b = b * b * b - b + 2.0 * gab * b * a2 + 2.0 * gbg * b * g2;
        const double bulk_g = g * g * g - g + 2.0 * gag * g * a2 + 2.0 * gbg * g * b2;
        const double Q = s * s;
        const double full_a =
            m * bulk_a + 2.0 * a * (b2 + g2) / Q * oa[q] - 2.0 * a * b2 / Q * ob[q] - 2.0 * a * g2 / Q * og[q];
        const double full_b =
            m * bulk_b - 2.0 * a2 * b / Q * oa[q] + 2.0 * b * (a2 + g2) / Q * ob[q] - 2.0 * b * g2 / Q * og[q];
        const double full_g =
            m * bulk_g - 2.0 * a2 * g / Q * oa[q] - 2.0 * b2 * g / Q * ob[q] + 2.0 * g * (a2 + b2) / Q * og[q];
        da[q] = empty ? m * bulk_a : full_a;
        db[q] = empty ? m * bulk_b : full_b;
        dg[q] = empty ? m * bulk_g : full_g;
    }
}

// One row of the Laplacian; `down` and `up` are the neighbouring rows, or the row itself at a border.
TESSALUME_WIDE_KERNEL_CLONES void laplacian_row(std::size_t nx, const double* __restrict row, const double* __restrict down,
                                       const double* __restrict up, double* __restrict out, double cx, double cy) {
    if (nx == 1) {
        const double c = row[0];
        out[0] = (c - 2.0 * c + c) * cx + (up[0] - 2.0 * c + down[0]) * cy;
        return;
    }
    {
        const double c = row[0];
        out[0] = (row[1] - 2.0 * c + c) * cx + (up[0] - 2.0 * c + down[0]) * cy;
    }
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        const double c = row[i];
        out[i] = (row[i + 1] - 2.0 * c + row[i - 1]) * cx + (up[i] - 2.0 * c + down[i]) * cy;
    }
    {
        const std::size_t i = nx - 1;
        const double c = row[i];
        out[i] = (c - 2.0 * c + row[i - 1]) * cx + (up[i] - 2.0 * c + down[i]) * cy;
    }
}

// The mobility of mu, M = sum_p D_p h_p / (k_p Va^2), along one row, from the order parameters before
// the step; the weights are those of pass 1, value for value.
TESSALUME_WIDE_KERNEL_CLONES void mobility_row(std::size_t n, const double* __restrict ea, const double* __restrict eb,
                                          const double* __restrict eg, double* __restrict out, PhaseTerms pa,
                                          PhaseTerms pb, PhaseTerms pg) {
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double s = a * a + b * b + g * g;
        const bool empty = s < kTiny;
        const double sd = empty ? 1.0 : s;
        const double ha = empty ? 0.0 : a * a / sd, hb = empty ? 0.0 : b * b / sd, hg = empty ? 0.0 : g * g / sd;
        out[q] = mu_mobility(ha, hb, hg, pa, pb, pg);
    }
}

// The flux of mu into one cell across a pair of opposite faces: the mobility on a face is the mean of
// the two cells it joins, so what leaves one cell enters its neighbour and the zero-flux box keeps its
// solute wherever the phases' mobilities differ. A neighbour outside the grid is the cell itself.
inline double face_fluxes(double mu, double mu_minus, double mu_plus, double m, double m_minus, double m_plus) {
    return (mu_plus - mu) * (0.5 * (m_plus + m)) - (mu - mu_minus) * (0.5 * (m + m_minus));
}

// One row of div(M grad mu); `down` and `up` (of mu and of M) are the neighbouring rows, or the row
// itself at a border.
TESSALUME_WIDE_KERNEL_CLONES void mu_divergence_row(std::size_t nx, const double* __restrict mu, const double* __restrict mu_down,
                                               const double* __restrict mu_up, const double* __restrict m,
                                               const double* __restrict m_down, const double* __restrict m_up,
                                               double* __restrict out, double cx, double cy) {
    auto y_fluxes = [&](std::size_t i) { return face_fluxes(mu[i], mu_down[i], mu_up[i], m[i], m_down[i], m_up[i]); };
    if (nx == 1) {
        out[0] = face_fluxes(mu[0], mu[0], mu[0], m[0], m[0], m[0]) * cx + y_fluxes(0) * cy;
        return;
    }
    out[0] = face_fluxes(mu[0], mu[0], mu[1], m[0], m[0], m[1]) * cx + y_fluxes(0) * cy;
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        out[i] = face_fluxes(mu[i], mu[i - 1], mu[i + 1], m[i], m[i - 1], m[i + 1]) * cx + y_fluxes(i) * cy;
    }
    const std::size_t i = nx - 1;
    out[i] = face_fluxes(mu[i], mu[i - 1], mu[i], m[i], m[i - 1], m[i]) * cx + y_fluxes(i) * cy;
}

// Pass 4: rate = -mobility (driving - kappa lap), kept unclamped; the new value is held within [0, 1]
// by comparisons, so NaN passes unchanged. The new value goes to eta_new.
TESSALUME_WIDE_KERNEL_CLONES void advance(std::size_t n, const double* __restrict eta, double* __restrict eta_new,
                                 const double* __restrict driving, const double* __restrict lap,
                                 double* __restrict rate, double mobility, double kappa, double dt) {
    for (std::size_t q = 0; q < n; ++q) {
        const double r = -mobility * (driving[q] - kappa * lap[q]);
        rate[q] = r;
        eta_new[q] = core::clamp_unit_keep_nan(eta[q] + dt * r);
    }
}

// Pass 5, per cell: dmu = (div(M grad mu) + source) / chi with the weights of pass 1 and the source from
// the rates of the weights at the new order parameters (ea, eb, eg) and the old mu. `div` holds
// div(M grad mu) of the old mu; the new mu goes to mu_new. A cell without susceptibility (no phase
// before the step) keeps its mu.
TESSALUME_WIDE_KERNEL_CLONES void chemical_potential(std::size_t n, const double* __restrict ea, const double* __restrict eb,
                                            const double* __restrict eg, const double* __restrict ra,
                                            const double* __restrict rb, const double* __restrict rg,
                                            const double* __restrict ha, const double* __restrict hb,
                                            const double* __restrict hg, const double* __restrict div,
                                            const double* __restrict mu, double* __restrict mu_new, PhaseTerms pa,
                                            PhaseTerms pb, PhaseTerms pg, double Va, double dt) {
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double a2 = a * a, b2 = b * b, g2 = g * g;
        const double s = a2 + b2 + g2;
        const double m_old = mu[q];
        const double Q = s * s;
        const double dh_beta = ra[q] * (-2.0 * a * b2 / Q) + rb[q] * (2.0 * b * (a2 + g2) / Q) - rg[q] * (2.0 * b2 * g / Q);
        const double dh_gamma =
            ra[q] * (-2.0 * a * g2 / Q) - rb[q] * (2.0 * b * g2 / Q) + rg[q] * (2.0 * g * (a2 + b2) / Q);
        const double c_a = phase_concentration(m_old, pa);
        const double c_b = phase_concentration(m_old, pb);
        const double c_g = phase_concentration(m_old, pg);
        const double full_source = dh_beta * (c_a - c_b) / Va + dh_gamma * (c_a - c_g) / Va;
        const double source = s < kTiny ? 0.0 : full_source;
        const double chi = susceptibility(ha[q], hb[q], hg[q], pa, pb, pg);
        const double rate = (div[q] + source) / chi;
        mu_new[q] = m_old + dt * (chi == 0.0 ? 0.0 : rate);
    }
}

// Pass 6: concentration from the new mu and the weights of pass 1, held within [0, 1].
TESSALUME_WIDE_KERNEL_CLONES void concentration(std::size_t n, const double* __restrict mu, const double* __restrict ha,
                                       const double* __restrict hb, const double* __restrict hg,
                                       double* __restrict conc, PhaseTerms pa, PhaseTerms pb, PhaseTerms pg) {
    for (std::size_t q = 0; q < n; ++q) {
        const double m = mu[q];
        const double c = ha[q] * phase_concentration(m, pa) + hb[q] * phase_concentration(m, pb) +
                         hg[q] * phase_concentration(m, pg);
        conc[q] = core::clamp_unit_keep_nan(c);
    }
}

// What one cell of the step counts for in the pool's threshold (core::kParallelWorkThreshold): the
// step goes to the pool from 2^14 cells (a 128 x 128 grid) on, where its six passes over a row pay for
// waking the workers.
constexpr std::size_t kCellWork = 4;

}  // namespace

void ThreePhaseSolver::laplacian(const core::Field3D& field, std::span<double> out) {
    const std::size_t nx = field.nx;
    const std::size_t ny = field.ny;
    if (nx == 0 || ny == 0) return;
    if (field.data.size() / nx < ny || out.size() / nx < ny) {
        core::panic("three-phase Laplacian: field or output smaller than nx * ny");
    }
    const std::less<const double*> before;
    if (before(out.data(), field.data.data() + nx * ny) && before(field.data.data(), out.data() + nx * ny)) {
        core::panic("three-phase Laplacian: output overlaps the field");
    }
    const double cx = 1.0 / (field.dx * field.dx);
    const double cy = 1.0 / (field.dy * field.dy);
    const double* v = field.data.data();
    for (std::size_t j = 0; j < ny; ++j) {
        const double* row = v + j * nx;
        // Outside the grid a neighbour is the point itself.
        const double* down = j > 0 ? row - nx : row;
        const double* up = j + 1 < ny ? row + nx : row;
        laplacian_row(nx, row, down, up, out.data() + j * nx, cx, cy);
    }
}

core::CoreResult<> ThreePhaseSolver::step() const {
    if (!config_ || !fields_ || !work_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const ThreePhaseParams& p = *config_;
    ThreePhaseFields& f = *fields_;
    ThreePhaseWork& w = *work_;
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny;
    const std::size_t n = f.eta_alpha.len();
    if (nx == 0 || ny == 0) return {};
    if (n / nx < ny) core::panic("three-phase step: the fields hold fewer values than nx * ny");
    for (std::vector<double>* v : {&next_.eta_alpha, &next_.eta_beta, &next_.eta_gamma, &next_.mu}) {
        if (v->size() != n) v->assign(n, 0.0);
    }
    const double Va = p.Va;
    const PhaseTerms pa = terms_of(p.phase_alpha, Va);
    const PhaseTerms pb = terms_of(p.phase_beta, Va);
    const PhaseTerms pg = terms_of(p.phase_gamma, Va);
    const BulkTerms bulk{p.m, p.gamma_alpha_beta, p.gamma_alpha_gamma, p.gamma_beta_gamma};
    const double dt = p.time.dt;
    const double cx = 1.0 / (f.eta_alpha.dx * f.eta_alpha.dx), cy = 1.0 / (f.eta_alpha.dy * f.eta_alpha.dy);
    const double cx_mu = 1.0 / (f.mu.dx * f.mu.dx), cy_mu = 1.0 / (f.mu.dy * f.mu.dy);

    const double* ea = f.eta_alpha.data.data();
    const double* eb = f.eta_beta.data.data();
    const double* eg = f.eta_gamma.data.data();
    const double* mu = f.mu.data.data();

    // The six passes of the model, done row by row while the row's values are in cache: a row needs
    // only the state from before the step in itself and its two neighbouring rows, and the new order
    // parameters and mu go to second arrays, so rows can be done in any order and on any worker.
    //
    // Each step gives every worker the rows it had in the step before (rows_affinity_), whose arrays
    // its cache still holds: on a large grid, that is what lets the workers' caches add up.
    core::for_row_blocks(ny, nx * kCellWork, rows_affinity_, [&](std::size_t lo, std::size_t hi) {
        // div(M grad mu) of the old mu along one row, and the mobility of the rows below, at and above
        // it (a window that moves up with the row).
        const std::size_t stride = core::padded(nx);
        double* room = core::thread_scratch(4 * stride);
        double* div_mu = room;
        double* m_down = room + stride;
        double* m_at = room + 2 * stride;
        double* m_up = room + 3 * stride;
        auto mobility_of_row = [&](std::size_t at, double* out) {
            mobility_row(nx, ea + at, eb + at, eg + at, out, pa, pb, pg);
        };
        mobility_of_row(lo * nx, m_at);
        if (lo > 0) mobility_of_row((lo - 1) * nx, m_down);
        for (std::size_t j = lo; j < hi; ++j) {
            const std::size_t at = j * nx;
            auto row_of = [&](const double* v) { return v + at; };
            auto row = [&](core::Field3D& fld) { return fld.data.data() + at; };
            // Outside the grid a neighbouring row is the row itself.
            const std::size_t down = j > 0 ? at - nx : at;
            const std::size_t up = j + 1 < ny ? at + nx : at;
            double* ha = row(f.h_alpha);
            double* hb = row(f.h_beta);
            double* hg = row(f.h_gamma);
            double* oa = row(f.omega_alpha);
            double* ob = row(f.omega_beta);
            double* og = row(f.omega_gamma);
            // 1. Weights and grand potentials of the state before the step.
            weights_and_potentials(nx, row_of(ea), row_of(eb), row_of(eg), row_of(mu), ha, hb, hg, oa, ob, og, pa, pb,
                                   pg, Va);
            // 2. Driving forces.
            driving_forces(nx, row_of(ea), row_of(eb), row_of(eg), oa, ob, og, row(w.driving_alpha),
                           row(w.driving_beta), row(w.driving_gamma), bulk);
            // 3. Laplacians of the order parameters before the step.
            laplacian_row(nx, ea + at, ea + down, ea + up, row(w.lap_alpha), cx, cy);
            laplacian_row(nx, eb + at, eb + down, eb + up, row(w.lap_beta), cx, cy);
            laplacian_row(nx, eg + at, eg + down, eg + up, row(w.lap_gamma), cx, cy);
            // 4. New order parameters.
            double* na = next_.eta_alpha.data() + at;
            double* nb = next_.eta_beta.data() + at;
            double* ng = next_.eta_gamma.data() + at;
            advance(nx, ea + at, na, row(w.driving_alpha), row(w.lap_alpha), row(w.rate_alpha), p.mobility, p.kappa, dt);
            advance(nx, eb + at, nb, row(w.driving_beta), row(w.lap_beta), row(w.rate_beta), p.mobility, p.kappa, dt);
            advance(nx, eg + at, ng, row(w.driving_gamma), row(w.lap_gamma), row(w.rate_gamma), p.mobility, p.kappa, dt);
            // 5. Chemical potential from the fluxes of the old mu. Outside the grid a neighbouring row is
            // the row itself, its mobility too.
            if (j + 1 < ny) mobility_of_row(up, m_up);
            const double* md = j > 0 ? m_down : m_at;
            const double* mu_row_up = j + 1 < ny ? m_up : m_at;
            mu_divergence_row(nx, mu + at, mu + down, mu + up, m_at, md, mu_row_up, div_mu, cx_mu, cy_mu);
            double* mu_new = next_.mu.data() + at;
            chemical_potential(nx, na, nb, ng, row(w.rate_alpha), row(w.rate_beta), row(w.rate_gamma), ha, hb, hg,
                               div_mu, mu + at, mu_new, pa, pb, pg, Va, dt);
            // The window moves up one row.
            std::swap(m_down, m_at);
            std::swap(m_at, m_up);
            // 6. Concentration.
            concentration(nx, mu_new, ha, hb, hg, row(f.concentration), pa, pb, pg);
        }
    });
    f.eta_alpha.data.swap(next_.eta_alpha);
    f.eta_beta.data.swap(next_.eta_beta);
    f.eta_gamma.data.swap(next_.eta_gamma);
    f.mu.data.swap(next_.mu);
    return {};
}

}  // namespace tessalume::three_phase
