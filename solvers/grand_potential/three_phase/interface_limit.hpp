// The explicit step's stability limit where the phases meet, from the fields as they are.
//
// Inside a phase the clamp of the order parameters to [0, 1] holds every field at its bulk value, and
// the largest decay rate there (the wells' curvature of another phase's order parameter) never shows
// in a run. Where phases meet, the order parameters lie inside (0, 1) and exchange solute with mu, and
// there a step beyond the limit leaves the model's answer without leaving any range. The limit comes
// from the step linearised about the current state: with the susceptibility chi, the variable
// nu = chi mu - g . eta (g the derivative of the driving forces with respect to mu, which is also the
// factor of the order parameters' rates in the source of mu) turns the linear system into
//     d(eta, nu)/dt = -diag(L, L, L, -div M grad) K (eta, nu),
//     K = [[A + g g^T / chi, g / chi], [g^T / chi, 1 / chi]],
// A the Hessian of the driving forces with respect to the order parameters plus kappa (-lap). Its
// eigenvalues are real, and the explicit step holds while dt <= 2 / the largest decay rate. The rate
// is found by the power method over the order parameters that lie in
// [kActiveEta, 1 - kActiveEta] and the nu of the cells beside them.
#pragma once

#include <cstddef>
#include <vector>

#include "solvers/grand_potential/three_phase/initial_state.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"

namespace tessalume::three_phase {

// Within this of 0 or 1 an order parameter is taken as held there by the clamp: an oscillation of it
// grows only until it reaches the clamp, and the run keeps its answer. The example's diffusion couple
// keeps the answer of a fifth of the step up to 0.1436 and diverges at 0.145; its limit (after 60
// iterations) is 0.139 with this at 0.01, 0.141 at 0.05 and 0.1435 at 0.1. The allotriomorph of the
// example's phases leaves the small-step answer between 0.090 and 0.095; its limit is 0.0890 for all
// three. Narrow interfaces without an exchange of solute keep their answer well beyond the limit (all
// pair couplings 8, equal c_min: 0.102, the answer kept at 0.13).
inline constexpr double kActiveEta = 0.05;

// The power method's arrays, kept from one estimate to the next so that a run allocates them once.
class InterfaceStability {
public:
    // 2 / the largest decay rate of the linearised step of state `f` after `iterations` of the power
    // method from a checkerboard; +inf when no cell holds an order parameter in [kActiveEta,
    // 1 - kActiveEta]. The result depends neither on the workers nor on the split of the grid.
    double limit(const ThreePhaseParams& p, const ThreePhaseFields& f, int iterations);

private:
    // One cell's linearisation: A without its Laplacian (upper triangle), g, 1 / chi and M.
    struct Cell {
        double a00, a01, a02, a11, a12, a22;
        double g0, g1, g2;
        double inv_chi, M;
        unsigned char on;  // bit i: order parameter i active
    };
    std::vector<Cell> cells_;
    std::vector<unsigned char> nu_on_;  // nu active
    std::vector<double> v_, out_, u_;
    std::vector<std::size_t> active_;     // the cells with an active component, in order
    std::vector<std::size_t> row_start_;  // where each row's cells begin in active_
};

}  // namespace tessalume::three_phase
