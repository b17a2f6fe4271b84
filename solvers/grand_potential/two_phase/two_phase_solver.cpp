#include "solvers/grand_potential/two_phase/two_phase_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/output/output.hpp"
#include "core/panic.hpp"
#include "core/periodic.hpp"
#include "core/run_schedule.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/phase_fraction.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"

namespace tessalume::two_phase {

namespace {

// Texts and run events shared with the other grand-potential solvers.
using namespace gp_support;
namespace out = core::output;

constexpr const char* kTarget = "two_phase";
constexpr const char* kSolverName = "grand_potential_twophase";
// z-planes per block of the step (a grid of fewer planes is one block).
constexpr std::size_t kBlockPlanes = 4;

}  // namespace

double snapshot_concentration(double eta0, double eta1, double c0, double c1) {
    const double h = gp_support::phase_fraction(eta0, eta1);
    return (1.0 - h) * c1 + h * c0;
}

// ---------------------------------------------------------------------------------------------------------
// Plugin operations and configuration

std::string TwoPhaseSolver::description() const {
    return "Two-phase Grand Potential solver (3D, periodic BC, Allen-Cahn + Cahn-Hilliard coupled)";
}

namespace {
std::optional<core::CoreError> judge_start(const TwoPhaseParams& p, const TwoPhaseFields& f);
}  // namespace

// Phase 0 on the columns below half = floor(nx / 2), phase 1 (at its equilibrium mu) above.
void TwoPhaseSolver::fill_start(const TwoPhaseParams& p, TwoPhaseFields& f) {
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    const std::size_t half = nx / 2;
    const double mu1 = (p.Va * p.epsilon) * (p.c1 - p.c0);
    for (std::size_t k = 0; k < nz; ++k) {
        for (std::size_t j = 0; j < ny; ++j) {
            const std::size_t row = nx * (j + ny * k);
            for (std::size_t i = 0; i < nx; ++i) {
                if (i < half) {
                    f.eta0.data[row + i] = 1.0;
                } else {
                    f.eta1.data[row + i] = 1.0;
                    f.mu.data[row + i] = mu1;
                }
            }
        }
    }
}

namespace {

// The dt a refusal of `limits` advises, as its text writes it (4 digits, rounded down).
double written_advice(const std::vector<core::StepLimit>& limits) {
    double smallest = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : limits) smallest = std::fmin(smallest, l.limit);
    return std::stod(core::format_readable_down(core::advised_time_step(smallest)));
}

// Whether dt lies below every sharp limit of `limits`.
bool within(double dt, const std::vector<core::StepLimit>& limits) {
    return std::ranges::all_of(limits, [dt](const core::StepLimit& l) { return !l.sharp || !(dt >= l.limit); });
}

// The arrays of the state: three fields and nine work arrays.
constexpr std::size_t kStateArrays = 12;
// How often a refusal's advice is judged again with the sag its own run reaches over the same time: each
// round lowers the advice below the limit the last one met (shallow wells settle in one or two).
constexpr int kAdviceRounds = 8;

}  // namespace

std::optional<std::string> TwoPhaseSolver::judge_time_step(const TwoPhaseParams& p) {
    // The limits of the record, and that of the sag the run reaches at the dt it takes or, when a
    // limit refuses that dt, at the advice of the refusal, so that the advice loads: a sag found at the
    // advice lowers the advice, which is judged again.
    std::vector<core::StepLimit> limits = step_limits(p);
    // A grid that cannot be held is refused by the load once the record is read; its profile is not
    // stepped ahead.
    const std::size_t point_bytes = kStateArrays * sizeof(double);
    const bool held = !core::refuse_grid_beyond_memory(p.grid.nx, p.grid.ny, p.grid.nz, point_bytes) &&
                      !core::refuse_grid_beyond_memory(p.grid.nx, 3, 3, point_bytes);
    for (int round = 0; held && round < kAdviceRounds; ++round) {
        const double at = within(p.time.dt, limits) ? p.time.dt : written_advice(limits);
        auto sag = sagging_limit(p, at);
        if (!sag) break;
        limits.push_back(*sag);
        if (sag->limit > at) break;
    }
    if (auto refused = core::check_time_step(p.time.dt, limits, kTarget)) return refused->payload();
    return std::nullopt;
}

