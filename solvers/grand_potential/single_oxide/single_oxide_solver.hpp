// The single-oxide solver: an alloy (gamma, xi = 0) growing one oxide (xi = 1), with the chemical
// potentials of the alloy element A (parabolic) and of oxygen (ln-type in gamma), from a planar Wagner
// layer or from oxide nuclei. Console mode: a banner, progress lines, snapshots, statistics and a
// status file, and no progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/half_step_watch.hpp"
#include "core/field.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/common/oxide/run.hpp"
#include "solvers/grand_potential/single_oxide/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_single_oxide {

// Per-cell work values of a step. dF_dxi and lap_xi are those of the one-kernel-at-a-time operations,
// made when one of them first runs (a step never needs them).
struct SingleOxideWorkArrays {
    core::Field3D dF_dxi, lap_xi, dxi_dt, omega_gamma, omega_oxide;
    // Buffers of the fused passes, of the grid's size: the next values of xi, mu_A and mu_O (swapped
    // with the fields after each pass), and the largest rate of each row.
    std::vector<double> xi_next, mu_A_next, mu_O_next, row_largest;
    // The oxide fraction h(xi) of each cell after the reaction part, with the boundary step's copies,
    // which the faces of the flux form read (fractions_as_left).
    core::Field3D fraction;
    // Where the rows of the step's passes ran last.
    core::LoopAffinity rows_affinity;
};

// The watch of a step against its two halves (core::HalfStepWatch) in the oxide's amount, of a run whose
// step is at most `dt`, its advice bounding `step_key`. Every hundredth step is also taken as two steps
// of dt/2 from a copy of the state (the run goes on with the whole step, its outputs unchanged), and
// the difference of the amount (the mean of h(xi) over the cells) is summed over windows of
// kHalvesWindow time units from t = 5 on. An oxide that grows through the alloy at the pace of its own
// interface, its drive far beyond what its oxygen supply holds back, runs at a speed the step keeps to
// first order, and the lag gathers along its path in the amount and in the A the amount holds: with
// `cO_oxide` 0.06 and `epsilon` 10 (`cO_surface` 0.00235) the oxide crosses the box by t = 40 and at dt
// = 0.04 its amount lies 0.036 of the box (5.6 % of what has grown) behind a step five times smaller
// at t = 30, the oxide fraction 5.2 % off there and mu_A 7.0 % of its range at t = 360 as the last
// pocket of alloy closes (3.3 % at 0.02, 1.5 % at 0.01, 0.74 % at 0.005). The windows sum to 2.7e-4,
// 1.6e-4 and 8.8e-5 at the first three; with `cO_oxide` 0.0006 (`cO_surface` 0.00248) to 2.9e-4 at
// 0.04 (mu_A 3.2 % off) and 7.6e-5 at 0.0083 (0.41 %). An oxide whose growth the oxygen's diffusion
// paces gathers no such lag: the example sums to 8.5e-7, every key of it a tenth or ten times to
// 6.2e-6 at most. A start of random nuclei with the oxide favoured far beyond (mu_oxide_const -2, 48 by
// 32 cells to t = 30) lags as well, but about half as far for the same sum: at dt 0.05 its worst window
// sums to 1.47e-4 (its difference swings with a period of about one time unit, so that two probes a
// window read 0.56-1.47e-4 where a probe at every step reads 0.95-1.2e-4), its amount lies 1.02 % of
// the oxide fraction's largest value behind a step five times smaller at t = 30 (the count 1.07 %),
// its arrays within 0.85 %; at dt 0.04 it sums to 1.30e-4 and holds (0.84 %, arrays 0.69 %). The
// planar oxide above sums as much at dt 0.016 and lies 2.5 % off; 1.08e-4 at 0.0125 (arrays 1.96 %,
// amount 1.5 % behind), 8.8e-5 at 0.01 (1.5 %, 1.2 %), 6.9e-5 at 0.008 (1.25 %, 0.97 %). kHalvesFires
// lies above the random start at 0.04, and tells the planar oxide from dt 0.02 on: from 0.01 to 0.016
// it ends untold. One step's difference does not show how far the run carries it, and no reading of
// it tells the two apart: the sum over the run (4.6e-4 at 0.04 probed every step against 4.7e-4 at
// 0.01), the sum against the amount grown, or the potentials' differences, which run ten times the
// planar oxide's in the random start. The sum follows about dt^0.8, so at the dt named for
// kHalvesHolds it lies a little above that (7.6e-5 at 0.0083 above), below kHalvesFires.
// The gap of a probed step: the difference of the oxide's amount between the whole step `whole` and its
// two halves `halves` (xi of each), started at `time`, and the cell where h(xi) differs most.
core::HalfStepGap amount_gap(const std::vector<double>& whole, const std::vector<double>& halves, double time);
inline constexpr double kHalvesWindow = 5.0, kHalvesFires = 1.5e-4, kHalvesHolds = 6e-5;
core::HalfStepWatch half_step_watch(double dt, std::string_view step_key = "dt");

