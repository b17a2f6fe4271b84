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
// A the Hessian of the driving forces with respect to the order parameters plus L kappa (-lap). Its
// eigenvalues are real, and the explicit step holds while dt <= 2 / the largest decay rate. The rate
// is found by the power method on the whole grid, over the order parameters that lie in
// [kActiveEta, 1) and the nu of every cell that holds a phase.
#pragma once

#include <cstddef>
#include <vector>

#include "solvers/grand_potential/three_phase/initial_state.hpp"
#include "solvers/grand_potential/three_phase/params.hpp"

namespace tessalume::three_phase {

// Below this an order parameter is taken as held at 0 by the clamp: an oscillation of it grows only
// until it reaches the clamp. The example's diffusion couple keeps the answer of a fifth of the step
// up to 0.1436 and diverges at 0.145; the limit over the order parameters from 0.01 up is 0.137 for its
// initial state and 0.140 to 0.153 over five times its run, from 0.1 up 0.144 at its end.
inline constexpr double kActiveEta = 0.01;

// The power method's arrays, kept from one estimate to the next.
class InterfaceStability {
public:
    // 2 / the largest decay rate of the linearised step of state `f` after `iterations` of the power
    // method from a checkerboard; +inf when no cell holds an order parameter in [kActiveEta, 1). The
    // result depends neither on the workers nor on the split of the grid.
    double limit(const ThreePhaseParams& p, const ThreePhaseFields& f, int iterations);

private:
    // One cell's linearisation: A without its Laplacian (upper triangle), g, 1 / chi and M.
    struct Cell {
        double a00, a01, a02, a11, a12, a22;
        double g0, g1, g2;
        double inv_chi, M;
        unsigned char on;  // bit i: order parameter i active; bit 3: nu active
    };
    std::vector<Cell> cells_;
    std::vector<double> v_, out_, u_;
};

}  // namespace tessalume::three_phase
