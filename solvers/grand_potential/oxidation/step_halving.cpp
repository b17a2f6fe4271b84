#include "solvers/grand_potential/oxidation/step_halving.hpp"

#include <limits>
#include <string>
#include <utility>

namespace tessalume::gp_oxidation {

HalfStepWatch half_step_watch(double dt, std::string_view step_key) {
    return HalfStepWatch({core::probe_every(dt, kWindow, 2.0), kWindow, kFires, kHolds, {"xi", "phi"},
                          "where a front runs, a step's error adds up: the fields lie off a smaller step's",
                          1.0, std::numeric_limits<double>::infinity(), std::string(step_key)});
}

HalfStepWatch totals_watch(double dt, std::string_view step_key) {
    core::HalfStepScale scale{core::probe_every(dt, kWindow, 2.0), kWindow, kTotalsFires, kTotalsHolds, {"cA_total"},
                              "an oxide dissolving at the start hands the alloy contents off a smaller step's",
                              0.0, 0.0, std::string(step_key)};
    scale.gap_words = "of its range on average";
    return HalfStepWatch(std::move(scale));
}

}  // namespace tessalume::gp_oxidation
