// The grain growth solver with grain remapping: up to max_num_grains grains share max_num_eta
// order-parameter fields (colours). Grains whose expanded bounding boxes do not collide may share a colour;
// at intervals every grain is found again, the boxes, collision graph and colouring are rebuilt and grains
// whose colour changed move into their new field.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/output/files.hpp"
#include "core/run_schedule.hpp"
#include "solvers/grain_growth_remapped/aabb.hpp"
#include "solvers/grain_growth_remapped/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::grain_growth_remapped {

struct GrainStatistics {
    double eta_min = 0.0;
    double eta_max = 0.0;
    double eta_mean = 0.0;
    std::uint64_t active_grains = 0;
    std::uint64_t colors_used = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Building blocks of the state

// The initial identity map is the Voronoi tessellation of grain_growth (place_grain_centres, then
// assign_grains_voronoi).

// Writes the summary line "  Color mapping: ..." to standard error and fails, with its message, when the
// largest colour is not below max_num_eta.
std::expected<void, std::string> check_color_mapping(std::span<const std::uint64_t> mapping, std::uint64_t max_num_eta,
                                                     const std::string& context);

// Per voxel the colour of its grain, or -1 (no grain, a grain beyond the mapping, a colour >= max_num_eta).
std::vector<std::int32_t> grain_color_field(std::span<const std::int32_t> identity,
                                            std::span<const std::uint64_t> mapping, std::uint64_t max_num_eta,
                                            std::size_t nx, std::size_t ny, std::size_t nz);

// Per voxel the index of the field holding the largest value when it is above 0 (ties to the lower
// index), otherwise 0.
std::vector<std::uint64_t> dominant_eta_field(const std::vector<core::Field3D>& etas, std::size_t nx, std::size_t ny,
                                              std::size_t nz);

// Number of distinct values; of `identity` only the non-negative ones count.
std::uint64_t count_active_grains(std::span<const std::int32_t> identity);
std::uint64_t count_colors_used(std::span<const std::uint64_t> mapping);

// ---------------------------------------------------------------------------------------------------------
// The plugin

class GrainGrowthRemappedSolver : public AppPlugin {
public:
    // Everything load_config builds; every member but current_step is empty until then.
    struct State {
        std::optional<GrainGrowthRemappedParams> config;
        std::optional<core::Laplacian> laplacian;
        std::optional<std::vector<core::Field3D>> eta_fields;
        std::optional<std::vector<core::Field3D>> eta_cache;
        std::optional<std::vector<std::int32_t>> grain_identity;
        std::optional<std::vector<GrainAabb>> grain_aabbs;
        std::optional<std::vector<std::uint64_t>> color_mapping;
        std::uint64_t current_step = 0;
    };

    std::string_view name() const override { return "grain_growth_remapped"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: banner and progress lines on standard error, no events.
    Result<> run() const override;
    // The run of the framework: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit Allen-Cahn step of every colour field.
    core::CoreResult<> step() const;
    // The remapping pass after step `step_number`: every grain is found again and keeps its field unless a
    // grain of that field now collides with it; a grain that changes field takes its whole profile along.
    // A refused colouring skips the pass (still a success).
    core::CoreResult<> remap(std::uint64_t step_number) const;
    // The snapshot files of step `step_number`.
    core::CoreResult<> write_output(std::uint64_t step_number) const;
    std::optional<GrainStatistics> compute_statistics() const;
    // "Step {:6}: eta [...] ..." on standard error, when statistics are available.
    void print_progress() const;

    const State& state() const { return s_; }
    // Direct access for exercising the failure paths of the operations above.
    State& state_for_testing() { return s_; }

private:
    struct Summary {
        GrainStatistics stats;
        // The first value that is NaN or infinite (field, voxel), in field order and then voxel order.
        std::optional<std::pair<std::size_t, std::size_t>> non_finite;
    };
    // The statistics and the first non-finite value, in one pass over the fields.
    std::optional<Summary> summarize() const;
    // The unstable-run failure at `step` for a value that is not finite, if there is one.
    core::CoreResult<> unstable_at(std::uint64_t step, const std::optional<std::pair<std::size_t, std::size_t>>& bad) const;
    // The statistics, or that failure; all zero when a member is missing.
    core::CoreResult<GrainStatistics> checked_statistics(std::uint64_t step) const;
    // The failure for the first value of the fields that is not finite, if any.
    core::CoreResult<> check_finite(std::uint64_t step) const;
    // The "Step ..." line of these statistics.
    void print_statistics(const GrainStatistics& st) const;

    // What the run knows of the state after the last step taken: its statistics, and whether its
    // fields were checked since that step.
    struct RunTrack {
        std::optional<GrainStatistics> stats;
        bool checked = false;
    };
    // The schedule of both runs: remapping and snapshots on their intervals, the fields checked before
    // each snapshot and at the end, the output directory held in `lock`. `remap_events`, when given,
    // receives a remapping_performed event (with the checked statistics) after each remapping.
    core::RunPlan run_plan(core::output::DirectoryLock& lock, RunTrack& track,
                           const ProgressReporter* remap_events) const;

    // The run operations are const in the plugin interface but advance the state, which the solver owns
    // and runs on one thread.
    mutable State s_;
    // Second set of field arrays of the time step, kept from one step to the next.
    mutable std::vector<std::vector<double>> next_;
};

// A new, unconfigured solver.
std::unique_ptr<AppPlugin> create_grain_growth_remapped_solver();

}  // namespace tessalume::grain_growth_remapped
