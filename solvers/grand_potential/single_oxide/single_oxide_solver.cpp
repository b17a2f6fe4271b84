#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/rng.hpp"
#include "solvers/grand_potential/common/oxide/content_balance.hpp"

namespace tessalume::gp_single_oxide {

using gp_oxide::plain;

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

namespace {

// The border cells as the boundary step leaves them: zero gradient at the x faces (oxygen's at the far
// face only, as its surface value is fixed), the periodic image rows, zero gradient in z. Each content
// goes with its potential, so a face writes the content of the potential it holds.
void copy_borders(SingleOxideState& s) {
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.cA_gamma}) gp_oxide::copy_x_faces(*f, true);
    for (core::Field3D* f : {&s.mu_O, &s.cO_gamma}) gp_oxide::copy_x_faces(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) gp_oxide::copy_z_planes(*f, false);
}

}  // namespace

SingleOxideState build_initial_state(SingleOxideParams params) {
    const gp_oxide::Geometry g = gp_oxide::geometry_of(params.grid);
    const InitialParams& init = params.initial;
    const double eps = params.epsilon;
    SingleOxideState s;
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) *f = gp_oxide::zero_field(g);
    const std::size_t n = s.xi.len();

    const double mu_A0 = eps * (init.cA_initial - params.cA_eq_gamma);
    const double mu_O0 = gp_oxide::ln_potential(init.cO_initial, params.cO_eq_gamma, eps);
    const double mu_Os = surface_potential(params);
    for (std::size_t c = 0; c < n; ++c) {
        s.mu_A.data[c] = mu_A0;
        s.mu_O.data[c] = mu_O0;
        s.cA_gamma.data[c] = init.cA_initial;
        s.cO_gamma.data[c] = init.cO_initial;
    }
    gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, mu_Os, init.cO_surface);
    if (params.wagner_1d_mode) {
        if (params.oxide_layer_width > 0.0) {
            gp_oxide::init_wagner_oxide_layer(s.xi, params.oxide_layer_width, params.kappa, params.w);
            gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, mu_Os, init.cO_surface);
        }
    } else {
        const double delta = gp_oxide::profile_length(params.kappa, params.w);
        for (const OxideNucleus& nuc : init.nuclei) {
            gp_oxide::paint_tanh_nucleus(s.xi, nuc.center_x, nuc.center_y, nuc.center_z, nuc.radius, delta);
        }
        gp_oxide::place_random_nuclei(init, params.grid, g.nz, [&](core::SeededRng&, double cx, double cy, double cz) {
            gp_oxide::paint_tanh_nucleus(s.xi, cx, cy, cz, init.random_nuclei_radius, delta);
        });
        // A is depleted inside the oxide.
        for (std::size_t c = 0; c < n; ++c) {
            const double h = gp_oxide::interpolation(s.xi.data[c]);
            if (h > 0.1) {
                s.cA_gamma.data[c] = (1.0 - h) * init.cA_initial;
                s.mu_A.data[c] = eps * (s.cA_gamma.data[c] - params.cA_eq_gamma);
            }
        }
    }
    // The first step reads the border cells as the boundary step leaves them, so that no content
    // crosses a border it closes: the painted values there would let the step exchange A and oxygen
    // across it once, by an amount that grows with dt and the mobilities.
    if (s.xi.nx >= 2 && s.xi.ny >= 2) copy_borders(s);
    const std::size_t m = gp_oxide::gas_columns(init.gas_zone_width, g.dx, g.nx);
    const double mu_A_gas = eps * (0.0 - params.cA_eq_gamma);
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.cA_gamma.data[c] = 0.0;
        s.cO_gamma.data[c] = init.cO_surface;
        s.mu_A.data[c] = mu_A_gas;
        s.mu_O.data[c] = mu_Os;
    });

    SingleOxideWorkArrays& w = s.work;
    for (core::Field3D* f : {&w.dxi_dt, &w.omega_gamma, &w.omega_oxide, &w.fraction}) *f = gp_oxide::zero_field(g);
    for (std::vector<double>* b : {&w.xi_next, &w.mu_A_next, &w.mu_O_next}) b->assign(n, 0.0);
    w.row_largest.assign(g.ny * g.nz, 0.0);
    s.halves = half_step_watch(gp_oxide::largest_time_step(params), gp_oxide::step_key(params));
    s.params = std::move(params);
    return s;
}

