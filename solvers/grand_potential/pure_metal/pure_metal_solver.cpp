#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "solvers/grand_potential/common/oxide/content_balance.hpp"

namespace tessalume::gp_pure_metal {

using gp_oxide::plain;

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

PureMetalState build_initial_state(PureMetalParams params) {
    const gp_oxide::Geometry g = gp_oxide::geometry_of(params.grid);
    const InitialParams& init = params.initial;
    PureMetalState s;
    for (core::Field3D* f : {&s.xi, &s.mu_O, &s.cO_gamma}) *f = gp_oxide::zero_field(g);

    const double mu_O0 = gp_oxide::ln_potential(init.cO_initial, params.cO_eq_metal, params.epsilon);
    const double mu_Os = surface_potential(params);
    for (std::size_t c = 0; c < s.xi.len(); ++c) {
        s.mu_O.data[c] = mu_O0;
        s.cO_gamma.data[c] = init.cO_initial;
    }
    gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, mu_Os, init.cO_surface);
    if (params.wagner_1d_mode && params.oxide_layer_width > 0.0) {
        gp_oxide::init_wagner_oxide_layer(s.xi, params.oxide_layer_width, params.kappa, params.w);
        gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, mu_Os, init.cO_surface);
    }
    const std::size_t m = gp_oxide::gas_columns(init.gas_zone_width, g.dx, g.nx);
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.mu_O.data[c] = mu_Os;
        s.cO_gamma.data[c] = init.cO_surface;
    });

    PureMetalWorkArrays& w = s.work;
    for (core::Field3D* f : {&w.dxi_dt, &w.omega_metal, &w.omega_oxide, &w.fraction}) *f = gp_oxide::zero_field(g);
    for (std::vector<double>* b : {&w.xi_next, &w.xi_start, &w.mu_next}) b->assign(s.xi.len(), 0.0);
    w.row_largest.assign(g.ny * g.nz, 0.0);
    w.row_influx.assign(g.ny * g.nz, 0.0);
    w.row_growth.assign(g.ny * g.nz, 0.0);
    w.kept_mu.assign(s.xi.len(), std::numeric_limits<double>::quiet_NaN());
    w.kept_exp.assign(s.xi.len(), 0.0);
    s.params = std::move(params);
    return s;
}

Result<> PureMetalSolver::load_config(const ConfigValue& config) {
    // Three fields, five work fields, three buffers, the oxide fractions and the kept exponentials.
    return configure(config, 14, read_pure_metal_params, build_initial_state);
}

bool influx_kept(const PureMetalParams& p, const core::Field3D& shape) {
    if (gp_oxide::UpdatedCells(shape).thin) return false;
    return gp_oxide::gas_columns(p.initial.gas_zone_width, shape.dx, shape.nx) <= 1;
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

namespace {

}  // namespace

core::CoreResult<> PureMetalSolver::compute_grand_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    const Potentials pot = potentials_of(state_->params);
    const double* mu = state_->mu_O.data.data();
    double* om = state_->work.omega_metal.data.data();
    double* oo = state_->work.omega_oxide.data.data();
    const std::size_t n = std::min({state_->mu_O.len(), state_->work.omega_metal.len(), state_->work.omega_oxide.len()});
    gp_oxide::for_cells(n, [&](std::size_t c) { pot(mu[c], om[c], oo[c]); });
    return {};
}

core::CoreResult<> PureMetalSolver::compute_driving_forces() const {
    return gp_oxide::single_driving_forces(state_, &PureMetalWorkArrays::omega_metal);
}

core::CoreResult<> PureMetalSolver::update_order_parameters() const { return gp_oxide::single_order_update(state_); }

namespace {

// The chemical-potential update of one row, into mu_next. A step's pass (kStep) also computes the net
// rate of the reaction part from the values of xi before it, `start` (when given), and the oxygen
// content of every cell.
template <bool kStep>
struct TransportRows : gp_oxide::TransportConstants {
    double ceq, cOox, M_metal, M_oxide, inv_dt;
    bool flux;
    double* rate_xi;
    double* influx;
    double* growth;
    const double* frac;
    const double* mu;
    double* next;
    double* cO;
    double* kept_mu;
    double* kept_exp;

