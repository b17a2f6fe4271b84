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
// t = 28.9; over the copy's range it reads 2.59 %, over the smaller step's 2.99 %).
//
// Sampled every half time unit against a step five times smaller, at the dt a refused huge step advises,
// at 0.99 of the limit it states and at half the advice, over both examples' ladders (each coefficient a
// tenth and ten times the example's, the compositions a thousandth, the random starts), the line's share
// lies within 1 % of the measured one where the measured one nears 2 %: the ternary example at its advice
// 2.32 % of mu_A's range off near t = 80 (the line 2.32 %); a random start with noise 0.3 4.27 % at t = 100
// (4.27 %); ten times the ternary example's mobility 4.83 % of mu_B's range at t = 3, where its fronts run
// until t = 3.6 (4.83 %). A remnant dissolving away misses a little more than in proportion to dt, and the
// line reads it high: 1d_binary with ten times the example's Va or eps, 1.95-1.98 % off, is told at
// 2.07-2.10 %. Judged only where the run writes, it speaks of the arrays a user reads: a 1d_binary random
// start lies 5.5 % of mu's range off a smaller step's one step in, and 0.6 % at t = 0.5.

#pragma once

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

    // Of one written array: mean |run - copy| over the line, and the range and largest magnitude of the
    // smaller step's profile found from them.
    struct Share {
        double mean = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo, big = 0.0;
        // kFifthOverHalves times the mean, as a share of the range, or of kNearlyUniform times the largest
        // magnitude or kWrittenScale where either is more (0 where not finite).
        double off() const {
            const double scale = std::fmax(std::fmax(hi - lo, kNearlyUniform * big), kWrittenScale);
            const double share = kFifthOverHalves * mean / scale;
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
            for (std::size_t k = 0; k < W; ++k) {
                const double d = a[k] - b[k];
                const double fifth = b[k] - kFifthBeyond * d;
                s[k].mean += std::fabs(d);
                s[k].lo = std::fmin(s[k].lo, fifth);
                s[k].hi = std::fmax(s[k].hi, fifth);
                s[k].big = std::fmax(s[k].big, std::fabs(fifth));
            }
        }
        for (Share& x : s) x.mean /= static_cast<double>(n);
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