core::HalfStepGap amount_gap(const std::vector<double>& whole, const std::vector<double>& halves, double time) {
    core::HalfStepGap gap;
    gap.time = time;
    double sum = 0.0, most = 0.0;
    for (std::size_t c = 0; c < whole.size(); ++c) {
        const double d = gp_oxide::interpolation(whole[c]) - gp_oxide::interpolation(halves[c]);
        sum += d;
        if (std::fabs(d) > most) {
            most = std::fabs(d);
            gap.cell = c;
        }
    }
    gap.gap = whole.empty() ? 0.0 : std::fabs(sum) / static_cast<double>(whole.size());
    return gap;
}

core::HalfStepWatch half_step_watch(double dt, std::string_view step_key) {
    return core::HalfStepWatch({.probe_every = core::probe_every(dt, kHalvesWindow, 2.0), .window = kHalvesWindow,
                                .fires = kHalvesFires, .holds = kHalvesHolds, .fields = {"the oxide's amount"},
                                .meaning = "where the oxide's front runs, a step's error adds up: the oxide's "
                                           "amount and the A it holds lie off a smaller step's",
                                .first_window = 1.0, .last_window = std::numeric_limits<double>::infinity(),
                                .step_key = std::string(step_key), .gap_words = "of the box"});
}

Result<> SingleOxideSolver::load_config(const ConfigValue& config) {
    // Five fields, five work fields, three next-state buffers and the oxide fractions, and a copy of
    // them all, from which every probed step takes its two halves.
    probe_.reset();
    return configure(config, 14, read_single_oxide_params, build_initial_state);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

core::CoreResult<> SingleOxideSolver::compute_grand_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    const Potentials pot = potentials_of(state_->params);
    const double* mu_A = state_->mu_A.data.data();
    const double* mu_O = state_->mu_O.data.data();
    double* og = state_->work.omega_gamma.data.data();
    double* oo = state_->work.omega_oxide.data.data();
    const std::size_t n = std::min({state_->mu_A.len(), state_->mu_O.len(), state_->work.omega_gamma.len(),
                                    state_->work.omega_oxide.len()});
    gp_oxide::for_cells(n, [&](std::size_t c) { pot(mu_A[c], mu_O[c], og[c], oo[c]); });
    return {};
}

core::CoreResult<> SingleOxideSolver::compute_driving_forces() const {
    return gp_oxide::single_driving_forces(state_, &SingleOxideWorkArrays::omega_gamma);
}

core::CoreResult<> SingleOxideSolver::update_order_parameters() const { return gp_oxide::single_order_update(state_); }

namespace {

std::size_t gas_columns_of(const SingleOxideState& s) {
    return gp_oxide::gas_columns(s.params.initial.gas_zone_width, s.xi.dx, s.xi.nx);
}

// The chemical-potential update of one row, into the next buffers; a step's pass (kStep) also
// computes the contents of every cell.
template <bool kStep>
struct TransportRows : gp_oxide::TransportConstants {
    gp_oxide::Mobilities m;
    bool flux_A, flux_O;
    double cAeq, cOeq, cAox, cOox, inv_eps;
    const double* rate_xi;
    const double* frac;
    const double* a;
    const double* o;
    double* na;
    double* no;
    double* cA_out;
    double* cO_out;

    explicit TransportRows(SingleOxideState& st) : gp_oxide::TransportConstants(st.params, st.xi) {
        const SingleOxideParams& p = st.params;
        m = gp_oxide::alloy_mobilities(p);
        flux_A = m.A_gamma != m.A_oxide;
        flux_O = m.O_gamma != m.O_oxide;
        cAeq = p.cA_eq_gamma;
        cOeq = p.cO_eq_gamma;
        cAox = p.cA_oxide;
        cOox = p.cO_oxide;
        inv_eps = 1.0 / p.epsilon;
        rate_xi = st.work.dxi_dt.data.data();
        frac = st.work.fraction.data.data();
        a = st.mu_A.data.data();
        o = st.mu_O.data.data();
        na = st.work.mu_A_next.data();
        no = st.work.mu_O_next.data();
        cA_out = st.cA_gamma.data.data();
        cO_out = st.cO_gamma.data.data();
    }

