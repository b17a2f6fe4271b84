// Snapshots, statistics, status file and console progress of the single-oxide solver.
#include <cmath>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/single_oxide/single_oxide_solver.hpp"

namespace tessalume::gp_single_oxide {

namespace {

using gp_oxide::fixed;
using gp_oxide::range_text;

bool is_oxide(double xi) { return xi > 0.5; }

// xi is clamped to [0, 1], so the potentials are what shows a step beyond its stability limit. Without
// oxide they start at the alloy's values (mu_O at the surface's too) and the alloy's contents stay
// within [0, 1]. Where oxide is, its growth draws A and oxygen from the cell over the oxide's own
// susceptibility, whatever epsilon, and moves the potentials far beyond the alloy's epsilon-scaled
// ones; what bounds them there is the oxide's content c + mu / k_oxide, which the model keeps within
// [0, 1]. An oxide that dissolves hands its contents to the alloy, whose potentials then reach those
// of the alloy's own contents up to 1, beyond the oxide's range. Either phase may hold any cell, so
// the range is the union of the two.
gp_support::FieldRange kept(gp_support::FieldRange alloy, bool oxide, double c_oxide, double k_oxide) {
    if (!oxide) return alloy;
    return {std::fmin(alloy.lo, -k_oxide * c_oxide), std::fmax(alloy.hi, k_oxide * (1.0 - c_oxide))};
}
gp_support::FieldRange kept_mu_A(const SingleOxideParams& p) {
    const double eps = p.epsilon;
    return kept(gp_support::divergence_range({eps * (p.initial.cA_initial - p.cA_eq_gamma), eps * (0.0 - p.cA_eq_gamma),
                                              eps * (1.0 - p.cA_eq_gamma)}),
                places_oxide(p), p.cA_oxide, p.k_oxide);
}
gp_support::FieldRange kept_mu_O(const SingleOxideParams& p) {
    return kept(gp_support::divergence_range({initial_oxygen_potential(p), surface_potential(p),
                                              gp_oxide::ln_potential(1.0, p.cO_eq_gamma, p.epsilon)}),
                places_oxide(p), p.cO_oxide, p.k_oxide);
}

// The contents the files write.
const std::vector<gp_oxide::WrittenContent>& kWrittenContents = gp_oxide::alloy_written_contents();

using gp_oxide::Totals;

// The total contents of a cell as the chemical-potential step counts them (gp_oxide::total_content).
// The floor chi_min mu of oxygen counts from the lowest potential of the start (the alloy's inside or
// the surface's), where it holds none: with little oxygen that potential lies far below 0, and counted
// from 0 the floor would hold more negative oxygen than the phases hold oxygen. The step keeps the
// total either way; only its zero moves.
Totals totals_of(const SingleOxideParams& p, double xi, double mu_A, double mu_O, double cA, double cO) {
    const double h = gp_oxide::interpolation(xi);
    const double g = 1.0 - h;
    const double floor_zero = std::fmin(initial_oxygen_potential(p), surface_potential(p));
    return Totals{gp_oxide::total_content(cA, g, {{p.cA_oxide, h}}, mu_A, p.k_oxide, p.chi_min),
                  gp_oxide::total_content(cO, g, {{p.cO_oxide, h}}, mu_O, p.k_oxide, 0.0) +
                      p.chi_min * (mu_O - floor_zero)};
}

// The total contents of cell c of the state.
Totals totals_at(const SingleOxideState& s, std::size_t c) {
    return totals_of(s.params, s.xi.data[c], s.mu_A.data[c], s.mu_O.data[c], s.cA_gamma.data[c], s.cO_gamma.data[c]);
}

}  // namespace

SingleOxideSummary SingleOxideSolver::summarize() const {
    const SingleOxideState& s = *state_;
    SingleOxideSummary out;
    const std::size_t n = s.xi.len();
    out.n = static_cast<double>(n);
    const gp_oxide::UpdatedCells counted(s.xi);
    bool finite = true;
    for (std::size_t c = 0; c < n; ++c) {
        const double xi = s.xi.data[c], a = s.mu_A.data[c], o = s.mu_O.data[c];
        out.xi.add(xi);
        out.mu_A.add(a);
        out.mu_O.add(o);
        out.cA.add(s.cA_gamma.data[c]);
        out.cO.add(s.cO_gamma.data[c]);
        gp_oxide::add_magnitude(out.max_rate, s.work.dxi_dt.data[c]);
        out.amount += gp_oxide::interpolation(xi);
        out.amount_change += gp_oxide::interpolation(xi) - gp_oxide::interpolation(s.work.xi_next[c]);
        if (is_oxide(xi)) {
            ++out.oxide;
        } else {
            ++out.gamma;
        }
        if (1.0 - gp_oxide::interpolation(xi) >= gp_oxide::kContentShare) {
            out.contents[0].add(s.cA_gamma.data[c], c);
            out.contents[1].add(s.cO_gamma.data[c], c);
        }
        const Totals t = totals_of(s.params, xi, a, o, s.cA_gamma.data[c], s.cO_gamma.data[c]);
        out.contents[2].add(t.cA, c);
        out.contents[3].add(t.cO, c);
        if (counted(c)) {
            out.sum_cA += t.cA;
            out.sum_cO += t.cO;
            out.n_counted += 1.0;
        }
        if (xi != xi || a != a || o != o) out.nan = true;
        finite = finite && gp_oxide::all_finite({xi, a, o, s.cA_gamma.data[c], s.cO_gamma.data[c], s.work.dxi_dt.data[c],
                                                 t.cA, t.cO});
    }
    out.finite = finite;
    return out;
}

core::CoreResult<SingleOxideSummary> SingleOxideSolver::checked_summary(std::uint64_t step) const {
    if (!state_) return std::unexpected(gp_oxide::not_configured().error());
    const SingleOxideState& s = *state_;
    auto total = [&s](std::size_t c) { return totals_at(s, c); };
    auto m = gp_oxide::checked(summarize(), step,
                               {{"xi", &s.xi}, {"mu_A", &s.mu_A}, {"mu_O", &s.mu_O}, {"cA_gamma", &s.cA_gamma},
                                {"cO_gamma", &s.cO_gamma}, {"dxi_dt", &s.work.dxi_dt}},
                               {{"cA_total", [&](std::size_t c) { return total(c).cA; }},
                                {"cO_total", [&](std::size_t c) { return total(c).cO; }}});
    if (!m) return m;
    // The means of finite totals can still overflow: they fail here, before any file of the step.
    if (auto bad = core::check_finite_numbers(step, {{"avg_cA", m->sum_cA / m->n_counted},
                                                     {"avg_cO", m->sum_cO / m->n_counted}})) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_kept(step, "mu_A", s.mu_A, m->mu_A, kept_mu_A(s.params))) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_kept(step, "mu_O", s.mu_O, m->mu_O, kept_mu_O(s.params))) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_oxygen_fraction(step, s.cO_gamma)) return std::unexpected(*bad);
    // The run goes on: an oxide that dissolves within a few steps (mu_oxide_const far above the alloy's
    // balance) moves the mean by the step's first-order exchange, less at a smaller step; a start of
    // random nuclei moves it alike at a fifth of the step.
    if (gp_oxide::keeps_alloy_A(s.xi, s.params.initial.gas_zone_width)) {
        s.mean_cA.watch(step, s.params.time.num_steps, m->sum_cA / m->n_counted);
        s.mean_cA_range.watch(step, s.params.time.num_steps, m->sum_cA / m->n_counted, m->cA,
                              static_cast<double>(m->oxide) / m->n, 1.0 / (1.0 + s.params.epsilon * s.params.chi_min),
                              s.params.time.dt, gp_oxide::step_key(s.params));
        if (places_oxide(s.params)) {
            const SingleOxideParams& p = s.params;
            const double X = m->amount / m->n;
            const double mu_A = 0.5 * (m->mu_A.min + m->mu_A.max), cA = 0.5 * (m->cA.min + m->cA.max);
            s.amount_lag.watch(step, p.time.num_steps, m->amount_change / m->n / p.time.dt, m->cA,
                               p.cA_oxide + mu_A / p.k_oxide - cA, (1.0 - X) + p.epsilon * (X / p.k_oxide + p.chi_min),
                               p.time.dt, gp_oxide::step_key(p));
        }
    }
    if (step == s.params.time.num_steps) {
        if (auto told = state_->halves.finish(time_at(step), s.params.time.dt, s.xi.nx, s.xi.ny)) {
            core::log_message(LogLevel::Warn, "oxide", step, *told);
        }
    }
    observe_contents(step, kWrittenContents, m->contents);
    return m;
}