Result<> TwoPhaseSolver::load_config(const ConfigValue& config) {
    auto read = read_checked_two_phase_config(config, [](TwoPhaseParams& p) -> std::optional<std::string> {
        if (auto ok = p.validate_values(); !ok) return ok.error();
        return judge_time_step(p);
    });
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    TwoPhaseParams p = std::move(*read);
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps, {{"output.interval", "output_interval", p.output.interval, "snapshot"}})) {
        return std::unexpected(core::CoreError::configuration(*bad).to_error());
    }

    const TwoPhaseGridParams g = p.grid;
    auto field = [&] { return core::Field3D::zeros(g.nx, g.ny, g.nz, g.dx, g.dy, g.dz); };
    // The three fields and the nine work arrays.
    auto made = allocate_grids(g.nx, g.ny, g.nz, kStateArrays, [&] {
        return std::pair{TwoPhaseFields{field(), field(), field()},
                         TwoPhaseWorkspace{field(), field(), field(), field(), field(), field(), field(), field(), field()}};
    });
    if (!made) return std::unexpected(made.error().to_error());
    auto& [f, w] = *made;

    fill_start(p, f);
    if (auto refused = judge_start(p, f)) return std::unexpected(refused->to_error());

    params_ = std::move(p);
    fields_ = std::move(f);
    workspace_ = std::move(w);
    laplacian_ = core::Laplacian(g.dx, g.dy, g.dz);
    current_step_ = 0;
    concentration_mean_.reset();
    contents_.reset();
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time step

namespace {

// The stages of one step on z-plane k. Every value they compute depends only on the state at the
// start of the step; update(k) then writes plane k's new state over its old one.
class PlaneStep {
public:
    PlaneStep(const TwoPhaseParams& p, const core::Laplacian& lap, TwoPhaseFields& f, TwoPhaseWorkspace& w)
        : p_(p), lap_(lap), f_(f),
          nx_(f.eta0.nx), ny_(f.eta0.ny), nz_(f.eta0.nz), plane_(nx_ * ny_),
          J_(1.0 / ((p.Va * p.Va) * p.epsilon)), inv_va_(1.0 / p.Va), inv_chi_(1.0 / (p.chi ? *p.chi : J_)),
          idx_(1.0 / p.grid.dx), idy_(1.0 / p.grid.dy), idz_(1.0 / p.grid.dz),
          interior_(nx_ >= 3 && ny_ >= 3 && nz_ >= 3),
          e0_(f.eta0.data.data()), e1_(f.eta1.data.data()), mu_(f.mu.data.data()),
          om0_(w.omega0.data.data()), om1_(w.omega1.data.data()), df0_(w.df_deta0.data.data()),
          df1_(w.df_deta1.data.data()), lap0_(w.lap_eta0.data), lap1_(w.lap_eta1.data),
          r0_(w.deta0_dt.data.data()), r1_(w.deta1_dt.data.data()), rmu_(w.dmu_dt.data.data()) {}

    // Grand potentials and local driving forces of every cell of plane k.
    void driving_forces(std::size_t k) const {
        const double J = J_, inv_va = inv_va_, c0 = p_.c0, c1 = p_.c1, m = p_.m, two_gamma = p_.gamma + p_.gamma;
        for (std::size_t c = k * plane_; c < (k + 1) * plane_; ++c) {
            const double u = mu_[c];
            const double a = ((u * -0.5) * u) * J;
            const double b = u * inv_va;
            const double o0 = a - c0 * b;
            const double o1 = a - c1 * b;
            om0_[c] = o0;
            om1_[c] = o1;
            const double x = e0_[c], y = e1_[c];
            const double s = x * x + y * y;
            if (s < 1e-30) {
                df0_[c] = 0.0;
                df1_[c] = 0.0;
                continue;
            }
            const double s2 = s * s;
            const double g0 = (x + x) / s - ((x * (x + x)) * x) / s2;
            const double g1 = (y + y) / s - ((y * (y + y)) * y) / s2;
            df0_[c] = (g0 * o0 + m * (((two_gamma * x) * y) * y + ((x * x) * x - x))) - g0 * o1;
            df1_[c] = (m * (((two_gamma * y) * x) * x + ((y * y) * y - y)) - (((x * (x + x)) * y) / s2) * o0) + g1 * o1;
        }
    }

