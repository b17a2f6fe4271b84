/*
 * Builds the alloy oxidation solver's initial state and runs its time step. The state starts as a
 * uniform alloy with oxygen fixed at the face x = 0; A2O3 nuclei are painted into xi and BO nuclei
 * into phi, A is depleted inside the oxides, and an optional gas zone then overwrites the first
 * columns. load_config builds that state through the solver shell. A probed step runs the shell's
 * step and the same step in two halves, then adds their differences to the two half-step watches.
 * The adaptive time step and the reaction sub-steps read the largest rates per row that the passes
 * leave in the work fields.
 */
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"

#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/rng.hpp"

namespace tessalume::gp_oxidation {

using gp_oxide::plain;

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

OxidationState build_initial_state(OxidationParams params) {
    const gp_oxide::Geometry g = gp_oxide::geometry_of(params.grid);
    const InitialParams& init = params.initial;
    const double eps = params.epsilon;

    OxidationState s;
    for (core::Field3D* f : {&s.xi, &s.phi, &s.mu_A, &s.mu_O, &s.cA_gamma, &s.cO_gamma}) {
        *f = gp_oxide::zero_field(g);
    }
    const std::size_t n = s.xi.len();

    // Uniform alloy.
    const double mu_A0 = eps * (init.cA_initial - params.cA_eq_gamma);
    const double mu_O0 = eps * (init.cO_initial - params.cO_eq_gamma);
    for (std::size_t c = 0; c < n; ++c) {
        s.cA_gamma.data[c] = init.cA_initial;
        s.cO_gamma.data[c] = init.cO_initial;
        s.mu_A.data[c] = mu_A0;
        s.mu_O.data[c] = mu_O0;
    }
    // Oxygen surface at x = 0.
    const double mu_Os = eps * (init.cO_surface - params.cO_eq_gamma);
    // This runs after the uniform fill, so the surface values replace it at x = 0.
    gp_oxide::fix_oxygen_surface(s.mu_O, s.cO_gamma, mu_Os, init.cO_surface);

    // delta sets the width of every tanh nucleus. Overlapping nuclei combine by their maximum, so
    // painting order does not matter within a field.
    const double delta = gp_oxide::profile_length(params.kappa, params.w);
    auto paint = [&](double cx, double cy, double cz, double R, OxidePhase phase) {
        gp_oxide::paint_tanh_nucleus(phase == OxidePhase::A2O3 ? s.xi : s.phi, cx, cy, cz, R, delta);
    };
    for (const OxideNucleus& nuc : init.nuclei) paint(nuc.center_x, nuc.center_y, nuc.center_z, nuc.radius, nuc.phase);

    gp_oxide::place_random_nuclei(init, params.grid, g.nz, [&](core::SeededRng& rng, double cx, double cy, double cz) {
        // The phase draw follows the centre draws of the same nucleus, so a given seed fixes both
        // layout and phases. A clear top bit gives A2O3 and a set one gives BO, about half each.
        const OxidePhase phase = rng.next_u64() < (std::uint64_t{1} << 63) ? OxidePhase::A2O3 : OxidePhase::BO;
        paint(cx, cy, cz, init.random_nuclei_radius, phase);
    });

    // A is depleted inside the oxides.
    for (std::size_t c = 0; c < n; ++c) {
        // Example: xi = 0.5 gives h = 0.5 and phi = 0 gives 0, so gamma = 0.5 < 0.9. With
        // cA_initial = 0.1, cA_gamma becomes 0.05 and mu_A is recomputed from it.
        const double gamma = (1.0 - gp_oxide::interpolation(s.xi.data[c])) - gp_oxide::interpolation(s.phi.data[c]);
        if (gamma < 0.9) {
            s.cA_gamma.data[c] = gamma * init.cA_initial;
            s.mu_A.data[c] = eps * (s.cA_gamma.data[c] - params.cA_eq_gamma);
        }
    }

    // Gas zone.
    const std::size_t m = gp_oxide::gas_columns(init.gas_zone_width, g.dx, g.nx);
    // This is the potential of zero A content, matching the zero cA_gamma written below. Because
    // the gas zone is written last, it overrides nuclei and depletion.
    const double mu_A_gas = -eps * params.cA_eq_gamma;
    gp_oxide::for_columns(s.xi, m, [&](std::size_t c) {
        s.xi.data[c] = 0.0;
        s.phi.data[c] = 0.0;
        s.cA_gamma.data[c] = 0.0;
        s.cO_gamma.data[c] = init.cO_surface;
        s.mu_A.data[c] = mu_A_gas;
        s.mu_O.data[c] = mu_Os;
    });

    OxidationWorkFields& w = s.work;
    for (core::Field3D* f : {&w.dxi_dt, &w.dphi_dt, &w.omega_gamma, &w.omega_A2O3, &w.omega_BO, &w.fraction}) {
        *f = gp_oxide::zero_field(g);
    }
    for (std::vector<double>* b : {&w.xi_next, &w.phi_next, &w.mu_A_next, &w.mu_O_next}) b->assign(n, 0.0);
    w.row_largest.assign(g.ny * g.nz, 0.0);
    w.row_largest_phi.assign(g.ny * g.nz, 0.0);
    w.row_overlap.assign(g.ny * g.nz, LeastShare{});
    w.row_gap.assign(g.ny * g.nz, gp_oxide::ExchangeGap{});
    w.row_contents.assign(g.ny * g.nz, WrittenRanges{});
    w.row_beyond.assign(g.ny * g.nz, 0);
    // Both watches are built from the largest time step and step key of the parameters, before
    // params is moved into the state.
    const double most = gp_oxide::largest_time_step(params);
    s.halves = half_step_watch(most, gp_oxide::step_key(params));
    s.halves_totals = totals_watch(most, gp_oxide::step_key(params));
    s.params = std::move(params);
    return s;
}

Result<> OxidationSolver::load_config(const ConfigValue& config) {
    // Six fields, nine work fields, four next-state buffers and the oxide fractions, and a copy of them
    // all, from which every probed step takes its two halves.
    probe_.reset();
    return configure(config, 40, read_oxidation_params, build_initial_state);
}

// ---------------------------------------------------------------------------------------------------------
// Time loop

void OxidationSolver::print_banner() const {
    const OxidationParams& p = state_->params;
    std::string t = gp_oxide::banner_head("Grand Potential Oxidation Solver", p);
    t += "L_xi: " + plain(p.L_xi) + ", L_phi: " + plain(p.L_phi) + "\n";
    t += gp_oxide::banner_constants(p);
    t += gp_oxide::banner_tail(p);
    gp_oxide::print_stdout(t);
}

void OxidationSolver::compute_adaptive_dt() const {
    OxidationParams& p = state_->params;
    OxidationWorkFields& w = state_->work;
    // Both rate fields reuse row_largest one after the other. Only positive rates count, so with
    // no growth the reaction limit falls back to dt_max.
    const double r = std::fmax(gp_oxide::largest_rate(w.dxi_dt, w.row_largest), gp_oxide::largest_rate(w.dphi_dt, w.row_largest));
    p.time.dt = gp_oxide::adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max, r);
}