    explicit TransportRows(PureMetalState& s) : gp_oxide::TransportConstants(s.params, s.xi) {
        const PureMetalParams& p = s.params;
        ceq = p.cO_eq_metal;
        cOox = p.cO_oxide;
        M_metal = metal_mobility(p);
        M_oxide = p.M_O_oxide;
        flux = M_metal != M_oxide;
        inv_dt = 1.0 / dt;
        rate_xi = s.work.dxi_dt.data.data();
        influx = s.work.row_influx.data();
        growth = s.work.row_growth.data();
        frac = s.work.fraction.data.data();
        mu = s.mu_O.data.data();
        next = s.work.mu_next.data();
        cO = s.cO_gamma.data.data();
        kept_mu = s.work.kept_mu.data();
        kept_exp = s.work.kept_exp.data();
    }

    // The transport of oxygen at cell i: M lap(mu) where the mobility is the same in both phases, else
    // the flux form with the mobilities on the faces from the oxide fractions `row_h`.
    template <bool kFlux>
    double transport(const gp_oxide::RowNeighbours& row, const gp_oxide::RowNeighbours& row_h, double h,
                     std::size_t i) const {
        if constexpr (!kFlux) {
            const gp_oxide::SecondDifferences d = gp_oxide::row_second_differences(row, nx, i);
            const double lap = (d.xx / dx2 + d.yy / dy2) + d.zz / dz2;
            return (M_oxide * h + M_metal * (1.0 - h)) * lap;
        } else {
            return gp_oxide::row_flux_divergence(row, row_h, nx, i, M_metal, M_oxide, cx, cy, cz);
        }
    }

    // `x`: xi after the reaction part; in the flux form the fractions of the work buffer `fraction`,
    // of the same values, give the faces' mobilities.
    void operator()(std::size_t j, std::size_t k, std::size_t first, const double* x, const double* start) const {
        // A copy of the constants that the row's stores cannot reach, so they stay in registers.
        const TransportRows t = *this;
        if (flux) {
            t.row_of<true>(j, k, first, x, start);
        } else {
            t.row_of<false>(j, k, first, x, start);
        }
    }

    // The row's loop, with the oxide fractions of the flux form (kFlux) or without them.
    template <bool kFlux>
    void row_of(std::size_t j, std::size_t k, std::size_t first, const double* x, const double* start) const {
        const gp_oxide::RowNeighbours row = gp_oxide::row_neighbours(mu, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours row_h =
            kFlux ? gp_oxide::row_neighbours(frac, nx, ny, nz, j, k) : gp_oxide::RowNeighbours{};
        double fastest = 0.0;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            if constexpr (kStep) {
                // The net rate of the whole reaction part (without sub-steps, the one the step took).
                if (start) rate_xi[c] = (x[c] - start[c]) * inv_dt;
                if (rate_xi[c] > fastest) fastest = rate_xi[c];
            }
            const double h = kFlux ? frac[c] : gp_oxide::interpolation(x[c]);
            // A step's grand potentials left the content at mu in cO, which this pass then replaces.
            const double co = kStep ? cO[c] : gp_oxide::ln_concentration(mu[c], ceq, eps);
            // What the oxide takes up from the metal where it grows, at the cell's potential: so the
            // step keeps the total content (gp_oxide::total_content).
            const double source = (-gp_oxide::interpolation_slope(x[c]) * rate_xi[c]) *
                                  (cOox - gp_oxide::alloy_less_oxide_shift(co, mu[c], k_ox));
            const double x_metal = ((1.0 - h) * co) / eps, rest = h / k_ox + chi_min;
            const double chi = x_metal + rest;
            const double log_x = x_metal > gp_oxide::kTinyPart ? 0.0 : std::log(((1.0 - h) * ceq) / eps) + mu[c] / eps;
            // No flux through the surface x = 0.
            const double rate = i == 0 ? 0.0 : (transport<kFlux>(row, row_h, h, i) + source) / chi;
            const double updated = mu[c] + gp_oxide::balanced_rise(x_metal, log_x, rest, rate * dt, eps);
            next[c] = updated;
            if constexpr (kStep) {
                // The content at the new potential, its exponential kept for the next step's potentials.
                const double e = ceq > 0.0 ? std::exp(updated / eps) : 0.0;
                cO[c] = content_of(updated, e, ceq, eps);
                kept_mu[c] = updated;
                kept_exp[c] = e;
                // What enters through the face between the surface and the first cell the step updates.
                // Without the flux form both phases share one mobility, whatever the fractions.
                if (i == 1) {
                    const double twice_M = gp_oxide::FaceMobility(M_metal, M_oxide, h).twice(kFlux ? frac[c - 1] : h);
                    influx[c / nx] = ((0.5 * twice_M) * (mu[c - 1] - mu[c])) / dx2;
                }
            }
        }
        // The largest growth of xi the reaction part made in the row.
        if constexpr (kStep) growth[first / nx] = fastest * dt;
    }
};

}  // namespace

