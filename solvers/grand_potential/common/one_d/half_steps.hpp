// The half-step watch of the periodic 1-D solvers (core::HalfStepWatch) on their one-row grids.
//
// The run takes a probed step from one state twice over: once whole, as the run goes on with it, and once
// as two steps of dt/2 on a copy of the state arrays, and hands the watch the largest difference of eta
// over the points. Where the chemical potentials relax by diffusion the misses of a step relax too; where
// an interface runs at a pace of its own (a phase favoured far beyond the line's start, a partition far
// from even, a grid too coarse for the interface, where a front hops from point to point) they add up step
// after step into a lag, and the profiles it crosses lie off a smaller step's answer. mu is not watched:
// its scale is the solver's coefficients' (eps*Va^2, k*Va), while eta's is one, and the lag of a front
// shows in eta.
//
// Two watches share the probes. The run's watch sums windows of kWindow time units from the second on, with
// probes every hundredth step (core::probe_every), or at least two a window where dt is large (on a grid ten times coarser
// than the ternary example's the advised dt is 0.35, and a window holds 14 steps).
// The start's watch sums windows of kStartWindow over the rest of the first window, probed four times in
// each, for fronts that set off fast and have stopped before the second window (a mobility ten times the
// ternary example's: its fronts run until t = 3.6 and leave mu_B 74 % of its range off a smaller step's at
// t = 3). Its first time unit holds the ringing of the painted start's jump at the periodic wrap, which
// both watches leave out: at the advised dt it alone makes the first window's sum 1-10.
//
// Calibrated on both examples and their variants (each coefficient a tenth and ten times the example's, the
// compositions a thousandth) at the dt a refused huge step advises and at 0.99 of the limit it states, against a
// step five times smaller: where every profile lies within 2 % of its range off (a range of at least a hundredth
// of the start's, so that a phase gone to its tails is not measured by them), the run's windows sum to 6.4e-4 at
// most (1d_ternary with a tenth of the example's interface_width or ten times its interface_energy), the examples
// to 1.2e-5 and 1.2e-4. Where a front runs at a pace of its own (1d_binary with Va or eps ten times the
// example's, Lx ten times it; 1d_ternary with c_A_initial, c_B_initial or c_A_beta a
// tenth or a thousandth of it, c_B_alpha or Lx ten times it), the profiles lie 5-47 % off and the run's worst
// window sums to 1.2e-3 or more: kFires lies a factor 1.3 above the one side and 1.46 below the other. The
// start's windows of the holding runs sum to 1.1e-3 at most (1d_binary with a tenth of the example's mobility;
// every 1d_binary start sums 7-11e-4, its relaxation; the ternary example's 8.7e-5); the ternary's with a
// mobility ten times the example's sums to 5.7e-3, 1d_binary with Lx ten times it (5 % off at t = 2, which the
// run's watch tells too, at 1.7e-2) to 3.5e-3: kStartFires lies a factor 2.3 above the one side, 2.3 and 1.4
// below the other. The sums shrink about as dt does once they near their thresholds: 1d_binary with Va or eps
// ten times the example's sums to 1.0-1.1e-3 at a tenth of the advised dt, 2.6 % off, and to 4.6-5.9e-4 at a
// twentieth, 1.3 % off. The advice names the dt whose sum is kHolds (kStartHolds), lower still, for the ternary
// fronts' lag runs on over many windows: at that dt the runs above lie within 0.35 % (1d_binary) and 1.6 %
// (1d_ternary) of a step five times smaller, the start's fast fronts within 1.1 %.
// A probe counts nothing once no point of the line comes within kGone of a phase's eta: the phase has shrunk
// to a bump thinner than its interface, which dissolves at the centre, where a step and its halves differ
// most, while no front runs. 1d_binary with c_initial a tenth or a thousandth of the example's loses beta so
// at t = 105-125; every profile lies within 0.6 % of a step five times smaller, sampled every quarter time
// unit through the vanishing, and its worst windows sum to 3.6e-4 at most where the bump's probes would give
// them 3.3-3.8e-3. Va ten times the example's still sums to 7.4e-3 before its beta goes (6.3e-3 over t = 5 to 10).
// Not told by these two: 1d_ternary with ten times the example's kappa lies 3.2 % off at t = 12 (mu_B) and sums
// to 3.2e-4, below the holding runs' windows; the lag of its wide interfaces is small in eta.
//
// A third watch, the halved line, follows a copy of the line that takes every step in two halves, and judges
// every array of the run against it after every step from t = kWindow on, by the measure the profiles
// are held to: a lag of a few thousandths of a point that no probe's single step shows moves the chemical
// potentials' level by the lever rule, and where their profiles level out towards equilibrium that level
// is what differs. Sampled every half time unit against a step five times smaller, at the dt a refused huge
// step advises: the ternary example lies 2.32 % of mu_A's range off near t = 80, the halved line says 2.32 %;
// with ten times its D_A 2.63 % (2.57 %), ten times its k_B_beta 2.35 % (2.33 %); a random start with noise
// 0.3 4.27 % at t = 100 (4.25 %), 2.14 % at half that dt (2.14 %) and 4.2 % by t = 180 there, for its level
// stays while its range shrinks: no step limit fixed at the load holds every length of run. The ternary
// example's composition at dt = 0.0048, 1.95 % off, is quiet. It costs the run two half steps a
// step: the ternary example takes 0.59 s where it took 0.25 (one worker, the least of seven runs).

