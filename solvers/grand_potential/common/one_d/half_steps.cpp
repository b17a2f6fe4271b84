#include "solvers/grand_potential/common/one_d/half_steps.hpp"

#include <algorithm>
#include <cmath>

namespace tessalume::gp_one_d {

namespace {

// Every kProbeEvery steps, or `per_window` probes in each window of `window` time units where dt is larger.
std::uint64_t probe_every(double dt, double window, double per_window) {
    const double steps = std::floor(window / (per_window * dt));
    return steps >= static_cast<double>(kProbeEvery) ? kProbeEvery : static_cast<std::uint64_t>(std::max(steps, 1.0));
}

}  // namespace

core::HalfStepScale half_step_scale(double dt) {
    return {probe_every(dt, kWindow, 2.0), kWindow, kFires, kHolds, {"eta"},
            "where an interface runs at a pace of its own, a step's error adds up into a lag: the profiles lie off "
            "a smaller step's"};
}

core::HalfStepScale start_scale(double dt) {
    core::HalfStepScale scale{probe_every(dt, kStartWindow, 4.0), kStartWindow, kStartFires, kStartHolds, {"eta"},
                              "where fronts set off from the start at a pace of their own, a step's error adds up "
                              "into a lag: the profiles lie off a smaller step's"};
    scale.first_window = 1.0;
    scale.last_window = kWindow / kStartWindow - 1.0;
    return scale;
}

}  // namespace tessalume::gp_one_d
