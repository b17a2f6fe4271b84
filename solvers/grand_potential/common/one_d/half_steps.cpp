/*
 * Builds two half-step scales that judge the eta field for the 1-D solvers: one for the whole run
 * and one for its start, each probing at a cadence that core::probe_every derives from dt.
 */
#include "solvers/grand_potential/common/one_d/half_steps.hpp"

namespace tessalume::gp_one_d {

core::HalfStepScale half_step_scale(double dt) {
    return {.probe_every = core::probe_every(dt, kWindow, 2.0), .window = kWindow, .fires = kFires, .holds = kHolds,
            .fields = {"eta"},
            .meaning = "where an interface runs at a pace of its own, a step's error adds up into a lag: the profiles "
                       "lie off a smaller step's"};
}

core::HalfStepScale start_scale(double dt) {
    return {.probe_every = core::probe_every(dt, kStartWindow, 4.0), .window = kStartWindow, .fires = kStartFires,
            .holds = kStartHolds, .fields = {"eta"},
            .meaning = "where fronts set off from the start at a pace of their own, a step's error adds up into a lag: "
                       "the profiles lie off a smaller step's",
            .first_window = 1.0, .last_window = kWindow / kStartWindow - 1.0};
}

}  // namespace tessalume::gp_one_d
