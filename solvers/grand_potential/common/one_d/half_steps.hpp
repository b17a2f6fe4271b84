// The halved line of the periodic 1-D solvers: a copy of the line takes every step of the run in two halves
// alongside it, and at each point the run writes (a profile, a statistics row, the summary) every written
// array of the run is judged against the copy's by the measure the profiles are held to.
//
// An explicit step is first order in dt: where the run misses the model by e, the copy misses it by e/2 and
// a step five times smaller by e/5, so that the smaller step's profile is the copy's less 0.6 times
// (run - copy), and the run lies 1.6 |run - copy| off it, point by point. The share told is the mean of that
// over the line, over the range of the smaller step's profile so found (over a thousandth of its largest
// magnitude where it has become nearly uniform). A lag of a few thousandths of a point, which a single
// step's miss never shows, is in it: it moves the chemical potentials' level by the lever rule while their
// range relaxes towards equilibrium far below it. The range counts where a phase dissolves: its remnant's
// range shrinks faster in the smaller step's run than in the copy's (1d_ternary with ten times the example's
// c_B_alpha, at the dt a refused huge step advises: eta's remnant of 2e-5 lies 2.92 % of its range off at
// t = 28.9; over the copy's range it reads 2.59 %). Where the run's profile is the copy's scaled, the step
// misses a rate, whose miss compounds and is not first order (fifth_of).
//
// Sampled every half time unit against a step five times smaller, at the dt a refused huge step advises,
// at 0.99 of the limit it states and at half the advice, over both examples' ladders (each coefficient a
// tenth and ten times the example's, the compositions a thousandth, the random starts), the line's share
// lies within 1 % of the measured one where the measured one nears 2 %: the ternary example at its advice
// 2.32 % of mu_A's range off near t = 80 (the line 2.31 %); a random start with noise 0.3 4.27 % at t = 100
// (4.26 %); ten times the ternary example's mobility 4.83 % of mu_B's range at t = 3, where its fronts run
// until t = 3.6 (4.83 %); a tenth of its k_B_alpha at 0.99 of the limit 2.12 % at t = 83 (2.098 %); 1d_binary
// with ten times the example's Va or eps, as beta's remnant dissolves, 1.98 % and 1.95 % at the advice
// (1.985 %, 1.955 %) and 2.20 % and 2.18 % at 0.99 of the limit (2.21 %, 2.18 %). The remnant of 2e-5 above,
// whose written digits are a twentieth of its range, reads 2.76 %. Judged only where the run writes, it speaks
// of the arrays a user reads: a 1d_binary random start lies 5.5 % of mu's range off a smaller step's one step
// in, and 0.6 % at t = 0.5.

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

#include "core/log.hpp"
#include "core/number_text.hpp"

