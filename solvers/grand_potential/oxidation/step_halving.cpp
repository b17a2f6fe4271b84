/*
 * Builds the oxidation solver's two half-step watches from the header's calibration constants;
 * both probe at core::probe_every(dt, kWindow, 2.0) and sum over windows of kWindow time units.
 */
#include "solvers/grand_potential/oxidation/step_halving.hpp"

#include <limits>
#include <string>
#include <utility>

namespace tessalume::gp_oxidation {

// Watches xi and phi; first_window 1.0 with an infinite last_window skips the first window, which
// holds the painted interfaces' relaxation.
HalfStepWatch half_step_watch(double dt, std::string_view step_key) {
    return HalfStepWatch({.probe_every = core::probe_every(dt, kWindow, 2.0), .window = kWindow, .fires = kFires,
                          .holds = kHolds, .fields = {"xi", "phi"},
                          .meaning = "where a front runs, a step's error adds up: the fields lie off a smaller step's",
                          .first_window = 1.0, .last_window = std::numeric_limits<double>::infinity(),
                          .step_key = std::string(step_key)});
}

// Watches cA_total over the first window only (first_window and last_window both 0.0), with its
// own thresholds kTotalsFires and kTotalsHolds.
HalfStepWatch totals_watch(double dt, std::string_view step_key) {
    return HalfStepWatch({.probe_every = core::probe_every(dt, kWindow, 2.0), .window = kWindow, .fires = kTotalsFires,
                          .holds = kTotalsHolds, .fields = {"cA_total"},
                          .meaning = "an oxide dissolving at the start hands the alloy contents off a smaller step's",
                          .first_window = 0.0, .last_window = 0.0, .step_key = std::string(step_key),
                          .gap_words = "of its range on average"});
}

}  // namespace tessalume::gp_oxidation
