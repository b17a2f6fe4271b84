"""Von Neumann-Mullins law for both grain-growth solvers: a grain with n sides changes its area at
dA/dt = (pi/3) L kappa (n - 6), whatever omega and gamma are.

What the model says (the solvers' own equations): every order parameter follows
deta_i/dt = L (kappa lap(eta_i) - omega (eta_i^3 - eta_i + 2 gamma eta_i sum_{j != i} eta_j^2)).
Take a boundary between grains i and j away from the junctions, r the distance along its normal and K
its curvature; in 2-D lap(eta) = eta'' + K eta'. A boundary that keeps its flat resting profile (where
kappa eta'' equals the bulk term, which is all omega and gamma shape) and moves along its normal at speed
v gives -v eta' = L kappa K eta' for each order parameter, so v = -L kappa K: the boundary moves towards
its centre of curvature at L kappa K. omega and gamma set the boundary's width and energy but drop out of
its speed. All boundaries have the same energy (one gamma), so the junctions are at 120 degrees. Around a
grain the boundary's direction turns by 2 pi, of which each of the n junctions takes pi/3, so the sides
carry the integral of K ds = 2 pi - n pi/3, and dA/dt = -L kappa (2 pi - n pi/3) = (pi/3) L kappa (n - 6).

The slope is L kappa pi/3: a step that applied a mobility off by some factor moves the slope by that
factor, and the 10 % tolerance catches it; n0 = 6 holds only with 120-degree junctions, i.e. equal
boundary energies. The remapped solver must follow the same law at its default remapping interval:
moving grains between fields is bookkeeping, not physics.

Set-up: 80 grains on a periodic 128 x 128 grid, whose periodic domain is the 126 x 126 interior inside
the ghost layers (mean area about 200 points), kappa = L = omega = 1 (a
boundary profile length sqrt(kappa / (2 omega)) = 0.7 points), gamma = 1.5, dt = 0.1 up to t = 40,
grain maps every 2 time units. Per-grain rates come from windows of two intervals in which a grain keeps
the same neighbours; a few hundred such samples are fitted with dA/dt = slope (n - n0).
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from grain_kinetics import grain_samples, law_fit, read_maps  # noqa: E402
from validation_common import run_solver  # noqa: E402

KAPPA = 1.0
MOBILITY = 1.0
DT = 0.1
GRAINS = 80
# The sharp start (a Voronoi tessellation) has relaxed into boundary profiles by then.
T_SETTLE = 2.0



def case(top_keys, tables):
    """The configuration file: the solver's own top-level keys and tables around the shared model."""
    return top_keys + """
kappa = %r
mobility = %r
omega = 1.0
gamma = 1.5
periodic_boundary = true

[grid]
nx = 128
ny = 128
nz = 1
dx = 1.0
dy = 1.0
dz = 1.0

[time]
dt = %r
num_steps = 401
""" % (KAPPA, MOBILITY, DT) + tables


GRAIN_GROWTH = case("num_order_params = %d\n" % GRAINS, """
[initial_condition]
num_grains = %d
seed = 3

[output]
directory = "out"
interval = 20
format = "Vtk"
""" % GRAINS)

GRAIN_GROWTH_REMAPPED = case("max_num_grains = %d\nmax_num_eta = 16\n" % GRAINS, """
[initial_condition]
seed = 3

[output]
directory = "out"
interval = 20
""")


class VonNeumannMullins(unittest.TestCase):
    def check_law(self, solver, config):
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, solver, config)
            maps = read_maps(os.path.join(tmp, "out"), DT)
        self.assertEqual(len(maps), 21)
        samples = grain_samples([(t, m) for t, m in maps if t >= T_SETTLE], 2)
        slope, n0 = law_fit(samples)
        expected = math.pi / 3 * MOBILITY * KAPPA
        print("%s: %d samples, slope %.4f (expected %.4f), n0 %.3f" % (solver, len(samples), slope, expected, n0))
        self.assertGreaterEqual(len(samples), 200)
        self.assertAlmostEqual(slope / expected, 1.0, delta=0.10)
        self.assertAlmostEqual(n0, 6.0, delta=0.3)

    def test_grain_growth(self):
        self.check_law("grain_growth", GRAIN_GROWTH)

    def test_grain_growth_remapped_at_its_default_remapping_interval(self):
        self.check_law("grain_growth_remapped", GRAIN_GROWTH_REMAPPED)


if __name__ == "__main__":
    unittest.main()