#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/half_step_watch.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_one_d {

inline constexpr double kWindow = 5.0;
inline constexpr double kFires = 8.5e-4;
inline constexpr double kHolds = 8e-5;
inline constexpr double kStartWindow = 1.0;
inline constexpr double kStartFires = 2.5e-3;
inline constexpr double kStartHolds = 1e-4;
// How near eta must come somewhere on the line to each phase's value for a probe to count.
inline constexpr double kGone = 0.1;
// The halved line: a run's difference from a step five times smaller's over its difference from steps of
// half its own (0.8 and 0.5 of its first-order miss); the share of an array's range beyond which the run is
// told, and the share its advice aims at; the share of an array's largest magnitude that stands for its
// range where it has become nearly uniform.
inline constexpr double kFifthOverHalves = 1.6;
inline constexpr double kLineFires = 0.02;
inline constexpr double kLineHolds = 0.015;
inline constexpr double kNearlyUniform = 1e-3;
// The profiles are written with six decimals: a share is taken of at least ten units of the last one, so that
// what is told moves the written digits (a chemical potential that relaxes to 0, as with ten times the ternary
// example's Va, writes -0.000000 at every point of both runs from t = 40 on, where its doubles lie 177 % of
// their own tiny range off the copy's). With ten times the example's D_A, mu_A's range falls to 6.5e-5 near
// t = 87, and its profiles lie 1.7e-6 (2.6 % of that range) off a step five times smaller's.
inline constexpr double kWrittenScale = 1e-5;

// The scale of the 1-D solvers' run's watch of eta (field 0) at a step of dt.
core::HalfStepScale half_step_scale(double dt);
// The scale of their start's watch, which judges t = kStartWindow to kWindow.
core::HalfStepScale start_scale(double dt);

// The watch of a solver with configuration record P and N state arrays, eta the first, and the copy a
// probe steps in halves.
template <class P, std::size_t N>
class HalfSteps {
public:
    using State = std::array<std::vector<double>*, N>;

    // A new run of `p`: the watches forget what they told, and the halves take dt/2.
    // `names` are the state arrays' names, as the profiles head them.
    void reset(const P& p, const std::array<std::string_view, N>& names) {
        watch_ = core::HalfStepWatch(half_step_scale(p.time.dt));
        start_ = core::HalfStepWatch(start_scale(p.time.dt));
        halved_ = p;
        halved_->time.dt = 0.5 * p.time.dt;
        line_ = HalvedLine(names);
    }

    // The step that leaves step `done` (counted from 0) of `p`'s run, by take(p, state); on a probed
    // step also twice by take(the halved record, a copy of the state). The warnings go to the terminal
    // under `target`, the run's worst at its last step.
    template <class Take>
    void step(const P& p, std::uint64_t done, State state, const Take& take, std::string_view target) {
        if (!halved_) {
            take(p, state);
            return;
        }
        const std::size_t n = state[0]->size();
        const double dt = p.time.dt;
        const double time = static_cast<double>(done) * dt;
        if (done == 0) line_.start(state);
        line_.step(*halved_, take);
        const bool run = watch_.probes(done);
        // Outside the start's windows its probes only pass their time, which closes the last of them.
        const bool start = start_.probes(done);
        const bool start_judges = start && start_.judges(time);
        if (run || start_judges) {
            const core::HalfStepGap gap = probe(p, done, state, take);
            if (start_judges) tell(start_.add(gap, dt, n, 1), done + 1, target);
            if (run) tell(watch_.add(gap, dt, n, 1), done + 1, target);
        } else {
            take(p, state);
        }
        if (start && !start_judges) tell(start_.add(core::HalfStepGap{.time = time}, dt, n, 1), done + 1, target);
        const bool last = done + 1 == p.time.num_steps;
        const double after = static_cast<double>(done + 1) * dt;
        if (after >= kWindow) tell(line_.judge(state, after, dt, last), done + 1, target);
        if (last) {
            const double end = static_cast<double>(done + 1) * dt;
            tell(start_.finish(end, dt, n, 1), done + 1, target);
            tell(watch_.finish(end, dt, n, 1), done + 1, target);
        }
    }

