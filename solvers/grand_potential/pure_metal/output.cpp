// Snapshots, statistics, status file and console progress of the pure-metal solver.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/pure_metal/pure_metal_solver.hpp"

namespace tessalume::gp_pure_metal {

namespace {

using gp_oxide::fixed;
using gp_oxide::range_text;

bool is_oxide(double xi) { return xi > 0.5; }

// xi is clamped to [0, 1], so mu_O is what shows a step beyond its stability limit: it starts at the
// metal's potential and the surface's, and the metal's oxygen content stays below 1. Where the oxide
// layer is, oxide that forms draws oxygen from its cells over the oxide's own susceptibility, whatever
// epsilon, and so lowers mu_O as far as the potential at which the oxide holds no oxygen,
// -k_oxide*cO_oxide: with a small epsilon that lies far below the metal's potentials. Above, the
// metal's content of 1 stays the bound, so a step that overflows the metal's content still fails.
gp_support::FieldRange kept_mu_O(const PureMetalParams& p) {
    gp_support::FieldRange kept = gp_support::divergence_range(
        {initial_potential(p), surface_potential(p), gp_oxide::ln_potential(1.0, p.cO_eq_metal, p.epsilon)});
    if (p.wagner_1d_mode && p.oxide_layer_width > 0.0) kept.lo = std::fmin(kept.lo, -p.k_oxide * p.cO_oxide);
    return kept;
}

// Where xi reaches this the oxide is present in the cell, beyond the tail its gradient term spreads
// ahead of it, and its own content counts.
constexpr double kOxidePresent = 1e-2;

// The oxide's own oxygen content at the potential mu.
double oxide_content(const PureMetalParams& p, double mu) { return p.cO_oxide + mu / p.k_oxide; }

// The total oxygen content of a cell as the chemical-potential step counts it (gp_oxide::total_content).
double cO_total(const PureMetalParams& p, double xi, double mu, double cO) {
    const double h = gp_oxide::interpolation(xi);
    return gp_oxide::total_content(cO, 1.0 - h, {{p.cO_oxide, h}}, mu, p.k_oxide, p.chi_min);
}

// The metal content: in the snapshot and the statistics with the oxygen content clipped at 0 first
// (clipped), in the status file and on the console without (1 - cO).
double cM_total(const PureMetalParams& p, double xi, double cO, bool clipped) {
    const double h = gp_oxide::interpolation(xi);
    const double metal = clipped ? 1.0 - gp_oxide::positive_part(cO) : 1.0 - cO;
    return gp_oxide::positive_part(metal) * (1.0 - h) + p.cM_oxide * h;
}

// The contents the files write: the metal's where it holds a share of a cell, the totals in every cell.
const std::vector<gp_oxide::WrittenContent> kWrittenContents{
    {"cO_gamma", "where the metal holds a share of the cell"},
    {"cO_total", "the cell's total"},
    {"cM_total", "the cell's total"}};

// The oxide's own content is a mole fraction too: where the oxide is present, the run fails at the
// first cell whose content left [0, 1].
std::optional<core::CoreError> check_oxide_content(std::uint64_t step, const PureMetalState& s, const gp_oxide::Range& seen) {
    if (!(seen.min < 0.0 || seen.max > 1.0)) return std::nullopt;
    std::vector<double> content(s.xi.len(), 0.5);
    for (std::size_t c = 0; c < content.size(); ++c) {
        if (s.xi.data[c] >= kOxidePresent) content[c] = oxide_content(s.params, s.mu_O.data[c]);
    }
    return core::check_range(step, "the oxide's oxygen content cO_oxide + mu_O/k_oxide", content, s.xi.nx, s.xi.ny,
                             0.0, 1.0);
}

// Oxide that forms in metal far above its own potential (L_xi large against the metal's mobility)
// sweeps the metal as a front, taking each cell within a few steps, and the step's exchange of oxygen
// with it is first order in dt: every cell it takes loses about the same content, in proportion to dt.
// The loss once the oxide holds every cell the step updates is what it lost so far and, for each cell
// it has yet to take, the most it lost for a cell it took, over the run or since the last output point
// (the interface settling at the start gains a little, of higher order in dt, that the run's figure
// mixes in). The loss per cell grows by up to 1.4x as dt falls (at L_xi / M_O_metal 100 to 300, from
// the step the load allows), and the oxygen lost slows the layer that grows behind the front: where a
// column of it turns to oxide late in the run, a loss half the tolerance already moves that instant
// enough to put mu_O 3.8 % of its range off a fifth of the step (`cO_surface` half the example's with
// L_xi 10 and cO_initial 0.03795), and a third of it 1.5 %. A gain is the start's settling, which ends
// within the first few time units and which no front repeats (measured on the starts that fail so): it
// counts as it stands, and being of higher order in dt, half the step that brings it to the tolerance
// holds it.
constexpr double kSweepMargin = 0.35;
constexpr double kSettlingMargin = 0.5;

// The step that keeps the content's departure `lost` (the mean less what the step keeps, at a point
// where the oxide holds m.oxide_cells) within `tolerance`, scaled from the step the run takes there (the
// adaptive step's too, which sits at dt_max wherever the fields move slowly); none unless the oxide holds
// more of the cells the step updates than at the start.
std::optional<double> holding_step(const PureMetalState& s, const PureMetalSummary& m, double lost, double tolerance) {
    if (!s.start_reach || !(m.oxide_cells > s.start_reach->cells)) return std::nullopt;
    double per_cell = 0.0;
    for (const auto& from : {s.start_reach, s.last_reach}) {
        if (!from || !(m.oxide_cells > from->cells)) continue;
        per_cell = std::fmax(per_cell, std::fabs(lost - from->lost) / (m.oxide_cells - from->cells));
    }
    if (!(per_cell > 0.0)) return std::nullopt;
    const double whole = lost < 0.0 ? -lost + per_cell * std::fmax(m.n_counted - m.oxide_cells, 0.0) : lost;
    const double dt = (lost < 0.0 ? kSweepMargin : kSettlingMargin) * s.params.time.dt * tolerance / whole;
    return std::isfinite(dt) && dt > 0.0 ? std::optional<double>(dt) : std::nullopt;
}

// The oxygen the step keeps: the mean content of the cells it updates starts where the first output
// point finds it and moves only by what enters through the surface (PureMetalState::influx). The
// metal's content cO_eq_metal*e^(mu_O/epsilon) is steep in mu_O where epsilon is small; the step
// keeps each cell's balance across it (balanced_rise), and one that missed it would make oxygen from
// nothing while every value stays in its range (a metal column frozen at a content below 1): the sum
// shows it. Whatever the step, a negative mean is oxygen the model cannot hold.
std::optional<core::CoreError> check_kept_oxygen(std::uint64_t step, PureMetalState& s, const PureMetalSummary& m) {
    using core::format_readable;
    const double mean = m.sum_cO / m.n_counted;
    auto failure = [&](const std::string& what, std::string_view close = core::kSmallerStepUnknown) {
        return core::CoreError::execution("Simulation became unstable at step " + std::to_string(step) +
                                          ": the mean oxygen content avg_cO = " + format_readable(mean) + what +
                                          std::string(close));
    };
    if (mean < 0.0) return failure(" is negative, which the model cannot hold");
    if (!influx_kept(s.params, s.xi)) return std::nullopt;
    // The step's exchange of oxygen with the oxide is first order in dt: a step that moves the layer fast
    // loses what the model keeps, and a smaller step loses less.
    if (!std::isfinite(m.sum_cO)) return std::nullopt;
    if (!s.start_content) {
        s.start_content = m.sum_cO;
        s.start_reach = PureMetalState::OxideReach{0.0, m.oxide_cells};
        return std::nullopt;
    }
    const double start = *s.start_content / m.n_counted, kept = (*s.start_content + s.influx) / m.n_counted;
    const double tolerance = core::kept_mean_tolerance(std::fmax(std::fabs(kept), std::fabs(start)));
    if (!(std::fabs(mean - kept) > tolerance)) {
        s.last_reach = PureMetalState::OxideReach{mean - kept, m.oxide_cells};
        return std::nullopt;
    }
    const std::string departs = " departs from " + format_readable(kept) +
                                ", the start's content with the oxygen that entered through the surface x = 0, "
                                "which the model keeps";
    const auto dt = holding_step(s, m, mean - kept, tolerance);
    if (!dt) return failure(departs);
    return failure(departs, "; the oxide took " + format_readable(m.oxide_cells - s.start_reach->cells) +
                                " cells, whose exchange of oxygen is first order in dt: use " +
                                std::string(gp_oxide::step_key(s.params)) + " <= " + core::format_readable_down(*dt));
}

// Metal far above the oxide's potential with L_xi large against its mobility is swept by a front of
// oxide ahead of the layer, which leaves a pattern of half-oxidised bands in the metal; the layer then
// grows through them, and each dissolves into it in turn, releasing a pulse of oxygen. The step's error
// in the sweep moves the bands, and the instants at which they dissolve carry it into the later
// snapshots. Where xi grew by more than kFrontGrowthTold in a step as the oxide took cells, mu_O lay
// 2.8-3.9 % of its range off a fifth of the step (L_xi 100 and cO_initial 0.01 on the example's strip,
// xi growing by 0.082-0.177 in a step from half the step the load advises to 0.99 of its limit; 3.8 %
// with L_xi 1000, 1.8 % with L_xi 30), and the counts oxide_fraction and metal_fraction a column apart
// (5 % of oxide_fraction), while a front growing by 0.060 (L_xi 10, cO_initial 0.03795, at the largest
// step that runs) kept every array within 0.4 %. At the step named, which brings the largest growth to
// kFrontGrowthHeld, mu_O lies within 1.59 % (L_xi 100) and 0.75 % (L_xi 30), but 2.46 % with L_xi 1000,
// so the warning claims the growth and not the answer; with L_xi 100 the counts still turn a column
// apart, as they do at any step on such starts. Between the two, L_xi 100
// below 0.43 of the advised step (growing by less than kFrontGrowthTold) is not told, and lies 2.3-2.6 %
// off at a quarter to 0.37 of it (growing by 0.043-0.061), 1.8 % at 0.19. The oxygen the front loses is
// no measure of this: L_xi 10 above lost all the kept-oxygen check allows and kept its answer, L_xi 100
// at a quarter of the advised step lost 0.29 of it and missed it. Growth where the oxide takes no cell
// is no front's: L_xi 100 with cO_initial 0.005 grows by 0.11 in a step and keeps its answer within
// 0.09 %. Without the staggered update (the whole L_xi in one pass) the growth names no step that
// holds: L_xi 100 and cO_initial 0.01 grow by 0.168 at the advice and lie 2.27 % off, and 2.15 % at the
// step that brings the growth to kFrontGrowthHeld; the front is told there without a step.
constexpr double kFrontGrowthTold = 0.07;
constexpr double kFrontGrowthHeld = 0.025;

// Tells, once, a front that took cells of the metal since the last output point growing xi by more
// than kFrontGrowthTold in a step, naming with the staggered update the step that brings that growth to
// kFrontGrowthHeld (the growth is first order in the step: the rate is the model's).
void watch_front(std::uint64_t step, double time, PureMetalState& s, const PureMetalSummary& m) {
    const PureMetalState::FrontPace pace = s.front_pace;
    const std::optional<double> before = s.front_cells;
    s.front_pace = {};
    s.front_cells = m.oxide_cells;
    if (s.front_told || !before || !(m.oxide_cells > *before) || !(pace.growth > kFrontGrowthTold)) return;
    s.front_told = true;
    using core::format_readable;
    core::log_message(
        LogLevel::Warn, "oxide", step,
        "By t = " + format_readable(time) + " the oxide took " + format_readable(m.oxide_cells - *before) +
            " cells of the metal as a front, xi growing by up to " + format_readable(pace.growth) +
            " in a step: the bands of oxide it leaves there dissolve at instants that move with the step, and the "
            "snapshots and the cell counts with them" +
            (s.params.use_staggered ? "; " + std::string(gp_oxide::step_key(s.params)) + " <= " +
                                          core::format_readable_down(pace.dt * kFrontGrowthHeld / pace.growth) +
                                          " brings that growth to " + format_readable(kFrontGrowthHeld)
                                    : std::string("; whether a smaller dt holds them is not known")));
}

}  // namespace

// One pass in index order, with the unclipped metal content.
PureMetalSummary PureMetalSolver::summarize() const {
    const PureMetalState& s = *state_;
    PureMetalSummary out;
    const std::size_t n = s.xi.len();
    out.n = static_cast<double>(n);
    const gp_oxide::UpdatedCells counted(s.xi);
    bool finite = true;
    for (std::size_t c = 0; c < n; ++c) {
        const double xi = s.xi.data[c], mu = s.mu_O.data[c], cO = s.cO_gamma.data[c];
        out.xi.add(xi);
        out.mu_O.add(mu);
        out.cO.add(cO);
        gp_oxide::add_magnitude(out.max_rate, s.work.dxi_dt.data[c]);
        if (is_oxide(xi)) ++out.oxide;
        else ++out.metal;
        if (xi >= kOxidePresent) out.oxide_cO.add(oxide_content(s.params, mu));
        if (xi >= kOxidePresent && counted(c)) out.oxide_cells += 1.0;
        if (1.0 - gp_oxide::interpolation(xi) >= gp_oxide::kContentShare) out.contents[0].add(cO, c);
        const double total = cO_total(s.params, xi, mu, cO), metal = cM_total(s.params, xi, cO, true);
        out.contents[1].add(total, c);
        out.contents[2].add(metal, c);
        if (counted(c)) {
            out.sum_cO += total;
            out.sum_cM += cM_total(s.params, xi, cO, false);
            out.n_counted += 1.0;
        }
        if (xi != xi || mu != mu) out.nan = true;
        finite = finite && gp_oxide::all_finite({xi, mu, cO, s.work.dxi_dt.data[c], total, metal});
    }
    out.finite = finite;
    return out;
}

core::CoreResult<PureMetalSummary> PureMetalSolver::checked_summary(std::uint64_t step) const {
    if (!state_) return std::unexpected(gp_oxide::not_configured().error());
    const PureMetalState& s = *state_;
    const PureMetalParams& p = s.params;
    auto m = gp_oxide::checked(
        summarize(), step, {{"xi", &s.xi}, {"mu_O", &s.mu_O}, {"cO_gamma", &s.cO_gamma}, {"dxi_dt", &s.work.dxi_dt}},
        {{"cO_total", [&](std::size_t c) { return cO_total(p, s.xi.data[c], s.mu_O.data[c], s.cO_gamma.data[c]); }},
         {"cM_total", [&](std::size_t c) { return cM_total(p, s.xi.data[c], s.cO_gamma.data[c], true); }}});
    if (!m) return m;
    // The means of finite totals can still overflow: they fail here, before any file of the step.
    if (auto bad = core::check_finite_numbers(step, {{"avg_cM", m->sum_cM / m->n_counted},
                                                     {"avg_cO", m->sum_cO / m->n_counted}})) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_kept(step, "mu_O", s.mu_O, m->mu_O, kept_mu_O(s.params))) {
        return std::unexpected(*bad);
    }
    if (auto bad = gp_oxide::check_oxygen_fraction(step, s.cO_gamma)) return std::unexpected(*bad);
    if (auto bad = check_oxide_content(step, s, m->oxide_cO)) return std::unexpected(*bad);
    if (auto bad = check_kept_oxygen(step, *state_, *m)) return std::unexpected(*bad);
    watch_front(step, time_at(step), *state_, *m);
    observe_contents(step, kWrittenContents, m->contents);
    return m;
}