core::CoreResult<> PureMetalSolver::update_chemical_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    gp_oxide::fill_surface(state_->mu_O, surface_potential(state_->params));
    const core::Field3D& xi = state_->xi;
    if (xi.len() > 0) {
        const TransportRows<false> rows(*state_);
        const double* x = xi.data.data();
        if (rows.flux) {
            const std::size_t gas = gp_oxide::gas_columns(state_->params.initial.gas_zone_width, xi.dx, xi.nx);
            gp_oxide::fill_fractions_as_left(state_->work.fraction, x, nullptr, gas);
        }
        gp_oxide::for_grid_rows(xi.nx, xi.ny, xi.nz,
                                [&](std::size_t j, std::size_t k, std::size_t first) { rows(j, k, first, x, nullptr); });
    }
    state_->mu_O.data.swap(state_->work.mu_next);
    return {};
}

core::CoreResult<> PureMetalSolver::update_concentrations() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    const double* mu = state_->mu_O.data.data();
    double* cO = state_->cO_gamma.data.data();
    const double ceq = p.cO_eq_metal, eps = p.epsilon;
    gp_oxide::for_cells(state_->mu_O.len(), [&](std::size_t c) { cO[c] = gp_oxide::ln_concentration(mu[c], ceq, eps); });
    gp_oxide::fix_oxygen_surface(state_->mu_O, state_->cO_gamma, surface_potential(p), p.initial.cO_surface);
    return {};
}

namespace {

// The oxygen of this step's transport that entered the cells the step updates, added in row order.
// The flux between two such cells leaves one and enters the other, and none crosses the far face, the
// y rows' periodic images or the z planes' copies, so the step changes their total content by this
// and the rounding of its first-order exchange with the oxide. Where the grid is too thin to leave the
// surface out of the updated cells, or a gas zone pins cells beyond it, nothing is summed.
void add_influx(PureMetalState& s) {
    if (!influx_kept(s.params, s.xi)) return;
    const std::size_t ny = s.xi.ny, nz = s.xi.nz;
    double sum = 0.0;
    for (std::size_t k = nz == 1 ? 0 : 1; k < (nz == 1 ? 1 : nz - 1); ++k) {
        for (std::size_t j = 1; j + 1 < ny; ++j) sum += s.work.row_influx[j + ny * k];
    }
    s.influx += sum * s.params.time.dt;
}

// The largest growth of xi the step's reaction part made, for the watch of a front that outruns the
// step (watch_front).
void note_front_pace(PureMetalState& s) {
    const double growth = gp_oxide::largest_of_rows(s.work.row_growth);
    if (growth > s.front_pace.growth) s.front_pace = {growth, s.params.time.dt};
}

}  // namespace

