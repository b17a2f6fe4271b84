// The kernels of one oxidation time step. The per-cell passes run on the worker pool; every cell is
// written by one task from values of its own cell or of fields no task writes, so the result does not
// depend on the number of workers.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"

namespace tessalume::gp_oxidation {

namespace {

using gp_oxide::interpolation_slope;

// h = (-15 xc + 6 xc xc + 10) xc^3 of the clamped value.
double h_of(double v) {
    const double x = core::clamp_unit_keep_nan(v);
    return ((-15.0 * x + (6.0 * x) * x) + 10.0) * ((x * x) * x);
}

// The driving forces of xi and phi from the cell's order parameters and grand potentials.
struct Forces {
    double inv_Vm, w;
    void operator()(double x, double y, double og, double o1, double o2, double& fx, double& fp) const {
        fx = ((o1 - og) * interpolation_slope(x)) * inv_Vm + w * ((((100.0 * x) * (y * y) + 2.0 * x) - 6.0 * (x * x)) + 4.0 * ((x * x) * x));
        fp = ((o2 - og) * interpolation_slope(y)) * inv_Vm + w * ((((100.0 * (x * x)) * y + 2.0 * y) - 6.0 * (y * y)) + 4.0 * ((y * y) * y));
    }
};

Forces forces_of(const OxidationParams& p) { return Forces{1.0 / p.Vm, p.w}; }

// The explicit Allen-Cahn update of one order parameter: its rate (dF - kappa lap) (-L) and its value
// after the time step, clamped to [0, 1].
struct OrderUpdate {
    double kappa, L, dt;
    double rate(double force, double lap) const { return (force - kappa * lap) * (-L); }
    double next(double x, double rate) const { return core::clamp_unit_keep_nan(dt * rate + x); }
};

// The updates of xi and of phi, their mobilities multiplied by `mobility_factor`.
struct OrderUpdates {
    OrderUpdate xi, phi;
    OrderUpdates(const OxidationParams& p, double mobility_factor)
        : xi{p.kappa, p.L_xi * mobility_factor, p.time.dt}, phi{p.kappa, p.L_phi * mobility_factor, p.time.dt} {}
};

}  // namespace

void OxidationSolver::laplacian(const core::Field3D& f, std::vector<double>& out) { gp_oxide::laplacian_into(f, out); }

core::CoreResult<> OxidationSolver::compute_grand_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    const Potentials pot = potentials_of(state_->params);
    const double* mu_A = state_->mu_A.data.data();
    const double* mu_O = state_->mu_O.data.data();
    OxidationWorkFields& w = state_->work;
    double* og = w.omega_gamma.data.data();
    double* o1 = w.omega_A2O3.data.data();
    double* o2 = w.omega_BO.data.data();
    std::size_t n = std::min(state_->mu_A.len(), state_->mu_O.len());
    n = std::min({n, w.omega_gamma.len(), w.omega_A2O3.len(), w.omega_BO.len()});
    gp_oxide::for_cells(n, [&](std::size_t c) { pot(mu_A[c], mu_O[c], og[c], o1[c], o2[c]); });
    return {};
}

core::CoreResult<> OxidationSolver::compute_driving_forces() const {
    if (!state_) return gp_oxide::not_configured();
    kernel_fields();
    const Forces force = forces_of(state_->params);
    const double* xi = state_->xi.data.data();
    const double* phi = state_->phi.data.data();
    OxidationWorkFields& wf = state_->work;
    const double* og = wf.omega_gamma.data.data();
    const double* o1 = wf.omega_A2O3.data.data();
    const double* o2 = wf.omega_BO.data.data();
    double* fx = wf.dF_dxi.data.data();
    double* fp = wf.dF_dphi.data.data();
    gp_oxide::for_cells(wf.dF_dxi.len(), [&](std::size_t c) { force(xi[c], phi[c], og[c], o1[c], o2[c], fx[c], fp[c]); });
    return {};
}

