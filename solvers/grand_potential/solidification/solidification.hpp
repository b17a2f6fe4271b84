// The grand-potential solidification solver: isothermal liquid/solid solidification of a binary
// alloy in 2-D from one seeded nucleus, with cubic interface anisotropy and a Parabolic or
// IdealSolution free energy; VTK snapshots, a statistics CSV file and progress events.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/solidification/params.hpp"
#include "solvers/grand_potential/common/solidification_ripening/model.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_solidification {

// The work arrays of the time step, all of the grid's shape: the step's (phase a is the liquid, b the
// solid) and the anisotropy's gradient.
struct SolidificationScratch : gp_two_phase::StepWork {
    SolidificationScratch() = default;
    // Every array a copy of `zero`, a field of zeros on the grid.
    explicit SolidificationScratch(const core::Field3D& zero)
        : StepWork(zero), grad_x(zero), grad_y(zero), grad_z(zero) {}

    core::Field3D grad_x, grad_y, grad_z;  // gradient of eta_solid at the start of the last step
};

// Central differences of a field: cx = 1/(2 dx), cy = 1/(2 dy), cz = 1/(2 dz).
struct Gradient {
    double cx = 0.5, cy = 0.5, cz = 0.5;
    BoundaryKind boundary = BoundaryKind::Periodic;
};

struct SolidificationStats {
    double solid_fraction = 0.0;
    double liquid_fraction = 0.0;
    double interface_avg_driving = 0.0;
    double interface_driving_min = 0.0;
    double interface_driving_max = 0.0;
    std::uint64_t interface_area_count = 0;
    double avg_mu = 0.0;
    double avg_c = 0.0;
    double nucleus_eq_radius = 0.0;
    std::uint64_t negative_concentration_count = 0;
    double c_min_observed = 0.0;
};

inline constexpr const char* kStatisticsHeader =
    "# step,time,solid_fraction,liquid_fraction,interface_avg_driving,interface_driving_min,interface_driving_max,"
    "interface_area_count,avg_mu,avg_c,nucleus_eq_radius,negative_concentration_count,c_min_observed";

class SolidificationSolver : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_solidification"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: banner and log lines on standard error, no events.
    Result<> run() const override;
    // The framework's run: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // The operations of a run (also used by the tests and benchmarks); each needs a configured solver.
    core::CoreResult<> update_anisotropy() const;
    core::CoreResult<> update_concentration() const;
    core::CoreResult<> step(BoundaryKind boundary) const;
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    SolidificationStats compute_statistics() const;
    // The statistics, or the failure "Simulation became unstable at step {step}: ..." when eta_liquid,
    // eta_solid, mu or concentration (in this order) holds a value that is not finite, or when a sum
    // of the statistics overflows; the check runs in the statistics pass.
    core::CoreResult<SolidificationStats> checked_statistics(std::uint64_t step) const;
    // The same check of the four fields alone.
    core::CoreResult<> check_state(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step, const SolidificationStats& stats) const;
    void print_status() const;

    // Read access to the state.
    const std::optional<SolidificationParams>& params() const { return params_; }
    const std::optional<core::Field3D>& eta_liquid() const { return eta_liquid_; }
    const std::optional<core::Field3D>& eta_solid() const { return eta_solid_; }
    const std::optional<core::Field3D>& mu() const { return mu_; }
    const std::optional<core::Field3D>& concentration() const { return concentration_; }
    const std::optional<core::Field3D>& kappa_eff() const { return kappa_eff_; }
    const std::optional<core::Field3D>& mobility_eff() const { return mobility_eff_; }
    const std::optional<SolidificationScratch>& scratch() const { return scratch_; }
    const std::optional<Gradient>& gradient() const { return gradient_; }
    std::uint64_t current_step() const { return current_step_; }

    // Write access for tests that set up a particular state.
    std::optional<core::Field3D>& eta_liquid_for_testing() { return eta_liquid_; }
    std::optional<core::Field3D>& eta_solid_for_testing() { return eta_solid_; }
    std::optional<core::Field3D>& mu_for_testing() {
        phase_conc_current_ = false;
        return mu_;
    }
    std::optional<core::Field3D>& concentration_for_testing() { return concentration_; }

private:
    bool configured() const;
    // The state as the checks of a run see it (the solver must be configured).
    gp_two_phase::CheckedState checked_state() const;
    gp_two_phase::Grid2D grid() const;
    gp_two_phase::ModelConstants constants() const;
    // The anisotropy of the configuration writing into the scratch and coefficient fields.
    gp_two_phase::Anisotropy anisotropy() const;

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<SolidificationParams> params_;
    mutable std::optional<core::Field3D> eta_liquid_, eta_solid_, mu_, concentration_, kappa_eff_, mobility_eff_;
    mutable std::optional<SolidificationScratch> scratch_;
    mutable std::optional<Gradient> gradient_;
    mutable std::uint64_t current_step_ = 0;
    // Whether the scratch's phase concentrations are those of the current mu (kept from the last step
    // or update_concentration, so that the next step does not evaluate them again).
    mutable bool phase_conc_current_ = false;
    // The watches on the written concentration, checked wherever the state is (started before the first step).
    mutable gp_two_phase::ConcentrationWatch concentration_watch_{"solidification"};
    // The step's row blocks, kept from step to step so that each goes back to the worker whose cache
    // holds its rows.
    mutable core::RowPipeline pipeline_;
};

// A new, unconfigured solver.
std::unique_ptr<AppPlugin> create_solidification_solver();

}  // namespace tessalume::gp_solidification
