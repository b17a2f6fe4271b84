// Snapshots, statistics, status file and console progress of the oxidation solver.
#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"

namespace tessalume::gp_oxidation {

namespace {

using gp_oxide::fixed;
using gp_oxide::range_text;

constexpr std::int32_t kGamma = 0, kA2O3 = 1, kBO = 2;

// xi and phi are clamped to [0, 1], so the potentials are what shows a step beyond its stability
// limit. Without oxide they start at the alloy's values (mu_O at the surface's too) and the alloy's
// contents stay within [0, 1]. Where an oxide grows it draws A and oxygen from the cell over the
// oxide's own susceptibility, whatever epsilon, and moves the potentials far beyond the alloy's
// epsilon-scaled ones; what bounds them there is the oxide's content c + mu / k_oxide, which the model
// keeps within [0, 1]. Either oxide may grow into any cell, so the range of a potential spans the
// alloy's and that of every oxide the start places.
gp_support::FieldRange kept_potential(const OxidationParams& p, double c_initial, double c_eq, double c_other,
                                      std::initializer_list<std::pair<OxidePhase, double>> oxides) {
    const double eps = p.epsilon;
    gp_support::FieldRange r = gp_support::divergence_range(
        {eps * (c_initial - c_eq), eps * (c_other - c_eq), eps * (0.0 - c_eq), eps * (1.0 - c_eq)});
    for (const auto& [phase, c_oxide] : oxides) {
        if (!places_oxide(p, phase)) continue;
        r.lo = std::fmin(r.lo, -p.k_oxide * c_oxide);
        r.hi = std::fmax(r.hi, p.k_oxide * (1.0 - c_oxide));
    }
    return r;
}

// A2O3 where xi > 0.5 and xi > phi, otherwise BO where phi > 0.5, otherwise gamma.
std::int32_t phase_of(double xi, double phi) {
    if (xi > 0.5 && xi > phi) return kA2O3;
    if (phi > 0.5) return kBO;
    return kGamma;
}

// The alloy's weight in a cell (alloy_share_of).
double alloy_share(double xi, double phi) {
    return alloy_share_of(gp_oxide::interpolation(xi), gp_oxide::interpolation(phi));
}

// The contents the files write.
const std::vector<gp_oxide::WrittenContent>& kWrittenContents = gp_oxide::alloy_written_contents();

// The alloy's contents mu / epsilon + c_eq where it holds a share of a cell (at least 0.01). The
// interface cells of a growing oxide may hold a content a little outside [0, 1] (see the example); one
// beyond the range the potentials' checks allow around [0, 1] means the oxides draw the potentials far
// beyond the alloy's epsilon-scaled ones, a state whose answer the time step changes by its first order
// and which no time step the run can afford holds.
std::optional<core::CoreError> check_alloy_contents(std::uint64_t step, const OxidationState& s) {
    const gp_support::FieldRange keep = gp_support::divergence_range({0.0, 1.0});
    const std::size_t n = s.xi.len(), nx = s.xi.nx, ny = s.xi.ny;
    for (std::size_t c = 0; c < n; ++c) {
        const double share = alloy_share(s.xi.data[c], s.phi.data[c]);
        if (!(share >= gp_oxide::kContentShare)) continue;
        for (const auto& [name, f] : {std::pair{"cA_gamma", &s.cA_gamma}, std::pair{"cO_gamma", &s.cO_gamma}}) {
            const double v = f->data[c];
            if (v >= keep.lo && v <= keep.hi) continue;
            return core::CoreError::execution(
                "Simulation cannot hold its state at step " + std::to_string(step) + ": the alloy's " + name + " = " +
                core::format_readable(v) + " (at cell " + std::to_string(c % nx) + ", " + std::to_string((c / nx) % ny) +
                ", " + std::to_string(c / nx / ny) + ", alloy share " + core::format_readable(share) +
                ") left the range [" + core::format_readable(keep.lo) + ", " + core::format_readable(keep.hi) +
                "] far around [0, 1] that the alloy's contents keep: the oxides move the potentials beyond what "
                "the alloy's contents, mu / epsilon with epsilon = " + core::format_readable(s.params.epsilon) +
                ", can follow; a larger epsilon keeps them, a smaller time step does not");
        }
    }
    return std::nullopt;
}

// Where the two oxides overlap, h(xi) + h(phi) exceeds 1 and the alloy's share 1 - h(xi) - h(phi) is
// negative: a state the model does not describe. The susceptibility chi = 1/epsilon + (h(xi) +
// h(phi)) (1/k_oxide - 1/epsilon) + chi_min falls there below the oxides' own (with k_oxide above
// epsilon), on which the stated limits of the potentials' diffusion rest, and a little further it
// reaches 0, where the potentials' step runs backwards. What keeps the oxides apart is the term
// 50 w xi^2 phi^2 against the grand potentials' pull: with a small w both oxides grow into the cells
// where they meet. On the example's grid w = 0.02 keeps every share above 0 (down to 1.5e-4) and ends
// with the answer of a fifth of the advised dt; w = 0.0175 overlaps to a share of -0.049 and departs
// from that answer by twice the range of mu_A at the advice; w = 0.015 and below overlap further and
// no time step gives one answer. A share above -kOverlapShare lowers chi by less than the advice's
// margin below the limit; its rounding (-4e-16 at the example's Vm x0.01) is far above. The load
// refuses a w below the bound at which the local flow keeps the share (check_oxides_apart); this check
// holds what that bound leaves out: the gradient terms and a start that paints both oxides in a cell.
constexpr double kOverlapShare = 1e-2;

// The run's failure where the oxides overlap beyond kOverlapShare at the cell `least`, at its step.
std::optional<core::CoreError> check_overlap(const OxidationState& s, const LeastShare& least) {
    using core::format_readable;
    if (!(least.share < -kOverlapShare)) return std::nullopt;
    const OxidationParams& p = s.params;
    const std::size_t nx = s.xi.nx == 0 ? 1 : s.xi.nx, ny = s.xi.ny == 0 ? 1 : s.xi.ny;
    const std::size_t c = least.cell;
    const double hx = gp_oxide::interpolation(least.xi), hp = gp_oxide::interpolation(least.phi);
    const double chi = hp / p.k_oxide + (((1.0 - hx) - hp) / p.epsilon + hx / p.k_oxide) + p.chi_min;
    return core::CoreError::execution(
        "Simulation cannot hold its state at step " + std::to_string(least.step) + ": the two oxides overlap at cell " +
        std::to_string(c % nx) + ", " + std::to_string((c / nx) % ny) + ", " + std::to_string(c / nx / ny) +
        " (xi = " + format_readable(least.xi) + ", phi = " + format_readable(least.phi) +
        "), where the alloy's share 1 - h(xi) - h(phi) = " + format_readable(least.share) +
        " is below 0, a state the model does not describe (its susceptibility there is " + format_readable(chi) +
        "); w = " + format_readable(p.w) +
        " does not keep the oxides apart against the pull of their grand potentials: a larger w does, a smaller "
        "time step does not");
}

// The total contents of a cell (totals_of_fractions).
Totals totals_of(const OxidationParams& p, double xi, double phi, double mu_A, double mu_O, double cA, double cO) {
    return totals_of_fractions(p, gp_oxide::interpolation(xi), gp_oxide::interpolation(phi), mu_A, mu_O, cA, cO);
}

// The total contents of cell c of the state.
Totals totals_at(const OxidationState& s, std::size_t c) {
    return totals_of(s.params, s.xi.data[c], s.phi.data[c], s.mu_A.data[c], s.mu_O.data[c], s.cA_gamma.data[c],
                     s.cO_gamma.data[c]);
}

}  // namespace

void widen_by_totals(HalfStepGap& gap, const OxidationState& whole, const OxidationState& halves) {
    const std::size_t n = whole.xi.data.size();
    double sum = 0.0, largest = -1.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::size_t at = 0;
    for (std::size_t c = 0; c < n; ++c) {
        const double a = totals_at(whole, c).cA;
        const double b = totals_at(halves, c).cA;
        const double d = std::fabs(a - b);
        sum += d;
        if (d > largest) {
            largest = d;
            at = c;
        }
        lo = std::fmin(lo, a);
        hi = std::fmax(hi, a);
    }
    // Over the range, or a thousandth of the largest value where the array is nearly uniform.
    const double scale = std::fmax(hi - lo, 1e-3 * std::fmax(std::fabs(lo), std::fabs(hi)));
    if (n == 0 || !(scale > 0.0)) return;
    const double share = sum / static_cast<double>(n) / scale;
    if (share > gap.gap) {
        gap.gap = share;
        gap.field = 0;
        gap.cell = at;
    }
}

OxidationSummary OxidationSolver::summarize() const {
    const OxidationState& s = *state_;
    OxidationSummary out;
    const std::size_t n = s.xi.len();
    out.n = static_cast<double>(n);
    const gp_oxide::UpdatedCells counted(s.xi);
    const double w = s.params.w;
    bool finite = true;
    for (std::size_t c = 0; c < n; ++c) {
        const double xi = s.xi.data[c], phi = s.phi.data[c];
        out.xi.add(xi);
        out.phi.add(phi);
        out.mu_A.add(s.mu_A.data[c]);
        out.mu_O.add(s.mu_O.data[c]);
        out.cA.add(s.cA_gamma.data[c]);
        out.cO.add(s.cO_gamma.data[c]);
        const std::int32_t phase = phase_of(xi, phi);
        out.counts[phase] += 1;
        const Totals t = totals_of(s.params, xi, phi, s.mu_A.data[c], s.mu_O.data[c], s.cA_gamma.data[c],
                                   s.cO_gamma.data[c]);
        add_written_contents(out.contents.data(), alloy_share(xi, phi), s.cA_gamma.data[c], s.cO_gamma.data[c], t, c);
        if (counted(c)) {
            out.well_xi.add(w, xi, phi, c);
            out.well_phi.add(w, phi, xi, c);
            out.overlap.add(alloy_share(xi, phi), xi, phi, c);
            out.sum_cA += t.cA;
            out.sum_cO += t.cO;
            out.n_counted += 1.0;
        }
        gp_oxide::add_magnitude(out.max_dxi, s.work.dxi_dt.data[c]);
        gp_oxide::add_magnitude(out.max_dphi, s.work.dphi_dt.data[c]);
        if (xi != xi || phi != phi || s.mu_A.data[c] != s.mu_A.data[c] || s.mu_O.data[c] != s.mu_O.data[c]) out.nan = true;
        finite = finite && gp_oxide::all_finite({xi, phi, s.mu_A.data[c], s.mu_O.data[c], s.cA_gamma.data[c],
                                                 s.cO_gamma.data[c], s.work.dxi_dt.data[c], s.work.dphi_dt.data[c],
                                                 t.cA, t.cO});
    }
    out.finite = finite;
    return out;
}

// The limits of xi and phi where the two oxides meet, from the steepest wells the summary found; the
// advice is that of the load, below the smallest limit stated there, which holds wherever they meet. The initial state is
// left alone: it paints the nuclei without relaxing them where they overlap, which the first steps do.
std::optional<core::CoreError> OxidationSolver::check_meeting(std::uint64_t step, const gp_oxide::SteepestWell& xi,
                                                             const gp_oxide::SteepestWell& phi) const {
    if (step == 0) return std::nullopt;
    const OxidationParams& p = state_->params;
    auto bound = [&p] {
        double smallest = std::numeric_limits<double>::infinity();
        for (const core::StepLimit& l : step_limits(p)) smallest = std::min(smallest, l.limit);
        return smallest;
    };
    if (auto bad = gp_oxide::check_meeting(step, p, "xi", "phi", p.L_xi, xi, state_->xi, bound)) return bad;
    return gp_oxide::check_meeting(step, p, "phi", "xi", p.L_phi, phi, state_->xi, bound);
}

core::CoreResult<OxidationSummary> OxidationSolver::checked_summary(std::uint64_t step) const {
    if (!state_) return std::unexpected(gp_oxide::not_configured().error());
    const OxidationState& s = *state_;
    auto total = [&s](std::size_t c) { return totals_at(s, c); };
    auto m = gp_oxide::checked(
        summarize(), step, {{"xi", &s.xi}, {"phi", &s.phi}, {"mu_A", &s.mu_A}, {"mu_O", &s.mu_O}, {"cA_gamma", &s.cA_gamma},
               {"cO_gamma", &s.cO_gamma}, {"dxi_dt", &s.work.dxi_dt}, {"dphi_dt", &s.work.dphi_dt}},
        {{"cA_total", [&](std::size_t c) { return total(c).cA; }}, {"cO_total", [&](std::size_t c) { return total(c).cO; }}});
    if (!m) return m;
    // The means of finite totals can still overflow: they fail here, before any file of the step.
    if (auto bad = core::check_finite_numbers(step, {{"avg_cA", m->sum_cA / m->n_counted},
                                                     {"avg_cO", m->sum_cO / m->n_counted}})) {
        return std::unexpected(*bad);
    }
    const OxidationParams& p = s.params;
    const InitialParams& init = p.initial;
    // The start paints the nuclei without relaxing them where they overlap, which the first steps do.
    // Every step since the last output point counts: oxides that grow into each other and part again
    // between two of them leave another answer. An overlap of an earlier step comes before what this
    // step's state shows (the potentials it drives out of their range), and is named first.
    std::optional<core::CoreError> overlap;
    if (step > 0) {
        LeastShare& since = state_->work.overlap_since_output;
        LeastShare least = since;
        since = LeastShare{};
        LeastShare now = m->overlap;
        now.step = step;
        least.add(now);
        overlap = check_overlap(s, least);
        if (overlap && least.step < step) return std::unexpected(*overlap);
    }
    if (auto bad = gp_oxide::check_kept(step, "mu_A", s.mu_A, m->mu_A,
                                        kept_potential(p, init.cA_initial, p.cA_eq_gamma, 0.0,
                                                       {{OxidePhase::A2O3, p.cA_A2O3}, {OxidePhase::BO, p.cA_BO}}))) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_kept(step, "mu_O", s.mu_O, m->mu_O,
                                        kept_potential(p, init.cO_initial, p.cO_eq_gamma, init.cO_surface,
                                                       {{OxidePhase::A2O3, p.cO_A2O3}, {OxidePhase::BO, p.cO_BO}}))) {
        return std::unexpected(*bad);
    }
    if (auto bad = check_alloy_contents(step, s)) return std::unexpected(*bad);
    if (auto bad = overlap) return std::unexpected(*bad);
    if (auto bad = check_meeting(step, m->well_xi, m->well_phi)) return std::unexpected(*bad);
    // The run goes on: the mean moves by the step's first-order exchange, less at a smaller step.
    const bool closed_A = gp_oxide::keeps_alloy_A(s.xi, init.gas_zone_width);
    if (closed_A) s.mean_cA.watch(step, p.time.num_steps, m->sum_cA / m->n_counted);
    // Every step since the last output point counts; this point's own ranges go first, so that of equal
    // extremes the cell it names stays.
    std::array<core::ContentSpan, 4> seen{};
    for (std::size_t q = 0; q < seen.size(); ++q) {
        seen[q].add(m->contents[q], step);
        seen[q].add(state_->work.contents_since_output[q]);
    }
    state_->work.contents_since_output = {};
    observe_contents_every_step(step, kWrittenContents, seen);
    // A closed box's A is watched against its start, which takes in this gap too.
    if (step == 0) {
        s.drift_cA.reset();
        s.drift_cO.reset();
        state_->work.exchange_gap = gp_oxide::ExchangeGap{};
    }
    const double dt = p.time.dt;
    if (step == p.time.num_steps) {
        for (HalfStepWatch* watch : {&state_->halves, &state_->halves_totals}) {
            if (auto told = watch->finish(time_at(step), dt, s.xi.nx, s.xi.ny)) core::log_message(LogLevel::Warn, "oxide", step, *told);
        }
    }
    if (!closed_A) {
        s.drift_cA.check(step, p.time.num_steps, s.work.exchange_gap.A / m->n_counted, m->sum_cA / m->n_counted, dt,
                         p.use_adaptive_dt);
    }
    s.drift_cO.check(step, p.time.num_steps, s.work.exchange_gap.O / m->n_counted, m->sum_cO / m->n_counted, dt,
                     p.use_adaptive_dt);
    return m;
}