    // The Laplacians of both order parameters on plane k.
    void laplacians(std::size_t k) const {
        lap_.apply_plane(f_.eta0, lap0_, k);
        lap_.apply_plane(f_.eta1, lap1_, k);
    }

    // The rates of eta0, eta1 and mu of the interior cells of plane k (the ghost layers keep rate 0).
    void rates(std::size_t k) const {
        if (!interior_ || k == 0 || k + 1 == nz_) return;
        const double kappa = p_.kappa, mobility = p_.mobility;
        for (std::size_t j = 1; j + 1 < ny_; ++j) {
            for (std::size_t i = 1; i + 1 < nx_; ++i) {
                const std::size_t c = i + nx_ * (j + ny_ * k);
                const double d0 = (df0_[c] - lap0_[c] * kappa) * -mobility;
                const double d1 = (df1_[c] - lap1_[c] * kappa) * -mobility;
                r0_[c] = d0;
                r1_[c] = d1;
                rmu_[c] = mu_rate(c, d0, d1);
            }
        }
    }

    // Explicit Euler update of every cell of plane k, then the y and x layers of its periodic ghost
    // refresh (edges and corners from the diagonally opposite interior cells). The z layers, copies of
    // whole planes, follow once every plane is done.
    void update(std::size_t k) const {
        const double dt = p_.time.dt;
        double* x0 = f_.eta0.data.data();
        double* x1 = f_.eta1.data.data();
        double* xm = f_.mu.data.data();
        for (std::size_t c = k * plane_; c < (k + 1) * plane_; ++c) {
            x0[c] = core::clamp_unit_keep_nan(r0_[c] * dt + x0[c]);
            x1[c] = core::clamp_unit_keep_nan(x1[c] + r1_[c] * dt);
            xm[c] = rmu_[c] * dt + xm[c];
        }
        for (double* v : {x0, x1, xm}) core::apply_periodic_ghost_rows(v + k * plane_, nx_, ny_);
    }

private:
    // Diffusion mobility at phase fraction h.
    double mobility_of(double h) const { return ((1.0 - h) * p_.D1) * J_ + (p_.D0 * h) * J_; }

    // Flux of mu into cell c from its two neighbours `stride` cells away, spaced 1 / ih, with the
    // mobility averaged on each face (mc: the mobility of cell c).
    double divergence(std::size_t c, std::size_t stride, double ih, double mc) const {
        auto face = [&](std::size_t nb) { return (mobility_of(gp_support::phase_fraction(e0_[nb], e1_[nb])) + mc) * 0.5; };
        const double mu_c = mu_[c];
        const double plus = (mu_[c + stride] - mu_c) * face(c + stride);
        const double minus = (mu_c - mu_[c - stride]) * face(c - stride);
        return (plus * ih - minus * ih) * ih;
    }

    // Rate of mu of interior cell c, whose order parameters have rates d0 and d1: the fluxes between
    // cells and the change of the phase fraction, over the susceptibility.
    double mu_rate(std::size_t c, double d0, double d1) const {
        const double U = e0_[c], V = e1_[c];
        const double u2 = U * U;
        const double W = V * V + u2;
        if (W < 1e-30) return 0.0;
        const double mc = mobility_of(u2 / W);
        const double div_x = divergence(c, 1, idx_, mc);
        const double div_y = divergence(c, nx_, idy_, mc);
        const double div_z = divergence(c, plane_, idz_, mc);
        const double two_u2 = u2 + u2;
        const double W2 = W * W;
        const double dh_dt = ((U + U) / W - (two_u2 * U) / W2) * d0 - ((two_u2 * V) / W2) * d1;
        return (((div_x + div_y) + div_z) - (p_.c0 - p_.c1) * dh_dt) * inv_chi_;
    }

