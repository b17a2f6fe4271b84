#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace tessalume::gp_pure_metal {

using gp_oxide::plain;

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

PureMetalState build_initial_state(PureMetalParams params) {
    const gp_oxide::Geometry g = gp_oxide::geometry_of(params.grid);
    const InitialParams& init = params.initial;
    PureMetalState s;
    s.xi = gp_oxide::zero_field(g);
    s.mu_O = gp_oxide::zero_field(g);
    s.cO_gamma = gp_oxide::zero_field(g);

    const double mu_O0 = gp_oxide::ln_potential(init.cO_initial, params.cO_eq_metal, params.epsilon);
    const double mu_Os = surface_potential(params);
    for (std::size_t c = 0; c < s.xi.len(); ++c) {
        s.mu_O.data[c] = mu_O0;
        s.cO_gamma.data[c] = init.cO_initial;
    }
    auto surface = [&] {
        gp_oxide::for_surface(s.xi, [&](std::size_t c) {
            s.mu_O.data[c] = mu_Os;
            s.cO_gamma.data[c] = init.cO_surface;
        });
    };
    surface();
    if (params.wagner_1d_mode && params.oxide_layer_width > 0.0) {
        gp_oxide::init_wagner_oxide_layer(s.xi, params.oxide_layer_width, params.kappa, params.w);
        surface();
    }
    const std::size_t m = gp_oxide::gas_columns(init.gas_zone_width, g.dx, g.nx);
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.mu_O.data[c] = mu_Os;
        s.cO_gamma.data[c] = init.cO_surface;
    });

    PureMetalWorkArrays& w = s.work;
    for (core::Field3D* f : {&w.dF_dxi, &w.lap_xi, &w.dxi_dt, &w.omega_metal, &w.omega_oxide}) *f = gp_oxide::zero_field(g);
    s.params = std::move(params);
    return s;
}

Result<> PureMetalSolver::load_config(const ConfigValue& config) {
    return configure(config, read_pure_metal_params, build_initial_state);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

core::CoreResult<> PureMetalSolver::compute_grand_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    const double eps = p.epsilon, ceq = p.cO_eq_metal, k = p.k_oxide, cOox = p.cO_oxide, c0 = p.mu_oxide_const;
    const double* mu = state_->mu_O.data.data();
    double* om = state_->work.omega_metal.data.data();
    double* oo = state_->work.omega_oxide.data.data();
    const std::size_t n = std::min({state_->mu_O.len(), state_->work.omega_metal.len(), state_->work.omega_oxide.len()});
    gp_oxide::for_cells(n, [&](std::size_t c) {
        const double u = mu[c];
        om[c] = ceq > 0.0 ? ((-eps) * ceq) * (std::exp(u / eps) - 1.0) : (-0.5 * (u * u)) / eps;
        oo[c] = ((-0.5 * (u * u)) / k - cOox * u) + c0;
    });
    return {};
}

core::CoreResult<> PureMetalSolver::compute_driving_forces() const {
    return gp_oxide::single_driving_forces(state_, &PureMetalWorkArrays::omega_metal);
}

core::CoreResult<> PureMetalSolver::update_order_parameters() const { return gp_oxide::single_order_update(state_); }

core::CoreResult<> PureMetalSolver::update_chemical_potentials() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    core::Field3D& mu_O = state_->mu_O;
    const double mu_surf = surface_potential(p);
    gp_oxide::for_surface(mu_O, [&](std::size_t c) { mu_O.data[c] = mu_surf; });

    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx), dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    const core::Field3D& xi = state_->xi;
    const double dx2 = dx * dx, dy2 = dy * dy, dz2 = xi.dz * xi.dz;
    const double eps = p.epsilon, k_ox = p.k_oxide, chi_min = p.chi_min, ceq = p.cO_eq_metal, cOox = p.cO_oxide;
    const double M_metal = metal_mobility(p), M_oxide = p.M_O_oxide, dt = p.time.dt;
    const std::size_t nx = xi.nx, ny = xi.ny, nz = xi.nz, n = xi.len();
    const double* rate_xi = state_->work.dxi_dt.data.data();
    std::vector<double> rate(n);
    const double* mu = mu_O.data.data();
    const double* x = xi.data.data();
    double* out = rate.data();
    if (n > 0) {
        gp_oxide::for_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
            const gp_oxide::RowNeighbours row = gp_oxide::row_neighbours(mu, nx, ny, nz, j, k);
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t c = first + i;
                const double h = gp_oxide::unit_interpolation(x[c]);
                const double co = gp_oxide::ln_concentration(mu[c], ceq, eps);
                const gp_oxide::SecondDifferences d = gp_oxide::row_second_differences(row, nx, i);
                const double lap = (d.xx / dx2 + d.yy / dy2) + d.zz / dz2;
                const double M = M_oxide * h + M_metal * (1.0 - h);
                const double source = (-gp_oxide::unit_interpolation_slope(x[c]) * rate_xi[c]) * (cOox - co);
                const double chi = (((1.0 - h) * co) / eps + h / k_ox) + chi_min;
                out[c] = (M * lap + source) / chi;
            }
        });
    }
    gp_oxide::for_surface(xi, [&](std::size_t c) { rate[c] = 0.0; });
    double* target = mu_O.data.data();
    gp_oxide::for_cells(n, [&](std::size_t c) { target[c] = target[c] + out[c] * dt; });
    return {};
}

