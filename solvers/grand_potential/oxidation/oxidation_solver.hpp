// The alloy oxidation solver: an alloy (gamma) oxidising into two oxides, A2O3 (order parameter xi)
// and BO (order parameter phi), with the chemical potentials of A and of oxygen; oxygen enters
// through the face x = 0. Console mode: a banner, progress lines, snapshots, statistics and a status
// file, and no progress events.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/common/oxide/run.hpp"
#include "solvers/grand_potential/oxidation/params.hpp"
#include "solvers/grand_potential/oxidation/step_halving.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_oxidation {

// The cell of the counted cells where the alloy's share 1 - h(xi) - h(phi) is least: where the two
// oxides overlap most. Cells taken in index order keep the first of equal shares.
struct LeastShare {
    double share = std::numeric_limits<double>::infinity();
    double xi = 0.0, phi = 0.0;
    std::size_t cell = 0;
    std::uint64_t step = 0;  // the step that left it (of a least share over steps)
    void add(double s, double x, double y, std::size_t c) {
        if (s < share) *this = LeastShare{s, x, y, c, step};
    }
    // The lesser of two, the earlier on a tie.
    void add(const LeastShare& o) {
        if (o.share < share) *this = o;
    }
};

// The alloy's weight in a cell, 1 - h(xi) - h(phi) of the oxide fractions hx = h(xi), hp = h(phi): where
// it is positive, cA_gamma is a content the cell's total holds (also in the interface cells counted as an
// oxide), and a negative one is a content the alloy cannot have. In an oxide's interior cA_gamma only
// restates mu_A.
inline double alloy_share_of(double hx, double hp) { return (1.0 - hx) - hp; }

using gp_oxide::Totals;

// The total contents of a cell of oxide fractions hx = h(xi), hp = h(phi) as the chemical-potential step
// counts them (gp_oxide::total_content). The floor chi_min mu of each element counts from the potential
// at which the alloy holds none of it, -epsilon c_eq: counted from 0 it would hold more negative content
// than the phases hold, and a start with little oxygen (or A) would show a negative mean. The step keeps
// the total either way; only its zero moves.
inline Totals totals_of_fractions(const OxidationParams& p, double hx, double hp, double mu_A, double mu_O, double cA,
                                  double cO) {
    const double g = alloy_share_of(hx, hp);
    auto total = [&](double c_alloy, double c_A2O3, double c_BO, double mu, double c_eq) {
        return gp_oxide::total_content(c_alloy, g, {{c_A2O3, hx}, {c_BO, hp}}, mu, p.k_oxide, 0.0) +
               p.chi_min * (mu - (0.0 - c_eq) * p.epsilon);
    };
    return Totals{total(cA, p.cA_A2O3, p.cA_BO, mu_A, p.cA_eq_gamma), total(cO, p.cO_A2O3, p.cO_BO, mu_O, p.cO_eq_gamma)};
}

using gp_oxide::add_written_contents;

using WrittenRanges = std::array<gp_oxide::ContentRange, 4>;

// Per-cell work values of a step, all of the grid's shape. The driving forces and Laplacians are
// those of the one-kernel-at-a-time operations, made when one of them first runs (a step never
// needs them).
struct OxidationWorkFields {
    core::Field3D dF_dxi, dF_dphi;
    core::Field3D lap_xi, lap_phi;
    core::Field3D dxi_dt, dphi_dt;  // rates of the last order-parameter update, before clamping
    core::Field3D omega_gamma, omega_A2O3, omega_BO;
    // Buffers of the fused passes, of the grid's size: the next values of xi, phi, mu_A and mu_O
    // (swapped with the fields after each pass), and the largest rates of xi and of phi of each row.
    std::vector<double> xi_next, phi_next, mu_A_next, mu_O_next, row_largest, row_largest_phi;
    // The oxide fraction h(xi) + h(phi) of each cell after the reaction part, with the boundary step's
    // copies, which the faces of the flux form read (gp_oxide::fractions_as_left).
    core::Field3D fraction;
    // The least alloy share of each row's counted cells where the oxides grow, at the order parameters
    // the step's transport reads, and the least of them over the steps since the last output point:
    // the oxides may grow into each other and part again between two output points, and the answer
    // keeps what happened in between.
    std::vector<LeastShare> row_overlap;
    LeastShare overlap_since_output;
    // What the exchange of A and of oxygen between the alloy and the oxides missed of the oxides'
    // growth, summed over the counted cells of each row in a step and over the steps since the run's
    // start (gp_oxide::ExchangeDrift).
    std::vector<gp_oxide::ExchangeGap> row_gap;
    gp_oxide::ExchangeGap exchange_gap;
    // The written contents' ranges of each row the step leaves as the state holds them, and the
    // extremes over the steps since the last output point: a content may leave [0, 1] and come back
    // between two of them, and the run's verdict does not depend on how often it writes.
    std::vector<WrittenRanges> row_contents;
    std::vector<std::uint8_t> row_beyond;
    std::array<core::ContentSpan, 4> contents_since_output;
    // Where the rows of the step's passes ran last.
    core::LoopAffinity rows_affinity;
};