core::CoreResult<> PureMetalSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_vtk) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;
    const std::size_t n = s.xi.len();
    std::vector<std::int32_t> phase(n);
    std::vector<double> cO(n), cM(n);
    for (std::size_t c = 0; c < n; ++c) {
        phase[c] = is_oxide(s.xi.data[c]) ? 1 : 0;
        cO[c] = cO_total(s.params, s.xi.data[c], s.mu_O.data[c], s.cO_gamma.data[c]);
        cM[c] = cM_total(s.params, s.xi.data[c], s.cO_gamma.data[c], true);
    }
    return gp_oxide::write_snapshot(o, step, s.xi, "xi, mu_O, cO_gamma, cO_total, cM_total, phase_indicator",
                                    [&](gp_oxide::SnapshotWriter& out) {
                                        gp_oxide::vtk_array(out, "Float64", "xi", s.xi, s.xi.data);
                                        gp_oxide::vtk_array(out, "Float64", "mu_O", s.xi, s.mu_O.data);
                                        gp_oxide::vtk_array(out, "Float64", "cO_gamma", s.xi, s.cO_gamma.data);
                                        gp_oxide::vtk_array(out, "Float64", "cO_total", s.xi, cO);
                                        gp_oxide::vtk_array(out, "Float64", "cM_total", s.xi, cM);
                                        gp_oxide::vtk_array(out, "Int32", "phase_indicator", s.xi, phase);
                                    });
}