core::CoreResult<> OxidationSolver::update_order_parameters() const {
    if (!state_) return gp_oxide::not_configured();
    kernel_fields();
    const OrderUpdates u(state_->params, 1.0);
    OxidationWorkFields& w = state_->work;
    laplacian(state_->xi, w.lap_xi.data);
    laplacian(state_->phi, w.lap_phi.data);
    double* xi = state_->xi.data.data();
    double* phi = state_->phi.data.data();
    const double* fx = w.dF_dxi.data.data();
    const double* fp = w.dF_dphi.data.data();
    const double* lx = w.lap_xi.data.data();
    const double* lp = w.lap_phi.data.data();
    double* rx = w.dxi_dt.data.data();
    double* rp = w.dphi_dt.data.data();
    gp_oxide::for_cells(state_->xi.len(), [&](std::size_t c) {
        rx[c] = u.xi.rate(fx[c], lx[c]);
        rp[c] = u.phi.rate(fp[c], lp[c]);
        xi[c] = u.xi.next(xi[c], rx[c]);
        phi[c] = u.phi.next(phi[c], rp[c]);
    });
    return {};
}

namespace {

// One row of reaction_pass: the driving forces and the order-parameter update of its cells, into the
// next buffers, with the largest rates of the row.
struct ReactionRows {
    Forces force;
    OrderUpdates u;
    double cx, cy, cz;
    std::size_t nx, ny, nz;
    const double* xi;
    const double* phi;
    const double* og;
    const double* o1;
    const double* o2;
    double* rx;
    double* rp;
    double* xn;
    double* pn;
    double* largest_xi;
    double* largest_phi;
    // With it, the oxide fraction of each cell's new values (gp_oxide::oxide_fractions_of) goes there.
    double* fraction;

    ReactionRows(OxidationState& s, double mobility_factor, double* fraction_)
        : force(forces_of(s.params)), u(s.params, mobility_factor), fraction(fraction_) {
        OxidationWorkFields& w = s.work;
        cx = 1.0 / (s.xi.dx * s.xi.dx);
        cy = 1.0 / (s.xi.dy * s.xi.dy);
        cz = 1.0 / (s.xi.dz * s.xi.dz);
        nx = s.xi.nx;
        ny = s.xi.ny;
        nz = s.xi.nz;
        xi = s.xi.data.data();
        phi = s.phi.data.data();
        og = w.omega_gamma.data.data();
        o1 = w.omega_A2O3.data.data();
        o2 = w.omega_BO.data.data();
        rx = w.dxi_dt.data.data();
        rp = w.dphi_dt.data.data();
        xn = w.xi_next.data();
        pn = w.phi_next.data();
        largest_xi = w.row_largest.data();
        largest_phi = w.row_largest_phi.data();
    }

