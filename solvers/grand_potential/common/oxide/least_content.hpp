// The least oxygen content the base phase (a pure metal, or an alloy) holds in
// a run, which sets the estimated step limits of ln-type oxygen where its
// susceptibility c / epsilon falls towards chi_min.
#pragma once

#include <cmath>

#include "solvers/grand_potential/common/oxide/fields.hpp"

namespace tessalume::gp_oxide {

// Where a front moves, it draws the base phase ahead of it below the potential
// it moves at: the least content counts the smaller of kFrontShare of the
// content there and the content kFrontDip below it. The share holds where
// epsilon is 1 or more. The pure metal's example falls by 2.6 % of its content;
// with chi_min 1e-4 it fails at 0.99 of the metal's limit at its initial
// content and holds at 0.91 of it (1e-5: 0.99 and 0.97), and the share puts the
// estimate at 0.64 (0.6) of it. The alloy's example with chi_min 1e-4 and 1e-5
// fails at 0.99 of the alloy's limit at its initial content and holds at 0.9 of
// it, where the share puts the estimate at 0.64 and 0.6 of it. Where epsilon is
// small the oxide that forms at the start draws the potential below the base
// phase's far beyond its steep content's scale, and the dip leaves chi_min
// alone (the pure metal at epsilon 1e-7 and 1e-10 at the oxide's own limit ends
// 0.17-0.19 % from a fifth of the step, within 0.1 % at chi_min's).
inline constexpr double kFrontShare = 0.6;
inline constexpr double kFrontDip = 0.5;

// The least content: that of the lowest potential `low` the start holds and,
// where the oxide is favoured there (favoured(u): its grand potential below the
// base phase's at oxygen potential u), of the lower potential at which the two
// meet, down to which the growing oxide draws the base phase. Where they do not
// meet while the oxide holds oxygen (potentials above -cO_oxide * k_oxide), the
// oxide takes all of it: none.
template <class Favoured>
double least_oxygen_content(double low, Favoured &&favoured, double cO_oxide,
                            double k_oxide, double c_eq, double epsilon) {
  if (favoured(low)) {
    double met = -cO_oxide * k_oxide;
    if (!(met < low) || favoured(met))
      return 0.0;
    for (int i = 0; i < 200 && met < low; ++i) {
      const double mid = 0.5 * (met + low);
      if (mid <= met || mid >= low)
        break;
      (favoured(mid) ? low : met) = mid;
    }
    low = met;
  }
  const double share = std::fmin(kFrontShare, std::exp(-kFrontDip / epsilon));
  return share * ln_concentration(low, c_eq, epsilon);
}

} // namespace tessalume::gp_oxide
