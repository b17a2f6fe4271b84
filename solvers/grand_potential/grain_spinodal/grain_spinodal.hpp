// The grain + spinodal solver `grand_potential_grain_spinodal`: a periodic Voronoi polycrystal (Allen-Cahn
// grain order parameters) coupled with spinodal decomposition (a spinodal order parameter driven by a
// diffusing chemical potential) on a periodic 2-D grid, with VTK snapshots, a statistics file of
// composition and grain area fractions, and progress events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "core/deferred_start.hpp"
#include "core/contents.hpp"
#include "core/kept_mean.hpp"
#include "core/parallel.hpp"
#include "solvers/grand_potential/common/grain/run.hpp"
#include "solvers/grand_potential/common/grain/voronoi.hpp"
#include "solvers/grand_potential/grain_spinodal/params.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::grain_spinodal {

using gp_grain::GridDims;

// The fields of a configured solver. The composition is always μ/eps + h(clamped eta_spinodal)·Δc + c_alpha.
struct GrainSpinodalState {
    std::vector<std::vector<double>> etas;  // grain g is etas[g]
    std::vector<double> eta_spinodal;
    std::vector<double> mu;
    std::vector<double> concentration;
    GridDims grid;
};

// The initial fields of a validated configuration: Voronoi grains, noisy spinodal order parameter and
// chemical potential, and the composition that follows from them.
GrainSpinodalState init_grain_spinodal_state(const GrainSpinodalParams& p);
// The same start in two parts: every field but the grains' (etas left empty) with the Voronoi seeds the
// grains come from, and then the grains' arrays from those seeds, the values the whole start holds.
GrainSpinodalState init_grain_spinodal_fields(const GrainSpinodalParams& p, std::vector<gp_grain::Seed>& seeds);
void build_start_grains(const GrainSpinodalParams& p, const std::vector<gp_grain::Seed>& seeds,
                        GrainSpinodalState& st);

class GrainSpinodalSolver : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_grain_spinodal"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: banner and status lines on standard output, no events.
    Result<> run() const override;
    // The framework's run: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit Euler step. The first step whose mu runs away (beyond the bound set at load, or not
    // finite) keeps the unstable-run error of that step for check_state; where the grains' coupling to
    // mu drives the runaway and mu runs away at a fifth of the step as well, the error names L_ac.
    core::CoreResult<> step() const;
    // The unstable-run error of `step` when a state field holds a value that is not finite, or the one
    // a step kept for mu's runaway (fields_hold); a state that holds has its written mean and contents
    // watched.
    core::CoreResult<> check_state(std::uint64_t step) const;
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    ProgressMetrics progress_stats() const;
    void print_status() const;

    // A start that the load's probe of the start's first steps steps: a grid with its grains and
    // coefficients, and the state it starts from.
    struct StartSample {
        GrainSpinodalParams params;
        GrainSpinodalState state;
        // Whether the first and last column (row) of the sample hold the start's values at every step
        // (a window's edges), or the sample wraps around as the start does (an axis it spans).
        bool held_x = false, held_y = false;
        std::size_t x0 = 0, y0 = 0;  // the start's cell at the sample's first cell
        // The cells whose mu the probe judges, [i0, i1) x [j0, j1): the block a window is about.
        std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    };
    // Whether the probe steps the configured start whole; otherwise it steps windows of it, one at a
    // time: window_of of each of start_cuts.
    static bool probes_whole_start(const GrainSpinodalParams& p);
    // A window of the configured start about a place where three of its grains meet (where two do, for
    // a start without such places), as its cells' values alone (each cell's two grains and its spinodal
    // fields), a small part of the window's arrays when many grains are present in it: the probe keeps
    // every window as its cut (start_cuts; see the definition) and builds one window at a time
    // (window_of), with edges that hold the start's values.
    struct StartCut {
        std::size_t ox = 0, oy = 0, wx = 0, wy = 0;  // the start's cell at the window's first cell; its sides
        std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;  // the cells judged, as StartSample's
        std::vector<gp_grain::VoronoiValues> grains;  // per cell of the window
        std::vector<double> spinodal;                 // per cell: eta_spinodal, mu, concentration
        std::vector<std::size_t> ids;                 // the grains present in the window, in the start's order
    };
    static std::vector<StartCut> start_cuts(const GrainSpinodalParams& p);
    static StartSample window_of(const GrainSpinodalParams& p, const StartCut& cut);

    const std::optional<GrainSpinodalParams>& params() const { return params_; }
    // The state; the grains' arrays of a loaded start are built at the first use of the state.
    const std::optional<GrainSpinodalState>& state() const {
        static_cast<void>(build_pending());
        return state_;
    }
    std::uint64_t current_step() const { return current_step_; }
    // Direct access, for setting up exact states in tests. A change after a step takes the state through
    // here again: the step keeps which grains each row holds from the state it wrote.
    std::optional<GrainSpinodalState>& state_for_testing() {
        static_cast<void>(build_pending());
        live_known_ = false;
        return state_;
    }
    std::optional<GrainSpinodalParams>& params_for_testing() { return params_; }

