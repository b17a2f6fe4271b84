#include "solvers/grand_potential/common/one_d/half_steps.hpp"

namespace tessalume::gp_one_d {

core::HalfStepScale half_step_scale(double dt) {
    return {core::probe_every(dt, kWindow, 2.0), kWindow, kFires, kHolds, {"eta"},
            "where an interface runs at a pace of its own, a step's error adds up into a lag: the profiles lie off "
            "a smaller step's"};
}

core::HalfStepScale start_scale(double dt) {
    core::HalfStepScale scale{core::probe_every(dt, kStartWindow, 4.0), kStartWindow, kStartFires, kStartHolds, {"eta"},
                              "where fronts set off from the start at a pace of their own, a step's error adds up "
                              "into a lag: the profiles lie off a smaller step's"};
    scale.first_window = 1.0;
    scale.last_window = kWindow / kStartWindow - 1.0;
    return scale;
}

}  // namespace tessalume::gp_one_d
