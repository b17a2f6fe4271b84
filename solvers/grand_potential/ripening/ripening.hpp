// The grand-potential ripening solver: Ostwald ripening of many precipitate particles in a matrix on
// a 2-D grid, with particle placement, a Parabolic or IdealSolution free energy and precipitate
// counting by flood fill; VTK snapshots, a statistics CSV file and progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/step_limits.hpp"
#include "core/rows.hpp"
#include "solvers/grand_potential/ripening/drive_lag.hpp"
#include "solvers/grand_potential/ripening/params.hpp"
#include "solvers/grand_potential/ripening/particles.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_ripening {

// The work fields of the time step, all of the grid's shape; phase a is the matrix, b the precipitate.
using RipeningWorkspace = gp_two_phase::StepWork;

struct RipeningStatistics {
    double matrix_fraction = 0.0;
    double precipitate_fraction = 0.0;
    double avg_c = 0.0;
    double conservation_error = 0.0;
    double avg_mu = 0.0;
    std::uint64_t n_particles = 0;
    double mean_radius = 0.0;
    double mean_r2 = 0.0;
    double mean_r3 = 0.0;
    double max_radius = 0.0;
    std::uint64_t interface_area_count = 0;
    double interface_avg_driving = 0.0;
    // The same band's mean of omega_m - omega_p at the state's own potentials (not written: the column
    // holds those of the potentials the last step started from).
    double interface_drive_at_state = 0.0;
    std::uint64_t negative_concentration_count = 0;
    double c_min_observed = 0.0;
};

inline constexpr const char* kRipeningStatisticsHeader =
    "# step,time,matrix_fraction,precipitate_fraction,avg_c,conservation_error,avg_mu,n_particles,mean_radius,"
    "mean_r2,mean_r3,max_radius,interface_area_count,interface_avg_driving,negative_concentration_count,"
    "c_min_observed";

// Sizes of the 4-connected regions of cells with `in[q]` set, in the order their first cell comes in
// index order. With `wrap` the first and last column are neighbours, and so are the first and last row
// (the periodic grid's neighbours); without it the edges end the regions.
std::vector<std::uint64_t> region_sizes(const std::vector<bool>& in, std::size_t nx, std::size_t ny, bool wrap);

class RipeningSolver : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_ripening"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: banner and log lines on standard error, no events.
    Result<> run() const override;
    // The framework's run: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // The operations of a run (also used by the tests and benchmarks); each needs a configured solver.
    core::CoreResult<> step(BoundaryKind boundary) const;
    core::CoreResult<> update_concentration() const;
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    RipeningStatistics compute_statistics() const;
    // The statistics' interface_avg_driving of the current state alone.
    double interface_avg_driving() const;
    // Hands the column of interface_avg_driving after `step` to the run's watch of that column where a
    // statistics row is near (DriveLag::wants).
    void watch_drive_lag(std::uint64_t step) const;
    // The statistics, or the failure "Simulation became unstable at step {step}: ..." when eta_matrix,
    // eta_precipitate, mu or concentration (in this order) holds a value that is not finite, or when a
    // sum of the statistics overflows; the check runs in the statistics pass.
    core::CoreResult<RipeningStatistics> checked_statistics(std::uint64_t step) const;
    // The same check of the four fields alone.
    core::CoreResult<> check_state(std::uint64_t step) const;
    // Appends the row of `step`; the row of the run's last step also tells, once, where the rows of
    // interface_avg_driving lie off a smaller step's (DriveLag).
    core::CoreResult<> write_statistics(std::uint64_t step, const RipeningStatistics& stats) const;
    void print_status() const;

    // Read access to the state.
    const std::optional<RipeningParams>& params() const { return params_; }
    const std::optional<core::Field3D>& eta_matrix() const { return eta_matrix_; }
    const std::optional<core::Field3D>& eta_precipitate() const { return eta_precipitate_; }
    const std::optional<core::Field3D>& mu() const { return mu_; }
    const std::optional<core::Field3D>& concentration() const { return concentration_; }
    const std::optional<RipeningWorkspace>& workspace() const { return workspace_; }
    std::uint64_t current_step() const { return current_step_; }
    std::optional<double> initial_avg_concentration() const { return initial_avg_concentration_; }

    // Write access for tests that set up a particular state.
    std::optional<core::Field3D>& eta_matrix_for_testing() { return eta_matrix_; }
    std::optional<core::Field3D>& eta_precipitate_for_testing() { return eta_precipitate_; }
    std::optional<core::Field3D>& mu_for_testing() {
        phase_conc_current_ = false;
        return mu_;
    }
    std::optional<core::Field3D>& concentration_for_testing() { return concentration_; }
    std::optional<double>& initial_avg_concentration_for_testing() { return initial_avg_concentration_; }

private:
    bool configured() const;
    // The state as the checks of a run see it (the solver must be configured).
    gp_two_phase::CheckedState checked_state() const;
    void tell_drive_lag(std::uint64_t step) const;
    // The statistics pass; see(k, q, v) receives, at point q, the value v of the k-th checked quantity.
    template <class See>
    RipeningStatistics statistics_pass(See&& see) const;

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<RipeningParams> params_;
    mutable std::optional<core::Field3D> eta_matrix_, eta_precipitate_, mu_, concentration_;
    mutable std::optional<RipeningWorkspace> workspace_;
    mutable std::uint64_t current_step_ = 0;
    mutable std::optional<double> initial_avg_concentration_;
    // Whether the workspace's phase concentrations are those of the current mu (kept from the last
    // step or update_concentration, so that the next step does not evaluate them again).
    mutable bool phase_conc_current_ = false;
    // The watches on the written concentration, checked wherever the state is (started before the first step).
    mutable gp_two_phase::ConcentrationWatch concentration_watch_{"ripening"};
    // The rows of interface_avg_driving the run writes, against a smaller step's.
    mutable DriveLag drive_lag_;
    mutable bool drive_lag_told_ = false;
    // The step's row blocks, kept from step to step so that each goes back to the worker whose cache
    // holds its rows.
    mutable core::RowPipeline pipeline_;
};

// A new, unconfigured solver.
std::unique_ptr<AppPlugin> create_ripening_solver();

}  // namespace tessalume::gp_ripening
