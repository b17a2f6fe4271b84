"""Gibbs-Thomson equilibrium of one precipitate particle in a closed periodic box,
grand_potential_ripening with the Parabolic free energy: the particle settles where mu R = Va sigma / (c1 - c0),
growing to it from a smaller start and shrinking to it from a larger one.

What the model says (the solver's own equations). The Allen-Cahn equations of eta_m and eta_p are the
gradient flow of the grand potential
    Omega = int [ m (sum_k (eta_k^4 / 4 - eta_k^2 / 2) + gamma eta_m^2 eta_p^2 + 1/4)
                  + (kappa / 2) (|grad eta_m|^2 + |grad eta_p|^2) + h omega_m(mu) + (1 - h) omega_p(mu) ],
h = eta_m^2 / (eta_m^2 + eta_p^2), with the Parabolic grand potentials
omega_k(mu) = -mu^2 / (2 Va^2 epsilon) - c_k mu / Va (c_m = c0, c_p = c1).

Interface energy: with gamma = 3/2 a flat resting interface has eta_m + eta_p = 1. With eta_p = phi the
double well becomes 2 m phi^2 (1 - phi)^2 and the gradient term kappa phi'^2; at rest the two are equal
(first integral), so phi' = sqrt(2 m / kappa) phi (1 - phi), phi = (1 + tanh(x / (2 l))) / 2 with the
profile length l = sqrt(kappa / (2 m)), and
    sigma = int 2 kappa phi'^2 dx = 2 kappa sqrt(2 m / kappa) int_0^1 phi (1 - phi) dphi = (sqrt(2) / 3) sqrt(kappa m).
Here kappa = 0.5 and m = 0.25: l = 1 (one grid spacing) and sigma = 1/6.

Equilibrium: at a uniform mu a circular particle of radius R has Omega(R) = 2 pi R sigma + pi R^2 omega_p
+ (Lx Ly - pi R^2) omega_m; it is at rest where dOmega/dR = 0, omega_m - omega_p = sigma / R. The mu^2
terms of the two phases are equal, so omega_m - omega_p = (c1 - c0) mu / Va, and
    mu R = Va sigma / (c1 - c0).
R is measured from the precipitate weight, pi R^2 = sum (1 - h) dx dy (precipitate_fraction Lx Ly), the
surface of h across which the grand potentials are exchanged; mu is the box mean and must be uniform.

At fixed mu this equilibrium is unstable; in a closed box the solute makes it stable. The mu equation
conserves c = mu / (Va epsilon) + h c0 + (1 - h) c1; a radius change dR moves mu by
Va epsilon (c0 - c1) 2 pi R dR / L^2, against the Gibbs-Thomson slope Va sigma / ((c0 - c1) R^2), so the
particle returns to its radius when epsilon (c0 - c1)^2 2 pi R^3 > sigma L^2: R > 4.6 with epsilon = 10
and L = 48. The starting mu of each case comes from the same conservation, so that a particle started
at R0 = 6 or 11 ends near R = 8.5: mu0 = mu* + Va epsilon (c0 - c1) pi (R0^2 - 8.5^2) / L^2 with
mu* = Va sigma / ((c1 - c0) 8.5). The case at Va = 2 checks that Va enters as the law says (and that
the solute is conserved there too).
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import read_rows, read_vti, run_solver  # noqa: E402

KAPPA = 0.5
M = 0.25
EPSILON = 10.0
C0 = 0.3
C1 = 0.05
L = 48.0
R_AIM = 8.5
SIGMA = math.sqrt(2.0) / 3.0 * math.sqrt(KAPPA * M)
STEPS = 20000

CONFIG = """
energy_model = "Parabolic"
boundary = "Periodic"
kappa = %(kappa)r
m = %(m)r
gamma = 1.5
mobility = 1.0
Va = %(va)r
epsilon = %(epsilon)r
D0 = 1.0
D1 = 1.0
c0 = %(c0)r
c1 = %(c1)r
mu_initial = %(mu0)r

[particles]
mode = "Random"
n_particles = 1
r_min = %(r0)r
r_max = %(r0)r
interface_width = 1.5
seed = 1

[grid]
nx = 48
ny = 48
Lx = %(L)r

[time]
dt = 0.1
num_steps = %(steps)d

[output]
directory = "out"
prefix = "gt"
interval = %(steps)d
stats_interval = 1000
"""


def start_mu(va, r0):
    mu_aim = va * SIGMA / ((C1 - C0) * R_AIM)
    return mu_aim + va * EPSILON * (C0 - C1) * math.pi * (r0 * r0 - R_AIM * R_AIM) / (L * L)


class GibbsThomson(unittest.TestCase):
    def run_case(self, va, r0):
        """(radius, mean mu, spread of mu, conservation error) per statistics row, and the radius of the
        row before the last, from a run started at radius r0."""
        text = CONFIG % dict(kappa=KAPPA, m=M, va=va, epsilon=EPSILON, c0=C0, c1=C1, mu0=start_mu(va, r0),
                             r0=r0, L=L, steps=STEPS)
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, "grand_potential_ripening", text)
            rows = read_rows(os.path.join(tmp, "out", "gt_statistics.csv"))[1:]
            _, arrays = read_vti(os.path.join(tmp, "out", "gt_%06d.vti" % STEPS))
        radius = [math.sqrt(float(r[3]) * L * L / math.pi) for r in rows]
        mu = arrays["mu"]
        return radius, float(rows[-1][6]), max(mu) - min(mu), float(rows[-1][5])

    def check(self, va, r0):
        radius, mu, spread, conservation = self.run_case(va, r0)
        law = va * SIGMA / (C1 - C0)
        measured = mu * radius[-1]
        print("Va = %g, R0 = %g: R %.3f -> %.3f, mu %.5f, mu R = %.5f (law %.5f, %+.2f %%), conservation %.1e"
              % (va, r0, radius[0], radius[-1], mu, measured, law, 100 * (measured / law - 1), conservation))
        # It has settled: mu is uniform and the radius no longer moves.
        self.assertLess(spread, 1e-2 * abs(mu))
        self.assertLess(abs(radius[-1] - radius[-3]), 2e-3 * radius[-1])
        # It got there from its own side of the equilibrium, over most of the way to R = 8.5.
        self.assertGreater(abs(radius[-1] - radius[0]), 2.0)
        self.assertEqual(radius[-1] > radius[0], r0 < R_AIM)
        self.assertAlmostEqual(measured / law, 1.0, delta=0.02)
        # The step moves mu by the exact change of h, so the solute is kept to rounding.
        self.assertLess(abs(conservation), 1e-10)

    def test_grows_to_equilibrium_from_below(self):
        self.check(1.0, 6.0)

    def test_shrinks_to_equilibrium_from_above(self):
        self.check(1.0, 11.0)

    def test_molar_volume_scales_the_potential(self):
        self.check(2.0, 11.0)


if __name__ == "__main__":
    unittest.main()
