#include "solvers/grand_potential/grain_ch/start_waves.hpp"

#include <cmath>

namespace tessalume::grain_ch {

namespace {

// A step five times smaller misses by a fifth as much: against it the step's miss shows 4/5 of itself.
constexpr double kAgainstFifth = 0.8;
// The share of the column a row may miss by, and the share the advised dt aims at (the estimate runs up
// to a seventh under the miss where the spinodal's waves near their wells).
constexpr double kAllowed = 0.01;
constexpr double kAimed = 0.008;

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

std::optional<LinearStartRows::Miss> LinearStartRows::worst(double dt, double shown) const {
    std::optional<Miss> out;
    if (!(largest_ > 0.0) || !(dt > 0.0)) return out;
    for (const Row& r : rows_) {
        // The column's second derivative from its values a step either side, and at least E'^2/E: a wave
        // on its own has E'' = E'^2/E, and as the spinodal's waves near their wells the second derivative
        // falls while the time they lag by, t*dt*g/2 at the rate g = E'/(2E), still moves the column by
        // E' times it. The run's last row has only the step before it.
        const bool both = !std::isnan(r.after);
        const double slope = both ? (r.after - r.before) / (2.0 * dt) : (r.value - r.before) / dt;
        const double bend = ((r.before - 2.0 * r.value) + r.after) / (dt * dt);
        const double curvature = std::fmax(both ? bend : 0.0, r.value > 0.0 ? slope * slope / r.value : 0.0);
        const double miss = kAgainstFifth * (r.time * dt / 4.0 * curvature);
        const double share = miss / largest_;
        if (share > kAllowed && miss > shown && (!out || share > out->share)) {
            out = Miss{r.step, r.time, share, dt * kAimed / share};
        }
    }
    return out;
}

}  // namespace tessalume::grain_ch
