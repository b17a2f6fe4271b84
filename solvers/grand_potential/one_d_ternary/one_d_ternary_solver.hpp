// The grand_potential_1d_ternary solver: a two-phase ternary grand-potential model (order parameter eta,
// chemical potentials mu_A and mu_B; the solvent C follows from A and B) on a periodic 1-D grid, with
// profile and statistics CSV files and a JSON summary.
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
#include "solvers/grand_potential/common/one_d/half_steps.hpp"
#include "solvers/grand_potential/common/one_d/run.hpp"
#include "solvers/grand_potential/one_d_ternary/ternary_kernel.hpp"
#include "solvers/grand_potential/one_d_ternary/ternary_params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::gp_one_d_ternary {

inline constexpr const char* kSolverName = "grand_potential_1d_ternary";

// The initial eta, mu_A and mu_B of a validated configuration.
struct TernaryProfiles {
    std::vector<double> eta, mu_a, mu_b;
};
TernaryProfiles initial_profiles(const OneDTernaryParams& p);

// c_A and c_B at every point.
struct Concentrations {
    std::vector<double> c_a, c_b;
};

// What the statistics row and the summary are made of, from one pass over eta, mu_A and mu_B: alpha
// points (eta > 0.5), the sums of eta, c_A and c_B, the extremes of c_A and c_B, and the first point of
// each state field whose value is not finite.
struct TernaryCensus {
    std::uint64_t alpha = 0;
    double eta_sum = 0.0, c_a_sum = 0.0, c_b_sum = 0.0;
    gp_one_d::Extremes c_a, c_b;
    gp_one_d::NonFiniteWatch<3> watch;
};

class OneDTernarySolver final : public AppPlugin {
public:
    using Census = TernaryCensus;
    // The state fields under their names in the files, in the order they are checked.
    static constexpr std::array<std::string_view, 3> kStateFields = {"eta", "mu_A", "mu_B"};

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
    Concentrations compute_concentrations() const;
    core::CoreResult<> write_profile(std::uint64_t step) const;
    Census census() const;
    std::size_t point_count() const { return eta_->data.size(); }
    // The unstable-run failure at `step` when eta, mu_A or mu_B holds a value that is not finite.
    std::optional<core::CoreError> check_state(std::uint64_t step) const;
    // The written means c_A_avg and c_B_avg, over the line's own points, at an output point
    // (gp_one_d::WrittenMeans).
    void watch_means(const core::OutputPoint& point, const Census& c) const;
    // The written c_A, c_B and c_C, mole fractions, at the output point of `step` (core::ContentWatch).
    void watch_contents(std::uint64_t step) const;
    // The written eta, mu_A, mu_B, c_A, c_B and c_C at an output point against the halved line's
    // (gp_one_d::HalfSteps).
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

    const std::optional<OneDTernaryParams>& params() const { return params_; }
    const std::optional<core::Field3D>& eta() const { return eta_; }
    const std::optional<core::Field3D>& mu_a() const { return mu_a_; }
    const std::optional<core::Field3D>& mu_b() const { return mu_b_; }
    const std::optional<OneDTernaryScratch>& scratch() const { return scratch_; }
    std::uint64_t current_step() const { return current_step_; }
    // Tests change the loaded configuration (a time step beyond the limits that load refuses).
    std::optional<OneDTernaryParams>& params_for_testing() { return params_; }

private:
    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<OneDTernaryParams> params_;
    mutable std::optional<core::Field3D> eta_;
    mutable std::optional<core::Field3D> mu_a_;
    mutable std::optional<core::Field3D> mu_b_;
    mutable std::optional<OneDTernaryScratch> scratch_;
    mutable std::uint64_t current_step_ = 0;
    double mu_a_bound_ = 0.0, mu_b_bound_ = 0.0;  // beyond these mu_A, mu_B have run away (set at load)
    mutable gp_one_d::WrittenMeans means_;
    std::vector<std::string> start_told_;  // the load's warnings that the summary repeats
    mutable core::ContentWatch contents_{kSolverName, {{"c_A", ""}, {"c_B", ""}, {"c_C", ""}}};
    mutable gp_one_d::HalfSteps<OneDTernaryParams, 3, 6> halves_;
};

// A new, unconfigured solver (registered under "grand_potential_1d_ternary").
std::unique_ptr<AppPlugin> create_one_d_ternary_solver();

}  // namespace tessalume::gp_one_d_ternary