    const TwoPhaseParams& p_;
    const core::Laplacian& lap_;
    TwoPhaseFields& f_;
    std::size_t nx_, ny_, nz_, plane_;
    double J_, inv_va_, inv_chi_, idx_, idy_, idz_;
    bool interior_;
    // The state at the start of the step (update writes the new one over it) and the work arrays.
    const double *e0_, *e1_, *mu_;
    double *om0_, *om1_, *df0_, *df1_;
    std::span<double> lap0_, lap1_;
    double *r0_, *r1_, *rmu_;
};

}  // namespace

core::CoreResult<> TwoPhaseSolver::step() const {
    if (!params_ || !laplacian_ || !fields_ || !workspace_) core::panic("two-phase step: the solver is not configured");
    TwoPhaseFields& f = *fields_;
    TwoPhaseWorkspace& w = *workspace_;
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    // The ghost-layer refresh copies layer n-2 of every axis: refuse a grid without one before
    // anything changes.
    if (nx < 2 || ny < 2 || nz < 2) {
        core::panic("two-phase step needs at least 2 points along every axis, got " + std::to_string(nx) + " x " +
                    std::to_string(ny) + " x " + std::to_string(nz));
    }
    const auto cells = core::checked_grid_size(nx, ny, nz);
    const std::size_t n = f.eta0.data.size();
    for (const core::Field3D* a : {&f.eta1, &f.mu, &w.omega0, &w.omega1, &w.df_deta0, &w.df_deta1, &w.deta0_dt,
                                   &w.deta1_dt, &w.lap_eta0, &w.lap_eta1, &w.dmu_dt}) {
        if (!cells || *cells != n || a->data.size() != n) core::panic("two-phase step: the arrays disagree in size");
    }

    // Planes 0 and nz - 1 are ghost planes: the z-planes do not wrap around in the pipeline, and the
    // ghost planes are copied once every plane is updated. Three fields advance per cell.
    const PlaneStep s(*params_, *laplacian_, f, w);
    pipeline_.shape({.rows = nz, .row_work = 3 * nx * ny, .passes = 1, .rows_per_block = kBlockPlanes});
    pipeline_.run(
        [&](const core::RowView& r) {
            s.driving_forces(r.row);
            s.laplacians(r.row);
            s.rates(r.row);
        },
        [&](const core::RowView& r) { s.update(r.row); });
    core::apply_periodic_ghost_planes(f.eta0.data, nx, ny, nz);
    core::apply_periodic_ghost_planes(f.eta1.data, nx, ny, nz);
    core::apply_periodic_ghost_planes(f.mu.data, nx, ny, nz);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Outputs

core::CoreResult<> TwoPhaseSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!params_ || !fields_) core::panic("two-phase snapshot: the solver is not configured");
    const TwoPhaseParams& p = *params_;
    const std::string& dir = p.output.directory;
    if (auto r = out::create_directory(dir); !r) return r;
    const TwoPhaseFields& f = *fields_;
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    const std::size_t n = f.eta0.data.size();
    if (f.eta1.data.size() != n || f.mu.data.size() != n) core::panic("two-phase snapshot: the fields disagree in size");

    out::VtkHeader h;
    h.extent = out::vtk_extent(nx, ny, nz);
    h.spacing = core::format_shortest(f.eta0.dx) + " " + core::format_shortest(f.eta0.dy) + " " +
                core::format_shortest(f.eta0.dz);
    h.scalars = "eta0, eta1, mu, concentration, phase_indicator";
    auto vtk = out::VtkImageWriter::create(out::join_path(dir, "output_" + zero_padded(step, 6) + ".vti"), h);
    if (!vtk) return std::unexpected(vtk.error());
    const out::ValueLayout rows = out::ValueLayout::rows(nx);
    const std::pair<const char*, const std::vector<double>*> arrays[] = {
        {"eta0", &f.eta0.data}, {"eta1", &f.eta1.data}, {"mu", &f.mu.data}};
    for (const auto& [name, values] : arrays) {
        vtk->begin_array("Float64", name);
        vtk->shortest(*values, rows);
        vtk->end_array();
    }
    const double* e0 = f.eta0.data.data();
    const double* e1 = f.eta1.data.data();
    const double c0 = p.c0, c1 = p.c1;
    vtk->begin_array("Float64", "concentration");
    vtk->values(n, rows, core::kShortestTextMax, [&](char* o, std::size_t c) {
        return core::write_shortest(o, snapshot_concentration(e0[c], e1[c], c0, c1));
    });
    vtk->end_array();
    // Phase 0 where eta0 >= eta1, else phase 1.
    vtk->begin_array("Int32", "phase_indicator");
    vtk->values(n, rows, 1, [&](char* o, std::size_t c) {
        *o++ = e0[c] >= e1[c] ? '0' : '1';
        return o;
    });
    vtk->end_array();
    return vtk->commit();
}

