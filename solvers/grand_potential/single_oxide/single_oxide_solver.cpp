#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "core/rng.hpp"

namespace tessalume::gp_single_oxide {

using gp_oxide::plain;

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

SingleOxideState build_initial_state(SingleOxideParams params) {
    const gp_oxide::Geometry g = gp_oxide::geometry_of(params.grid);
    const InitialParams& init = params.initial;
    const double eps = params.epsilon;
    SingleOxideState s;
    s.xi = gp_oxide::zero_field(g);
    s.mu_A = gp_oxide::zero_field(g);
    s.mu_O = gp_oxide::zero_field(g);
    s.cA_gamma = gp_oxide::zero_field(g);
    s.cO_gamma = gp_oxide::zero_field(g);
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
    auto surface = [&] {
        gp_oxide::for_surface(s.xi, [&](std::size_t c) {
            s.mu_O.data[c] = mu_Os;
            s.cO_gamma.data[c] = init.cO_surface;
        });
    };
    surface();
    if (params.wagner_1d_mode) {
        if (params.oxide_layer_width > 0.0) {
            gp_oxide::init_wagner_oxide_layer(s.xi, params.oxide_layer_width, params.kappa, params.w);
            surface();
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
            const double h = gp_oxide::unit_interpolation(s.xi.data[c]);
            if (h > 0.1) {
                s.cA_gamma.data[c] = (1.0 - h) * init.cA_initial;
                s.mu_A.data[c] = eps * (s.cA_gamma.data[c] - params.cA_eq_gamma);
            }
        }
    }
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
    for (core::Field3D* f : {&w.dF_dxi, &w.lap_xi, &w.dxi_dt, &w.omega_gamma, &w.omega_oxide}) *f = gp_oxide::zero_field(g);
    for (std::vector<double>* b : {&w.xi_next, &w.mu_A_next, &w.mu_O_next}) b->assign(n, 0.0);
    w.row_largest.assign(g.ny * g.nz, 0.0);
    s.params = std::move(params);
    return s;
}

Result<> SingleOxideSolver::load_config(const ConfigValue& config) {
    return configure(config, read_single_oxide_params, build_initial_state);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

namespace {

// The grand potentials of gamma and of the oxide at the potentials a (of A) and o (of oxygen).
struct Potentials {
    double eps, k, cAeq, cOeq, mgc, cAox, cOox, c0;
    void operator()(double a, double o, double& gamma, double& oxide) const {
        const double g_O = cOeq > 0.0 ? ((-eps) * cOeq) * (std::exp(o / eps) - 1.0) : (-0.5 * (o * o)) / eps - cOeq * o;
        gamma = (((-0.5 * (a * a)) / eps - cAeq * a) + mgc) + g_O;
        oxide = ((((-0.5 * (a * a)) / k - (0.5 * (o * o)) / k) - cAox * a) - cOox * o) + c0;
    }
};

Potentials potentials_of(const SingleOxideParams& p) {
    return Potentials{p.epsilon,        p.k_oxide,  p.cA_eq_gamma, p.cO_eq_gamma,
                      p.mu_gamma_const, p.cA_oxide, p.cO_oxide,    p.mu_oxide_const};
}

}  // namespace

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

template <bool kStep>
void SingleOxideSolver::transport() const {
    SingleOxideState& st = *state_;
    const SingleOxideParams& p = st.params;
    core::Field3D& mu_A = st.mu_A;
    core::Field3D& mu_O = st.mu_O;
    const double mu_surf = surface_potential(p);
    gp_oxide::for_surface(mu_O, [&](std::size_t c) { mu_O.data[c] = mu_surf; });

    const gp_oxide::Mobilities m = gp_oxide::alloy_mobilities(p);
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx), dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    const core::Field3D& xi = st.xi;
    const double dx2 = dx * dx, dy2 = dy * dy, dz2 = xi.dz * xi.dz;
    const double eps = p.epsilon, k_ox = p.k_oxide, chi_min = p.chi_min, cAeq = p.cA_eq_gamma, cOeq = p.cO_eq_gamma;
    const double cAox = p.cA_oxide, cOox = p.cO_oxide, dt = p.time.dt;
    const std::size_t nx = xi.nx, ny = xi.ny, nz = xi.nz, n = xi.len();
    const double* rate_xi = st.work.dxi_dt.data.data();
    auto laplace = [&](const gp_oxide::RowNeighbours& row, std::size_t i) {
        const gp_oxide::SecondDifferences d = gp_oxide::row_second_differences(row, nx, i);
        return (d.xx / dx2 + d.yy / dy2) + d.zz / dz2;
    };
    const double* a = mu_A.data.data();
    const double* o = mu_O.data.data();
    const double* x = xi.data.data();
    double* na = st.work.mu_A_next.data();
    double* no = st.work.mu_O_next.data();
    double* cA_out = st.cA_gamma.data.data();
    double* cO_out = st.cO_gamma.data.data();
    if (n > 0) {
        gp_oxide::for_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
            const gp_oxide::RowNeighbours row_A = gp_oxide::row_neighbours(a, nx, ny, nz, j, k);
            const gp_oxide::RowNeighbours row_O = gp_oxide::row_neighbours(o, nx, ny, nz, j, k);
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t c = first + i;
                const double h = gp_oxide::unit_interpolation(x[c]);
                const double s = gp_oxide::unit_interpolation_slope(x[c]) * rate_xi[c];
                const double cA = a[c] / eps + cAeq;
                const double cO = gp_oxide::ln_concentration(o[c], cOeq, eps);
                const double ra = ((m.A_oxide * h + m.A_gamma * (1.0 - h)) * laplace(row_A, i) - (cAox - cA) * s) /
                                  (((1.0 - h) / eps + h / k_ox) + chi_min);
                // No oxygen flux through the surface x = 0.
                const double ro = i == 0 ? 0.0
                                         : (laplace(row_O, i) * (h * m.O_oxide + m.O_gamma * (1.0 - h)) - (cOox - cO) * s) /
                                               (((1.0 - h) * (cO / eps) + h / k_ox) + chi_min);
                const double a_new = a[c] + ra * dt;
                const double o_new = o[c] + ro * dt;
                na[c] = a_new;
                no[c] = o_new;
                if constexpr (kStep) {
                    cA_out[c] = a_new / eps + cAeq;
                    cO_out[c] = gp_oxide::ln_concentration(o_new, cOeq, eps);
                }
            }
        });
    }
    mu_A.data.swap(st.work.mu_A_next);
    mu_O.data.swap(st.work.mu_O_next);
}

