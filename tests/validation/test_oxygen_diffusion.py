"""Oxygen diffusion into a metal with no oxide, grand_potential_pure_metal: the oxygen potential follows
mu(x, t) = mu_s erfc(x / (2 sqrt(D t))).

What the model says (the solver's own equations): with xi = 0 everywhere, h = 0 and the potential obeys
chi dmu/dt = M_O_metal lap(mu), chi = c_metal(mu) / epsilon + chi_min, c_metal(mu) = cO_eq_metal
exp(mu / epsilon). xi = 0 stays 0: its driving force carries h'(0) = 0 and the double-well derivative
vanishes at 0 (and mu_oxide_const = 10 makes the oxide the less stable phase at every potential here
anyway). With cO_eq_metal = 1e-8, c_metal / epsilon stays below 1e-7 while chi_min = 0.01, so chi is
constant to 1e-5 and the equation is linear with D = M_O_metal / (cO_eq_metal / epsilon + chi_min).
The metal starts at mu = epsilon ln(cO_initial / cO_eq_metal) = 0 and the surface x = 0 is held at
mu_s = epsilon ln(cO_surface / cO_eq_metal) = 2: the half-space solution is mu_s erfc(x / 2 sqrt(D t)).
The strip is 100 long and the diffusion length 2 sqrt(D t) at most 20, so the far end plays no part.
The spacing is 0.5, so a wrong grid spacing in the Laplacian would show.
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import by_step, read_vti, run_solver  # noqa: E402

EPSILON = 1.0
CHI_MIN = 0.01
CO_EQ_METAL = 1e-8
M_O_METAL = 0.01
CO_SURFACE = CO_EQ_METAL * math.exp(2.0)
DT = 0.05
DX = 0.5

CONFIG = """
w = 1.0
kappa = 2.0
L_xi = 1.0
Vm = 1.0
epsilon = %r
k_oxide = 10.0
chi_min = %r
cO_eq_metal = %r
cO_oxide = 0.6
mu_oxide_const = 10.0
M_O_metal = %r
M_O_oxide = 0.1

[grid]
nx = 200
ny = 4
Lx = 100.0
Ly = 4.0

[time]
dt = %r
num_steps = 2000

[output]
directory = "out"
prefix = "diffusion"
interval = 500
stats_interval = 2000

[initial]
cO_initial = %r
cO_surface = %r
""" % (EPSILON, CHI_MIN, CO_EQ_METAL, M_O_METAL, DT, CO_EQ_METAL, CO_SURFACE)


class OxygenDiffusion(unittest.TestCase):
    def test_potential_follows_the_erfc_profile(self):
        mu_s = EPSILON * math.log(CO_SURFACE / CO_EQ_METAL)
        d = M_O_METAL / (CO_EQ_METAL / EPSILON + CHI_MIN)
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, "grand_potential_pure_metal", CONFIG)
            snapshots = by_step(os.path.join(tmp, "out"), "diffusion_", ".vti")
            self.assertEqual([s for s, _ in snapshots], [0, 500, 1000, 1500, 2000])
            worst = 0.0
            for step, path in snapshots[1:]:
                image, arrays = read_vti(path)
                nx, ny, _ = image.GetDimensions()
                self.assertEqual(set(arrays["xi"]), {0.0}, path)
                t = step * DT
                for j in range(ny):
                    for i in range(nx):
                        exact = mu_s * math.erfc(i * DX / (2.0 * math.sqrt(d * t)))
                        worst = max(worst, abs(arrays["mu_O"][i + nx * j] - exact))
        print("largest |mu - mu_s erfc|: %.2e of mu_s" % (worst / mu_s))
        self.assertLess(worst, 1e-3 * mu_s)


if __name__ == "__main__":
    unittest.main()
