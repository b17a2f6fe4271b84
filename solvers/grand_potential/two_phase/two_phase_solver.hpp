// The grand_potential_twophase solver: two Allen-Cahn order parameters eta0 and eta1 coupled to a
// grand-potential Cahn-Hilliard chemical potential mu on a 3-D grid, periodic through one ghost layer
// on every face, started with phase 0 on the lower half of x and phase 1 on the upper half.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contents.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/output/files.hpp"
#include "core/rows.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grand_potential/two_phase/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::two_phase {

// The state of the model, three fields of nx x ny x nz points (x fastest).
struct TwoPhaseFields {
    core::Field3D eta0;
    core::Field3D eta1;
    core::Field3D mu;
};

// The step's work arrays, allocated once with the state and reused by every step.
struct TwoPhaseWorkspace {
    core::Field3D omega0;    // grand potential of phase 0
    core::Field3D omega1;    // grand potential of phase 1
    core::Field3D df_deta0;  // local driving force of eta0
    core::Field3D df_deta1;  // local driving force of eta1
    core::Field3D deta0_dt;  // rate of eta0 (interior cells; ghost layers stay 0)
    core::Field3D deta1_dt;  // rate of eta1 (interior cells; ghost layers stay 0)
    core::Field3D lap_eta0;
    core::Field3D lap_eta1;
    core::Field3D dmu_dt;    // rate of mu (interior cells; ghost layers stay 0)
};

// The cell steps the load's probe of the sag takes at the most (TwoPhaseSolver::sagging_limit): tens of
// milliseconds.
inline constexpr std::uint64_t kSagProbeCellSteps = 20'000'000;

// The concentration shown in snapshots: (1 - h) c1 + h c0 with h = eta0^2 / (eta1^2 + eta0^2), or
// h = 0.5 where that sum is below 1e-30.
double snapshot_concentration(double eta0, double eta1, double c0, double c1);

class TwoPhaseSolver final : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_twophase"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: a banner and status lines on standard error; no events.
    Result<> run() const override;
    // The run of the framework: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit Euler step of eta0, eta1 and mu, then the periodic refresh of their ghost layers.
    // Panics when unconfigured or when an axis has fewer than 2 points (there is no layer to copy).
    core::CoreResult<> step() const;
    // The snapshot "output_{step:06}.vti" in the output directory.
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    // "Step {:6}: eta0=[min, max], eta1=[min, max], mu=[min, max]" on standard error; nothing when
    // unconfigured.
    // The run's failure at `step` when eta0, eta1 or mu (in this order) holds a value that is not finite,
    // when mu leaves the range the model keeps it in, or when the mean concentration of the interior
    // cells has moved from its value at the first check (the periodic box keeps it); success otherwise
    // and when unconfigured.
    core::CoreResult<> check_state(std::uint64_t step) const;
    void print_status() const;

    const std::optional<TwoPhaseParams>& params() const { return params_; }
    const std::optional<core::Laplacian>& laplacian() const { return laplacian_; }
    const std::optional<TwoPhaseFields>& fields() const { return fields_; }
    const std::optional<TwoPhaseWorkspace>& workspace() const { return workspace_; }
    std::uint64_t current_step() const { return current_step_; }

    // Direct access to the state, for tests that start the model from a chosen state.
    std::optional<TwoPhaseFields>& fields_for_testing() { return fields_; }

    // The first rule of the time step that a valid record (validate_values) breaks: the record's limits
    // and that of the coupling of mu and the phase fraction where the order parameters sag during the
    // run (sagging_limit) at its dt, or at the advice of a refusal, which is judged again with the sag of
    // its own run.
    static std::optional<std::string> judge_time_step(const TwoPhaseParams& p);
    // The limit of the coupling of mu and the phase fraction at the steepest turn of the phase fraction
    // (beyond what the record's limits count) that a run of `p` at step dt reaches over the record's
    // simulated time, p.time.dt * num_steps (at most kSagProbeCellSteps cell steps of the profile),
    // from the run's profile stepped ahead; nothing where it stays within that.
    static std::optional<core::StepLimit> sagging_limit(const TwoPhaseParams& p, double dt);

private:
    // The start: phase 0 below x = floor(nx / 2), phase 1 at its equilibrium potential above.
    static void fill_start(const TwoPhaseParams& p, TwoPhaseFields& f);

    // The schedule of both runs: snapshots on the output interval, the state checked before each and at
    // the end, the output directory held in `lock`.
    core::RunPlan run_plan(core::output::DirectoryLock& lock) const;
    // The snapshot's concentration, a mole fraction, checked at an output point (core::ContentWatch).
    void watch_contents(std::uint64_t step) const;

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<TwoPhaseParams> params_;
    mutable std::optional<core::Laplacian> laplacian_;
    mutable std::optional<TwoPhaseFields> fields_;
    mutable std::optional<TwoPhaseWorkspace> workspace_;
    mutable std::uint64_t current_step_ = 0;
    // The mean concentration c1 + (c0 - c1) h + chi mu of the interior cells at the run's first check,
    // which the step's fluxes and source keep.
    mutable std::optional<core::ConservedMean> concentration_mean_;
    mutable core::ContentWatch contents_{"two_phase", {{"concentration", ""}}};
    // The step's plane blocks, kept from step to step so that each goes back to the worker whose cache
    // holds its planes.
    mutable core::RowPipeline pipeline_;
};

// The factory registered under "grand_potential_twophase".
std::unique_ptr<AppPlugin> create_two_phase_solver();

}  // namespace tessalume::two_phase
