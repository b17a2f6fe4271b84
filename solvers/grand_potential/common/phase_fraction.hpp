// The phase fraction of a two-phase grand-potential model with two order parameters.
#pragma once

namespace tessalume::gp_support {

// h = a^2 / (a^2 + b^2), the fraction of the phase of order parameter a; 0.5 where a^2 + b^2 < 1e-30,
// a point that neither phase holds.
inline double phase_fraction(double a, double b) {
    const double s2 = a * a + b * b;
    return s2 < 1e-30 ? 0.5 : (a * a) / s2;
}

}  // namespace tessalume::gp_support
