"""Parabolic (Wagner) growth of an oxide layer on a pure metal, grand_potential_pure_metal: the layer
thickness X(t) follows the sharp-interface Stefan solution, X^2 = 4 lambda^2 D t + const.

What the model says (the solver's own equations):
- Oxygen potential mu diffuses with chi dmu/dt = M lap(mu) - h'(xi) dxi/dt (cO_oxide - c_metal(mu)),
  chi = (1 - h) c_metal(mu) / epsilon + h / k_oxide + chi_min, M = h M_O_oxide + (1 - h) M_O_metal,
  c_metal(mu) = cO_eq_metal exp(mu / epsilon).
- In the oxide (h = 1): chi_ox = 1 / k_oxide + chi_min, so mu obeys the diffusion equation with
  D = M_O_oxide / chi_ox.
- The surface x = 0 holds mu_s = epsilon ln(cO_surface / cO_eq_metal) = 2.
- The interface sits where the two grand potentials are equal (omega_oxide(mu_i) = omega_metal(mu_i)),
  omega_metal = -epsilon cO_eq_metal (exp(mu / epsilon) - 1), omega_oxide = -mu^2 / (2 k_oxide)
  - cO_oxide mu + mu_oxide_const; with mu_oxide_const = 0 both vanish at mu_i = 0, which is also the
  potential of the metal ahead (cO_initial = cO_eq_metal), so no oxygen diffuses into the metal.
- Turning metal into oxide takes up dc = cO_oxide - c_metal(mu_i) per unit volume (the source term),
  so the interface moves by dc dX/dt = -M_O_oxide dmu/dx at X.
This is the one-phase Stefan problem: mu = mu_s - (mu_s - mu_i) erf(x / 2 sqrt(D t)) / erf(lambda),
X = 2 lambda sqrt(D t), lambda exp(lambda^2) erf(lambda) = St / sqrt(pi), St = chi_ox (mu_s - mu_i) / dc.
The run starts from a 5-wide layer, so X^2 = 4 lambda^2 D t + const once the start-up has passed.
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import bisect, by_step, line_fit, read_vti, run_solver  # noqa: E402

EPSILON = 1.0
K_OXIDE = 10.0
CHI_MIN = 0.01
CO_EQ_METAL = 1e-3
CO_OXIDE = 0.6
MU_OXIDE_CONST = 0.0
M_O_OXIDE = 0.1
CO_SURFACE = 1e-3 * math.exp(2.0)
DT = 0.01

CONFIG = """
w = 1.0
kappa = 2.0
L_xi = 1.0
Vm = 1.0
epsilon = %r
k_oxide = %r
chi_min = %r
cO_eq_metal = %r
cO_oxide = %r
mu_oxide_const = %r
M_O_metal = 0.1
M_O_oxide = %r
wagner_1d_mode = true
oxide_layer_width = 5.0

[grid]
nx = 200
ny = 4
Lx = 200.0
Ly = 4.0

[time]
dt = %r
num_steps = 50000

[output]
directory = "out"
prefix = "wagner"
interval = 2500
stats_interval = 50000

[initial]
cO_initial = 1e-3
cO_surface = %r
""" % (EPSILON, K_OXIDE, CHI_MIN, CO_EQ_METAL, CO_OXIDE, MU_OXIDE_CONST, M_O_OXIDE, DT, CO_SURFACE)


def expected_slope():
    """4 lambda^2 D of the Stefan solution, from the constants of CONFIG."""
    def omega_metal(mu):
        return -EPSILON * CO_EQ_METAL * (math.exp(mu / EPSILON) - 1.0)

    def omega_oxide(mu):
        return -0.5 * mu * mu / K_OXIDE - CO_OXIDE * mu + MU_OXIDE_CONST

    mu_s = EPSILON * math.log(CO_SURFACE / CO_EQ_METAL)
    mu_i = bisect(lambda mu: omega_oxide(mu) - omega_metal(mu), -1.0, 1.0)
    chi_ox = 1.0 / K_OXIDE + CHI_MIN
    dc = CO_OXIDE - CO_EQ_METAL * math.exp(mu_i / EPSILON)
    stefan = chi_ox * (mu_s - mu_i) / dc
    lam = bisect(lambda l: l * math.exp(l * l) * math.erf(l) - stefan / math.sqrt(math.pi), 1e-9, 5.0)
    return 4.0 * lam * lam * M_O_OXIDE / chi_ox


def thickness(path):
    """Where xi crosses 0.5 along the second row, by linear interpolation between cells (dx = 1)."""
    image, arrays = read_vti(path)
    nx = image.GetDimensions()[0]
    xi = arrays["xi"][nx:2 * nx]
    for i in range(nx - 1):
        if xi[i] >= 0.5 > xi[i + 1]:
            return i + (xi[i] - 0.5) / (xi[i] - xi[i + 1])
    raise AssertionError("no oxide/metal interface in " + path)


class ParabolicOxideGrowth(unittest.TestCase):
    def test_squared_thickness_grows_at_the_stefan_rate(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, "grand_potential_pure_metal", CONFIG)
            points = [(step * DT, thickness(path)) for step, path in by_step(os.path.join(tmp, "out"), "wagner_", ".vti")]
        self.assertEqual(len(points), 21)
        # From t = 100 on (the start-up from the initial layer is over).
        late = [(t, x) for t, x in points if t >= 100.0]
        slope, _, worst = line_fit([t for t, _ in late], [x * x for _, x in late])
        expected = expected_slope()
        print("d(X^2)/dt: measured %.4f, Stefan solution %.4f" % (slope, expected))
        self.assertAlmostEqual(slope / expected, 1.0, delta=0.05,
                               msg="d(X^2)/dt %.4f, Stefan solution %.4f" % (slope, expected))
        # X^2 is a straight line in t: no point strays from it by more than 1 % of its rise.
        self.assertLess(worst, 0.01 * slope * (late[-1][0] - late[0][0]))
        # The layer grew well beyond its initial 5 cells and stays far from the end of the strip.
        self.assertTrue(15.0 < points[-1][1] < 25.0, points[-1])
        # The README's table of validation cases states this measurement.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")) as f:
            stated = "| %.3f (%+.1f %%) |" % (slope, (slope / expected - 1.0) * 100.0)
            self.assertIn(stated, f.read())


if __name__ == "__main__":
    unittest.main()
