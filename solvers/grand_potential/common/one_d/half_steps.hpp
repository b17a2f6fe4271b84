// The half-step watch of the periodic 1-D solvers (core::HalfStepWatch) on their one-row grids.
//
// Every probe_every steps the run takes its step from one state twice over: once whole, as the run goes
// on with it, and once as two steps of dt/2 on a copy of the state arrays, and hands the watch the
// largest difference of eta over the points. Where the chemical potentials relax by diffusion the
// misses of a step relax too; where an interface runs at a pace of its own (a phase favoured far beyond
// the line's start, a partition far from even) they add up step after step into a lag, and the
// profiles it crosses lie off a smaller step's answer. mu is not watched: its scale is the solver's
// coefficients' (eps*Va^2, k*Va), while eta's is one, and the lag of a front shows in eta.
//
// Calibrated on both examples and their variants (each coefficient a tenth and ten times the example's, the
// compositions a thousandth) at the dt a refused huge step advises, against a step five times smaller: where every
// profile lies within 2 % of its range off (a range of at least a hundredth of the start's, so that a phase gone to
// its tails is not measured by them), the worst window sums to 5.8e-4 at most (1d_ternary with a tenth of the
// example's interface_width), the examples to 5.8e-5 and 1.2e-4. Where a front runs at a pace of its own (1d_binary
// with Va or eps ten times the example's, or c_initial a tenth of it; 1d_ternary with c_A_initial, c_B_initial or
// c_A_beta a tenth or a thousandth of it), the profiles lie 9-41 % off and the worst window sums to 1.2e-3 or more.
// kFires lies between, a factor 1.46 from either. The sum shrinks about as dt does once it nears kFires: 1d_binary
// with Va or eps ten times the example's sums to 1.0-1.1e-3 at a tenth of the advised dt, 2.6 % off, and to
// 4.6-5.9e-4 at a twentieth, 1.3 % off. The advice names the dt whose sum is kHolds, lower still, for the ternary
// fronts' lag runs on over many windows: at that dt the runs above lie within 0.35 % (1d_binary) and 1.6 %
// (1d_ternary) of a step five times smaller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/half_step_watch.hpp"
#include "core/log.hpp"

namespace tessalume::gp_one_d {

inline constexpr std::uint64_t kProbeEvery = 100;
inline constexpr double kWindow = 5.0;
inline constexpr double kFires = 8.5e-4;
inline constexpr double kHolds = 8e-5;

// The scale of the 1-D solvers' watch of eta (field 0).
core::HalfStepScale half_step_scale();

// The watch of a solver with configuration record P and N state arrays, eta the first, and the copy a
// probe steps in halves.
template <class P, std::size_t N>
class HalfSteps {
public:
    using State = std::array<std::vector<double>*, N>;

    // A new run of `p`: the watch forgets what it told, and the halves take dt/2.
    void reset(const P& p) {
        watch_ = core::HalfStepWatch(half_step_scale());
        halved_ = p;
        halved_->time.dt = 0.5 * p.time.dt;
    }

    // The step that leaves step `done` (counted from 0) of `p`'s run, by take(p, state); on a probed
    // step also twice by take(the halved record, a copy of the state). The warnings go to the terminal
    // under `target`, the run's worst at its last step.
    template <class Take>
    void step(const P& p, std::uint64_t done, State state, const Take& take, std::string_view target) {
        const std::size_t n = state[0]->size();
        if (halved_ && watch_.probes(done)) {
            tell(watch_.add(probe(p, done, state, take), p.time.dt, n, 1), done + 1, target);
        } else {
            take(p, state);
        }
        if (halved_ && done + 1 == p.time.num_steps) tell(watch_.finish(p.time.dt, n, 1), done + 1, target);
    }

    // Every warning told since the run's start.
    const std::vector<std::string>& told() const { return watch_.told(); }

private:
    // The whole step of the state and the two halves of its copy: where their eta differ most.
    template <class Take>
    core::HalfStepGap probe(const P& p, std::uint64_t done, State state, const Take& take) {
        State copy;
        for (std::size_t f = 0; f < N; ++f) {
            copy_[f] = *state[f];
            copy[f] = &copy_[f];
        }
        take(p, state);
        take(*halved_, copy);
        take(*halved_, copy);
        core::HalfStepGap gap;
        gap.time = static_cast<double>(done) * p.time.dt;
        core::HalfStepWatch::widen(gap, *state[0], copy_[0], 0);
        return gap;
    }

    static void tell(const std::optional<std::string>& text, std::uint64_t step, std::string_view target) {
        if (text) core::log_message(LogLevel::Warn, target, step, *text);
    }

    core::HalfStepWatch watch_{half_step_scale()};
    std::optional<P> halved_;
    std::array<std::vector<double>, N> copy_;
};

}  // namespace tessalume::gp_one_d