namespace tessalume::gp_one_d {

// A run's difference from a step five times smaller's over its difference from steps of half its own (0.8
// and 0.5 of its first-order miss), and where the smaller step's profile lies: the copy's less kFifthBeyond
// times the run's difference from it. The share of an array's range beyond which the run is told, and the
// share its advice aims at; the share of an array's largest magnitude that stands for its range where it
// has become nearly uniform.
inline constexpr double kFifthOverHalves = 1.6;
inline constexpr double kFifthBeyond = 0.6;
inline constexpr double kLineFires = 0.02;
inline constexpr double kLineHolds = 0.015;
inline constexpr double kNearlyUniform = 1e-3;
// The profiles are written with six decimals: a share is taken of at least ten units of the last one, so that
// what is told moves the written digits (a chemical potential that relaxes to 0, as with ten times the ternary
// example's Va, writes -0.000000 at every point of both runs from t = 40 on, where its doubles lie 177 % of
// their own tiny range off the copy's). With ten times the example's D_A, mu_A's range falls to 6.5e-5 near
// t = 87, and its profiles lie 1.7e-6 (2.6 % of that range) off a step five times smaller's.
inline constexpr double kWrittenScale = 1e-5;

// Of one written array whose run and copy differ in range. Where the run's profile is the copy's scaled (about
// their means, by the ratio of the ranges), the step misses a rate (a remnant dissolving, a potential relaxing),
// and a rate's miss compounds: the range goes as exp(x dt / dt_run), x = 2 ln(run's range / copy's), so that the
// smaller step's range is the copy's times exp(-0.3 x), and the run lies (e^x - e^(x/5)) / (e^x - e^(x/2)) times
// its difference from the copy off it (kFifthOverHalves as x tends to 0). `widen` is what that range adds to the
// first-order one, the copy's less 0.6 (run's - copy's), never less than 0; it is added to the range of the
// profile extrapolated point by point, which also counts where a front's features move. With ten times
// 1d_binary's Va, beta's remnant dissolves at t = 28-34 with its error growing as dt^1.18 (over dt/25): a
// scaling leaves 4-7 % of the difference, and the run lies 1.53 times its difference from the copy off a fifth
// of the step, over a range 1.4 % above the first-order one.
// Where a range moves as a front sweeps the line (a tenth of 1d_ternary's c_A_initial, mu_B's range falling
// from 1.1 to 0.23 over t = 9.5-10.5), the range is first order in dt, and a scaling leaves more than the whole
// difference. `unscaled`: the root mean square of what a scaling leaves over the difference's. Up to
// kScalingExplains of it the miss is taken for a rate's, from twice that on for a first-order one, in
// proportion between.
inline constexpr double kScalingExplains = 0.25;
struct Fifth {
    double over_halves = kFifthOverHalves;
    double widen = 0.0;
};
inline Fifth fifth_of(double run_range, double copy_range, double unscaled) {
    const double rate = std::clamp(2.0 - unscaled / kScalingExplains, 0.0, 1.0);
    const double x = 2.0 * std::log(run_range / copy_range);
    const double over = std::expm1(x) - std::expm1(0.5 * x);
    if (!(rate > 0.0) || !(over != 0.0) || !std::isfinite(over)) return {};
    const double compounded = (std::expm1(x) - std::expm1(0.2 * x)) / over;
    return {kFifthOverHalves + rate * (compounded - kFifthOverHalves),
            rate * copy_range * std::fmax(std::expm1(-0.3 * x) + kFifthBeyond * std::expm1(0.5 * x), 0.0)};
}

// The halved line of a solver with configuration record P and N state arrays, judged on W written arrays.
template <class P, std::size_t N, std::size_t W>
class HalfSteps {
public:
    using State = std::array<std::vector<double>*, N>;
    using Fields = std::array<const std::vector<double>*, N>;

    // A new run of `p`: the line forgets what it told, and its halves take dt/2. `names` are the written
    // arrays' names, as the profiles head them.
    void reset(const P& p, const std::array<std::string_view, W>& names) {
        halved_ = p;
        halved_->time.dt = 0.5 * p.time.dt;
        names_ = names;
        worst_ = Off{};
        told_off_ = 0.0;
        told_.clear();
    }

    // The step that leaves step `done` (counted from 0) of `p`'s run, by take(p, state), and the copy's
    // two halves, by take(the halved record, the copy), the copy taken from the state at step 0.
    template <class Take>
    void step(const P& p, std::uint64_t done, State state, const Take& take) {
        if (halved_ && done == 0) {
            for (std::size_t f = 0; f < N; ++f) line_[f] = *state[f];
        }
        take(p, state);
        if (!halved_) return;
        State line;
        for (std::size_t f = 0; f < N; ++f) line[f] = &line_[f];
        take(*halved_, line);
        take(*halved_, line);
    }

    // At a point the run writes, step `step` of the run `p` (whose `last` it is): `written(fields, i, v)`
    // sets v to the W written values of point i. The first time the run's arrays lie beyond kLineFires off
    // a smaller step's, its warning goes to the terminal under `target`; at the last point, the run's
    // worst when worse than the one told.
    template <class Written>
    void judge(const P& p, std::uint64_t step, bool last, const Fields& fields, const Written& written,
               std::string_view target) {
        if (!halved_ || step == 0) return;
        Fields copy;
        for (std::size_t f = 0; f < N; ++f) copy[f] = &line_[f];
        const std::array<Share, W> shares = shares_off(fields, copy, written);
        const double time = static_cast<double>(step) * p.time.dt;
        for (std::size_t k = 0; k < W; ++k) {
            const double off = shares[k].off();
            if (off > worst_.off) worst_ = {off, shares[k].mean, k, time};
        }
        std::optional<std::string> text;
        if (told_.empty() && worst_.off > kLineFires) {
            text = words(worst_, p.time.dt, false);
            told_off_ = worst_.off;
        } else if (last && worst_.off > kLineFires && worst_.off > told_off_) {
            text = words(worst_, p.time.dt, true);
        }
        if (!text) return;
        told_.push_back(*text);
        core::log_message(LogLevel::Warn, target, step, *text);
    }

    // Every warning told since the run's start.
    const std::vector<std::string>& told() const { return told_; }

private:
    struct Off {
        double off = 0.0;   // the share off a smaller step's
        double mean = 0.0;  // mean |run - copy|
        std::size_t array = 0;
        double time = 0.0;
    };

