// The statistics rows of the composition while it evolves from its start's noise wave by wave.
//
// The composition starts as c0 plus noise on every cell. At first each wave of that noise evolves on
// its own, at a rate s of its wave number: the short waves decay (the shortest at a rate
// M*k^2*(kappa_c*k^2 + f'')), and where f''(c0) < 0 the long ones grow (the spinodal). The explicit step
// follows a wave as (1 + s*dt)^n where the model has exp(s*t): by a time t it has the wave's share of a
// column that sums the waves' energy (the gradient energy, the variance) off by about s^2*t*dt of it,
// which is t*dt/4 times that share's second derivative in time. Summed over the waves, a column E is off
// by about t*dt*E''/4 for as long as the waves evolve on their own, which holds while E bends upwards.
// A row written n steps into the run, where the start's noise still decays, misses by a share of about
// 1/(2n) of the gradient energy there, whatever the coefficients, and only a row written at more steps
// from the start shrinks it; a row written while the spinodal's waves grow misses by about g*dt per unit
// of g*t they have grown (g their rate), which a small noise, with long to grow, makes large. Where the
// columns' largest values come later, once the composition has separated, such rows count for little.
//
// A column taken from the state a step started from (the grains' energy, from the f_g the step derives)
// shows at each row the state a step before it, and a step five times smaller a fifth of a step before:
// where it falls fast, as the start's grain boundaries narrower than a cell collapse, that lag misses by
// 4/5 of the column's change over a step, and the step's first-order error in the fall, t*dt*E''/4 at
// the state it shows, takes part of it back.
//
// LinearStartRows keeps one column's rows from the start while it bends upwards, each with the column's
// values a step before and after it, and the column's largest value over the run; it gives the row whose
// estimated miss against a step five times smaller is the largest share of that value, with the dt
// that brings it within 1 %.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace tessalume::grain_ch {

class LinearStartRows {
public:
    // `step_behind`: the column is taken from the state the step started from.
    explicit LinearStartRows(bool step_behind = false) : step_behind_(step_behind) {}

    // A row of the column at `step` (step 0 the start), in the order the run writes them.
    void row(std::uint64_t step, double time, double value);
    // Whether the column still bends upwards from the start, so that its values next to a row are wanted.
    bool watching() const { return watching_; }
    // The column's value at `step`, a step before a row or a step after the last one.
    void beside(std::uint64_t step, double value);

    struct Miss {
        std::uint64_t step = 0;
        double time = 0.0;
        double amount = 0.0;   // the estimated miss against a step five times smaller
        double share = 0.0;    // that miss, of the column's largest |value|
        double holding = 0.0;  // the dt whose rows at the same times miss 0.8 % at most
    };
    // The row that misses most, where one misses by more than 1 % of the column and by more than `shown`,
    // the least difference its written values show (none where no row from the start has its values
    // beside it).
    std::optional<Miss> worst(double dt, double shown = 0.0) const;

private:
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::uint64_t step;
        double time, value;
        double before = kNone, after = kNone;  // the column a step before and a step after the row
    };
    // t/4 times the column's second derivative at the row, times dt^2 (the row's miss is 4/5 of it over dt
    // against a step five times smaller); for a column a step behind, with the lag's dt times its change.
    double lift(const Row& r) const;
    // The row last written while watching, and of the rows before it the one that misses most.
    std::optional<Row> last_, worst_;
    void settle();
    bool step_behind_ = false;
    bool watching_ = false;
    double largest_ = 0.0;  // the largest |value| of the rows after the start
    std::uint64_t before_step_ = 0;
    double before_ = kNone;  // the last value given beside a row
};

}  // namespace tessalume::grain_ch
