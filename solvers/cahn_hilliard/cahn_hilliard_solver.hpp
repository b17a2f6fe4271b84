// The cahn_hilliard solver plugin: reads its configuration and builds its initial concentration.
// It has no time integration yet: both run operations fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/rng.hpp"
#include "solvers/cahn_hilliard/cahn_hilliard_params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::cahn_hilliard {

// Where and how often snapshots would be written; built only for the Vtk and Both formats.
struct OutputSettings {
    std::string directory;
    std::string prefix;
    std::uint64_t interval = 0;
};

class CahnHilliardSolver final : public AppPlugin {
public:
    // Each configuration draws its initial noise from a generator seeded from the system's entropy.
    CahnHilliardSolver();
    // Every configuration draws from a generator with this seed (reproducible initial states).
    explicit CahnHilliardSolver(std::uint64_t fixed_seed);

    std::string_view name() const override;
    PluginCategory category() const override;
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    Result<> run() const override;
    Result<> run_mut(const ProgressReporter& reporter) override;

    // The configured state; everything but the step is absent until a configuration succeeds.
    bool configured() const { return state_.has_value(); }
    const core::Laplacian* laplacian() const { return state_ ? &state_->laplacian : nullptr; }
    const CahnHilliardParams* config() const { return state_ ? &state_->config : nullptr; }
    const core::Field3D* concentration() const { return state_ ? &state_->concentration : nullptr; }
    const core::Field3D* mobility() const { return state_ ? &state_->mobility : nullptr; }
    // The three work fields (0, 1, 2), all zeros after configuration.
    const core::Field3D* work_field(int which) const {
        if (!state_) return nullptr;
        switch (which) {
            case 0: return &state_->work0;
            case 1: return &state_->work1;
            case 2: return &state_->work2;
            default: return nullptr;
        }
    }
    const OutputSettings* output_settings() const {
        return state_ && state_->output ? &*state_->output : nullptr;
    }
    std::uint64_t current_step() const { return current_step_; }

private:
    struct State {
        core::Laplacian laplacian;
        CahnHilliardParams config;
        core::Field3D concentration;
        core::Field3D work0;
        core::Field3D mobility;
        core::Field3D work1;
        core::Field3D work2;
        std::optional<OutputSettings> output;
    };

    // The state of a read configuration; throws std::bad_alloc when its fields do not fit.
    State build_state(CahnHilliardParams params) const;

    std::optional<std::uint64_t> fixed_seed_;
    std::optional<State> state_;
    std::uint64_t current_step_ = 0;
};

// The factory registered under "cahn_hilliard".
std::unique_ptr<AppPlugin> create_cahn_hilliard_solver();

}  // namespace tessalume::cahn_hilliard
