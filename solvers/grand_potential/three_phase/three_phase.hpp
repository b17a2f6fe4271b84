// The grand_potential_threephase solver: three phases (alpha, beta, gamma), one order parameter each and
// one chemical potential, on a 2-D grid with zero-flux borders. Allen-Cahn equations for the order
// parameters, a susceptibility-weighted diffusion equation for mu. Writes VTK snapshots, a statistics
// CSV file and a JSON summary.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contents.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/kept_mean.hpp"
#include "core/parallel.hpp"
#include "core/output/files.hpp"
#include "core/run_schedule.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/three_phase/initial_state.hpp"
#include "solvers/grand_potential/three_phase/interface_limit.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"
#include "solvers/grand_potential/three_phase/restless_boxes.hpp"
#include "tessalume/plugin.hpp"

namespace tessalume::three_phase {

// Phase of a cell: alpha (1) when its eta exceeds both others, else beta (2) when beta's exceeds
// gamma's, else gamma (3). A comparison with NaN counts as false.
int phase_of(double a, double b, double g);

// Steps between two checks of the interfaces' limit during a run at a step near that limit, for
// interfaces whose limit falls below the step as they move or form (particles that meet). A run that has
// lost the answer settles where the limit is the step again, so the check must come soon: the
// allotriomorph of the example's phases at 0.99 of its stated limit (0.04445), run five times as long as
// the example, first fails a check every 50 steps at step 1350 (its limit 0.04175, 5 % below the step);
// at that step the checks come every second interval, 500 steps, and fail it at 1500 (0.03891). A check
// is one sweep of the grid and the power method over the cells where phases meet (some 10 to 130
// iterations in the example).
inline constexpr std::uint64_t kInterfaceCheckInterval = 250;
// A run whose step lies at a k-th of the stable bound its last check measured (twice the limit there,
// which keeps every mode from flipping its sign; k whole, at most this) checks again after k times
// kInterfaceCheckInterval steps: the same physical time as a run at that bound between its checks, in
// which the limit must now fall to a k-th of itself before the step is unstable, not by the few per cent
// that matter at the limit. The example runs at a sixth of its stable bound and checks every sixth
// interval (bench_grand_potential_threephase times the checks).
inline constexpr std::uint64_t kMostCheckSpread = 8;
// The steps from one check of the interfaces to the next at step dt, the last check having measured
// `limit` (+inf when no interface was there, which gives the shortest spacing).
std::uint64_t interface_check_spacing(double limit, double dt);
// How far beyond the interfaces' present limit a run goes on. The limit moves with the interfaces and
// dips about 1 % below the one stated at load in runs that keep their answer (the example at 0.99 of
// its stated limit and at the limit itself, over five times its run); the example keeps its answer up
// to 2.06 times its least limit over its run and the allotriomorph of its phases leaves it at 2.14.
inline constexpr double kRunAllowance = 1.04;
// The share of the interfaces' present limit that a failed run advises: the limit moves by some 10 %
// as the interfaces do (the example's between 0.070 and 0.077 over five times its run).
inline constexpr double kRunAdvice = 0.9;

class ThreePhaseSolver final : public AppPlugin {
public:
    std::string_view name() const override { return "grand_potential_threephase"; }
    PluginCategory category() const override { return PluginCategory::Solver; }
    std::string description() const override;
    Result<> load_config(const ConfigValue& config) override;
    // Console run: a banner and status lines on standard error, no events.
    Result<> run() const override;
    // The run of the framework: progress events through `reporter`.
    Result<> run_mut(const ProgressReporter& reporter) override;

    // One explicit time step of length dt. Requires a configured solver.
    core::CoreResult<> step() const;
    // Five-point Laplacian with zero-flux borders of `field` into out[0 .. nx*ny).
    static void laplacian(const core::Field3D& field, std::span<double> out);

    // Writers; each requires a configured solver.
    core::CoreResult<> write_vtk_snapshot(std::uint64_t step) const;
    core::CoreResult<> write_statistics(std::uint64_t step) const;
    core::CoreResult<> write_summary(std::uint64_t step) const;
    // The run's failure at `step` when a field written to the snapshots (eta_alpha, eta_beta1, eta_beta2,
    // mu, concentration, h_alpha, in this order) holds a value that is not finite; success otherwise
    // and when unconfigured.
    core::CoreResult<> check_state(std::uint64_t step) const;
    // The run's failure at `step` when dt exceeds the stability limit of the interfaces as they are now
    // (interface_limit.hpp); the advice leaves room for the interfaces' moving on. Checked at the
    // spacing interface_check_spacing gives from the last check (from load at a run's start) and at the
    // last step, before that step's files; the limit measured sets the spacing to the next check. Each
    // check first tells the short reach of pairs of phases that meet for the first time (reach_warnings).
    core::CoreResult<> check_interfaces(std::uint64_t step) const;
    // check_interfaces(k) when step k is due for it (its spacing from the last check, or the last step),
    // success otherwise: what a run does after step k.
    core::CoreResult<> watch_interfaces(std::uint64_t k) const;
    // "Step {:6}: eta_alpha=[min, max], mu=[min, max]" on standard error.
    void print_status() const;