    void operator()(std::size_t j, std::size_t k, std::size_t first) const {
        const gp_oxide::RowNeighbours row_xi = gp_oxide::row_neighbours(xi, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours row_phi = gp_oxide::row_neighbours(phi, nx, ny, nz, j, k);
        double big_xi = 0.0, big_phi = 0.0;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            double fx = 0.0, fp = 0.0;
            force(xi[c], phi[c], og[c], o1[c], o2[c], fx, fp);
            const double vx = u.xi.rate(fx, gp_oxide::row_laplacian(row_xi, nx, i, cx, cy, cz));
            const double vp = u.phi.rate(fp, gp_oxide::row_laplacian(row_phi, nx, i, cx, cy, cz));
            rx[c] = vx;
            rp[c] = vp;
            if (vx > big_xi) big_xi = vx;
            if (vp > big_phi) big_phi = vp;
            xn[c] = u.xi.next(xi[c], vx);
            pn[c] = u.phi.next(phi[c], vp);
        }
        if (fraction) gp_oxide::oxide_fractions_of(nx, xn + first, pn + first, fraction + first);
        largest_xi[first / nx] = big_xi;
        largest_phi[first / nx] = big_phi;
    }
};

// One row of the chemical-potential update, into the next buffers, xi and phi of the row read from
// `xi` and `phi`; a step's pass (kStep) also computes the contents of every cell.
template <bool kStep>
struct TransportRows : gp_oxide::TransportConstants {
    double cAeq, cOeq, cA1, cO1, cA2, cO2;
    Mobilities m;
    bool flux_A, flux_O;
    const double* a_old;
    const double* o_old;
    const double* rx;
    const double* rp;
    const double* frac;
    double* na;
    double* no;
    double* cA_out;
    double* cO_out;
    // A step's pass (kStep) also records each row's least alloy share of its counted cells where the
    // oxides grow, into row_overlap.
    gp_oxide::UpdatedCells counted;
    LeastShare* row_overlap;
    // A step's pass with the order parameters before the reaction part also sums, per row, what the
    // exchange of each element misses of the oxides' growth over its counted cells
    // (OxidationWorkFields::exchange_gap).
    gp_oxide::ExchangeGap* row_gap;
    // A step's pass also marks, per row, whether a written content of a cell it leaves as the state
    // holds it (every cell but the x faces and the gas zone, which the boundary values replace) may lie
    // outside [0, 1], into row_beyond (contents_row then looks for the cells).
    std::uint8_t* row_beyond;
    std::size_t kept_lo, kept_n;  // the cells i from kept_lo on, kept_n of them
    double inv_k, cA_floor, cO_floor;
    static constexpr double kShareMark = gp_oxide::kContentShare * (1.0 - 1e-9);

    explicit TransportRows(OxidationState& st)
        : gp_oxide::TransportConstants(st.params, st.xi),
          m(mobilities_of(st.params)),
          counted(st.xi),
          row_overlap(st.work.row_overlap.data()),
          row_gap(st.work.row_gap.data()),
          row_beyond(st.work.row_beyond.data()) {
        const OxidationParams& p = st.params;
        kept_lo = std::max<std::size_t>(gp_oxide::gas_columns(p.initial.gas_zone_width, st.xi.dx, st.xi.nx), 1);
        kept_n = st.xi.nx > kept_lo + 1 ? st.xi.nx - 1 - kept_lo : 0;
        inv_k = 1.0 / p.k_oxide;
        cA_floor = p.chi_min * ((0.0 - p.cA_eq_gamma) * p.epsilon);
        cO_floor = p.chi_min * ((0.0 - p.cO_eq_gamma) * p.epsilon);
        flux_A = m.A_gamma != m.A_oxide;
        flux_O = m.O_gamma != m.O_oxide;
        cAeq = p.cA_eq_gamma;
        cOeq = p.cO_eq_gamma;
        cA1 = p.cA_A2O3;
        cO1 = p.cO_A2O3;
        cA2 = p.cA_BO;
        cO2 = p.cO_BO;
        a_old = st.mu_A.data.data();
        o_old = st.mu_O.data.data();
        rx = st.work.dxi_dt.data.data();
        rp = st.work.dphi_dt.data.data();
        frac = st.work.fraction.data.data();
        na = st.work.mu_A_next.data();
        no = st.work.mu_O_next.data();
        cA_out = st.cA_gamma.data.data();
        cO_out = st.cO_gamma.data.data();
    }

    // The transport of one element at cell i: M lap(mu) where its mobility is the same in the alloy and
    // the oxides, else the flux form with the mobilities on the faces from the oxide fractions `row_h`.
    template <bool kFlux>
    double transport(const gp_oxide::RowNeighbours& row, bool flux, double M_gamma, double M_oxide, double hx,
                     double hp, double hg, const gp_oxide::RowNeighbours& row_h, std::size_t i) const {
        if (!kFlux || !flux) {
            const gp_oxide::SecondDifferences d = gp_oxide::row_second_differences(row, nx, i);
            return (M_oxide * hp + (hx * M_oxide + M_gamma * hg)) * (d.zz / dz2 + (d.yy / dy2 + d.xx / dx2));
        }
        return gp_oxide::row_flux_divergence(row, row_h, nx, i, M_gamma, M_oxide, cx, cy, cz);
    }