core::CoreResult<> OxidationSolver::run_reaction_substeps() const {
    if (!state_) return gp_oxide::not_configured();
    OxidationWorkFields& w = state_->work;
    return gp_oxide::reaction_substeps(
        *this, state_->params, [&](std::uint64_t, double mobility_factor) { reaction_pass(mobility_factor); },
        [&](double tol) {
            // reaction_pass fills these row maxima; sub-steps stop once both order parameters move
            // slower than tol.
            const double a = gp_oxide::largest_of_rows(w.row_largest);
            const double b = gp_oxide::largest_of_rows(w.row_largest_phi);
            return a < tol && b < tol;
        });
}

core::CoreResult<> OxidationSolver::step() const {
    using Shell = gp_oxide::SolverShell<OxidationSolver, OxidationState>;
    // Unconfigured or unprobed steps take the plain shell step, which also reports the
    // not-configured failure.
    if (!state_ || !state_->halves.probes(current_step_)) return Shell::step();
    const double start = time_at(current_step_);
    HalfStepGap gap, totals;
    double dt = 0.0;
    auto r = core::step_with_halves(
        *state_, probe_, [&] { return Shell::step(); }, [&] { step_passes(); },
        [&](const OxidationState& whole, const OxidationState& halves, double taken) {
            dt = taken;  // the adaptive step's choice, where it chooses
            gap.time = start;
            HalfStepWatch::widen(gap, whole.xi.data, halves.xi.data, 0);
            HalfStepWatch::widen(gap, whole.phi.data, halves.phi.data, 1);
            totals.time = gap.time;
            // The totals are compared only at times the totals watch judges; otherwise `totals`
            // stays empty.
            if (state_->halves_totals.judges(gap.time)) widen_by_totals(totals, whole, halves);
        });
    // A failed step returns before either watch is updated.
    if (!r) return r;
    const std::size_t nx = state_->xi.nx, ny = state_->xi.ny;
    for (auto [watch, probe] : {std::pair{&state_->halves, &gap}, std::pair{&state_->halves_totals, &totals}}) {
        // Each watch may return a message, logged as a warning under the current step.
        if (auto told = watch->add(*probe, dt, nx, ny)) core::log_message(LogLevel::Warn, "oxide", current_step_, *told);
    }
    return {};
}

std::unique_ptr<AppPlugin> create_oxidation_solver() { return std::make_unique<OxidationSolver>(); }

}  // namespace tessalume::gp_oxidation