void TwoPhaseSolver::print_status() const {
    if (!fields_) return;
    const TwoPhaseFields& f = *fields_;
    std::string line = "Step " + space_padded(current_step_, 6) + ":";
    const std::pair<const char*, const core::Field3D*> parts[] = {{" eta0=[", &f.eta0}, {", eta1=[", &f.eta1},
                                                                  {", mu=[", &f.mu}};
    for (const auto& [label, field] : parts) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (double v : field->data) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        line += label + core::format_fixed(lo, 4) + ", " + core::format_fixed(hi, 4) + "]";
    }
    stderr_line(line);
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

// The concentration c1 + (c0 - c1) h + chi mu of every interior cell (the ghost layers are copies): the
// rate of mu is (div(M grad mu) - (c0 - c1) dh/dt) / chi, so this is what the fluxes move about.
std::vector<double> interior_concentration(const TwoPhaseParams& p, const TwoPhaseFields& f) {
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    const double chi = p.effective_chi();
    std::vector<double> c;
    if (nx < 3 || ny < 3 || nz < 3) return c;
    c.reserve((nx - 2) * (ny - 2) * (nz - 2));
    for (std::size_t k = 1; k + 1 < nz; ++k) {
        for (std::size_t j = 1; j + 1 < ny; ++j) {
            for (std::size_t i = 1; i + 1 < nx; ++i) {
                const std::size_t q = i + nx * (j + ny * k);
                const double h = gp_support::phase_fraction(f.eta0.data[q], f.eta1.data[q]);
                c.push_back(p.c1 + (p.c0 - p.c1) * h + chi * f.mu.data[q]);
            }
        }
    }
    return c;
}

// Phase 1 starts at its equilibrium potential, whose concentration c1 + chi*Va*epsilon*(c1 - c0) is c1
// only when chi is the model's own dc/dmu: the model evolves any composition, so a start beyond a mole
// fraction's range is warned, naming the keys that set it.
std::optional<core::CoreError> judge_start(const TwoPhaseParams& p, const TwoPhaseFields& f) {
    // The rates are taken on interior cells only, between the ghost layers (validation refuses an axis
    // of one point).
    core::warn_axis_without_interior(kTarget, {{"nx", f.eta0.nx}, {"ny", f.eta0.ny}, {"nz", f.eta0.nz}});
    return core::check_start(interior_concentration(p, f), {"concentration", 0.0, 1.0, core::Beyond::Warn},
                             {{"c0", p.c0}, {"c1", p.c1}, {"Va", p.Va}, {"chi", p.effective_chi()}}, kTarget);
}

