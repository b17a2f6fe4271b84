#include "solvers/grand_potential/common/one_d/half_steps.hpp"

namespace tessalume::gp_one_d {

core::HalfStepScale half_step_scale() {
    return {kProbeEvery, kWindow, kFires, kHolds, {"eta"},
            "where an interface runs at a pace of its own, a step's error adds up into a lag: the profiles lie off "
            "a smaller step's"};
}

}  // namespace tessalume::gp_one_d
