// The grand_potential_spinodal solver: single-phase grand-potential spinodal decomposition on a
// periodic 2-D grid. One order parameter eta (Allen-Cahn), one chemical potential mu and the
// concentration derived from both, started from a random state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contents.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/kept_mean.hpp"
#include "core/output/files.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grand_potential/spinodal/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::spinodal {

// The four fields of the model, all of the same size (nx x ny x 1, x fastest).
struct SpinodalFields {
    core::Field3D eta;
    core::Field3D mu;
    core::Field3D concentration;
    core::Field3D driving_force;  // the step's local driving force of eta, kept between steps
};

// c = mu/eps + c_alpha + h(e) (c_beta - c_alpha), with e = eta clamped to [0, 1] and h(e) = e^2 (3 - 2e).
double concentration_of(double eta, double mu, double eps, double c_alpha, double c_beta);

// Periodic 5-point Laplacian of an nx x ny field (nz and dz are not used): for every cell
// ((f(j+1) - 2f) + f(j-1)) cy + ((f(i+1) - 2f) + f(i-1)) cx, neighbours wrapping around, with
// cx = 1/(dx dx) and cy = 1/(dy dy). An axis of 1 point contributes 0.
std::vector<double> laplacian(const core::Field3D& f);

class SpinodalSolver final : public AppPlugin {
public:
    // Each configuration draws its initial state from a generator seeded from the system's entropy.
    SpinodalSolver();
    // Every configuration draws from a generator with this seed (reproducible initial states).
    explicit SpinodalSolver(std::uint64_t fixed_seed);

    std::string_view name() const override { return "grand_potential_spinodal"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: a banner on standard error and status log lines; no events.
    Result<> run() const override;
    // The run of the framework: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit time step of eta, mu and the concentration. Panics when unconfigured.
    core::CoreResult<> step() const;
    // The snapshot of `step` ("{prefix}_step_{step:06}.vti"); nothing when save_vtk is off.
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    // One row of "{prefix}_statistics.csv", the header first when the file is new; nothing when
    // save_csv is off.
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    // The run's failure at `step` when eta, mu or the concentration (in this order) holds a value that
    // is not finite; success otherwise and when unconfigured.
    core::CoreResult<> check_state(std::uint64_t step) const;
    // Minimum, maximum and mean of eta; 0, 1 and 0.5 before a configuration.
    ProgressMetrics progress_stats() const;
    // The status log line "Step {:6}: eta=[min, max], mu=[min, max]"; nothing when unconfigured.
    void print_status() const;

    const std::optional<SpinodalParams>& params() const { return params_; }
    const std::optional<SpinodalFields>& fields() const { return fields_; }
    std::uint64_t current_step() const { return current_step_; }
    // Tests change the loaded configuration (a time step beyond the limits that load refuses).
    std::optional<SpinodalParams>& params_for_testing() { return params_; }

    // Direct access to the state, for tests that start the model from a chosen state.
    std::optional<SpinodalFields>& fields_for_testing() { return fields_; }

private:
    // The lock that keeps one run per output directory, held by the caller for the run (creating the
    // directory); an empty lock when neither writer is on, since then nothing is written.
    core::CoreResult<core::output::DirectoryLock> lock_output() const;
    // The schedule of both runs: snapshots and statistics on their intervals, the state checked before
    // the files of each output point, the output directory held in `lock`.
    core::RunPlan run_plan(core::output::DirectoryLock& lock) const;
    // The mean concentration of the periodic box at a statistics row (its column c_avg): recorded at the
    // first, judged at the others (core::KeptMean).
    void watch_mean(const core::OutputPoint& point) const;

    std::optional<std::uint64_t> fixed_seed_;
    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<SpinodalParams> params_;
    mutable std::optional<SpinodalFields> fields_;
    mutable std::uint64_t current_step_ = 0;
    double mu_bound_ = 0.0;  // |mu| beyond this has run away (set at load from the initial state)
    mutable std::optional<core::KeptMean> mean_;
    // The written concentration, a mole fraction, checked at every output point (core::ContentWatch).
    mutable core::ContentWatch contents_{"spinodal", {{"concentration", ""}}};
    // Second buffers of eta and mu for the step, reused from step to step.
    mutable std::vector<double> eta_next_, mu_next_;
};

// The factory registered under "grand_potential_spinodal".
std::unique_ptr<AppPlugin> create_spinodal_solver();

}  // namespace tessalume::spinodal