    double laplace(const gp_oxide::RowNeighbours& row, std::size_t i) const {
        const gp_oxide::SecondDifferences d = gp_oxide::row_second_differences(row, nx, i);
        return (d.xx / dx2 + d.yy / dy2) + d.zz / dz2;
    }

    // The transport of A and of oxygen at cell i: M lap(mu) where the element's mobility is the same
    // in both phases, else the flux form with the mobilities on the faces from the oxide fractions
    // `row_h`.
    template <bool kFlux>
    double transport_A(const gp_oxide::RowNeighbours& row_A, const gp_oxide::RowNeighbours& row_h, double h,
                       std::size_t i) const {
        if (!kFlux || !flux_A) return (m.A_oxide * h + m.A_gamma * (1.0 - h)) * laplace(row_A, i);
        return gp_oxide::row_flux_divergence(row_A, row_h, nx, i, m.A_gamma, m.A_oxide, cx, cy, cz);
    }
    template <bool kFlux>
    double transport_O(const gp_oxide::RowNeighbours& row_O, const gp_oxide::RowNeighbours& row_h, double h,
                       std::size_t i) const {
        if (!kFlux || !flux_O) return laplace(row_O, i) * (h * m.O_oxide + m.O_gamma * (1.0 - h));
        return gp_oxide::row_flux_divergence(row_O, row_h, nx, i, m.O_gamma, m.O_oxide, cx, cy, cz);
    }

    // The new oxygen potential of a cell where the alloy's part x_alloy has all but vanished (at most
    // kTinyPart, or NaN): it comes from the balance itself, since the rise would end within rounding of
    // a potential far below the alloy's reach. Out of the row's loop, whose cells seldom come here: the
    // loop then keeps its values in registers across the calls this needs.
    [[gnu::noinline, gnu::cold]] double potential_below_reach(double mu, double h, double x_alloy, double rest,
                                                             double inv_chi, double rise) const {
        const double log_x = std::log(((1.0 - h) * cOeq) / eps) + mu / eps;
        const double o_new = mu + gp_oxide::balanced_rise_from(x_alloy, log_x, rest, rise, eps, rise * inv_eps,
                                                               [&] { return x_alloy * inv_chi; });
        return gp_oxide::balanced_potential_below_reach(mu, std::log((1.0 - h) * cOeq) - std::log(eps), x_alloy, rest,
                                                        rise * (x_alloy + rest), eps, o_new);
    }

    // `x`: the order parameter after the reaction part; where an element takes the flux form the
    // fractions of the work buffer `fraction`, of the same values, give the faces' mobilities.
    void operator()(std::size_t j, std::size_t k, std::size_t first, const double* x) const {
        if (flux_A || flux_O) {
            row<true>(j, k, first, x);
        } else {
            row<false>(j, k, first, x);
        }
    }

