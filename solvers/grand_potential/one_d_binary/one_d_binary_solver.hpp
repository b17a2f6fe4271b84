// The grand_potential_1d_binary solver: a two-phase binary grand-potential model (order parameter eta,
// one chemical potential mu) on a periodic 1-D grid, with profile and statistics CSV files and a JSON
// summary.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contents.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "solvers/grand_potential/one_d_binary/binary_kernel.hpp"
#include "solvers/grand_potential/one_d_binary/binary_params.hpp"
#include "solvers/grand_potential/common/one_d/half_steps.hpp"
#include "solvers/grand_potential/common/one_d/run.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_one_d_binary {

inline constexpr const char* kSolverName = "grand_potential_1d_binary";

// The initial eta and mu of a validated configuration.
struct BinaryProfiles {
    std::vector<double> eta, mu;
};
BinaryProfiles initial_profiles(const OneDBinaryParams& p);

// What the statistics row and the summary are made of, from one pass over eta and mu: alpha points
// (eta > 0.5), the sums of eta and c, the extremes of c, and the first point of eta and of mu whose
// value is not finite.
struct BinaryCensus {
    std::uint64_t alpha = 0;
    double eta_sum = 0.0;
    double c_sum = 0.0;
    gp_one_d::Extremes c;
    gp_one_d::NonFiniteWatch<2> watch;
};

class OneDBinarySolver final : public AppPlugin {
public:
    using Census = BinaryCensus;
    // The state fields under their names in the files, in the order they are checked.
    static constexpr std::array<std::string_view, 2> kStateFields = {"eta", "mu"};

    std::string_view name() const override { return kSolverName; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: a banner on standard error, one log line at the end, no events.
    Result<> run() const override;
    // The run of the framework, with progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // The parts of a run (the solver must be configured).
    core::CoreResult<> step() const;
    core::CoreResult<> write_profile(std::uint64_t step) const;
    Census census() const;
    std::size_t point_count() const { return eta_->data.size(); }
    // The unstable-run failure at `step` when eta or mu holds a value that is not finite, or mu has run
    // away (beyond a hundred times what a stable run reaches).
    std::optional<core::CoreError> check_state(std::uint64_t step) const;
    // The written mean c_avg, over the line's own points, at an output point (gp_one_d::WrittenMeans).
    void watch_means(const core::OutputPoint& point, const Census& c) const;
    // The written c, a mole fraction, at the output point of `step` (core::ContentWatch).
    void watch_contents(std::uint64_t step) const;
    // The written eta, mu and c at an output point against the halved line's (gp_one_d::HalfSteps).
    void watch_halves(const core::OutputPoint& point) const;
    // The row and the summary from a census of the current state (taken here when not given).
    core::CoreResult<> write_statistics(std::uint64_t step) const { return write_statistics(step, census()); }
    core::CoreResult<> write_statistics(std::uint64_t step, const Census& c) const;
    core::CoreResult<> write_summary(std::uint64_t step) const { return write_summary(step, census()); }
    core::CoreResult<> write_summary(std::uint64_t step, const Census& c) const;
    ProgressMetrics progress_stats() const;
    std::optional<gp_one_d::RunSettings> run_settings() const;
    std::string banner() const;
    void set_current_step(std::uint64_t k) const { current_step_ = k; }

    const std::optional<OneDBinaryParams>& params() const { return params_; }
    const std::optional<core::Field3D>& eta() const { return eta_; }
    const std::optional<core::Field3D>& mu() const { return mu_; }
    const std::optional<OneDBinaryScratch>& scratch() const { return scratch_; }
    std::uint64_t current_step() const { return current_step_; }
    // Tests change the loaded configuration (a time step beyond the limits that load refuses).
    std::optional<OneDBinaryParams>& params_for_testing() { return params_; }

private:
    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<OneDBinaryParams> params_;
    mutable std::optional<core::Field3D> eta_;
    mutable std::optional<core::Field3D> mu_;
    mutable std::optional<OneDBinaryScratch> scratch_;
    mutable std::uint64_t current_step_ = 0;
    double mu_bound_ = 0.0;  // |mu| beyond this has run away (set at load from the initial state)
    mutable gp_one_d::WrittenMeans means_;
    mutable core::ContentWatch contents_{kSolverName, {{"c", ""}}};
    mutable gp_one_d::HalfSteps<OneDBinaryParams, 2, 3> halves_;
};

// A new, unconfigured solver (registered under "grand_potential_1d_binary").
std::unique_ptr<AppPlugin> create_one_d_binary_solver();

}  // namespace tessalume::gp_one_d_binary