core::CoreResult<> SingleOxideSolver::update_chemical_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    transport<false>();
    return {};
}

void SingleOxideSolver::fix_surface() const {
    const SingleOxideParams& p = state_->params;
    SingleOxideState& s = *state_;
    const double mu_surf = surface_potential(p);
    gp_oxide::for_surface(s.mu_O, [&](std::size_t c) {
        s.mu_O.data[c] = mu_surf;
        s.cO_gamma.data[c] = p.initial.cO_surface;
    });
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
    fix_surface();
    return {};
}

void SingleOxideSolver::step_reaction() const {
    SingleOxideState& s = *state_;
    if (s.params.use_staggered) {
        (void)run_reaction_substeps();
        return;
    }
    // The grand potentials in a pass of their own (see gp_oxide::reaction_substeps).
    (void)compute_grand_potentials();
    gp_oxide::single_reaction_pass(s.xi, s.xi.data.data(), s.work.xi_next.data(), s.work.omega_gamma.data.data(),
                                   s.work.omega_oxide.data.data(), s.work.dxi_dt.data.data(), nullptr,
                                   gp_oxide::allen_cahn_of(s.params));
    s.xi.data.swap(s.work.xi_next);
}

void SingleOxideSolver::step_transport() const {
    transport<true>();
    fix_surface();
    (void)apply_boundary_conditions();
}

core::CoreResult<> SingleOxideSolver::apply_boundary_conditions() const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideParams& p = state_->params;
    SingleOxideState& s = *state_;
    if (s.xi.len() == 0) return {};
    gp_oxide::require_boundary_grid(s.xi);
    gp_oxide::copy_x_faces(s.xi, true);
    gp_oxide::copy_x_faces(s.mu_A, true);
    gp_oxide::copy_x_faces(s.mu_O, false);
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O}) gp_oxide::copy_y_rows(*f, false);
    for (core::Field3D* f : {&s.xi, &s.mu_A, &s.mu_O}) gp_oxide::copy_z_planes(*f, false);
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
    t += "Vm: " + plain(p.Vm) + ", epsilon: " + plain(p.epsilon) + ", k_oxide: " + plain(p.k_oxide) + "\n";
    t += "cO_eq_gamma: " + plain(p.cO_eq_gamma) + " (ln-type oxygen)\n";
    t += std::string("Wagner 1D mode: ") + (p.wagner_1d_mode ? "true" : "false") + ", oxide layer: " +
         plain(p.oxide_layer_width) + " nm\n";
    t += gp_oxide::banner_tail(p);
    gp_oxide::print_stdout(t);
}

Result<> SingleOxideSolver::run() const { return gp_oxide::run_console(*this, gp_oxide::ZeroInterval::Panic); }

void SingleOxideSolver::compute_adaptive_dt() const {
    SingleOxideParams& p = state_->params;
    p.time.dt = gp_oxide::adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max,
                                             gp_oxide::largest_rate(state_->work.dxi_dt, state_->work.row_largest));
}

core::CoreResult<> SingleOxideSolver::run_reaction_substeps() const {
    if (!state_) return gp_oxide::not_configured();
    SingleOxideState& s = *state_;
    SingleOxideParams& p = s.params;
    SingleOxideWorkArrays& w = s.work;
    return gp_oxide::reaction_substeps(
        *this, p, std::array{&p.L_xi},
        [&](std::uint64_t) {
            gp_oxide::single_reaction_pass(s.xi, s.xi.data.data(), w.xi_next.data(), w.omega_gamma.data.data(),
                                           w.omega_oxide.data.data(), w.dxi_dt.data.data(), w.row_largest.data(),
                                           gp_oxide::allen_cahn_of(p));
            s.xi.data.swap(w.xi_next);
        },
        [&](double tol) { return gp_oxide::largest_of_rows(w.row_largest) < tol; });
}

std::unique_ptr<AppPlugin> create_single_oxide_solver() { return std::make_unique<SingleOxideSolver>(); }

}  // namespace tessalume::gp_single_oxide
