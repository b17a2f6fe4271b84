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
// Where the collapse slows, the step's error in the fall takes back about 1.2 times what t*dt*E''/4
// says: the cells' rate falls as they near a well, which the second derivative at the row does not see.
// Measured against a step five times smaller with eps 15 to 500 and kappa_g a thousandth of the
// example's, the estimate lies within 0.8-1.25 times the miss wherever it exceeds 1 %.
constexpr double kCollapseFallWeight = 1.2;

}  // namespace

// t/4 times the column's second derivative at the row, times dt^2: from its values a step either side,
// and at least E'^2/E. A wave on its own has E'' = E'^2/E, and as the spinodal's waves near their wells
// the second derivative falls while the time they lag by, t*dt*g/2 at the rate g = E'/(2E), still moves
// the column by E' times it. A row with no value after it (the run's last) has only the step before it.
double LinearStartRows::lift(const Row& r) const {
    const bool both = !std::isnan(r.after);
    if (step_behind_) {
        // The row shows the state at t - dt; the change over the step next to it stands for dt*E'.
        const double dt = r.time / static_cast<double>(r.step);
        const double change = both ? r.value - r.after : r.before - r.value;
        const double bend = both && !std::isnan(r.before) ? (r.before - 2.0 * r.value) + r.after : 0.0;
        return std::abs(dt * change - kCollapseFallWeight * (r.time - dt) / 4.0 * bend);
    }
    const double slope = both ? (r.after - r.before) / 2.0 : r.value - r.before;
    const double bend = (r.before - 2.0 * r.value) + r.after;
    const double curvature = std::fmax(both ? bend : 0.0, r.value > 0.0 ? slope * slope / r.value : 0.0);
    return r.time / 4.0 * curvature;
}

void LinearStartRows::row(std::uint64_t step, double time, double value) {
    if (step == 0) {
        last_.reset();
        worst_.reset();
        watching_ = true;
        largest_ = 0.0;
        before_ = kNone;
        return;
    }
    largest_ = std::fmax(largest_, std::abs(value));
    if (!watching_) return;
    settle();
    last_ = Row{step, time, value, before_step_ + 1 == step ? before_ : kNone};
}

void LinearStartRows::settle() {
    if (last_ && (!worst_ || lift(*last_) > lift(*worst_))) worst_ = last_;
    last_.reset();
}

void LinearStartRows::beside(std::uint64_t step, double value) {
    if (!watching_) return;
    before_step_ = step;
    before_ = value;
    if (!last_ || step != last_->step + 1) return;
    last_->after = value;
    // Where the column stops bending upwards the waves no longer evolve on their own. A column a step
    // behind holds the start at step 1, where it has not yet moved.
    if (step_behind_ && last_->step == 1) return;
    if (!((last_->before - 2.0 * last_->value) + last_->after > 0.0)) {
        watching_ = false;
        settle();
    }
}

std::optional<LinearStartRows::Miss> LinearStartRows::worst(double dt, double shown) const {
    if (!(largest_ > 0.0) || !(dt > 0.0)) return std::nullopt;
    const Row* r = worst_ ? &*worst_ : nullptr;
    if (last_ && (!r || lift(*last_) > lift(*r))) r = &*last_;
    if (r == nullptr) return std::nullopt;
    const double miss = kAgainstFifth * lift(*r) / dt;
    const double share = miss / largest_;
    if (!(share > kAllowed && miss > shown)) return std::nullopt;
    return Miss{r->step, r->time, miss, share, dt * kAimed / share};
}

}  // namespace tessalume::grain_ch