    // The row's loop, with the oxide fractions of the flux form (kFlux) or without them. Flattened: the
    // faces of the flux form and the front of the oxygen balance are then inlined into the loop, which
    // the compiler otherwise calls for each cell.
    template <bool kFlux>
    [[gnu::flatten]] void row(std::size_t j, std::size_t k, std::size_t first, const double* x) const {
        const gp_oxide::RowNeighbours row_A = gp_oxide::row_neighbours(a, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours row_O = gp_oxide::row_neighbours(o, nx, ny, nz, j, k);
        const gp_oxide::RowNeighbours row_h =
            kFlux ? gp_oxide::row_neighbours(frac, nx, ny, nz, j, k) : gp_oxide::RowNeighbours{};
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            const double h = kFlux ? frac[c] : gp_oxide::interpolation(x[c]);
            const double s = gp_oxide::interpolation_slope(x[c]) * rate_xi[c];
            const double cA = a[c] * inv_eps + cAeq;
            const double cO = gp_oxide::ln_concentration(o[c], cOeq, eps);
            // What the oxide exchanges with the alloy where it grows, at the cell's potentials: so the
            // step keeps the total contents (gp_oxide::total_content).
            const double cAg = gp_oxide::alloy_less_oxide_shift(cA, a[c], k_ox);
            const double cOg = gp_oxide::alloy_less_oxide_shift(cO, o[c], k_ox);
            // A's content is linear in mu_A: forward Euler's step keeps its balance exactly.
            const double ra =
                (transport_A<kFlux>(row_A, row_h, h, i) - (cAox - cAg) * s) / (((1.0 - h) * inv_eps + h / k_ox) + chi_min);
            // The alloy's oxygen content is steep in mu_O where epsilon is small: the step keeps the
            // cell's balance at the new potential (gp_oxide::balanced_rise), from 1/chi and 1/epsilon
            // so that no division lies between the rate and the next potential (1/epsilon serves A's
            // terms too). No oxygen flux through the surface x = 0.
            const double x_alloy = ((1.0 - h) * cO) * inv_eps, rest = h / k_ox + chi_min;
            const double inv_chi = 1.0 / (x_alloy + rest);
            const double ro = i == 0 ? 0.0 : (transport_O<kFlux>(row_O, row_h, h, i) - (cOox - cOg) * s) * inv_chi;
            const double rise = ro * dt;
            const double a_new = a[c] + ra * dt;
            const double o_new = x_alloy > gp_oxide::kTinyPart
                                     ? o[c] + gp_oxide::balanced_rise_from(x_alloy, 0.0, rest, rise, eps, rise * inv_eps,
                                                                           [&] { return x_alloy * inv_chi; })
                                     : potential_below_reach(o[c], h, x_alloy, rest, inv_chi, rise);
            na[c] = a_new;
            no[c] = o_new;
        }
        // The contents in a loop of their own: the exponential of each new potential then no longer
        // waits on the cell's balance before the next cell starts.
        if constexpr (kStep) {
            for (std::size_t c = first; c < first + nx; ++c) {
                cA_out[c] = na[c] / eps + cAeq;
                cO_out[c] = gp_oxide::ln_concentration(no[c], cOeq, eps);
            }
        }
    }
};

}  // namespace

void SingleOxideSolver::transported() const {
    state_->mu_A.data.swap(state_->work.mu_A_next);
    state_->mu_O.data.swap(state_->work.mu_O_next);
}

core::CoreResult<> SingleOxideSolver::update_chemical_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    gp_oxide::fill_surface(state_->mu_O, surface_potential(state_->params));
    const core::Field3D& xi = state_->xi;
    if (xi.len() > 0) {
        const TransportRows<false> rows(*state_);
        const double* x = xi.data.data();
        if (rows.flux_A || rows.flux_O) {
            gp_oxide::fill_fractions_as_left(state_->work.fraction, x, nullptr, gas_columns_of(*state_));
        }
        gp_oxide::for_grid_rows(xi.nx, xi.ny, xi.nz,
                                [&](std::size_t j, std::size_t k, std::size_t first) { rows(j, k, first, x); });
    }
    transported();
    return {};
}

core::CoreResult<> SingleOxideSolver::update_concentrations() const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideParams& p = state_->params;
    SingleOxideState& s = *state_;
    const double eps = p.epsilon, cAeq = p.cA_eq_gamma, cOeq = p.cO_eq_gamma;
    const double* a = s.mu_A.data.data();
    const double* o = s.mu_O.data.data();
    double* cA = s.cA_gamma.data.data();
    double* cO = s.cO_gamma.data.data();
    gp_oxide::for_cells(s.mu_A.len(), [&](std::size_t c) {
        cA[c] = a[c] / eps + cAeq;
        cO[c] = gp_oxide::ln_concentration(o[c], cOeq, eps);
    });
    gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, surface_potential(p), p.initial.cO_surface);
    return {};
}