    // `xi`, `phi`: the order parameters after the reaction part; in the flux form the fractions of the
    // work buffer `fraction`, of the same values, give the faces' mobilities. `xi_old`, `phi_old`: those
    // before it, where the step still holds them.
    void operator()(std::size_t j, std::size_t k, std::size_t first, const double* xi, const double* phi,
                    const double* xi_old = nullptr, const double* phi_old = nullptr) const {
        if (flux_A || flux_O) {
            if (xi_old) {
                row<true, true>(j, k, first, xi, phi, xi_old, phi_old);
            } else {
                row<true, false>(j, k, first, xi, phi, xi_old, phi_old);
            }
        } else if (xi_old) {
            row<false, true>(j, k, first, xi, phi, xi_old, phi_old);
        } else {
            row<false, false>(j, k, first, xi, phi, xi_old, phi_old);
        }
    }

    // The row's loop, with the oxide fractions of the flux form (flux) or without them, and summing the
    // exchange's gap (gap) or not.
    template <bool flux, bool gap_sum>
    void row(std::size_t j, std::size_t k, std::size_t first, const double* xi, const double* phi, const double* xi_old,
             const double* phi_old) const {
        gp_oxide::ExchangeGap gap;
        const gp_oxide::RowNeighbours ra_row = gp_oxide::row_neighbours(a_old, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours ro_row = gp_oxide::row_neighbours(o_old, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours h_row =
            flux ? gp_oxide::row_neighbours(frac, nx, ny, nz, j, k) : gp_oxide::RowNeighbours{};
        const gp_oxide::UpdatedCells::Span span = counted.row(j, k);
        LeastShare least;
        int beyond = 0;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            const double hx = h_of(xi[c]), hp = h_of(phi[c]);
            const double hg = (1.0 - hx) - hp;
            const double chi = hp / k_ox + (hg / eps + hx / k_ox) + chi_min;
            // What an oxide exchanges with the alloy where it grows, at the cell's potentials: so the
            // step keeps the total contents (gp_oxide::total_content).
            const double cAg = gp_oxide::alloy_less_oxide_shift(a_old[c] / eps + cAeq, a_old[c], k_ox);
            const double cOg = gp_oxide::alloy_less_oxide_shift(o_old[c] / eps + cOeq, o_old[c], k_ox);
            const double ga = interpolation_slope(xi[c]) * rx[c];
            const double gp = interpolation_slope(phi[c]) * rp[c];
            // Where the oxides together still grow: an overlap the start paints and the first steps
            // relax does not count.
            if constexpr (kStep) {
                if (i >= span.lo && i < span.hi && ga + gp > 0.0) least.add(hg, xi[c], phi[c], c);
            }
            const double ra =
                ((transport<flux>(ra_row, flux_A, m.A_gamma, m.A_oxide, hx, hp, hg, h_row, i) - (cA1 - cAg) * ga) -
                 (cA2 - cAg) * gp) /
                chi;
            // No oxygen flux through the surface x = 0.
            const double ro =
                i == 0 ? 0.0
                       : ((transport<flux>(ro_row, flux_O, m.O_gamma, m.O_oxide, hx, hp, hg, h_row, i) - (cO1 - cOg) * ga) -
                          (cO2 - cOg) * gp) /
                             chi;
            const double a_new = ra * dt + a_old[c];
            const double o_new = ro * dt + o_old[c];
            na[c] = a_new;
            no[c] = o_new;
            if constexpr (kStep) {
                const double cA_new = a_new / eps + cAeq, cO_new = o_new / eps + cOeq;
                cA_out[c] = cA_new;
                cO_out[c] = cO_new;
                // The written contents as summarize() counts them, to within rounding: each bound is
                // taken without kContentRounding's allowance and the alloy's share a little below its
                // threshold, so that no row whose exact contents leave [0, 1] goes unmarked. A value v
                // lies outside [0, 1] where |v - 1/2| > 1/2 (NaN does not); bitwise operations keep the
                // loop free of branches.
                const double sA = a_new * inv_k, sO = o_new * inv_k;
                const double tA = ((cA_new * hg + (cA1 + sA) * hx) + (cA2 + sA) * hp) + (chi_min * a_new - cA_floor);
                const double tO = ((cO_new * hg + (cO1 + sO) * hx) + (cO2 + sO) * hp) + (chi_min * o_new - cO_floor);
                const int own = static_cast<int>(std::fabs(cA_new - 0.5) > 0.5) | static_cast<int>(std::fabs(cO_new - 0.5) > 0.5);
                const int total = static_cast<int>(std::fabs(tA - 0.5) > 0.5) | static_cast<int>(std::fabs(tO - 0.5) > 0.5);
                beyond |= ((static_cast<int>(hg >= kShareMark) & own) | total) & static_cast<int>(i - kept_lo < kept_n);
                // The exchange takes each oxide's growth as h' dx/dt dt; the fraction moves by
                // h(x_new) - h(x_old). The surface's oxygen is fixed, so its cells count A only.
                if (gap_sum && i >= span.lo && i < span.hi &&
                    (gp_oxide::in_interface(xi[c]) || gp_oxide::in_interface(xi_old[c]) ||
                     gp_oxide::in_interface(phi[c]) || gp_oxide::in_interface(phi_old[c]))) {
                    const double mx = (hx - h_of(xi_old[c])) - ga * dt, mp = (hp - h_of(phi_old[c])) - gp * dt;
                    gap.A += (cA1 - cAg) * mx + (cA2 - cAg) * mp;
                    if (i > 0) gap.O += (cO1 - cOg) * mx + (cO2 - cOg) * mp;
                }
            }
        }
        if constexpr (kStep) {
            row_beyond[first / nx] = static_cast<std::uint8_t>(beyond);
            row_overlap[first / nx] = least;
            if (gap_sum) row_gap[first / nx] = gap;
        }
    }
};

}  // namespace

void OxidationSolver::kernel_fields() const {
    OxidationWorkFields& w = state_->work;
    gp_oxide::make_on_first_use(state_->xi, {&w.dF_dxi, &w.dF_dphi, &w.lap_xi, &w.lap_phi});
}

void OxidationSolver::reaction_pass(double mobility_factor) const {
    OxidationState& s = *state_;
    const std::size_t nx = s.xi.nx, ny = s.xi.ny, nz = s.xi.nz;
    if (nx == 0 || ny == 0 || nz == 0) return;
    gp_oxide::for_grid_rows(nx, ny, nz, ReactionRows(s, mobility_factor, nullptr), s.work.rows_affinity);
    s.xi.data.swap(s.work.xi_next);
    s.phi.data.swap(s.work.phi_next);
}

double OxidationSolver::surface_potential() const {
    const OxidationParams& p = state_->params;
    return (p.initial.cO_surface - p.cO_eq_gamma) * p.epsilon;
}

core::CoreResult<> OxidationSolver::update_chemical_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    OxidationState& st = *state_;
    gp_oxide::fill_surface(st.mu_O, surface_potential());
    if (st.xi.len() > 0) {
        const TransportRows<false> rows(st);
        const double* xi = st.xi.data.data();
        const double* phi = st.phi.data.data();
        if (rows.flux_A || rows.flux_O) {
            const std::size_t gas = gp_oxide::gas_columns(st.params.initial.gas_zone_width, st.xi.dx, st.xi.nx);
            gp_oxide::fill_fractions_as_left(st.work.fraction, xi, phi, gas);
        }
        gp_oxide::for_grid_rows(st.xi.nx, st.xi.ny, st.xi.nz,
                                [&](std::size_t j, std::size_t k, std::size_t first) { rows(j, k, first, xi, phi); });
    }
    st.mu_A.data.swap(st.work.mu_A_next);
    st.mu_O.data.swap(st.work.mu_O_next);
    return {};
}