    // Read access to the state.
    const std::optional<ThreePhaseParams>& config() const { return config_; }
    const std::optional<ThreePhaseFields>& fields() const { return fields_; }
    const std::optional<ThreePhaseWork>& work() const { return work_; }
    std::uint64_t current_step() const { return current_step_; }
    // Write access to the fields, for setting up states in tests and benchmarks.
    ThreePhaseFields* mutable_fields() { return fields_ ? &*fields_ : nullptr; }
    // Tests change the loaded configuration (a time step beyond the limits that load refuses).
    std::optional<ThreePhaseParams>& config_for_testing() { return config_; }

private:
    // Creates and locks the output directory (one run per directory; the caller holds the lock for the
    // run), then empties it of the solver's own files when clean_output is on.
    core::CoreResult<core::output::DirectoryLock> prepare_output_directory() const;
    // The schedule of both runs: snapshots and (when saved) statistics on their intervals, the state
    // checked before the files of each output point, the summary at the end; the directory held in `lock`.
    core::RunPlan run_plan(core::output::DirectoryLock& lock) const;

    // The least limit of the interfaces of the state `f` as they relax from the initial profiles, `start`
    // being that of `f` itself; the relaxed order parameters and mu go to `relaxed`, of the grid of `f`,
    // which stays as it is.
    static double relaxed_interface_limit(const ThreePhaseParams& p, const ThreePhaseFields& f, double start,
                                          ThreePhaseFields& relaxed, InterfaceStability& stability);
    // The interfaces' limit that load judges the step against: the least of `start` and that of the
    // relaxing interfaces, no higher than the bulk's exchange where phases meet, and lowered until the
    // advice of a refusal loads.
    static double load_interface_limit(const ThreePhaseParams& p, const ThreePhaseFields& f, double start,
                                       ThreePhaseFields& relaxed, InterfaceStability& stability);
    // Solvers of `p` at step `dt` over the boxes of `f` where phases meet (restless_boxes with `margin`),
    // each holding its box of `f`, to relax a start (relaxed_interface_limit).
    using RelaxingParts = std::vector<std::pair<CellBox, std::unique_ptr<ThreePhaseSolver>>>;
    static RelaxingParts relaxing_parts(const ThreePhaseParams& p, const ThreePhaseFields& f, double dt,
                                        std::size_t margin);
    // Whether `q`, with its start `f`, loads: the start within [0, 1] and its dt within every sharp limit
    // at load's measure of the interfaces. It writes no warning, so a refusal may ask it of its advice.
    static bool step_loads(const ThreePhaseParams& q, const ThreePhaseFields& f);
    // "; nearest that loads: {key} = {value}" for a start beyond [0, 1]: the value of a key of the start
    // nearest to the record's with which the record loads (empty when no key alone holds).
    // The start `f` of `p` gives the phases' places, which none of those keys moves.
    static std::string start_advice(const ThreePhaseParams& p, const ThreePhaseFields& f);

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    std::optional<ThreePhaseParams> config_;
    mutable std::optional<ThreePhaseFields> fields_;
    mutable std::optional<ThreePhaseWork> work_;
    mutable std::uint64_t current_step_ = 0;
    // The warnings about interfaces the grid does not carry (reach_warnings; of load and of the pairs
    // that first meet in the run) and about particles no wider than their interfaces, for the summary.
    mutable std::vector<std::string> reach_told_;
    // The pairs of phases that have met, at the start or since.
    mutable PhasePairs met_{};
    // Judges the reach of the pairs of phases that meet in the state of `step` for the first time, as
    // load judges those of the start, and tells it.
    void tell_first_meetings(std::uint64_t step) const;
    double mu_bound_ = 0.0;  // |mu| beyond this has run away (set at load from the initial state)
    // The mean concentration after the first step, which the zero-flux box conserves from then on: the
    // initial state's concentration comes from the phases' starting values, not from mu as the step's.
    mutable std::optional<core::ConservedMean> concentration_mean_;
    // The written avg_c of the closed box, judged at every statistics row against its start (core::KeptMean);
    // what it told goes into the summary.
    mutable core::KeptMean kept_mean_{"three_phase", "avg_c",
                                      "the step moves mu by the phases' rates times their concentrations' "
                                      "differences, which the concentration matches to first order in dt, and holds "
                                      "the concentration within [0, 1]"};
    // The written concentration, a mole fraction, checked at every output point; the summary names
    // where it left [0, 1] (core::ContentWatch).
    mutable core::ContentWatch contents_{"three_phase", {{"concentration", ""}}};
    // The order parameters and mu after the step, until every cell has been done; then swapped with
    // the fields. Reused from step to step.
    struct NextState {
        std::vector<double> eta_alpha, eta_beta, eta_gamma, mu;
    };
    // The arrays of a grid's size in the state, its work arrays and the next state.
    static constexpr std::size_t kFieldArrays = sizeof(ThreePhaseFields) / sizeof(core::Field3D);
    static constexpr std::size_t kWorkArrays = sizeof(ThreePhaseWork) / sizeof(core::Field3D);
    static constexpr std::size_t kNextArrays = sizeof(NextState) / sizeof(std::vector<double>);
    static_assert(sizeof(ThreePhaseFields) % sizeof(core::Field3D) == 0 && sizeof(ThreePhaseWork) % sizeof(core::Field3D) == 0 &&
                  sizeof(NextState) % sizeof(std::vector<double>) == 0);
    mutable NextState next_;
    // The estimate of the interfaces' limit, kept from one check to the next.
    mutable InterfaceStability stability_;
    // The interfaces' limit stated at load, from which a run spaces its first check.
    double load_interface_limit_ = std::numeric_limits<double>::infinity();
    // The interfaces' limit that the last check measured, and the step of that check.
    mutable double checked_limit_ = std::numeric_limits<double>::infinity();
    mutable std::uint64_t checked_step_ = 0;
    // Which worker stepped which rows last time.
    mutable core::LoopAffinity rows_affinity_;
};

// A new, unconfigured three-phase solver.
std::unique_ptr<AppPlugin> create_three_phase_solver();

}  // namespace tessalume::three_phase
