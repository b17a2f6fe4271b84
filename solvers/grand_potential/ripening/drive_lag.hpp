// The statistics rows of interface_avg_driving against a smaller step's.
//
// The column is the interface band's mean of omega_m - omega_p as the work arrays hold them: at the
// chemical potentials the last step started from, a step behind the band it is taken over. A step five
// times smaller is a fifth of a step behind, so a row lies off that step's, at the same instant, by
// about 4/5 of the change of the band's drive over the run's own step: of the column less the same mean
// at the state's own potentials. The band's cells come and go as the fronts cross them, and its mean
// moves with them from step to step; as the column is read (within 1 % of its largest value of the range
// the smaller step's column takes over the ten steps each side of the row), that movement takes up the
// lag where the column passes through the row's value, and leaves it where the row stands at an
// extreme of its neighbourhood, as where the last cells of dissolving particles change their potential
// fast while the band's mean holds.
//
// DriveLag takes the column at each row and at the steps within kNeighbourhood of one, and the drive at
// the state's own potentials at each row. A row's smaller-step column over its neighbourhood is taken
// as the run's own less the row's lag; at the run's end it gives the row that lies farthest outside it,
// where that is more than kAllowed of the column's largest |value|, with the dt that brings it within
// kAimed (the lag and the column's movement from step to step are both first order in dt).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tessalume::gp_ripening {

class DriveLag {
public:
    // The steps each side of a row over which the smaller step's column is taken.
    static constexpr std::uint64_t kNeighbourhood = 10;
    // The share of the column's largest |value| a row may lie off, and the share the named dt aims at.
    static constexpr double kAllowed = 0.01, kAimed = 0.008;

    // Whether the run wants the column at `step`, of a run of `last` steps with a row every `interval`
    // steps and at the last: a step within kNeighbourhood of a row that is not a row itself.
    static bool wants(std::uint64_t step, std::uint64_t interval, std::uint64_t last);

    // A row at `step` (step 0 the start, where the watch starts afresh and the column, 0, is judged in
    // no row but counts next to the rows that follow): the column and the band's mean drive at the
    // state's own potentials.
    void row(std::uint64_t step, double time, double column, double at_state);
    // The column at a step next to a row, in step order with the rows.
    void beside(std::uint64_t step, double column);

    struct Miss {
        std::uint64_t step = 0;
        double time = 0.0;
        double share = 0.0;    // how far the row lies outside its neighbourhood, of the column's largest |value|
        double holding = 0.0;  // the dt whose rows lie kAimed of it off at most
    };
    // The row that lies farthest off, where it lies more than kAllowed off, for a run at `dt`.
    std::optional<Miss> worst(double dt) const;

private:
    struct Row {
        std::uint64_t step = 0;
        double time = 0.0, column = 0.0, lag = 0.0;
        double low = 0.0, high = 0.0;  // the column's least and largest value over the row's neighbourhood
        double miss() const;
    };
    void see(std::uint64_t step, double column);

    double largest_ = 0.0;
    std::deque<std::pair<std::uint64_t, double>> recent_;  // the column over the last kNeighbourhood steps
    std::vector<Row> open_;                                  // rows whose neighbourhood is still to come
    std::optional<Row> worst_;
};

}  // namespace tessalume::gp_ripening
