"""Equilibrium profile of a flat interface, grand_potential_1d_binary: eta = (1 + tanh((x0 - x) / W)) / 2
with the width W that kappa and the double well set.

What the model says (the solver's own equations): with c_alpha = c_beta the two phase grand potentials
are the same function of mu, so the chemical part of the driving force and the coupling term of the mu
equation are exactly 0, and eta follows deta/dt = L (kappa eta'' - m_eff w(eta)) on its own, with
m_eff = 6 interface_energy / interface_width. With gamma_val = 1.5 the double-well term
w(eta) = eta^3 - eta + 2 gamma_val eta (1 - eta)^2 is 2 eta (1 - eta) (1 - 2 eta), the derivative of
eta^2 (1 - eta)^2. A resting profile solves kappa eta'' = m_eff w(eta); its first integral
(kappa / 2) eta'^2 = m_eff eta^2 (1 - eta)^2 gives eta = (1 + tanh((x0 - x) / W)) / 2 with
W = sqrt(2 kappa / m_eff). So kappa = 3 interface_energy interface_width makes W = interface_width, and
four times that kappa makes W twice as wide. Both interfaces are flat, so nothing moves them: the one
built at x0 = Lx / 2 stays there. The line is periodic, so a second interface forms where the ends meet,
Lx / 2 = 100 away: ten widths or more, so the tails of the two overlap by less than 1e-4. The spacing is
0.5, so W is 10 or 20 cells.
"""
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validation_common import by_step, line_fit, read_rows, run_solver  # noqa: E402

WIDTH = 5.0
ENERGY = 0.2
LX = 200.0

CONFIG = """
interface_width = %r
interface_energy = %r
gamma_val = 1.5
kappa = %%r
mobility = 1.0
c_alpha = 0.4
c_beta = 0.4
init_type = "single_interface"
mu_left = 0.0
mu_right = 0.0

[grid]
nx = 400
Lx = %r

[time]
dt = 0.005
num_steps = 20000

[output]
directory = "out"
prefix = "profile"
interval = 10000
stats_interval = 20000
""" % (WIDTH, ENERGY, LX)


def fitted_tanh(path):
    """(W, x0) of the tanh through the points of the middle half of the line, from the straight line
    atanh(2 eta - 1) = (x0 - x) / W; also the points themselves."""
    points = [(float(r[0]), float(r[1])) for r in read_rows(path)[1:]]
    xs, ys = [], []
    for x, eta in points:
        if LX / 4 <= x <= 3 * LX / 4 and 0.01 < eta < 0.99:
            xs.append(x)
            ys.append(math.atanh(2.0 * eta - 1.0))
    slope, intercept, _ = line_fit(xs, ys)
    return -1.0 / slope, -intercept / slope, points


class EquilibriumInterface(unittest.TestCase):
    def run_case(self, kappa):
        with tempfile.TemporaryDirectory() as tmp:
            run_solver(self, tmp, "grand_potential_1d_binary", CONFIG % kappa)
            return [(step, fitted_tanh(path)) for step, path in by_step(os.path.join(tmp, "out"), "profile_", ".csv")]

    def check_profile(self, fit, width):
        w, x0, points = fit
        self.assertAlmostEqual(w / width, 1.0, delta=0.005, msg="width %.4f, expected %.4f" % (w, width))
        self.assertAlmostEqual(x0, LX / 2, delta=0.01 * width)
        worst = max(abs(eta - 0.5 * (1.0 + math.tanh((LX / 2 - x) / width)))
                    for x, eta in points if LX / 4 <= x <= 3 * LX / 4)
        self.assertLess(worst, 2e-3)

    def test_width_set_by_kappa_stays(self):
        fits = self.run_case(3.0 * ENERGY * WIDTH)
        self.assertEqual([step for step, _ in fits], [0, 10000, 20000])
        for _, fit in fits[1:]:
            self.check_profile(fit, WIDTH)
        print("kappa = 3 sigma W: width %.4f (W = %.1f), centre %.4f" % (fits[-1][1][0], WIDTH, fits[-1][1][1]))

    def test_four_times_kappa_doubles_the_width(self):
        fits = self.run_case(4.0 * 3.0 * ENERGY * WIDTH)
        self.assertAlmostEqual(fits[0][1][0], WIDTH, delta=0.01)
        self.check_profile(fits[-1][1], 2.0 * WIDTH)
        print("kappa x 4: width %.4f (2W = %.1f), centre %.4f" % (fits[-1][1][0], 2 * WIDTH, fits[-1][1][1]))


if __name__ == "__main__":
    unittest.main()