core::CoreResult<> SingleOxideSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_vtk) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;
    const std::size_t n = s.xi.len();
    std::vector<std::int32_t> phase(n);
    for (std::size_t c = 0; c < n; ++c) phase[c] = is_oxide(s.xi.data[c]) ? 1 : 0;
    const auto [cA, cO] = gp_oxide::total_arrays(s.xi, [&s](std::size_t c) { return totals_at(s, c); });
    return gp_oxide::write_snapshot(
        o, step, s.xi, "xi, mu_A, mu_O, cA_gamma, cO_gamma, cA_total, cO_total, phase_indicator",
        [&](gp_oxide::SnapshotWriter& out) {
            gp_oxide::vtk_array(out, "Float64", "xi", s.xi, s.xi.data);
            gp_oxide::vtk_array(out, "Float64", "mu_A", s.xi, s.mu_A.data);
            gp_oxide::vtk_array(out, "Float64", "mu_O", s.xi, s.mu_O.data);
            gp_oxide::vtk_array(out, "Float64", "cA_gamma", s.xi, s.cA_gamma.data);
            gp_oxide::vtk_array(out, "Float64", "cO_gamma", s.xi, s.cO_gamma.data);
            gp_oxide::vtk_array(out, "Float64", "cA_total", s.xi, cA);
            gp_oxide::vtk_array(out, "Float64", "cO_total", s.xi, cO);
            gp_oxide::vtk_array(out, "Int32", "phase_indicator", s.xi, phase);
        });
}

