#include "solvers/grand_potential/grain_ch/start_decay.hpp"

#include <cmath>

namespace tessalume::grain_ch {

namespace {

// A step five times smaller misses by a fifth as much: against it the step's miss shows 4/5 of itself.
constexpr double kAgainstFifth = 0.8;
// The share of the column a row may miss by, and the share the advised dt aims at.
constexpr double kAllowed = 0.01;
constexpr double kAimed = 0.009;

}  // namespace

void StartDecayRows::row(std::uint64_t step, double time, double value) {
    if (step == 0) {
        falling_.assign(1, Row{step, time, value});
        closed_ = false;
        largest_ = 0.0;
        return;
    }
    largest_ = std::fmax(largest_, std::abs(value));
    if (closed_) return;
    // Only rows with a start before them, each a positive value below the one before, follow the decay.
    if (falling_.empty() || !(value > 0.0 && value < falling_.back().value)) {
        closed_ = true;
        return;
    }
    falling_.push_back(Row{step, time, value});
}

std::optional<StartDecayRows::Miss> StartDecayRows::worst(double dt) const {
    std::optional<Miss> out;
    if (!(largest_ > 0.0) || !(dt > 0.0)) return out;
    const std::size_t n = falling_.size();
    for (std::size_t i = 1; i < n; ++i) {
        // The power of the decay about row i, from the falling row after it (or, for the last, before it).
        const std::size_t a = i + 1 < n ? i : i - 1, b = a + 1;
        if (a == 0) continue;
        const Row& lo = falling_[a];
        const Row& hi = falling_[b];
        const double p = std::log(lo.value / hi.value) / std::log(hi.time / lo.time);
        if (!(p > 0.0) || !std::isfinite(p)) continue;
        const Row& r = falling_[i];
        const double share = kAgainstFifth * dt * p * (p + 1.0) / (4.0 * r.time) * r.value / largest_;
        if (share > kAllowed && (!out || share > out->share)) {
            out = Miss{r.step, r.time, share, dt * kAimed / share};
        }
    }
    return out;
}

}  // namespace tessalume::grain_ch