// With sub-steps the first one reads xi from xi_start, where the field's values move, and writes the
// field's buffer; later ones go through xi_next. xi before the sub-steps thus stays in xi_start for
// the net rate that the transport computes.
//
// On a grid of two cells or more along x and along y, each row of the transport pass also sets its
// own surface and boundary values (gp_oxide::set_row_boundaries); the copies between rows and planes
// follow the pass. On a smaller grid the boundary step runs after the passes.
void PureMetalSolver::step_passes() const {
    PureMetalState& s = *state_;
    const PureMetalParams& p = s.params;
    // The flux form reads the oxide fractions of the rows around a row's own, kept apart from xi, so
    // each row may still set its own boundary values.
    const bool in_rows = s.xi.nx >= 2 && s.xi.ny >= 2;
    struct Hooks {
        PureMetalState& s;
        const Potentials pot;
        const TransportRows<true> transport;
        const bool in_rows;
        const gp_oxide::RowBoundary bounds;
        const double mu_surf;
        // Whether the kept exponentials are those of this step's epsilon.
        const bool keep;
        bool moved = false;
        void potentials_row(std::size_t, std::size_t, std::size_t first, bool surface) const {
            double* mu = s.mu_O.data.data();
            double* om = s.work.omega_metal.data.data();
            double* oo = s.work.omega_oxide.data.data();
            // The metal's content at the potentials, which the transport reads, goes into cO: the
            // transport replaces it with the content at the new potentials.
            double* cO = s.cO_gamma.data.data();
            const double* kept_mu = s.work.kept_mu.data();
            const double* kept_exp = s.work.kept_exp.data();
            for (std::size_t c = first; c < first + s.xi.nx; ++c) {
                const double u = mu[c];
                // Equal potentials give the same exponential (+0 and -0 too).
                const double e = pot.ceq > 0.0 ? (keep && u == kept_mu[c] ? kept_exp[c] : std::exp(u / pot.eps)) : 0.0;
                pot(u, e, om[c], oo[c], cO[c]);
            }
            // The potential the transport fixes at the surface before it starts.
            if (surface) {
                mu[first] = mu_surf;
                cO[first] = gp_oxide::ln_concentration(mu_surf, pot.ceq, pot.eps);
            }
        }
        bool surface_holds() const { return gp_oxide::surface_holds(s.mu_O, mu_surf); }
        bool transport_reads_rows() const { return transport.flux; }
        gp_oxide::SingleReactionRows reaction(std::uint64_t q, double mobility_factor) {
            PureMetalWorkArrays& w = s.work;
            const bool staggered = s.params.use_staggered;
            const double* in = s.xi.data.data();
            double* out = w.xi_next.data();
            if (staggered && q == 0) {
                s.xi.data.swap(w.xi_start);
                moved = true;
                in = w.xi_start.data();
                out = s.xi.data.data();
            }
            return gp_oxide::SingleReactionRows(s.xi, in, out, w.omega_metal.data.data(), w.omega_oxide.data.data(),
                                                w.dxi_dt.data.data(), staggered ? w.row_largest.data() : nullptr,
                                                gp_oxide::allen_cahn_of(s.params, mobility_factor),
                                                transport.flux ? w.fraction.data.data() : nullptr);
        }
        void fractions_row(std::size_t, std::size_t, std::size_t first) const {
            gp_oxide::oxide_fractions_of(s.xi.nx, s.xi.data.data() + first, nullptr, s.work.fraction.data.data() + first);
        }
        void fractions_left() const { gp_oxide::fractions_as_left(s.work.fraction, bounds.gas); }
        void finish(std::uint64_t q) {
            if (!(s.params.use_staggered && q == 0)) s.xi.data.swap(s.work.xi_next);
        }
        bool settled(double tol) const { return gp_oxide::largest_of_rows(s.work.row_largest) < tol; }
        // Without sub-steps the rate of the Allen-Cahn step stays; with them the net rate replaces it
        // (0 when there were none).
        void transport_row(std::size_t j, std::size_t k, std::size_t first, const gp_oxide::SingleReactionRows* r) const {
            double* x = r ? r->out : s.xi.data.data();
            const double* start = !s.params.use_staggered ? nullptr : (moved ? s.work.xi_start.data() : x);
            transport(j, k, first, x, start);
            if (!in_rows) return;
            // The far face's content is that of the potential the face copies, not of the value the copy
            // replaces, which moves by a step's change and would write a dt-dependent content.
            gp_oxide::copy_row_x_faces(s.cO_gamma.data.data() + first, s.xi.nx, false);
            gp_oxide::set_row_boundaries(bounds, {s.work.mu_next.data() + first, mu_surf}, s.cO_gamma.data.data() + first,
                                         std::array<gp_oxide::GasRow, 1>{{{x + first, 0.0}}},
                                         std::array<gp_oxide::GasRow, 0>{});
        }
        void transported() const { s.mu_O.data.swap(s.work.mu_next); }
    } hooks{s,
            potentials_of(p),
            TransportRows<true>(s),
            in_rows,
            gp_oxide::RowBoundary{s.xi.nx, gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx),
                                  surface_potential(p), p.initial.cO_surface},
            surface_potential(p),
            s.work.kept_epsilon == p.epsilon};
    s.work.kept_epsilon = p.epsilon;
    gp_oxide::reaction_and_transport(p, s.xi, hooks, s.work.rows_affinity);
    note_front_pace(s);
    add_influx(s);
    if (!in_rows) {
        gp_oxide::fix_oxygen_surface(state_->mu_O, state_->cO_gamma, surface_potential(p), p.initial.cO_surface);
        (void)apply_boundary_conditions();
        return;
    }
    // The content goes with its potential, as at the x faces.
    for (core::Field3D* f : {&s.xi, &s.mu_O, &s.cO_gamma}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_O, &s.cO_gamma}) gp_oxide::copy_z_planes(*f, false);
}