core::CoreResult<> OxidationSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const OxidationState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_vtk) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;

    const std::size_t n = s.xi.len();
    std::vector<std::int32_t> phase(n);
    for (std::size_t c = 0; c < n; ++c) phase[c] = phase_of(s.xi.data[c], s.phi.data[c]);
    const auto [cA_total, cO_total] = gp_oxide::total_arrays(s.xi, [&s](std::size_t c) { return totals_at(s, c); });

    return gp_oxide::write_snapshot(
        o, step, s.xi, "xi, phi, mu_A, mu_O, cA_gamma, cO_gamma, cA_total, cO_total, phase_indicator",
        [&](gp_oxide::SnapshotWriter& out) {
            gp_oxide::vtk_array(out, "Float64", "xi", s.xi, s.xi.data);
            gp_oxide::vtk_array(out, "Float64", "phi", s.xi, s.phi.data);
            gp_oxide::vtk_array(out, "Float64", "mu_A", s.xi, s.mu_A.data);
            gp_oxide::vtk_array(out, "Float64", "mu_O", s.xi, s.mu_O.data);
            gp_oxide::vtk_array(out, "Float64", "cA_gamma", s.xi, s.cA_gamma.data);
            gp_oxide::vtk_array(out, "Float64", "cO_gamma", s.xi, s.cO_gamma.data);
            gp_oxide::vtk_array(out, "Float64", "cA_total", s.xi, cA_total);
            gp_oxide::vtk_array(out, "Float64", "cO_total", s.xi, cO_total);
            gp_oxide::vtk_array(out, "Int32", "phase_indicator", s.xi, phase);
        });
}