void OxidationSolver::fix_surface() const {
    OxidationState& st = *state_;
    gp_oxide::fix_oxygen_surface(st.mu_O, st.cO_gamma, surface_potential(), st.params.initial.cO_surface);
}

core::CoreResult<> OxidationSolver::update_concentrations() const {
    if (!state_) return gp_oxide::not_configured();
    const OxidationParams& p = state_->params;
    const double eps = p.epsilon, cAeq = p.cA_eq_gamma, cOeq = p.cO_eq_gamma;
    const double* a = state_->mu_A.data.data();
    const double* o = state_->mu_O.data.data();
    double* cA = state_->cA_gamma.data.data();
    double* cO = state_->cO_gamma.data.data();
    gp_oxide::for_cells(state_->mu_A.len(), [&](std::size_t c) {
        cA[c] = a[c] / eps + cAeq;
        cO[c] = o[c] / eps + cOeq;
    });
    fix_surface();
    return {};
}

// The passes of gp_oxide::reaction_and_transport. On a grid of two cells or more along x and y each
// transport row also sets the row's surface and boundary values (gp_oxide::set_row_boundaries), and
// the copies between rows and planes follow; on a smaller grid the boundary step runs after the passes.
void OxidationSolver::step_passes() const {
    OxidationState& s = *state_;
    const OxidationParams& p = s.params;
    // The flux form reads the oxide fractions of the rows around a row's own, kept apart from xi and
    // phi, so each row may still set its own boundary values.
    const bool in_rows = s.xi.nx >= 2 && s.xi.ny >= 2;
    struct Hooks {
        OxidationState& s;
        const Potentials pot;
        const TransportRows<true> transport;
        const gp_oxide::RowBoundary bounds;
        const bool in_rows;
        const double mu_Os, mu_A_gas, mu_O_gas;
        const double gap_weight;
        void potentials_row(std::size_t, std::size_t, std::size_t first, bool surface) const {
            double* a = s.mu_A.data.data();
            double* o = s.mu_O.data.data();
            OxidationWorkFields& w = s.work;
            double* og = w.omega_gamma.data.data();
            double* o1 = w.omega_A2O3.data.data();
            double* o2 = w.omega_BO.data.data();
            for (std::size_t c = first; c < first + s.xi.nx; ++c) pot(a[c], o[c], og[c], o1[c], o2[c]);
            // The oxygen potential the transport fixes at the surface before it starts.
            if (surface) o[first] = mu_Os;
        }
        bool surface_holds() const { return gp_oxide::surface_holds(s.mu_O, mu_Os); }
        bool transport_reads_rows() const { return transport.flux_A || transport.flux_O; }
        ReactionRows reaction(std::uint64_t, double mobility_factor) const {
            return ReactionRows(s, mobility_factor, transport_reads_rows() ? s.work.fraction.data.data() : nullptr);
        }
        void fractions_row(std::size_t, std::size_t, std::size_t first) const {
            gp_oxide::oxide_fractions_of(s.xi.nx, s.xi.data.data() + first, s.phi.data.data() + first,
                                         s.work.fraction.data.data() + first);
        }
        void fractions_left() const { gp_oxide::fractions_as_left(s.work.fraction, bounds.gas); }
        void finish(std::uint64_t) const {
            s.xi.data.swap(s.work.xi_next);
            s.phi.data.swap(s.work.phi_next);
        }
        bool settled(double tol) const {
            const double a = gp_oxide::largest_of_rows(s.work.row_largest);
            const double b = gp_oxide::largest_of_rows(s.work.row_largest_phi);
            return a < tol && b < tol;
        }
        void transport_row(std::size_t j, std::size_t k, std::size_t first, const ReactionRows* r) const {
            double* xi = r ? r->xn : s.xi.data.data();
            double* phi = r ? r->pn : s.phi.data.data();
            if (gap_weight > 0.0) {
                // Before the reaction rows' buffers are swapped in, the fields hold the old values; after,
                // the buffers do.
                const double* xi_old = r ? s.xi.data.data() : s.work.xi_next.data();
                const double* phi_old = r ? s.phi.data.data() : s.work.phi_next.data();
                transport(j, k, first, xi, phi, xi_old, phi_old);
            } else {
                transport(j, k, first, xi, phi);
            }
            if (!in_rows) return;
            // Each content goes with its potential through the face copies: the copies replace a face
            // cell's potentials, and the content of the values they replace moves with dt. The oxygen
            // content takes its surface value first, as its potential does.
            double* cO = s.cO_gamma.data.data() + first;
            cO[0] = bounds.cO_surface;
            gp_oxide::copy_row_x_faces(cO, s.xi.nx, false);
            gp_oxide::set_row_boundaries(
                bounds, {s.work.mu_O_next.data() + first, mu_O_gas}, cO,
                std::array<gp_oxide::GasRow, 4>{{{xi + first, 0.0},
                                                 {phi + first, 0.0},
                                                 {s.work.mu_A_next.data() + first, mu_A_gas},
                                                 {s.cA_gamma.data.data() + first, 0.0}}},
                std::array<gp_oxide::GasRow, 0>{});
            contents_row(j, k, first, xi, phi);
        }
        // The written contents of a row as the step leaves it, where the boundary copies keep it
        // (gp_oxide::row_kept), into work.row_contents: the values, order and cells of summarize(). Its
        // cells are looked for only where the transport marked the row (TransportRows::row_beyond) or a
        // cell the boundary values set lies outside [0, 1], which a run seldom has.
        void contents_row(std::size_t j, std::size_t k, std::size_t first, const double* xi, const double* phi) const {
            const std::size_t nx = s.xi.nx;
            WrittenRanges& r = s.work.row_contents[first / nx];
            r = WrittenRanges{};
            if (!gp_oxide::row_kept(j, k, s.xi.ny, s.xi.nz)) return;
            const double* a = s.work.mu_A_next.data();
            const double* o = s.work.mu_O_next.data();
            const double* cA = s.cA_gamma.data.data();
            const double* cO = s.cO_gamma.data.data();
            auto add = [&](WrittenRanges& into, std::size_t c) {
                const double hx = gp_oxide::interpolation(xi[c]), hp = gp_oxide::interpolation(phi[c]);
                const Totals t = totals_of_fractions(s.params, hx, hp, a[c], o[c], cA[c], cO[c]);
                add_written_contents(into.data(), alloy_share_of(hx, hp), cA[c], cO[c], t, c);
            };
            bool beyond = s.work.row_beyond[first / nx] != 0;
            if (!beyond) {
                WrittenRanges edges{};
                const std::size_t set = std::max<std::size_t>(bounds.gas, 1);
                for (std::size_t i = 0; i < std::min(set, nx); ++i) add(edges, first + i);
                add(edges, first + nx - 1);
                for (const gp_oxide::ContentRange& e : edges) beyond = beyond || e.below() || e.above();
            }
            if (!beyond) return;
            for (std::size_t c = first; c < first + nx; ++c) add(r, c);
        }
        void transported() const {
            s.mu_A.data.swap(s.work.mu_A_next);
            s.mu_O.data.swap(s.work.mu_O_next);
        }
    } hooks{s,
            potentials_of(p),
            TransportRows<true>(s),
            gp_oxide::RowBoundary{s.xi.nx, gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx),
                                  surface_potential(), p.initial.cO_surface},
            in_rows,
            surface_potential(),
            (0.0 - p.cA_eq_gamma) * p.epsilon,
            (p.initial.cO_surface - p.cO_eq_gamma) * p.epsilon,
            // The reaction sub-steps exchange the rates of their last pass only: no gap of theirs is summed.
            p.use_staggered ? 0.0 : gp_oxide::gap_weight(current_step_ + 1)};
    gp_oxide::reaction_and_transport(p, s.xi, hooks, s.work.rows_affinity);
    // Rows in index order keep the first of equal shares, for any number of workers.
    for (LeastShare least : s.work.row_overlap) {
        least.step = current_step_ + 1;
        s.work.overlap_since_output.add(least);
    }
    // Rows in index order, for any number of workers.
    gp_oxide::ExchangeGap gap;
    for (gp_oxide::ExchangeGap& row : s.work.row_gap) {
        gap.A += row.A;
        gap.O += row.O;
        row = gp_oxide::ExchangeGap{};
    }
    s.work.exchange_gap.A += hooks.gap_weight * gap.A;
    s.work.exchange_gap.O += hooks.gap_weight * gap.O;
    const std::uint64_t step = current_step_ + 1;
    if (!in_rows) {
        fix_surface();
        (void)apply_boundary_conditions();
        // The boundary step follows the passes here: the contents of the state it leaves, every cell.
        WrittenRanges r{};
        for (std::size_t c = 0; c < s.xi.len(); ++c) {
            const double hx = gp_oxide::interpolation(s.xi.data[c]), hp = gp_oxide::interpolation(s.phi.data[c]);
            const Totals t = totals_of_fractions(p, hx, hp, s.mu_A.data[c], s.mu_O.data[c], s.cA_gamma.data[c],
                                                 s.cO_gamma.data[c]);
            add_written_contents(r.data(), alloy_share_of(hx, hp), s.cA_gamma.data[c], s.cO_gamma.data[c], t, c);
        }
        for (std::size_t q = 0; q < r.size(); ++q) s.work.contents_since_output[q].add(r[q], step);
        return;
    }
    // Rows in index order keep the first of equal extremes, for any number of workers.
    for (const WrittenRanges& row : s.work.row_contents) {
        for (std::size_t q = 0; q < row.size(); ++q) s.work.contents_since_output[q].add(row[q], step);
    }
    copy_rows_and_planes();
}