// On a grid of two cells or more along x and along y, each row of the transport pass also sets its
// own surface and boundary values (gp_oxide::set_row_boundaries); the copies between rows and planes
// follow the pass. On a smaller grid the boundary step runs after the passes.
void SingleOxideSolver::step_passes() const {
    SingleOxideState& s = *state_;
    const SingleOxideParams& p = s.params;
    // The flux form reads the oxide fractions of the rows around a row's own, kept apart from xi, so
    // each row may still set its own boundary values.
    const bool in_rows = s.xi.nx >= 2 && s.xi.ny >= 2;
    struct Hooks {
        SingleOxideState& s;
        const Potentials pot;
        const TransportRows<true> transport;
        const bool in_rows;
        const gp_oxide::RowBoundary bounds;
        const double mu_surf, mu_A_gas;
        void potentials_row(std::size_t, std::size_t, std::size_t first, bool surface) const {
            double* a = s.mu_A.data.data();
            double* o = s.mu_O.data.data();
            double* og = s.work.omega_gamma.data.data();
            double* oo = s.work.omega_oxide.data.data();
            for (std::size_t c = first; c < first + s.xi.nx; ++c) pot(a[c], o[c], og[c], oo[c]);
            // The oxygen potential the transport fixes at the surface before it starts.
            if (surface) o[first] = mu_surf;
        }
        bool surface_holds() const { return gp_oxide::surface_holds(s.mu_O, mu_surf); }
        bool transport_reads_rows() const { return transport.flux_A || transport.flux_O; }
        gp_oxide::SingleReactionRows reaction(std::uint64_t, double mobility_factor) const {
            SingleOxideWorkArrays& w = s.work;
            return gp_oxide::SingleReactionRows(s.xi, s.xi.data.data(), w.xi_next.data(), w.omega_gamma.data.data(),
                                                w.omega_oxide.data.data(), w.dxi_dt.data.data(),
                                                s.params.use_staggered ? w.row_largest.data() : nullptr,
                                                gp_oxide::allen_cahn_of(s.params, mobility_factor),
                                                transport_reads_rows() ? w.fraction.data.data() : nullptr);
        }
        void fractions_row(std::size_t, std::size_t, std::size_t first) const {
            gp_oxide::oxide_fractions_of(s.xi.nx, s.xi.data.data() + first, nullptr, s.work.fraction.data.data() + first);
        }
        void fractions_left() const { gp_oxide::fractions_as_left(s.work.fraction, bounds.gas); }
        void finish(std::uint64_t) const { s.xi.data.swap(s.work.xi_next); }
        bool settled(double tol) const { return gp_oxide::largest_of_rows(s.work.row_largest) < tol; }
        void transport_row(std::size_t j, std::size_t k, std::size_t first, const gp_oxide::SingleReactionRows* r) const {
            double* x = r ? r->out : s.xi.data.data();
            transport(j, k, first, x);
            if (!in_rows) return;
            // The faces' contents are those of the potentials the faces copy, not of the values the
            // copies replace, which move by a step's change and would write a dt-dependent content.
            gp_oxide::copy_row_x_faces(s.cA_gamma.data.data() + first, s.xi.nx, true);
            gp_oxide::copy_row_x_faces(s.cO_gamma.data.data() + first, s.xi.nx, false);
            gp_oxide::set_row_boundaries(
                bounds, {s.work.mu_O_next.data() + first, mu_surf}, s.cO_gamma.data.data() + first,
                std::array<gp_oxide::GasRow, 2>{{{x + first, 0.0}, {s.work.mu_A_next.data() + first, mu_A_gas}}},
                std::array<gp_oxide::GasRow, 1>{{{s.cA_gamma.data.data() + first, 0.0}}});
        }
        void transported() const {
            s.mu_A.data.swap(s.work.mu_A_next);
            s.mu_O.data.swap(s.work.mu_O_next);
        }
    } hooks{s,
            potentials_of(p),
            TransportRows<true>(s),
            in_rows,
            gp_oxide::RowBoundary{s.xi.nx, gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx),
                                  surface_potential(p), p.initial.cO_surface},
            surface_potential(p),
            (0.0 - p.cA_eq_gamma) * p.epsilon};
    gp_oxide::reaction_and_transport(p, s.xi, hooks, s.work.rows_affinity);
    if (!in_rows) {
        gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, surface_potential(p), p.initial.cO_surface);
        (void)apply_boundary_conditions();
        return;
    }
    // The contents go with their potentials, as at the x faces.
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) gp_oxide::copy_z_planes(*f, false);
}