core::CoreResult<> OxidationSolver::write_statistics(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const OxidationState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_csv) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;

    std::size_t counts[3] = {0, 0, 0};
    const std::size_t n = s.xi.len();
    for (std::size_t c = 0; c < n; ++c) counts[phase_of(s.xi.data[c], s.phi.data[c])] += 1;
    const Totals mean = gp_oxide::counted_means(s.xi, [&s](std::size_t c) { return totals_at(s, c); });
    const double N = static_cast<double>(n);
    return gp_oxide::append_statistics(o, "# step,time,gamma_fraction,A2O3_fraction,BO_fraction,avg_cA,avg_cO", step, time_at(step),
                                       {static_cast<double>(counts[kGamma]) / N, static_cast<double>(counts[kA2O3]) / N,
                                        static_cast<double>(counts[kBO]) / N, mean.cA, mean.cO});
}

core::CoreResult<> OxidationSolver::write_status(const OxidationSummary& m) const {
    if (!state_) return gp_oxide::not_configured();
    const OxidationParams& p = state_->params;
    const double avg_cA = m.sum_cA / m.n_counted, avg_cO = m.sum_cO / m.n_counted;
    gp_oxide::StatusWarnings warnings(p.time.dt);
    warnings.not_finite(m.nan)
        .out_of_bounds("xi_out_of_bounds", m.xi)
        .out_of_bounds("phi_out_of_bounds", m.phi)
        .negative_mass("cA_mass_negative", avg_cA)
        .negative_mass("cO_mass_negative", avg_cO)
        .moved_mean(state_->mean_cA)
        .departed_mean(state_->drift_cA)
        .departed_mean(state_->drift_cO)
        .contents(kWrittenContents, m.contents)
        .earlier_contents(content_watch(), kWrittenContents, m.contents)
        .high_rate("high_dxi_dt", m.max_dxi)
        .high_rate("high_dphi_dt", m.max_dphi)
        .told(!state_->halves.told().empty() || !state_->halves_totals.told().empty(), "half_steps_differ");
    return gp_oxide::write_status(p.output.directory, current_step_, time_at(current_step_), p.time.dt, warnings, [&](gp_oxide::StatusText& t) {
        t.number("gamma_fraction", m.fraction(kGamma), 6);
        t.number("A2O3_fraction", m.fraction(kA2O3), 6);
        t.number("BO_fraction", m.fraction(kBO), 6);
        t.number("avg_cA", avg_cA, 6);
        t.number("avg_cO", avg_cO, 6);
        t.extremes("max_xi", "min_xi", m.xi, 6);
        t.extremes("max_phi", "min_phi", m.phi, 6);
        t.extremes("max_mu_A", "min_mu_A", m.mu_A, 6);
        t.extremes("max_mu_O", "min_mu_O", m.mu_O, 6);
        t.extremes("max_cA", "min_cA", m.cA, 6);
        t.extremes("max_cO", "min_cO", m.cO, 6);
        t.exponent("max_abs_dxi_dt", m.max_dxi, 6);
        t.exponent("max_abs_dphi_dt", m.max_dphi, 6);
    });
}

