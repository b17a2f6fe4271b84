"""A circular grain shrinking in a matrix, grand_potential_grain_ch (its Guo2023 model has the circular
set-up): the grain's area falls linearly, dA/dt = -2 pi L kappa.

What the model says (the solver's own equations): each grain order parameter follows
deta_g/dt = -L_ac (m(c) ((eta_g^3 - eta_g) + 2 eps eta_g sum_{h != g} eta_h^2) - kappa_g lap(eta_g)).
Here m1 = m2 = m3 = 0, so m(c) = m0 whatever the composition, and with M_b = M_t = 0 and no noise the
composition never changes anyway. Around a circle of radius R, in polar coordinates,
lap(eta) = eta'' + eta' / r. A grain boundary that keeps its flat resting profile (kappa_g eta'' equals
the bulk term) and moves at dR/dt gives -dR/dt eta' = L_ac kappa_g eta' / R for each order parameter,
so dR/dt = -L_ac kappa_g / R whatever m0 and eps are, and A = pi R^2 falls at
dA/dt = 2 pi R dR/dt = -2 pi L_ac kappa_g. The boundary is about sqrt(8 kappa_g / m0) = 2.8 wide (6 cells
of 0.5), small against the radius while it is measured (12.5 down to 6).
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import by_step, line_fit, read_vti, run_solver  # noqa: E402

L_AC = 1.0
KAPPA_G = 1.0
RADIUS = 12.5
DT = 0.02

CONFIG = """
model = "guo2023"
grain_init = "circular"
n_grains = 2
grain_cx = 25.0
grain_cy = 25.0
grain_r = %r
interface_width = 1.5
kappa_g = %r
L_ac = %r
eps = 1.5
m0 = 1.0
M_b = 0.0
M_t = 0.0
c0 = 0.5
noise = 0.0

[grid]
nx = 100
ny = 100
Lx = 50.0
Ly = 50.0

[time]
dt = %r
num_steps = 3000

[output]
directory = "out"
prefix = "grain"
interval = 250
stats_interval = 3000
""" % (RADIUS, KAPPA_G, L_AC, DT)


def grain_area(path):
    """Area of the cells where grain 0 (the disc) has the largest order parameter."""
    image, arrays = read_vti(path)
    dx, dy, _ = image.GetSpacing()
    return sum(1 for g in arrays["grain_id"] if g == 0) * dx * dy


class ShrinkingGrain(unittest.TestCase):
    def test_area_falls_at_the_curvature_driven_rate(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, "grand_potential_grain_ch", CONFIG)
            points = [(step * DT, grain_area(path)) for step, path in by_step(os.path.join(tmp, "out"), "grain_step_", ".vti")]
        self.assertEqual(len(points), 13)
        a0 = math.pi * RADIUS * RADIUS
        self.assertAlmostEqual(points[0][1] / a0, 1.0, delta=0.01)
        # After the set-up's cosine boundary has taken its resting shape, while the radius is at least half
        # the initial one.
        measured = [(t, a) for t, a in points if t >= 5.0 and a >= a0 / 4]
        self.assertGreaterEqual(len(measured), 10)
        slope, _, worst = line_fit([t for t, _ in measured], [a for _, a in measured])
        expected = -2.0 * math.pi * L_AC * KAPPA_G
        print("dA/dt: measured %.4f, expected %.4f" % (slope, expected))
        self.assertAlmostEqual(slope / expected, 1.0, delta=0.05)
        # A straight line: no point strays from it by more than 2 % of the initial area.
        self.assertLess(worst, 0.02 * a0)


if __name__ == "__main__":
    unittest.main()