private:
    // check_state's verdict alone, for the load's probes, whose states are no run's.
    core::CoreResult<> fields_hold(std::uint64_t step) const;
    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    std::optional<GrainSpinodalParams> params_;
    mutable std::optional<GrainSpinodalState> state_;
    // The seeds of the loaded start while its grains' arrays are not built. A load checks the start
    // from its seeds and its other fields; the arrays of every grain over the whole grid, most of the
    // memory of a start with many grains, wait for the first use of the state, so a validation holds
    // none of them. build_pending builds them (the grid memory error where they cannot be held).
    mutable core::DeferredStart<std::vector<gp_grain::Seed>> pending_seeds_;
    core::CoreResult<> build_pending() const;
    mutable std::uint64_t current_step_ = 0;
    double mu_bound_ = 0.0;  // |mu| beyond this has run away (set at load from the initial state)
    // The written mean the closed box keeps, and what moves it (core::KeptMean), judged at every checked
    // state, every statistics row among them; its column shows 6 decimals.
    mutable core::KeptMean kept_mean_{"grain_spinodal", "avg_c",
                                      "the grains' term of mu's rate, -dphi*(c_beta - c_alpha)*(rate of each "
                                      "grain), which the composition does not count",
                                      1e-6};
    // The written concentration, a mole fraction, checked wherever the state is (core::ContentWatch).
    mutable core::ContentWatch contents_{"grain_spinodal", {{"concentration", ""}}};
    // Arrays of the next state, kept between steps; sized to the state at load and by each step.
    void size_next_state(const GrainSpinodalState& st) const;
    mutable std::vector<std::vector<double>> eta_new_;
    mutable std::vector<double> es_new_, mu_new_, c_new_;
    // Per grain and row of the state a step starts from: whether the grain is not zero there; the same
    // of the state the step writes; whether live_rows_ holds those of state_ (the last step wrote them).
    mutable std::vector<std::uint8_t> live_rows_, live_next_;
    mutable bool live_known_ = false;
    mutable std::vector<std::uint8_t> away_rows_;  // per row of the last step: its runaway flags
    mutable std::optional<core::CoreError> runaway_;  // the first runaway of mu since the load
    mutable bool outside_ = false;  // the last step left some mu beyond the range of a stable run
    mutable std::uint64_t stepped_ = 0;  // steps since the load
    // The state a runaway is retried from, and the steps before it: the state the run starts from,
    // unless mu leaves that range after kEarlySteps steps; then the state that step started from. An
    // overshoot of the step spoils the states of the steps before mu leaves the range, and the start's
    // collapsing boundaries drive such overshoots within its first steps: a retry from there would run
    // away at a fifth of the step although a run at that step from the start does not.
    static constexpr std::uint64_t kEarlySteps = 1000;
    mutable std::optional<GrainSpinodalState> left_from_;
    mutable std::uint64_t left_after_ = 0;
    bool retry_ = true;  // whether a runaway is retried at a fifth of the step before L_ac is named
    // The largest |mu| of a stable run from `st`.
    static double mu_bound_of(const GrainSpinodalParams& p, const GrainSpinodalState& st);
    // The limit of the start's first steps, tried from the dt `advised` by the model's limits down, over
    // the time of kStartSteps steps of `spanned`, the dt they advise a run long enough for the phases'
    // whole separation; `stopped` takes the number of a stop signal that ended the tries.
    static double start_limit(const GrainSpinodalParams& p, double advised, double spanned, int& stopped);

    // Whether mu, stepped from left_from_ at a fifth of the step, runs away within twice the time the
    // run took from there to its runaway: the evidence that the runaway is the model's, not the step's.
    bool runs_away_at_a_fifth(gp_grain::RangeStats& reached) const;
    // The unstable-run error of step `step_number` for the runaway of mu_new_, judged on the state.
    core::CoreError runaway_error(std::uint64_t step_number) const;
    mutable core::LoopAffinity affinity_;  // where the blocks of rows of the step ran last time
};

std::unique_ptr<AppPlugin> create_grain_spinodal_solver();

}  // namespace tessalume::grain_spinodal