// Everything a successful configuration builds.
struct SingleOxideState {
    SingleOxideParams params;
    core::Field3D xi, mu_A, mu_O, cA_gamma, cO_gamma;
    SingleOxideWorkArrays work;
    // The mean A content of the cells the step updates, which the step keeps where A enters through
    // no border (gp_oxide::keeps_alloy_A), watched from the run's first output point.
    mutable core::KeptMean mean_cA = gp_oxide::alloy_A_mean("the oxide");
    // The same move against the range of cA_gamma, which the written arrays are judged by.
    mutable gp_oxide::MeanAgainstRange mean_cA_range;
    // The lag of the oxide's amount against the same range, from the rate of its first step.
    mutable gp_oxide::AmountLag amount_lag;
    // A step of xi against the same step in two halves (half_step_watch).
    core::HalfStepWatch halves = half_step_watch(0.0);
};

// Everything the status file and the progress lines report, from one pass in index order, and
// whether every value of the state and rate fields is finite.
struct SingleOxideSummary {
    std::size_t oxide = 0, gamma = 0;
    double sum_cA = 0.0, sum_cO = 0.0;  // total contents over the cells the step updates (n_counted)
    double n_counted = 0.0;
    gp_oxide::Range xi, mu_A, mu_O, cA, cO;
    // The written contents (kWrittenContents), each over the cells where it counts.
    std::vector<gp_oxide::ContentRange> contents = std::vector<gp_oxide::ContentRange>(4);
    double max_rate = 0.0;
    // The oxide's amount, the sum of h(xi) over the cells, and its change in the last step (the
    // reaction pass leaves the xi it started from in the work buffer xi_next; with reaction sub-steps,
    // the last sub-step's, alike at every step).
    double amount = 0.0, amount_change = 0.0;
    bool nan = false;
    bool finite = true;
    double n = 0.0;
};

// The initial state of a validated configuration.
SingleOxideState build_initial_state(SingleOxideParams params);

class SingleOxideSolver final : public gp_oxide::SolverShell<SingleOxideSolver, SingleOxideState> {
public:
    std::string_view name() const override { return "grand_potential_single_oxide"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override {
        return "Grand-Potential Single-Oxide solver (gamma + A2O3, ln-type O, Wagner validation)";
    }
    Result<> load_config(const ConfigValue& config) override;

    // One time step (step(), from the shell): adaptive time step, reaction part (or its sub-steps),
    // transport part.
    core::CoreResult<> run_reaction_substeps() const;

    core::CoreResult<> compute_grand_potentials() const;
    core::CoreResult<> compute_driving_forces() const;
    core::CoreResult<> update_order_parameters() const;
    core::CoreResult<> update_chemical_potentials() const;
    core::CoreResult<> update_concentrations() const;
    core::CoreResult<> apply_boundary_conditions() const;

    // One time step (the shell's); the run's first also records the rate of the oxide's amount.
    core::CoreResult<> step() const;

    // The per-cell passes of step() (see gp_oxide::reaction_and_transport), then the surface and the
    // boundaries.
    void step_passes() const;

    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    using SolverShell::write_status;
    using SolverShell::print_progress;

    // The summary of the state, and the same read at an output point of `step`: the unstable-run
    // failure when a value of the state or rate fields is not finite.
    using Summary = SingleOxideSummary;
    SingleOxideSummary summarize() const;
    core::CoreResult<SingleOxideSummary> checked_summary(std::uint64_t step) const;
    core::CoreResult<> write_status(const SingleOxideSummary& m) const;
    void print_progress(const SingleOxideSummary& m) const;

    void print_banner() const;

private:
    // The swap of the chemical-potential update's next buffers with the fields after it.
    void transported() const;
    // The state a probed step starts from, then its whole step while the halves run (see step()).
    mutable std::optional<SingleOxideState> probe_;
};

// A new, unconfigured solver; registered under "grand_potential_single_oxide".
std::unique_ptr<AppPlugin> create_single_oxide_solver();

}  // namespace tessalume::gp_single_oxide
