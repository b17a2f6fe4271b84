// The grain growth solver: multi-order-parameter Allen-Cahn grain growth in 2-D or 3-D, with optional
// misorientation-dependent grain-boundary energy, CSV and VTK snapshots and progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/core_error.hpp"
#include "core/deferred_start.hpp"
#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/output/files.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grain_growth/anisotropy.hpp"
#include "solvers/grain_growth/kernel.hpp"
#include "solvers/grain_growth/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::grain_growth {

class GrainGrowthSolver : public AppPlugin {
public:
    std::string_view name() const override { return "grain_growth"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: a banner on standard output and log lines; no events.
    Result<> run() const override;
    // The run of the framework: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // Kernel operations (also used by the tests and benchmarks).
    core::CoreResult<> step() const;
    core::CoreResult<> update_grain_ids() const;
    std::optional<ProgressMetrics> compute_statistics() const;
    core::CoreResult<> write_output(std::uint64_t step) const;

    // Read access to the state. The order parameters and the pair coefficients are built on first use.
    const std::optional<GrainGrowthParams>& params() const { return params_; }
    // The order parameters of the placed grains, 0 .. n - 1 (n = min(num_grains, num_order_params)). The
    // others, n .. num_order_params - 1, hold no grain: they are 0 at every point for the whole run (a
    // zero field has a zero Laplacian and a zero update) and are kept as a count, not as arrays.
    const std::optional<FieldSet>& eta_fields() const {
        static_cast<void>(build_pending());
        return eta_fields_;
    }
    std::size_t zero_fields() const { return zero_fields_; }
    const std::optional<core::Field3D>& grain_id_field() const { return grain_id_field_; }
    const std::optional<KappaMatrix>& kappa_matrix() const {
        static_cast<void>(build_pending());
        return kappa_matrix_;
    }
    const std::optional<core::Laplacian>& laplacian() const { return laplacian_; }
    std::uint64_t current_step() const { return current_step_; }

    // Drops members, for exercising the failure paths of the operations above.
    void clear_laplacian_for_testing() { laplacian_.reset(); }
    void clear_grain_ids_for_testing() { grain_id_field_.reset(); }
    // Writable order parameters, for planting values that are not finite.
    FieldSet& eta_fields_for_testing() {
        static_cast<void>(build_pending());
        return *eta_fields_;
    }

private:
    // Builds the order parameters, the step's buffers and the pair coefficients from the labels that
    // load_config keeps (pending_), when they are not built yet.
    core::CoreResult<> build_pending() const;
    ProgressMetrics metrics_of(const EtaSummary& s) const;
    // The unstable-run failure at `step` for a value that is not finite, if there is one.
    core::CoreResult<> unstable_at(std::uint64_t step, const std::optional<FieldPoint>& bad) const;
    // The same for the first value of the order parameters that is not finite.
    core::CoreResult<> check_finite(std::uint64_t step) const;

    // What the run keeps between the fixed points of its schedule: the summary of the last check and the
    // time of the last step (with its grain ids), in milliseconds.
    struct RunTrack {
        std::optional<EtaSummary> summary;
        double step_ms = 0.0;
    };
    // The schedule of both runs without its outputs: the output directory held in `lock` (when the run
    // writes files), the steps with their grain ids, snapshots on the output interval and progress on
    // the progress interval.
    core::RunPlan run_plan(std::optional<core::output::DirectoryLock>& lock, RunTrack& track) const;
    // The summary of the order parameters into `track`, or the unstable-run failure at `step`.
    core::CoreResult<> check_summary(std::uint64_t step, RunTrack& track) const;

    // The run operations are const in the plugin interface but advance the state, which the solver owns
    // and runs on one thread.
    mutable std::optional<GrainGrowthParams> params_;
    mutable std::optional<FieldSet> eta_fields_;
    mutable std::optional<core::Field3D> grain_id_field_;
    mutable std::optional<KappaMatrix> kappa_matrix_;
    mutable std::optional<core::Laplacian> laplacian_;
    mutable std::uint64_t current_step_ = 0;
    std::size_t zero_fields_ = 0;  // order parameters after eta_fields_, 0 everywhere
    mutable FieldSet next_;  // second buffer of the time step
    // Grain ids of the fields as the last step left them, computed by the step while each row was in cache;
    // update_grain_ids takes them over instead of reading every field again.
    mutable std::vector<double> staged_ids_;
    mutable bool ids_staged_ = false;
    // The labels of the initial tessellation while the state they give is not built: a load checks and
    // places the grains, and the arrays that grow with the grid times the grains (order parameters,
    // buffers, pair coefficients) wait for the first use, so a validation holds none of them.
    mutable core::DeferredStart<std::vector<std::int32_t>> pending_;
};

// A new, unconfigured grain growth solver.
std::unique_ptr<AppPlugin> create_grain_growth_solver();

}  // namespace tessalume::grain_growth