core::CoreResult<> PureMetalSolver::update_concentrations() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    core::Field3D& mu_O = state_->mu_O;
    core::Field3D& cO = state_->cO_gamma;
    for (std::size_t c = 0; c < mu_O.len(); ++c) cO.data[c] = gp_oxide::ln_concentration(mu_O.data[c], p.cO_eq_metal, p.epsilon);
    const double mu_surf = surface_potential(p);
    gp_oxide::for_surface(mu_O, [&](std::size_t c) {
        mu_O.data[c] = mu_surf;
        cO.data[c] = p.initial.cO_surface;
    });
    return {};
}

core::CoreResult<> PureMetalSolver::apply_boundary_conditions() const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    PureMetalState& s = *state_;
    if (s.xi.len() == 0) return {};
    gp_oxide::require_boundary_grid(s.xi);
    gp_oxide::copy_x_faces(s.xi, true);
    gp_oxide::copy_x_faces(s.mu_O, false);
    gp_oxide::copy_y_rows(s.xi, false);
    gp_oxide::copy_y_rows(s.mu_O, false);
    gp_oxide::copy_z_planes(s.xi, false);
    gp_oxide::copy_z_planes(s.mu_O, false);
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
    t += "Vm: " + plain(p.Vm) + ", epsilon: " + plain(p.epsilon) + ", k_oxide: " + plain(p.k_oxide) + "\n";
    t += "cO_eq_metal: " + plain(p.cO_eq_metal) + " (ln-type oxygen)\n";
    t += "cO_oxide: " + plain(p.cO_oxide) + ", cM_oxide: " + plain(p.cM_oxide) + "\n";
    t += std::string("Wagner 1D mode: ") + (p.wagner_1d_mode ? "true" : "false") + ", oxide layer: " +
         plain(p.oxide_layer_width) + " nm\n";
    t += gp_oxide::banner_tail(p);
    gp_oxide::print_stdout(t);
}

Result<> PureMetalSolver::run() const { return gp_oxide::run_console(*this, gp_oxide::ZeroInterval::Panic); }

void PureMetalSolver::compute_adaptive_dt() const {
    PureMetalParams& p = state_->params;
    p.time.dt = gp_oxide::adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max,
                                             gp_oxide::largest_rate(state_->work.dxi_dt.data));
}

core::CoreResult<> PureMetalSolver::run_reaction_substeps() const {
    PureMetalParams& p = state_->params;
    const std::vector<double> saved = state_->xi.data;
    core::CoreResult<> result = gp_oxide::reaction_substeps(
        *this, p, std::array{&p.L_xi}, [&](double tol) { return gp_oxide::largest_rate(state_->work.dxi_dt.data) < tol; });
    if (!result) return result;
    // The net rate of the whole reaction part.
    const double inv_dt = 1.0 / p.time.dt;
    std::vector<double>& rate = state_->work.dxi_dt.data;
    for (std::size_t c = 0; c < rate.size(); ++c) rate[c] = (state_->xi.data[c] - saved[c]) * inv_dt;
    return {};
}

std::unique_ptr<AppPlugin> create_pure_metal_solver() { return std::make_unique<PureMetalSolver>(); }

}  // namespace tessalume::gp_pure_metal
