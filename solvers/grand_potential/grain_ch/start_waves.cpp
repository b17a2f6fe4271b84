#include "solvers/grand_potential/grain_ch/start_waves.hpp"

#include <cmath>

namespace tessalume::grain_ch {

namespace {

// A step five times smaller misses by a fifth as much: against it the step's miss shows 4/5 of itself.
constexpr double kAgainstFifth = 0.8;
// The share of the column a row may miss by, and the share the advised dt aims at.
constexpr double kAllowed = 0.01;
constexpr double kAimed = 0.009;

}  // namespace

void LinearStartRows::row(std::uint64_t step, double time, double value) {
    if (step == 0) {
        rows_.clear();
        watching_ = true;
        largest_ = 0.0;
        before_ = kNone;
        return;
    }
    largest_ = std::fmax(largest_, std::abs(value));
    if (!watching_) return;
    rows_.push_back(Row{step, time, value, before_step_ + 1 == step ? before_ : kNone});
}

void LinearStartRows::beside(std::uint64_t step, double value) {
    if (!watching_) return;
    before_step_ = step;
    before_ = value;
    if (rows_.empty() || step != rows_.back().step + 1) return;
    Row& last = rows_.back();
    last.after = value;
    // Where the column stops bending upwards the waves no longer evolve on their own.
    if (!((last.before - 2.0 * last.value) + last.after > 0.0)) watching_ = false;
}

std::optional<LinearStartRows::Miss> LinearStartRows::worst(double dt) const {
    std::optional<Miss> out;
    if (!(largest_ > 0.0) || !(dt > 0.0)) return out;
    for (const Row& r : rows_) {
        // t*dt/4 times the column's second derivative, from its values a step either side.
        const double bend = (r.before - 2.0 * r.value) + r.after;
        const double share = kAgainstFifth * (r.time / 4.0 * bend / dt) / largest_;
        if (share > kAllowed && (!out || share > out->share)) out = Miss{r.step, r.time, share, dt * kAimed / share};
    }
    return out;
}

}  // namespace tessalume::grain_ch