void OxidationSolver::print_progress(const OxidationSummary& m) const {
    if (!state_) return;
    const OxidationState& s = *state_;
    const std::uint64_t step = current_step_;
    const OxidationParams& p = s.params;
    std::string t = gp_oxide::progress_head(step, p.time.num_steps, time_at(step), p.time.dt);
    t += "\xCE\xB3=" + fixed(m.fraction(kGamma) * 100.0, 2) + "% A\xE2\x82\x82O\xE2\x82\x83=" +
         fixed(m.fraction(kA2O3) * 100.0, 2) + "% BO=" + fixed(m.fraction(kBO) * 100.0, 2) + "% | <cA>=" +
         fixed(m.sum_cA / m.n_counted, 6) + " <cO>=" + fixed(m.sum_cO / m.n_counted, 6) + "\n";
    t += "  " + range_text("xi", m.xi, 4) + " " + range_text("phi", m.phi, 4) + " " + range_text("mu_A", m.mu_A, 6) +
         " " + range_text("mu_O", m.mu_O, 6) + " " + range_text("cA", m.cA, 6) + " " + range_text("cO", m.cO, 6) + "\n";
    t += "  max|dxi/dt|=" + core::format_exponent(m.max_dxi, 4) + " max|dphi/dt|=" + core::format_exponent(m.max_dphi, 4) +
         "\n";
    gp_oxide::print_stdout(t);
}

}  // namespace tessalume::gp_oxidation