// The steepest turn of the phase fraction over the interior cells: |grad h|^2 = 4 eta0^2 eta1^2 /
// (eta0^2 + eta1^2)^3 and eta0 + eta1 where it is largest.
struct PhaseTurn {
    double steepest = 0.0;
    double sum = 1.0;
};
PhaseTurn steepest_phase_turn(const TwoPhaseFields& f) {
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    PhaseTurn t;
    for (std::size_t k = 1; k + 1 < nz; ++k) {
        for (std::size_t j = 1; j + 1 < ny; ++j) {
            for (std::size_t i = 1; i + 1 < nx; ++i) {
                const std::size_t c = i + nx * (j + ny * k);
                const double a2 = f.eta0.data[c] * f.eta0.data[c], b2 = f.eta1.data[c] * f.eta1.data[c];
                const double s2 = a2 + b2;
                if (!(s2 > 1e-30)) continue;
                const double g = 4.0 * a2 * b2 / (s2 * s2 * s2);
                if (g > t.steepest) t.steepest = g, t.sum = f.eta0.data[c] + f.eta1.data[c];
            }
        }
    }
    return t;
}

// The limit of the coupling of mu and the phase fraction at the turn `t`, found `when`; nothing where
// the turn lies within the bound the static limits take.
std::optional<core::StepLimit> sag_coupling_limit(const TwoPhaseParams& p, const PhaseTurn& t, const std::string& when) {
    const double bound = gp_two_phase::interface_feedback_weight(1.0, 1.0);
    if (!(t.steepest > bound)) return std::nullopt;
    auto limit = phase_coupling_limit(p, t.steepest);
    if (!limit) return std::nullopt;
    limit->term += " " + when + ", where the order parameters sag to eta0 + eta1 = " + core::format_readable(t.sum) +
                   " and |grad h|^2 reaches " + core::format_readable(t.steepest) +
                   ": the interfaces, sqrt(kappa/(2*m)) = " + core::format_readable(std::sqrt(p.kappa / (2.0 * p.m))) +
                   " wide, spread over the phases and the limit keeps falling; raise m or lower kappa";
    return limit;
}

// The load bounds the coupling of mu and the phase fraction with |grad h|^2 = 2, its largest value where
// the order parameters follow eta0 + eta1 = 1. Interfaces wider than the box's phases let both order
// parameters sag well below that (a shallow well, m a hundredth of the example's), where h = eta0^2 /
// (eta0^2 + eta1^2) turns steeply and |grad h|^2 = 4 eta0^2 eta1^2 / (eta0^2 + eta1^2)^3 grows past 2:
// the coupling's limit taken at the state's largest value then binds, and a run beyond it moves the solute.
// The load steps the run's profile ahead (TwoPhaseSolver::sagging_limit) and bounds the sag it reaches;
// the run checks it again at every snapshot.
std::optional<core::CoreError> check_phase_coupling(std::uint64_t step, const TwoPhaseParams& p,
                                                    const TwoPhaseFields& f) {
    auto limit = sag_coupling_limit(p, steepest_phase_turn(f), "at step " + std::to_string(step));
    if (!limit || p.time.dt < limit->limit) return std::nullopt;
    return core::CoreError::execution(core::step_limit_message(p.time.dt, *limit));
}

}  // namespace

