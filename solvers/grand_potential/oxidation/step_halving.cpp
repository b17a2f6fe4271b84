#include "solvers/grand_potential/oxidation/step_halving.hpp"

namespace tessalume::gp_oxidation {

HalfStepWatch half_step_watch() {
    return HalfStepWatch({kProbeEvery, kWindow, kFires, kHolds, {"xi", "phi"},
                          "where a front runs, a step's error adds up: the fields lie off a smaller step's"});
}

}  // namespace tessalume::gp_oxidation