core::CoreResult<> PureMetalSolver::write_statistics(std::uint64_t step) const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalState& s = *state_;
    const OutputParams& o = s.params.output;
    if (!o.save_csv) return {};
    if (auto r = gp_oxide::ensure_directory(o.directory); !r) return r;
    std::size_t metal = 0, oxide = 0;
    double sum_cO = 0.0, sum_cM = 0.0, counted_cells = 0.0;
    const std::size_t n = s.xi.len();
    const gp_oxide::UpdatedCells counted(s.xi);
    for (std::size_t c = 0; c < n; ++c) {
        const double xi = s.xi.data[c], cO = s.cO_gamma.data[c];
        if (is_oxide(xi)) ++oxide;
        else ++metal;
        if (!counted(c)) continue;
        sum_cO += cO_total(s.params, xi, s.mu_O.data[c], cO);
        sum_cM += cM_total(s.params, xi, cO, true);
        counted_cells += 1.0;
    }
    const double N = static_cast<double>(n);
    return gp_oxide::append_statistics(o, "# step,time,metal_fraction,oxide_fraction,avg_cM,avg_cO", step, time_at(step),
                                       {static_cast<double>(metal) / N, static_cast<double>(oxide) / N,
                                        sum_cM / counted_cells, sum_cO / counted_cells});
}

