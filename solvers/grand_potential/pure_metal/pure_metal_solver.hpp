// The pure-metal oxidation solver: a metal (xi = 0) oxidising into one oxide (xi = 1) with a single
// oxygen potential, ln-type oxygen in the metal and an optional planar starting layer for
// Wagner-kinetics runs. Console mode: a banner, progress lines, snapshots, statistics and a status
// file, and no progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "solvers/grand_potential/common/oxide/run.hpp"
#include "solvers/grand_potential/pure_metal/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_pure_metal {

// Per-cell work values of a step. dF_dxi and lap_xi are those of the one-kernel-at-a-time operations,
// made when one of them first runs (a step never needs them).
struct PureMetalWorkArrays {
    core::Field3D dF_dxi, lap_xi, dxi_dt, omega_metal, omega_oxide;
    // Buffers of the fused passes, of the grid's size: the next values of xi and mu_O (swapped with
    // the fields after each pass), xi before the reaction sub-steps, and the largest rate of each row.
    std::vector<double> xi_next, xi_start, mu_next, row_largest;
    // The oxygen that enters each row through the surface x = 0 in a step, per unit time.
    std::vector<double> row_influx;
    // The largest growth of xi in each row over a step's reaction part (watch_front).
    std::vector<double> row_growth;
    // The oxide fraction h(xi) of each cell after the reaction part, with the boundary step's copies,
    // which the faces of the flux form read (gp_oxide::fractions_as_left).
    core::Field3D fraction;
    // The potential each cell took in the last step's transport and e^(mu_O/epsilon) there, at the
    // epsilon `kept_epsilon`: the next step's grand potentials take that exponential where the cell
    // still holds that potential (NaN, which equals nothing, before the first step).
    std::vector<double> kept_mu, kept_exp;
    double kept_epsilon = 0.0;
    // Where the rows of the step's passes ran last.
    core::LoopAffinity rows_affinity;
};

// Everything a successful configuration builds.
struct PureMetalState {
    PureMetalParams params;
    core::Field3D xi, mu_O, cO_gamma;
    PureMetalWorkArrays work;
    // The oxygen that entered the cells the step updates through the surface x = 0, summed over the
    // steps, and their total content at the run's first output point: the step keeps the sum of the
    // two (see checked_summary).
    double influx = 0.0;
    std::optional<double> start_content;
    // At the first output point and at the last one checked: the content lost against what the step
    // keeps, and how many of the cells it updates hold the oxide (PureMetalSummary::oxide_cells). A run
    // that loses too much names a step from what each cell the oxide reached lost (check_kept_oxygen).
    struct OxideReach {
        double lost = 0.0, cells = 0.0;
    };
    std::optional<OxideReach> start_reach, last_reach;
    // The largest growth of xi in one step since the last output point with the step that made it, the
    // cells the oxide held there, and whether the run told a front too fast for its answer (see
    // watch_front).
    struct FrontPace {
        double growth = 0.0, dt = 0.0;
    };
    FrontPace front_pace;
    std::optional<double> front_cells;
    bool front_told = false;
};

// Everything the status file and the progress lines report, from one pass in index order, and
// whether every value of the state and rate fields is finite.
struct PureMetalSummary {
    std::size_t oxide = 0, metal = 0;
    double sum_cO = 0.0, sum_cM = 0.0;  // over the cells the step updates (n_counted)
    double n_counted = 0.0;
    // The cells of those where the oxide is present (xi at least kOxidePresent).
    double oxide_cells = 0.0;
    gp_oxide::Range xi, mu_O, cO;
    // The oxide's own content cO_oxide + mu_O/k_oxide where it is present.
    gp_oxide::Range oxide_cO;
    // The written contents (kWrittenContents), each over the cells where it counts.
    std::vector<gp_oxide::ContentRange> contents = std::vector<gp_oxide::ContentRange>(3);
    double max_rate = 0.0;
    bool nan = false;
    bool finite = true;
    double n = 0.0;
};

// Whether the sum of the oxygen content over the cells the step updates changes only by what enters
// through the surface x = 0 (PureMetalState::influx): on a grid that leaves the surface column out of
// those cells (gp_oxide::UpdatedCells) and with no gas zone pinning cells beyond it.
bool influx_kept(const PureMetalParams& p, const core::Field3D& shape);

// The initial state of a validated configuration.
PureMetalState build_initial_state(PureMetalParams params);

class PureMetalSolver final : public gp_oxide::SolverShell<PureMetalSolver, PureMetalState> {
public:
    std::string_view name() const override { return "grand_potential_pure_metal"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override {
        return "Grand-Potential Pure Metal Oxidation solver (M-O binary, single mu_O, Wagner kinetics)";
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

    // The per-cell passes of step() (see gp_oxide::reaction_and_transport), then the surface and the
    // boundaries.
    void step_passes() const;

    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    using SolverShell::write_status;
    using SolverShell::print_progress;

    // The summary of the state, and the same read at an output point of `step`: the unstable-run
    // failure when a value of the state or rate fields is not finite.
    using Summary = PureMetalSummary;
    PureMetalSummary summarize() const;
    core::CoreResult<PureMetalSummary> checked_summary(std::uint64_t step) const;
    core::CoreResult<> write_status(const PureMetalSummary& m) const;
    void print_progress(const PureMetalSummary& m) const;

    void print_banner() const;

private:
    // The sub-steps of the reaction part; returns where the values of xi before them are.
    const double* reaction_substeps_fused() const;
};

// A new, unconfigured solver; registered under "grand_potential_pure_metal".
std::unique_ptr<AppPlugin> create_pure_metal_solver();

}  // namespace tessalume::gp_pure_metal