    // Of one written array: mean |run - copy| over the line, the run's and the copy's ranges, the range and
    // largest magnitude of the smaller step's profile extrapolated point by point at first order, and the sums
    // that give what a scaling of the copy's profile leaves of the run's (of each less its first point's value,
    // which keeps them exact where an array varies little about a large level).
    struct Share {
        static constexpr double kNone = std::numeric_limits<double>::infinity();
        double mean = 0.0, big = 0.0, n = 0.0;
        double run_lo = kNone, run_hi = -kNone, copy_lo = kNone, copy_hi = -kNone, lo = kNone, hi = -kNone;
        double run0 = 0.0, copy0 = 0.0, sr = 0.0, sc = 0.0, srr = 0.0, scc = 0.0, src = 0.0, sdd = 0.0;
        double run_range() const { return run_hi - run_lo; }
        double copy_range() const { return copy_hi - copy_lo; }
        // Root mean square of run - s copy about its mean, s the ratio of the ranges, over that of run - copy.
        double unscaled() const {
            const double s = run_range() / copy_range();
            const double left = srr - 2.0 * s * src + s * s * scc - (sr - s * sc) * (sr - s * sc) / n;
            return std::sqrt(std::fmax(left, 0.0) / sdd);
        }
        // The run's difference from the smaller step's, as a share of the smaller step's range, or of
        // kNearlyUniform times the largest magnitude or kWrittenScale where either is more (0 where not finite).
        // Where the run's or the copy's range lies below that, a rate's miss is not told from a level's, and
        // the share is the first-order one.
        double off() const {
            const double floor = std::fmax(kNearlyUniform * big, kWrittenScale);
            const Fifth fifth = run_range() > floor && copy_range() > floor
                                    ? fifth_of(run_range(), copy_range(), unscaled())
                                    : Fifth{};
            const double share = fifth.over_halves * mean / std::fmax(hi - lo + fifth.widen, floor);
            return std::isfinite(share) ? share : 0.0;
        }
    };

    template <class Written>
    static std::array<Share, W> shares_off(const Fields& run, const Fields& copy, const Written& written) {
        std::array<Share, W> s{};
        std::array<double, W> a, b;
        const std::size_t n = run[0]->size();
        for (std::size_t i = 0; i < n; ++i) {
            written(run, i, a);
            written(copy, i, b);
            // std::min and std::max keep the accumulated value where the new one is not a number, as fmin and
            // fmax do, and cost less.
            for (std::size_t k = 0; k < W; ++k) {
                Share& x = s[k];
                if (i == 0) {
                    x.run0 = a[k];
                    x.copy0 = b[k];
                }
                const double d = a[k] - b[k];
                x.mean += std::fabs(d);
                x.run_lo = std::min(x.run_lo, a[k]);
                x.run_hi = std::max(x.run_hi, a[k]);
                x.copy_lo = std::min(x.copy_lo, b[k]);
                x.copy_hi = std::max(x.copy_hi, b[k]);
                const double fifth = b[k] - kFifthBeyond * d;
                x.lo = std::min(x.lo, fifth);
                x.hi = std::max(x.hi, fifth);
                x.big = std::max(x.big, std::fabs(fifth));
                const double r = a[k] - x.run0, c = b[k] - x.copy0;
                x.sr += r;
                x.sc += c;
                x.srr += r * r;
                x.scc += c * c;
                x.src += r * c;
                x.sdd += d * d;
            }
        }
        for (Share& x : s) {
            x.n = static_cast<double>(n);
            x.mean /= x.n;
        }
        return s;
    }

    std::string words(const Off& o, double dt, bool worst_of_run) const {
        using core::format_readable;
        return std::string(worst_of_run ? "Worst of the run: at t = " : "At t = ") + format_readable(o.time) +
               ", the profiles of a step of dt = " + format_readable(dt) +
               " and of a copy of the line stepped alongside by dt/2 differ in " + std::string(names_[o.array]) +
               " by " + format_readable(o.mean) + " (mean over the line): the profiles lie about " +
               format_readable(100.0 * o.off) + " % of its range off a step five times smaller's, beyond " +
               format_readable(100.0 * kLineFires) + " %; dt <= " +
               core::format_readable_down(dt * kLineHolds / o.off) + " brings it to " +
               format_readable(100.0 * kLineHolds) + " %";
    }

    std::optional<P> halved_;
    std::array<std::vector<double>, N> line_;
    std::array<std::string_view, W> names_{};
    Off worst_;
    double told_off_ = 0.0;
    std::vector<std::string> told_;
};

}  // namespace tessalume::gp_one_d