core::CoreResult<> PureMetalSolver::apply_boundary_conditions() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    PureMetalState& s = *state_;
    if (s.xi.len() == 0) return {};
    gp_oxide::require_boundary_grid(s.xi);
    // The content goes with its potential, so a face writes the content of the potential it holds.
    gp_oxide::copy_x_faces(s.xi, true);
    for (core::Field3D* f : {&s.mu_O, &s.cO_gamma}) gp_oxide::copy_x_faces(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_O, &s.cO_gamma}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_O, &s.cO_gamma}) gp_oxide::copy_z_planes(*f, false);
    const std::size_t m = gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx);
    const double mu_surf = surface_potential(p);
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.cO_gamma.data[c] = p.initial.cO_surface;
        s.mu_O.data[c] = mu_surf;
    });
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time loop

void PureMetalSolver::print_banner() const {
    const PureMetalParams& p = state_->params;
    std::string t = gp_oxide::banner_head("Grand Potential Pure Metal Oxidation Solver", p);
    t += "L_xi: " + plain(p.L_xi) + "\n";
    t += gp_oxide::banner_constants(p);
    t += "cO_eq_metal: " + plain(p.cO_eq_metal) + " (ln-type oxygen)\n";
    t += "cO_oxide: " + plain(p.cO_oxide) + ", cM_oxide: " + plain(p.cM_oxide) + "\n";
    t += gp_oxide::banner_wagner(p);
    t += gp_oxide::banner_tail(p);
    gp_oxide::print_stdout(t);
}

// The first sub-step reads xi from xi_start, where the field's values move, and writes the field's
// buffer; later ones go through xi_next. xi before the sub-steps thus stays in xi_start.
const double* PureMetalSolver::reaction_substeps_fused() const {
    PureMetalState& s = *state_;
    const PureMetalParams& p = s.params;
    PureMetalWorkArrays& w = s.work;
    bool moved = false;
    double* om = w.omega_metal.data.data();
    double* oo = w.omega_oxide.data.data();
    (void)gp_oxide::reaction_substeps(
        *this, p,
        [&](std::uint64_t q, double mobility_factor) {
            const gp_oxide::AllenCahn a = gp_oxide::allen_cahn_of(p, mobility_factor);
            if (q == 0) {
                s.xi.data.swap(w.xi_start);
                moved = true;
                gp_oxide::single_reaction_pass(s.xi, w.xi_start.data(), s.xi.data.data(), om, oo, w.dxi_dt.data.data(),
                                               w.row_largest.data(), a);
                return;
            }
            gp_oxide::single_reaction_pass(s.xi, s.xi.data.data(), w.xi_next.data(), om, oo, w.dxi_dt.data.data(),
                                           w.row_largest.data(), a);
            s.xi.data.swap(w.xi_next);
        },
        [&](double tol) { return gp_oxide::largest_of_rows(w.row_largest) < tol; });
    return moved ? w.xi_start.data() : s.xi.data.data();
}

core::CoreResult<> PureMetalSolver::run_reaction_substeps() const {
    if (!state_) return gp_oxide::not_configured();
    const double* start = reaction_substeps_fused();
    // The net rate of the whole reaction part.
    const double inv_dt = 1.0 / state_->params.time.dt;
    const double* x = state_->xi.data.data();
    double* rate = state_->work.dxi_dt.data.data();
    gp_oxide::for_cells(state_->xi.len(), [&](std::size_t c) { rate[c] = (x[c] - start[c]) * inv_dt; });
    return {};
}

std::unique_ptr<AppPlugin> create_pure_metal_solver() { return std::make_unique<PureMetalSolver>(); }

}  // namespace tessalume::gp_pure_metal