// The periodic image rows and the z planes of the potentials, each content with its potential, so a
// copied cell writes the content of the potential it holds.
void OxidationSolver::copy_rows_and_planes() const {
    OxidationState& s = *state_;
    for (core::Field3D* f : {&s.xi, &s.phi, &s.mu_A, &s.cA_gamma}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.mu_O, &s.cO_gamma}) gp_oxide::copy_y_rows(*f, true);
    for (core::Field3D* f : {&s.xi, &s.phi, &s.mu_A, &s.cA_gamma}) gp_oxide::copy_z_planes(*f, false);
    for (core::Field3D* f : {&s.mu_O, &s.cO_gamma}) gp_oxide::copy_z_planes(*f, true);
}


core::CoreResult<> OxidationSolver::apply_boundary_conditions() const {
    if (!state_) return gp_oxide::not_configured();
    const OxidationParams& p = state_->params;
    const double cOs = p.initial.cO_surface, eps = p.epsilon, cAeq = p.cA_eq_gamma, cOeq = p.cO_eq_gamma;
    OxidationState& s = *state_;
    if (s.xi.len() == 0) return {};
    gp_oxide::require_boundary_grid(s.xi);

    for (core::Field3D* f : {&s.xi, &s.phi, &s.mu_A, &s.cA_gamma}) gp_oxide::copy_x_faces(*f, true);
    for (core::Field3D* f : {&s.mu_O, &s.cO_gamma}) gp_oxide::copy_x_faces(*f, false);
    copy_rows_and_planes();

    const std::size_t m = gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx);
    const double mu_A_gas = (0.0 - cAeq) * eps, mu_O_gas = (cOs - cOeq) * eps;
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.phi.data[c] = 0.0;
        s.cA_gamma.data[c] = 0.0;
        s.cO_gamma.data[c] = cOs;
        s.mu_A.data[c] = mu_A_gas;
        s.mu_O.data[c] = mu_O_gas;
    });
    return {};
}

}  // namespace tessalume::gp_oxidation