// Everything a successful configuration builds.
struct OxidationState {
    OxidationParams params;
    core::Field3D xi, phi, mu_A, mu_O, cA_gamma, cO_gamma;
    OxidationWorkFields work;
    // The mean A content of the cells the step updates, which the step keeps where A enters through
    // no border (gp_oxide::keeps_alloy_A), watched from the run's first output point.
    mutable core::KeptMean mean_cA = gp_oxide::alloy_A_mean("the oxides");
    // The written means of oxygen and, where no closed box keeps it, of A, against what the step's
    // exchange missed of the oxides' growth.
    mutable gp_oxide::ExchangeDrift drift_cA{"avg_cA", "A"}, drift_cO{"avg_cO", "oxygen"};
    // A step of the order parameters against the same step in two halves.
    HalfStepWatch halves = half_step_watch(0.0);
    // The same steps' difference in the cells' total contents, over the first window (step_halving.hpp).
    HalfStepWatch halves_totals = totals_watch(0.0);
};

// Everything the status file and the progress lines report, from one pass in index order, and
// whether every value of the state and rate fields is finite.
struct OxidationSummary {
    std::size_t counts[3] = {0, 0, 0};  // gamma, A2O3, BO
    double sum_cA = 0.0, sum_cO = 0.0;  // total contents over the cells the step updates (n_counted)
    double n_counted = 0.0;
    gp_oxide::Range xi, phi, mu_A, mu_O, cA, cO;
    // The written contents (kWrittenContents), each over the cells where it counts.
    std::vector<gp_oxide::ContentRange> contents = std::vector<gp_oxide::ContentRange>(4);
    double max_dxi = 0.0, max_dphi = 0.0;
    gp_oxide::SteepestWell well_xi, well_phi;  // where xi and phi meet the other oxide, of the counted cells
    LeastShare overlap;                         // where the oxides overlap most, of the counted cells
    bool nan = false;
    bool finite = true;
    double n = 0.0;

    double fraction(std::int32_t phase) const { return static_cast<double>(counts[phase]) / n; }
};

// The initial state of a validated configuration.
OxidationState build_initial_state(OxidationParams params);

class OxidationSolver final : public gp_oxide::SolverShell<OxidationSolver, OxidationState> {
public:
    std::string_view name() const override { return "grand_potential_oxidation"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override {
        return "Grand-Potential based alloy oxidation solver (2D, mixed BC: Dirichlet/no-flux/periodic)";
    }
    Result<> load_config(const ConfigValue& config) override;

    // One time step (step(), from the shell): adaptive time step, order parameters (or reaction
    // sub-steps), chemical potentials, concentrations and boundaries.
    void compute_adaptive_dt() const;
    core::CoreResult<> run_reaction_substeps() const;
    // The shell's step, which every probed step also takes from a copy of the state in two
    // halves of the dt it took, fixed or adaptive, for the watch (the run goes on with the whole step).
    core::CoreResult<> step() const;

    // The kernels of a step, in the order the step calls them.
    core::CoreResult<> compute_grand_potentials() const;
    core::CoreResult<> compute_driving_forces() const;
    core::CoreResult<> update_order_parameters() const;
    core::CoreResult<> update_chemical_potentials() const;
    core::CoreResult<> update_concentrations() const;
    core::CoreResult<> apply_boundary_conditions() const;

    // The per-cell passes of step(): the reaction part (sub-steps, or one Allen-Cahn step that
    // computes the grand potentials in the same pass), then transport, concentrations and boundaries.
    void step_passes() const;

    // The 7-point Laplacian with zero flux in x and periodic y and z, into `out` (of f's length).
    static void laplacian(const core::Field3D& f, std::vector<double>& out);

    // Outputs.
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    using SolverShell::write_status;
    using SolverShell::print_progress;

    // The summary of the state, and the same read at an output point of `step`: the unstable-run
    // failure when a value of the state or rate fields is not finite.
    using Summary = OxidationSummary;
    OxidationSummary summarize() const;
    core::CoreResult<OxidationSummary> checked_summary(std::uint64_t step) const;
    // The unstable-run failure of `step` when dt exceeds the limit of xi or phi at the steepest well
    // where the two oxides meet (gp_oxide::check_meeting).
    std::optional<core::CoreError> check_meeting(std::uint64_t step, const gp_oxide::SteepestWell& xi,
                                                 const gp_oxide::SteepestWell& phi) const;
    core::CoreResult<> write_status(const OxidationSummary& m) const;
    void print_progress(const OxidationSummary& m) const;

    // The banner of the console loop.
    void print_banner() const;

private:
    // The state a checked step starts from, then its whole step while the halves run (see step()).
    mutable std::optional<OxidationState> probe_;
    // Driving forces and the order-parameter update in one pass over the rows (into the next
    // buffers, then swapped), with the largest rates of each row; the mobilities of xi and phi are
    // multiplied by `mobility_factor`.
    void reaction_pass(double mobility_factor) const;
    // The driving-force and Laplacian fields of the one-kernel-at-a-time operations, made on first use.
    void kernel_fields() const;
    // The oxygen potential the chemical-potential update fixes at the surface x = 0.
    double surface_potential() const;
    // The surface x = 0 of update_concentrations: its fixed oxygen potential and content.
    void fix_surface() const;
    // The periodic image rows and z planes of the boundary step, each content copied with its potential.
    void copy_rows_and_planes() const;
};

// Widens `gap` to the difference of the cells' total A, cA_total (field 0), of two states of one grid and
// parameters: the mean |whole - halves| over the cells as a share of the whole's range (or of a
// thousandth of its largest value where it is nearly uniform), and the cell where they differ most.
void widen_by_totals(HalfStepGap& gap, const OxidationState& whole, const OxidationState& halves);

// A new, unconfigured solver; registered under "grand_potential_oxidation".
std::unique_ptr<AppPlugin> create_oxidation_solver();

}  // namespace tessalume::gp_oxidation
