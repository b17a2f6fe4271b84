#include "solvers/grand_potential/oxidation/step_halving.hpp"

namespace tessalume::gp_oxidation {

HalfStepWatch half_step_watch() {
    return HalfStepWatch({kProbeEvery, kWindow, kFires, kHolds, {"xi", "phi"},
                          "where a front runs, a step's error adds up: the fields lie off a smaller step's"});
}

HalfStepWatch totals_watch() {
    return HalfStepWatch({kProbeEvery, kWindow, kTotalsFires, kTotalsHolds, {"cA_total", "cO_total"},
                          "an oxide dissolving at the start hands the alloy contents off a smaller step's",
                          0.0, 0.0});
}

}  // namespace tessalume::gp_oxidation
