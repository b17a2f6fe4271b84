// The grain + Cahn-Hilliard solver `grand_potential_grain_ch`: polycrystalline grains (Allen-Cahn order
// parameters) coupled with a Cahn-Hilliard composition on a periodic 2-D grid, with a Standard and a
// Guo2023 mobility law, VTK snapshots, a statistics file of composition and free-energy terms, and
// progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/deferred_start.hpp"
#include "core/contents.hpp"
#include "core/kept_mean.hpp"
#include "core/power_method.hpp"
#include "core/rows.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/grain/run.hpp"
#include "solvers/grand_potential/common/grain/voronoi.hpp"
#include "solvers/grand_potential/grain_ch/params.hpp"
#include "solvers/grand_potential/grain_ch/start_waves.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::grain_ch {

using gp_grain::GridDims;

// The fields of a configured solver. After a step, `concentration` and `etas` hold the new state while
// `chemical_potential`, `mobility`, `Phi_grain` and `phi_g` hold what the step computed from the state
// it started from; after load, what the model derives from the initial state.
struct GrainChState {
    std::vector<double> concentration;
    std::vector<double> chemical_potential;
    std::vector<double> mobility;
    std::vector<std::vector<double>> etas;  // grain g is etas[g]
    std::vector<double> Phi_grain;          // grain free energy f_g
    std::vector<double> phi_g;              // grain-boundary indicator
    GridDims grid;
};

// Statistics of one row of the statistics file.
struct GrainChStatistics {
    double c_avg = 0.0, c_min = 0.0, c_max = 0.0, c_variance = 0.0;
    double energy_bulk_spinodal = 0.0, energy_bulk_grain = 0.0, energy_grad_c = 0.0, energy_grad_g = 0.0;
    double energy_total = 0.0;
    std::uint64_t active_grains = 0;
};

// The initial fields of a validated configuration (Voronoi or circular grains, noisy composition).
GrainChState build_initial_state(const GrainChParams& p);
// The same start in two parts: the grid and the composition with the Voronoi seeds of the grains (none
// for the circular set-up), and then every other field (the grains' arrays, and the derived fields as
// zeros) from those seeds, the values the whole start holds.
GrainChState build_start_composition(const GrainChParams& p, std::vector<gp_grain::Seed>& seeds);
void build_start_grains(const GrainChParams& p, const std::vector<gp_grain::Seed>& seeds, GrainChState& st);

// The coupling polynomial m(c) = m0 + m1·c² + m2·c²(1−c)² + m3·c⁴.
double coupling(const GrainChParams& p, double c);

// The fastest rate of the composition step linearised at a state: the largest eigenvalue λ of
// δc ↦ −∇·(M ∇(f''(c)·δc − kappa_c·∇²δc)), with the mobility M and the grain energy f_g that weighs m''(c)
// held at the state's values. An explicit step of dt grows the mode of that rate wherever dt·λ > 2. A
// band of high mobility holds such a mode the better the wider it is, which no bound from the band's
// peak alone can tell; the rate is measured by the power method (core::PowerMethod), each measure
// starting from the last one's mode (a checkerboard of the grid at first) with the power method's fixed
// vector of every mode added, so that the measures of a run, whose state changes little between them,
// take few applications and still find a faster mode that has formed since.
class FastestCompositionMode {
public:
    // The upper end of the interval that holds λ (core::PowerEstimate::upper); 0 when the map has no
    // mode to measure.
    double rate(const GrainChParams& p, const GrainChState& st);
    // What the last measure found.
    const core::PowerEstimate& last() const { return last_; }

private:
    core::PowerMethod power_;
    std::vector<double> curvature_;
    core::PowerEstimate last_;
};

class GrainChSolver : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_grain_ch"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: banner and status lines on standard output, no events.
    Result<> run() const override;
    // The framework's run: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit Euler step; `s` (the step being completed) seeds the composition noise.
    core::CoreResult<> step(std::uint64_t s) const;
    // The unstable-run error of `step` when a state field holds a value that is not finite, the
    // composition's fastest mode grows at a dt beyond the estimated limit of the boundaries, or the mean
    // composition drifts by more than its cut to [0, 1] explains. The last step's state (step = num_steps)
    // also tells the whole amount the cut moved the mean by.
    core::CoreResult<> check_state(std::uint64_t step) const;
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    ProgressMetrics progress_stats() const;
    void print_status() const;
    std::optional<GrainChStatistics> statistics() const;

    const std::optional<GrainChParams>& params() const { return params_; }
    // The state; the grains' arrays of a loaded start are built at the first use of the state.
    const std::optional<GrainChState>& state() const {
        static_cast<void>(build_pending());
        return state_;
    }
    std::uint64_t current_step() const { return current_step_; }
    // What the cut of the composition to [0, 1] has moved its mean by since load (0 when it never
    // acted); the run's last state tells it in a warning.
    double cut_share() const;
    // Direct access to the fields, for setting up exact states in tests.
    std::optional<GrainChState>& state_for_testing() {
        static_cast<void>(build_pending());
        return state_;
    }
    std::optional<GrainChParams>& params_for_testing() { return params_; }

