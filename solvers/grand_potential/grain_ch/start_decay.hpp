// The first statistics rows after a start of random noise.
//
// The composition starts as c0 plus noise on every cell, and the noise's short waves decay within the
// first steps, the shortest fastest (at a rate M*k^2*(kappa_c*k^2 + f'') for a wave number k). The
// explicit step follows a wave decaying at rate r as (1 - r*dt)^n where the model has exp(-r*t): by a
// time t it has the wave's energy off by about r^2*t*dt of it. Summed over the waves still present at
// t, which decay there like a power t^-p of the time, a column that sums their energy (the gradient
// energy, the variance) is off by about dt*p*(p + 1)/(4*t) of its value: a row written a few dozen steps
// into the run holds that share (1/(2n) for the gradient energy, p about 1, n steps in), whatever the
// coefficients, and only a row written at more steps from the start shrinks it. Where the composition
// then separates, its interfaces soon hold far more of the column than the start's noise did and the
// early rows count for little; where it does not, the early rows hold the column's largest values and
// their miss is the column's.
//
// StartDecayRows keeps one column's rows from the start while each lies below the one before (the
// noise decaying), with the largest value of the column over the run, and gives the row whose estimated
// miss against a step five times smaller is the largest share of that value, with the dt that brings it
// within 1 %.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tessalume::grain_ch {

class StartDecayRows {
public:
    // A row of the column at `step` (step 0 the start), in the order the run writes them.
    void row(std::uint64_t step, double time, double value);

    struct Miss {
        std::uint64_t step = 0;
        double time = 0.0;
        double share = 0.0;     // the estimated miss against a step five times smaller, of the column's largest |value|
        double holding = 0.0;   // the dt whose rows at the same times miss 0.9 % at most
    };
    // The row that misses most, where one misses by more than 1 % (none where the column has no rows
    // from a falling start).
    std::optional<Miss> worst(double dt) const;

private:
    struct Row {
        std::uint64_t step;
        double time, value;
    };
    std::vector<Row> falling_;  // the start's row, then each row below the one before, until one is not
    bool closed_ = false;
    double largest_ = 0.0;  // the largest |value| of the rows after the start
};

}  // namespace tessalume::grain_ch
