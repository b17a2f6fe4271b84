#include "solvers/grand_potential/common/two_phase_limits.hpp"

#include <algorithm>

namespace tessalume::gp_two_phase {

double anisotropy_gradient_factor(double sigma, double mu_param) {
    // A quadratic in a: its largest value on [-1, 1] is at an end or at its vertex.
    auto factor = [&](double a) { return (1.0 + sigma * a) * (1.0 - mu_param * a); };
    double largest = std::max(factor(-1.0), factor(1.0));
    const double curvature = -sigma * mu_param;
    if (curvature < 0.0) {
        const double vertex = (sigma - mu_param) / (2.0 * sigma * mu_param);
        if (vertex > -1.0 && vertex < 1.0) largest = std::max(largest, factor(vertex));
    }
    return largest;
}

}  // namespace tessalume::gp_two_phase