private:
    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    std::optional<GrainChParams> params_;
    mutable std::optional<GrainChState> state_;
    // The seeds of the loaded start while its grains' arrays are not built. A load checks the
    // configuration and builds the composition; the arrays of every grain over the whole grid, with the
    // fields derived from them and the step's work arrays, wait for the first use of the state, so a
    // validation holds none of them. build_pending builds them (the grid memory error where they cannot
    // be held) and sets what the load sets from them.
    mutable core::DeferredStart<std::vector<gp_grain::Seed>> pending_seeds_;
    core::CoreResult<> build_pending() const;
    mutable std::uint64_t current_step_ = 0;
    mutable double eta_bound_ = 0.0;  // an order parameter beyond this has run away (set at load)
    // The mean composition, which the periodic box conserves, up to what the cut to [0, 1] adds or
    // removes, unless the noise adds composition (set at load).
    std::optional<core::ConservedMean> composition_mean_;
    // The written mean the closed box keeps, and what moves it (core::KeptMean), judged at every checked
    // state, every statistics row among them; its column shows 6 decimals.
    mutable core::KeptMean kept_mean_{"grain_ch", "c_avg",
                                      "the cut of concentration to [0, 1], where the model's composition reaches "
                                      "below 0 or above 1",
                                      1e-6};
    // The written concentration, a mole fraction, checked wherever the state is (core::ContentWatch).
    mutable core::ContentWatch contents_{"grain_ch", {{"concentration", ""}}};
    // What the cut of the composition to [0, 1] has added to its total since load, whether the warning
    // about it was written, and whether the run's end told the whole amount.
    mutable double cut_total_ = 0.0;
    mutable bool cut_noted_ = false;
    mutable bool cut_total_told_ = false;
    // The warning at the run's last state with the whole amount the cut moved the mean by (none when
    // it did not move it).
    void tell_cut_total(std::uint64_t step) const;
    static std::string signed_text(double v);
    // Work arrays of the step, kept between steps; sized to the state at load and by each step.
    void size_work_arrays(const GrainChState& st) const;
    // f_g, the boundary indicator, the chemical potential and the mobility of the state `st` into the
    // work arrays (fg_new_, b_new_, mu_new_, m_new_), with the grains present per row.
    void derive_fields(const GrainChState& st) const;
    core::CoreResult<> check_composition_mean(std::uint64_t step) const;
    // The gradient energy and the variance of the composition at the written rows, which follow the
    // waves of the start's noise at first order while those evolve on their own (LinearStartRows); the
    // run's last row tells a row that misses a smaller step's by more than 1 % of its column, once.
    mutable LinearStartRows grad_c_rows_, variance_rows_;
    // The grains' energy at the written rows, taken from the state a step before, while it falls from the
    // start, and energy_total's largest |value| after the start.
    mutable LinearStartRows grain_rows_{true};
    mutable double largest_total_ = 0.0;
    mutable bool start_waves_told_ = false;
    void tell_start_waves(std::uint64_t step) const;
    void watch_start_waves(std::uint64_t step) const;
    // Where dt exceeds the estimated limit of the boundaries (and so no sharp limit at load holds the
    // step), the composition's fastest mode at each checked state, and the smallest limit of the model,
    // which the failure advises.
    mutable std::optional<FastestCompositionMode> fastest_mode_;
    double advised_dt_ = 0.0;
    core::CoreResult<> check_fastest_mode(std::uint64_t step) const;
    mutable std::vector<double> cut_rows_;  // per row, what the step's cut added
    mutable std::vector<double> c_new_, mu_new_, m_new_, fg_new_, b_new_;
    // Per grain and row of the state a step starts from: whether the grain is not zero there.
    mutable std::vector<std::uint8_t> live_rows_;
    // The in-place update of the order parameters, and the blocks of rows of every loop of the step.
    mutable core::RowPipeline eta_rows_;
};

std::unique_ptr<AppPlugin> create_grain_ch_solver();

}  // namespace tessalume::grain_ch