core::CoreResult<> PureMetalSolver::write_status(const PureMetalSummary& m) const {
    if (!state_) return gp_oxide::not_configured();
    const PureMetalParams& p = state_->params;
    const double avg_cM = m.sum_cM / m.n_counted, avg_cO = m.sum_cO / m.n_counted;
    gp_oxide::StatusWarnings warnings(p.time.dt);
    warnings.not_finite(m.nan)
        .out_of_bounds("xi_out_of_bounds", m.xi)
        .negative_mass("cM_mass_negative", avg_cM)
        .negative_mass("cO_mass_negative", avg_cO)
        .contents(kWrittenContents, m.contents)
        .earlier_contents(content_watch(), kWrittenContents, m.contents)
        .told(state_->front_told, "front_outruns_step")
        .high_rate("high_dxi_dt", m.max_rate);
    return gp_oxide::write_status(p.output.directory, current_step_, time_at(current_step_), p.time.dt, warnings, [&](gp_oxide::StatusText& t) {
        t.number("metal_fraction", static_cast<double>(m.metal) / m.n, 6);
        t.number("oxide_fraction", static_cast<double>(m.oxide) / m.n, 6);
        t.number("avg_cM", avg_cM, 6);
        t.number("avg_cO", avg_cO, 6);
        t.extremes("max_xi", "min_xi", m.xi, 6);
        t.extremes("max_mu_O", "min_mu_O", m.mu_O, 6);
        t.extremes("max_cO", "min_cO", m.cO, 6);
        t.exponent("max_abs_dxi_dt", m.max_rate, 6);
    });
}

void PureMetalSolver::print_progress(const PureMetalSummary& m) const {
    if (!state_) return;
    const PureMetalState& s = *state_;
    const PureMetalParams& p = s.params;
    std::string t = gp_oxide::progress_head(current_step_, p.time.num_steps, time_at(current_step_), p.time.dt);
    t += "metal=" + fixed(static_cast<double>(m.metal) / m.n * 100.0, 2) + "% oxide=" +
         fixed(static_cast<double>(m.oxide) / m.n * 100.0, 2) + "% | <cM>=" + fixed(m.sum_cM / m.n_counted, 6) +
         " <cO>=" + fixed(m.sum_cO / m.n_counted, 6) + "\n";
    t += "  " + range_text("xi", m.xi, 4) + " " + range_text("mu_O", m.mu_O, 6) + " " + range_text("cO", m.cO, 6) + "\n";
    t += "  max|dxi/dt|=" + core::format_exponent(m.max_rate, 4) + "\n";
    gp_oxide::print_stdout(t);
}

}  // namespace tessalume::gp_pure_metal