core::CoreResult<> SingleOxideSolver::write_statistics(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_csv) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;
    std::size_t gamma = 0, oxide = 0;
    const std::size_t n = s.xi.len();
    for (std::size_t c = 0; c < n; ++c) {
        if (is_oxide(s.xi.data[c])) ++oxide;
        else ++gamma;
    }
    const Totals mean = gp_oxide::counted_means(s.xi, [&s](std::size_t c) { return totals_at(s, c); });
    const double N = static_cast<double>(n);
    return gp_oxide::append_statistics(o, "# step,time,gamma_fraction,oxide_fraction,avg_cA,avg_cO", step, time_at(step),
                                       {static_cast<double>(gamma) / N, static_cast<double>(oxide) / N, mean.cA,
                                        mean.cO});
}

core::CoreResult<> SingleOxideSolver::write_status(const SingleOxideSummary& m) const {
    if (!state_) return gp_oxide::not_configured();
    const SingleOxideParams& p = state_->params;
    const double avg_cA = m.sum_cA / m.n_counted, avg_cO = m.sum_cO / m.n_counted;
    gp_oxide::StatusWarnings warnings(p.time.dt);
    warnings.not_finite(m.nan)
        .out_of_bounds("xi_out_of_bounds", m.xi)
        .negative_mass("cA_mass_negative", avg_cA)
        .negative_mass("cO_mass_negative", avg_cO)
        .moved_mean(state_->mean_cA)
        .told(state_->mean_cA.told().empty() && !state_->mean_cA_range.told().empty(), "avg_cA_moved")
        .told(!state_->amount_lag.told().empty(), "oxide_amount_lags")
        .told(!state_->halves.told().empty(), "half_steps_differ")
        .contents(kWrittenContents, m.contents)
        .earlier_contents(content_watch(), kWrittenContents, m.contents)
        .high_rate("high_dxi_dt", m.max_rate);
    return gp_oxide::write_status(p.output.directory, current_step_, time_at(current_step_), p.time.dt, warnings, [&](gp_oxide::StatusText& t) {
        t.number("gamma_fraction", static_cast<double>(m.gamma) / m.n, 6);
        t.number("oxide_fraction", static_cast<double>(m.oxide) / m.n, 6);
        t.number("avg_cA", avg_cA, 6);
        t.number("avg_cO", avg_cO, 6);
        t.extremes("max_xi", "min_xi", m.xi, 6);
        t.extremes("max_mu_A", "min_mu_A", m.mu_A, 6);
        t.extremes("max_mu_O", "min_mu_O", m.mu_O, 6);
        t.extremes("max_cA", "min_cA", m.cA, 6);
        t.extremes("max_cO", "min_cO", m.cO, 6);
        t.exponent("max_abs_dxi_dt", m.max_rate, 6);
    });
}

void SingleOxideSolver::print_progress(const SingleOxideSummary& m) const {
    if (!state_) return;
    const SingleOxideState& s = *state_;
    const SingleOxideParams& p = s.params;
    std::string t = gp_oxide::progress_head(current_step_, p.time.num_steps, time_at(current_step_), p.time.dt);
    t += "gamma=" + fixed(static_cast<double>(m.gamma) / m.n * 100.0, 2) + "% oxide=" +
         fixed(static_cast<double>(m.oxide) / m.n * 100.0, 2) + "% | <cA>=" + fixed(m.sum_cA / m.n_counted, 6) +
         " <cO>=" + fixed(m.sum_cO / m.n_counted, 6) + "\n";
    t += "  " + range_text("xi", m.xi, 4) + " " + range_text("mu_A", m.mu_A, 6) + " " + range_text("mu_O", m.mu_O, 6) +
         " " + range_text("cA", m.cA, 6) + " " + range_text("cO", m.cO, 6) + "\n";
    t += "  max|dxi/dt|=" + core::format_exponent(m.max_rate, 4) + "\n";
    gp_oxide::print_stdout(t);
}

}  // namespace tessalume::gp_single_oxide