core::CoreResult<> SingleOxideSolver::apply_boundary_conditions() const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideParams& p = state_->params;
    SingleOxideState& s = *state_;
    if (s.xi.len() == 0) return {};
    gp_oxide::require_boundary_grid(s.xi);
    copy_borders(s);
    const std::size_t m = gp_oxide::gas_columns(p.initial.gas_zone_width, s.xi.dx, s.xi.nx);
    const double mu_A_gas = (0.0 - p.cA_eq_gamma) * p.epsilon, mu_surf = surface_potential(p);
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.cA_gamma.data[c] = 0.0;
        s.cO_gamma.data[c] = p.initial.cO_surface;
        s.mu_A.data[c] = mu_A_gas;
        s.mu_O.data[c] = mu_surf;
    });
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time loop

void SingleOxideSolver::print_banner() const {
    const SingleOxideParams& p = state_->params;
    std::string t = gp_oxide::banner_head("Grand Potential Single-Oxide Solver", p);
    t += "L_xi: " + plain(p.L_xi) + "\n";
    t += gp_oxide::banner_constants(p);
    t += "cO_eq_gamma: " + plain(p.cO_eq_gamma) + " (ln-type oxygen)\n";
    t += gp_oxide::banner_wagner(p);
    t += gp_oxide::banner_tail(p);
    gp_oxide::print_stdout(t);
}

core::CoreResult<> SingleOxideSolver::run_reaction_substeps() const {
    if (!state_) return gp_oxide::not_configured();
    SingleOxideState& s = *state_;
    const SingleOxideParams& p = s.params;
    SingleOxideWorkArrays& w = s.work;
    return gp_oxide::reaction_substeps(
        *this, p,
        [&](std::uint64_t, double mobility_factor) {
            gp_oxide::single_reaction_pass(s.xi, s.xi.data.data(), w.xi_next.data(), w.omega_gamma.data.data(),
                                           w.omega_oxide.data.data(), w.dxi_dt.data.data(), w.row_largest.data(),
                                           gp_oxide::allen_cahn_of(p, mobility_factor));
            s.xi.data.swap(w.xi_next);
        },
        [&](double tol) { return gp_oxide::largest_of_rows(w.row_largest) < tol; });
}

core::CoreResult<> SingleOxideSolver::step() const {
    using Shell = gp_oxide::SolverShell<SingleOxideSolver, SingleOxideState>;
    const bool first = state_ && current_step_ == 0;
    if (!state_ || !state_->halves.probes(current_step_)) {
        if (auto r = Shell::step(); !r || !first) return r;
    } else {
        const double start = time_at(current_step_);
        core::HalfStepGap gap;
        double dt = 0.0;
        auto r = core::step_with_halves(
            *state_, probe_, [&] { return Shell::step(); }, [&] { step_passes(); },
            [&](const SingleOxideState& whole, const SingleOxideState& halves, double taken) {
                gap = amount_gap(whole.xi.data, halves.xi.data, start);
                dt = taken;
            });
        if (!r) return r;
        if (auto told = state_->halves.add(gap, dt, state_->xi.nx, state_->xi.ny)) {
            core::log_message(LogLevel::Warn, "oxide", current_step_, *told);
        }
        if (!first) return {};
    }
    const SingleOxideSummary m = summarize();
    state_->amount_lag.start(m.amount_change / m.n / state_->params.time.dt);
    return {};
}

std::unique_ptr<AppPlugin> create_single_oxide_solver() { return std::make_unique<SingleOxideSolver>(); }

}  // namespace tessalume::gp_single_oxide