core::CoreResult<> TwoPhaseSolver::check_state(std::uint64_t step) const {
    if (!fields_ || !params_) return {};
    const TwoPhaseFields& f = *fields_;
    if (auto bad = check_fields(step, f.eta0.nx, f.eta0.ny, {{"eta0", &f.eta0.data}, {"eta1", &f.eta1.data}})) {
        return std::unexpected(*bad);
    }
    // eta0 and eta1 are clamped to [0, 1] by every step, so only mu shows a step beyond its stability
    // limit (validation refuses the Allen-Cahn steps that would be). It starts at 0 in phase 0 and at
    // the equilibrium potential of phase 1 elsewhere; a phase's concentration c_p + mu / (Va epsilon)
    // reaches 0 or 1 at Va epsilon (0 - c_p) or Va epsilon (1 - c_p).
    const TwoPhaseParams& p = *params_;
    const double s = p.Va * p.epsilon;
    const auto range = divergence_range({0.0, s * (p.c1 - p.c0), s * (0.0 - p.c0), s * (1.0 - p.c0),
                                         s * (0.0 - p.c1), s * (1.0 - p.c1)});
    if (auto bad = core::check_range(step, "mu", f.mu.data, f.eta0.nx, f.eta0.ny, range.lo, range.hi)) {
        return std::unexpected(*bad);
    }
    if (auto bad = check_phase_coupling(step, p, f)) return std::unexpected(*bad);
    const std::vector<double> c = interior_concentration(p, f);
    if (!concentration_mean_) concentration_mean_ = core::conserved_mean(c, std::abs(p.c0 - p.c1));
    if (auto bad = core::check_conserved_mean(step, "concentration", c, *concentration_mean_)) {
        return std::unexpected(*bad);
    }
    return {};
}

std::optional<core::StepLimit> TwoPhaseSolver::sagging_limit(const TwoPhaseParams& p, double dt) {
    // The start is a slab along x and the step treats every y row and z plane alike, so a grid of
    // three points along y and z (one interior row and plane) steps the run's own x-profile.
    const std::uint64_t nx = p.grid.nx;
    if (nx < 3 || !(dt > 0.0) || !std::isfinite(dt)) return std::nullopt;
    TwoPhaseParams q = p;
    q.grid.ny = 3, q.grid.nz = 3;
    q.time.dt = dt;
    // The sag grows with the simulated time, not with the steps: a dt other than the record's (a
    // refusal's advice) is stepped over the record's time, dt * num_steps, as a run that takes the
    // advice for the same time steps it, and a run that keeps num_steps ends within that time. A run
    // longer than the probe's budget is judged over the budget's steps at its own dt (a coarser step
    // would itself turn over where the sag steepens); its snapshots' checks judge the rest.
    const std::uint64_t most = std::max<std::uint64_t>(1, kSagProbeCellSteps / (9 * nx));
    const std::uint64_t span_steps =
        dt == p.time.dt ? p.time.num_steps
                        : core::saturating_cast<std::uint64_t>(
                              std::ceil(p.time.dt * static_cast<double>(p.time.num_steps) / dt));
    const std::uint64_t steps = std::min(span_steps, most);
    auto field = [&] { return core::Field3D::zeros(nx, 3, 3, q.grid.dx, q.grid.dy, q.grid.dz); };
    TwoPhaseSolver probe;
    probe.fields_ = TwoPhaseFields{field(), field(), field()};
    probe.workspace_ = TwoPhaseWorkspace{field(), field(), field(), field(), field(), field(), field(), field(), field()};
    probe.laplacian_ = core::Laplacian(q.grid.dx, q.grid.dy, q.grid.dz);
    fill_start(q, *probe.fields_);
    probe.params_ = q;
    PhaseTurn worst;
    double when = 0.0;
    for (std::uint64_t k = 1; k <= steps; ++k) {
        if (!probe.step()) break;
        const PhaseTurn t = steepest_phase_turn(*probe.fields_);
        if (!(t.steepest <= worst.steepest)) worst = t, when = q.time.dt * static_cast<double>(k);
        if (!std::isfinite(t.steepest)) break;
    }
    return sag_coupling_limit(p, worst, "by t = " + core::format_readable(when) + " of a run at dt = " +
                                            core::format_readable(dt));
}

void TwoPhaseSolver::watch_contents(std::uint64_t step) const {
    const TwoPhaseFields& f = *fields_;
    core::ContentRange c;
    for (std::size_t q = 0; q < f.eta0.data.size(); ++q) {
        c.add(snapshot_concentration(f.eta0.data[q], f.eta1.data[q], params_->c0, params_->c1), q);
    }
    contents_.observe(step, params_->time.num_steps, {&c, 1}, {f.eta0.nx, f.eta0.ny, f.eta0.nz});
}