    // Every warning told since the run's start: the start's watch's, then the run's.
    std::vector<std::string> told() const {
        std::vector<std::string> all = start_.told();
        all.insert(all.end(), watch_.told().begin(), watch_.told().end());
        all.insert(all.end(), line_.told().begin(), line_.told().end());
        return all;
    }

private:
    // A copy of the line that takes every step of the run in two halves alongside it. An explicit step
    // is first order in dt, so the run's profiles differ from a step five times smaller's by about
    // kFifthOverHalves times their difference from the copy's, array by array, at the same time: the
    // measure the watch states, the mean |run - copy| over the line as a share of the copy's range (of
    // a thousandth of its largest magnitude where it has become nearly uniform). A lag that a probe's
    // single step cannot show is in it: a front a few thousandths of a point behind moves the chemical
    // potentials' level by the lever rule, while their range relaxes towards equilibrium far below it.
    class HalvedLine {
    public:
        HalvedLine() = default;
        explicit HalvedLine(const std::array<std::string_view, N>& names) : names_(names) {}

        void start(State state) {
            for (std::size_t f = 0; f < N; ++f) line_[f] = *state[f];
        }

        template <class Take>
        void step(const P& halved, const Take& take) {
            State line;
            for (std::size_t f = 0; f < N; ++f) line[f] = &line_[f];
            take(halved, line);
            take(halved, line);
        }

        // The run's state at time `time` against the copy's: the first time the run's profiles lie
        // beyond kLineFires off a smaller step's, its warning; at the run's `last` step, the run's worst
        // when worse than the one told. Judged from t = kWindow on, as the run's watch: before, the
        // painted start's jump at the periodic wrap rings, and a start painted rough from point to point
        // (a random one) differs from its halves' by far more than any snapshot keeps; the start's watch
        // tells fronts that run early.
        std::optional<std::string> judge(State state, double time, double dt, bool last) {
            for (std::size_t f = 0; f < N; ++f) {
                const double off = kFifthOverHalves * share_off(*state[f], line_[f]);
                if (off > worst_.off) worst_ = {off, f, time};
            }
            std::optional<std::string> text;
            if (told_.empty() && worst_.off > kLineFires) {
                text = words(worst_, dt, false);
                told_off_ = worst_.off;
            } else if (last && worst_.off > kLineFires && worst_.off > told_off_) {
                text = words(worst_, dt, true);
            }
            if (text) told_.push_back(*text);
            return text;
        }

        const std::vector<std::string>& told() const { return told_; }

    private:
        struct Off {
            double off = 0.0;
            std::size_t field = 0;
            double time = 0.0;
        };

        // mean |run - copy| over the line, as a share of the copy's range, or of kNearlyUniform times its
        // largest magnitude or kWrittenScale where either is more (0 where not finite).
        static double share_off(const std::vector<double>& run, const std::vector<double>& copy) {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo, big = 0.0, sum = 0.0;
            for (std::size_t i = 0; i < copy.size(); ++i) {
                lo = std::fmin(lo, copy[i]);
                hi = std::fmax(hi, copy[i]);
                big = std::fmax(big, std::fabs(copy[i]));
                sum += std::fabs(run[i] - copy[i]);
            }
            const double scale = std::fmax(std::fmax(hi - lo, kNearlyUniform * big), kWrittenScale);
            const double share = sum / static_cast<double>(copy.size()) / scale;
            return std::isfinite(share) ? share : 0.0;
        }

        std::string words(const Off& o, double dt, bool worst_of_run) const {
            using core::format_readable;
            return std::string(worst_of_run ? "Worst of the run: at t = " : "At t = ") + format_readable(o.time) +
                   ", the profiles of a step of dt = " + format_readable(dt) +
                   " and of a copy of the line stepped alongside by dt/2 differ in " + std::string(names_[o.field]) +
                   " by " + format_readable(100.0 * o.off / kFifthOverHalves) +
                   " % of its range (mean over the line): the profiles lie about " + format_readable(100.0 * o.off) +
                   " % off a step five times smaller's, beyond " + format_readable(100.0 * kLineFires) +
                   " %; dt <= " + core::format_readable_down(dt * kLineHolds / o.off) + " brings it to " +
                   format_readable(100.0 * kLineHolds) + " %";
        }

        std::array<std::string_view, N> names_{};
        std::array<std::vector<double>, N> line_;
        Off worst_;
        double told_off_ = 0.0;
        std::vector<std::string> told_;
    };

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
        if (phase_gone(*state[0])) gap.gap = 0.0;
        return gap;
    }

    // Whether no point of the line comes within kGone of one phase's eta (1 for alpha, 0 for beta): that
    // phase has shrunk to a bump thinner than its interface, which dissolves; no front runs, and the
    // lag of the bump's end ends with it.
    static bool phase_gone(const std::vector<double>& eta) {
        const auto [lo, hi] = std::minmax_element(eta.begin(), eta.end());
        return lo != eta.end() && (*lo > kGone || *hi < 1.0 - kGone);
    }

    static void tell(const std::optional<std::string>& text, std::uint64_t step, std::string_view target) {
        if (text) core::log_message(LogLevel::Warn, target, step, *text);
    }

    core::HalfStepWatch watch_{half_step_scale(1.0)};
    core::HalfStepWatch start_{start_scale(1.0)};
    std::optional<P> halved_;
    std::array<std::vector<double>, N> copy_;
    HalvedLine line_;
};

}  // namespace tessalume::gp_one_d
