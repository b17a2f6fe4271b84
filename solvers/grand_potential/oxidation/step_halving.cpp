#include "solvers/grand_potential/oxidation/step_halving.hpp"

#include <limits>
#include <string>

namespace tessalume::gp_oxidation {

HalfStepWatch half_step_watch(double dt, std::string_view step_key) {
    return HalfStepWatch({core::probe_every(dt, kWindow, 2.0), kWindow, kFires, kHolds, {"xi", "phi"},
                          "where a front runs, a step's error adds up: the fields lie off a smaller step's",
                          1.0, std::numeric_limits<double>::infinity(), std::string(step_key)});
}

}  // namespace tessalume::gp_oxidation