core::RunPlan TwoPhaseSolver::run_plan(out::DirectoryLock& lock) const {
    const TwoPhaseParams& p = *params_;
    core::RunPlan plan;
    plan.total_steps = p.time.num_steps;
    // One run per output directory, held from before the first file to the end of the run.
    plan.open = core::keep_lock(lock, [&p] { return out::DirectoryLock::acquire(p.output.directory); });
    plan.step = [this](std::uint64_t k) -> core::CoreResult<> {
        if (auto r = step(); !r) return r;
        current_step_ = k;
        return {};
    };
    plan.due = [interval = p.output.interval](std::uint64_t k) {
        return core::OutputsDue{core::every(k, interval), false};
    };
    plan.outputs = [this](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        if (auto r = check_state(pt.step); !r) return r;
        notes.checked();
        watch_contents(pt.step);
        if (pt.last()) return {};
        if (auto r = write_vtk_snapshot(pt.step); !r) return r;
        notes.saved();
        return {};
    };
    return plan;
}

Result<> TwoPhaseSolver::run_mut(const ProgressReporter& reporter) {
    if (!params_) return std::unexpected(not_initialized());
    const TwoPhaseParams& p = *params_;
    core::RunEventSettings e(kSolverName, GridInfo{p.grid.nx, p.grid.ny, p.grid.nz, p.grid.dx, p.grid.dy, p.grid.dz},
                             p.time.num_steps, p.time.dt, p.output.directory);
    e.heading = core::run_title("Grand Potential Two-Phase Solver") + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) +
                " x " + std::to_string(p.grid.ny) + " x " + std::to_string(p.grid.nz) +
                ", steps: " + std::to_string(p.time.num_steps) + ", dt: " + core::format_shortest(p.time.dt);
    e.heading_target = kTarget;
    e.metrics = [] { return ProgressMetrics{0.0, 1.0, 0.5, 0, 0}; };  // the fields are not measured for the events
    core::RunEvents events(reporter, std::move(e));
    out::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&events});
}

Result<> TwoPhaseSolver::run() const {
    if (!params_) return std::unexpected(not_initialized());
    const TwoPhaseParams& p = *params_;
    core::ConsoleLines console;
    console.banner = [&p] {
        using core::format_shortest;
        stderr_line(kRule);
        stderr_line("Grand Potential Two-Phase Solver");
        stderr_line(kRule);
        stderr_line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " x " +
                    std::to_string(p.grid.nz));
        stderr_line("Time steps: " + std::to_string(p.time.num_steps));
        stderr_line("dt: " + format_shortest(p.time.dt) + ", dx: " + format_shortest(p.grid.dx));
        stderr_line("kappa: " + format_shortest(p.kappa) + ", m: " + format_shortest(p.m) + ", mobility: " +
                    format_shortest(p.mobility) + ", gamma: " + format_shortest(p.gamma));
        stderr_line("Va: " + format_shortest(p.Va) + ", epsilon: " + format_shortest(p.epsilon));
        stderr_line("D0: " + format_shortest(p.D0) + ", D1: " + format_shortest(p.D1) + ", c0: " +
                    format_shortest(p.c0) + ", c1: " + format_shortest(p.c1));
        stderr_line(p.chi ? "chi: " + format_shortest(*p.chi)
                          : "chi: derived=" + format_shortest(1.0 / ((p.Va * p.Va) * p.epsilon)));
        stderr_line("Output: " + p.output.directory + " (every " + std::to_string(p.output.interval) + " steps)");
        stderr_line(std::string(kRule) + "\n");
    };
    console.status = [this](const core::OutputPoint&) { print_status(); };
    console.closing = core::completed_line(kTarget, p.time.num_steps);
    out::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&console});
}

std::unique_ptr<AppPlugin> create_two_phase_solver() { return std::make_unique<TwoPhaseSolver>(); }

}  // namespace tessalume::two_phase
